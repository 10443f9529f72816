/*
 * Tests the zone module only through its header. A suite fixture loads the pre-defined table once
 * and unloads it at the end, matching the table's stated lifetime. Helpers capture standard output
 * around each parse and turn rules into compact strings, so each expectation is one string
 * comparison that shows every field on failure. Accepted arguments are checked as edits to a copy
 * of zone 1, the rule every parse starts from. Rejections, the listing and unknown names, table
 * reload, a byte-mutation sweep and the 16-bit offset arithmetic each get their own test.
 */
#include "time/zone.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace tym {
namespace {

using zone::TransitionRule;
using zone::ZoneRule;

// The table is shared by every test of the suite, so it is loaded once per suite rather than per
// test; a test that unloads it must load it again before it ends.
class ZoneTest : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Output is captured around the load because a failing load prints its internal-error message;
    // requiring empty output catches that message as well as a false result.
    testing::internal::CaptureStdout();
    const bool loaded = zone::loadPredefinedZones();
    const std::string output = testing::internal::GetCapturedStdout();
    ASSERT_TRUE(loaded);
    ASSERT_EQ(output, "");
  }
  // Returns the table to all zero so that nothing after the suite sees loaded zones.
  static void TearDownTestSuite() { zone::unloadPredefinedZones(); }
};

// The name without its space filling; any other filler byte stays visible.
std::string nameOf(const driverlink::ZoneInfo& zone) {
  // The stored name is exactly 32 bytes with no NUL, so the length is given explicitly. For "EST"
  // and 29 spaces, find_last_not_of gives 2 and substr keeps 3 bytes; for all spaces it gives
  // npos, and npos + 1 wraps to 0, giving an empty name.
  std::string name(reinterpret_cast<const char*>(zone.name), sizeof zone.name);
  return name.substr(0, name.find_last_not_of(' ') + 1);
}

// Expects at most 32 bytes: "EST" gets 29 spaces, and a 32-byte name gets none, like the parser's
// own filling.
std::string padded(const std::string& name) { return name + std::string(32 - name.size(), ' '); }

void setName(driverlink::ZoneInfo& zone, const std::string& text) {
  const std::string p = padded(text);
  // Writes all 32 bytes and no terminator, the stored form, so an edited expectation compares
  // equal to a parsed rule.
  for (size_t i = 0; i < 32; ++i) zone.name[i] = static_cast<uint8_t>(p[i]);
}

void setOffset(driverlink::ZoneInfo& zone, int hours, int minutes, int seconds) {
  // Each component keeps its own sign, as the parser stores them: -5:30:15 becomes -5, -30, -15.
  zone.offsetHours = static_cast<int16_t>(hours);
  zone.offsetMinutes = static_cast<int16_t>(minutes);
  zone.offsetSeconds = static_cast<int16_t>(seconds);
}

std::string describe(const driverlink::ZoneInfo& zone) {
  char buffer[80];
  std::snprintf(buffer, sizeof buffer, "%d:%d:%d ", zone.offsetHours, zone.offsetMinutes,
                zone.offsetSeconds);
  // The name is bracketed so that a stray filler byte at its end stays visible in a failure
  // message.
  return buffer + ("[" + nameOf(zone) + "]");
}

// Only the fields of the rule's kind, as only those are meaningful.
std::string describe(const TransitionRule& r) {
  char buffer[80];
  // Prints only the fields of the rule's kind, because a parse leaves the other fields as they
  // were. Kind None returns "none" with no time, and the default branch covers MonthWeekDay.
  switch (r.kind) {
    case zone::RuleKind::None: return "none";
    case zone::RuleKind::JulianDay: std::snprintf(buffer, sizeof buffer, "J%d", r.dayNumber); break;
    case zone::RuleKind::ZeroBasedDay: std::snprintf(buffer, sizeof buffer, "%d", r.dayNumber); break;
    default: std::snprintf(buffer, sizeof buffer, "M%d.%d.%d", r.month, r.week, r.weekday);
  }
  char time[40];
  std::snprintf(time, sizeof time, "/%d:%d:%d", r.hour, r.minute, r.second);
  return std::string(buffer) + time;
}

std::string describe(const ZoneRule& z) {
  return describe(z.standard) + " " + describe(z.daylight) + " " + describe(z.toDaylight) +
         " " + describe(z.toStandard);
}

// Bundles the result, the rule and whatever the parse printed, so a test can check all three.
struct Parsed {
  zone::Result result;
  ZoneRule rule;
  std::string output;
};

Parsed parse(const std::string& argument) {
  // Value-initialized, so the rule holds defined zeros even when the parse writes nothing.
  Parsed p{};
  testing::internal::CaptureStdout();
  p.result = zone::parseZoneRule(argument.c_str(), &p.rule);
  p.output = testing::internal::GetCapturedStdout();
  return p;
}

std::string ruleOf(const std::string& argument) {
  const Parsed p = parse(argument);
  // The argument is streamed into each failure message so that a failing case names itself.
  EXPECT_EQ(p.result, zone::Result::Parsed) << argument;
  EXPECT_EQ(p.output, "") << argument;
  return describe(p.rule);
}

TEST_F(ZoneTest, PredefinedZonesTakeDefaultsFromZoneOne) {
  // Zones 2 to 4 give only names and offsets. Each daylight offset defaults to the standard one
  // minus an hour, and the rules come from zone 1. HST has no daylight name, so both rules are
  // None and zone 1's EDT stays as an unused daylight zone. MET gives its own rules.
  const char* const expected[zone::predefinedZoneCount] = {
      "5:0:0 [EST] 4:0:0 [EDT] M3.2.0/2:0:0 M11.1.0/2:0:0",
      "6:0:0 [CST] 5:0:0 [CDT] M3.2.0/2:0:0 M11.1.0/2:0:0",
      "7:0:0 [MST] 6:0:0 [MDT] M3.2.0/2:0:0 M11.1.0/2:0:0",
      "8:0:0 [PST] 7:0:0 [PDT] M3.2.0/2:0:0 M11.1.0/2:0:0",
      "10:0:0 [HST] 4:0:0 [EDT] none none",
      "-1:0:0 [MET] -2:0:0 [METDST] M3.5.0/2:0:0 M10.5.0/3:0:0",
  };
  for (size_t i = 0; i < zone::predefinedZoneCount; ++i) {
    // Reports i + 1 to match the one-based zone numbering the header uses.
    EXPECT_EQ(describe(zone::predefinedZone(i)), expected[i]) << "zone " << i + 1;
  }
}

// Each case states how the result differs from zone 1 (every parse starts
// from a copy of it).
TEST_F(ZoneTest, AcceptedZoneStrings) {
  // Each edit is a captureless lambda, which converts to this plain function pointer.
  struct Case {
    std::string argument;
    void (*edit)(ZoneRule&);
  };
  const Case cases[] = {
      {"TZ=EST5EDT", [](ZoneRule&) {}},
      {"tz=EST+5EDT", [](ZoneRule&) {}},
      {"TZ=EST5EDT4,M3.2.0/2,M11.1.0/2", [](ZoneRule&) {}},
      {"TZ=est5edt",
       [](ZoneRule& z) {  // names are kept as typed
         setName(z.standard, "est");
         setName(z.daylight, "edt");
       }},
      {"TZ=EST5", [](ZoneRule& z) { z.toDaylight.kind = z.toStandard.kind = zone::RuleKind::None; }},
      {"TZ=NST3:30NDT",
       [](ZoneRule& z) {
         // The default daylight offset takes the hour away: 3:30 becomes 2:30.
         setName(z.standard, "NST"), setOffset(z.standard, 3, 30, 0);
         setName(z.daylight, "NDT"), setOffset(z.daylight, 2, 30, 0);
       }},
      {"TZ=XST-5:30:15XDT",
       [](ZoneRule& z) {
         // West of UTC is positive, so the default daylight offset -6:-30:-15 lies one hour
         // further east.
         setName(z.standard, "XST"), setOffset(z.standard, -5, -30, -15);
         setName(z.daylight, "XDT"), setOffset(z.daylight, -6, -30, -15);
       }},
      {"TZ=GMT0BST",
       [](ZoneRule& z) {
         setName(z.standard, "GMT"), setOffset(z.standard, 0, 0, 0);
         setName(z.daylight, "BST"), setOffset(z.daylight, -1, 0, 0);
       }},
      // The defaulted daylight offset keeps one sign in all components.
      {"TZ=XST0:30XDT",
       [](ZoneRule& z) {
         setName(z.standard, "XST"), setOffset(z.standard, 0, 30, 0);
         // 0:30 minus one hour is -30 minutes. It is stored as 0 hours and -30 minutes, not -1
         // hours and +30 minutes.
         setName(z.daylight, "XDT"), setOffset(z.daylight, 0, -30, 0);
       }},
      {"TZ=A1B-2:0:1",
       [](ZoneRule& z) {  // one-letter names
         setName(z.standard, "A"), setOffset(z.standard, 1, 0, 0);
         // After "-", the sign applies to every component, so 2:0:1 becomes -2, 0, -1.
         setName(z.daylight, "B"), setOffset(z.daylight, -2, 0, -1);
       }},
      {"TZ=Mid Europe/x.y:5EDT",
       [](ZoneRule& z) { setName(z.standard, "Mid Europe/x.y:"); }},
      {"TZ=EST5EDT,0,365",
       [](ZoneRule& z) {
         // Only the kind and the day change. The switch times stay at zone 1's 2:0:0.
         z.toDaylight.kind = zone::RuleKind::ZeroBasedDay, z.toDaylight.dayNumber = 0;
         z.toStandard.kind = zone::RuleKind::ZeroBasedDay, z.toStandard.dayNumber = 365;
       }},
      {"TZ=EST5EDT,J1/0,J365/23:59:59",
       [](ZoneRule& z) {
         // "/0" sets the hour to zero; the minute and second were already zero in zone 1.
         z.toDaylight.kind = zone::RuleKind::JulianDay, z.toDaylight.dayNumber = 1, z.toDaylight.hour = 0;
         z.toStandard.kind = zone::RuleKind::JulianDay, z.toStandard.dayNumber = 365;
         z.toStandard.hour = 23, z.toStandard.minute = 59, z.toStandard.second = 59;
       }},
      {"TZ=EST5EDT,M12.5.6,M1.1.",  // an empty weekday is Sunday
       [](ZoneRule& z) {
         z.toDaylight.month = 12, z.toDaylight.week = 5, z.toDaylight.weekday = 6;
         // "M1.1." ends with an empty weekday, which reads as 0, Sunday.
         z.toStandard.month = 1, z.toStandard.week = 1, z.toStandard.weekday = 0;
       }},
      {"TZ=EST5EDT,M3.2.0/-0:30,M11.1.0",
       [](ZoneRule& z) { z.toDaylight.hour = 0, z.toDaylight.minute = -30; }},
      {"TZ=EST5EDT,M3.2.0/+1,M11.1.0/3xyz",  // text after the last time ignored
       [](ZoneRule& z) { z.toDaylight.hour = 1, z.toStandard.hour = 3; }},
      // Rule times reach into neighbouring days, up to a week.
      {"TZ=EST5EDT,M3.2.0/26,M11.1.0/-1",
       [](ZoneRule& z) { z.toDaylight.hour = 26, z.toStandard.hour = -1; }},
      {"TZ=EST5EDT,M3.2.0/167:59:59,M11.1.0/-167:59:59",
       [](ZoneRule& z) {
         // The largest times accepted; 168 and -168 appear among the format errors.
         z.toDaylight.hour = 167, z.toDaylight.minute = 59, z.toDaylight.second = 59;
         z.toStandard.hour = -167, z.toStandard.minute = -59, z.toStandard.second = -59;
       }},
      // Quoted names hold digits and signs; the brackets are not stored.
      {"TZ=<+03>-3",
       [](ZoneRule& z) {
         // A quoted name with no daylight name that follows it gives no daylight time, so both
         // rules become None.
         setName(z.standard, "+03"), setOffset(z.standard, -3, 0, 0);
         z.toDaylight.kind = z.toStandard.kind = zone::RuleKind::None;
       }},
      {"TZ=<+0530>-5:30",
       [](ZoneRule& z) {
         setName(z.standard, "+0530"), setOffset(z.standard, -5, -30, 0);
         z.toDaylight.kind = z.toStandard.kind = zone::RuleKind::None;
       }},
      {"TZ=<-01>1<+00>,M3.5.0/0,M10.5.0/1",
       [](ZoneRule& z) {
         setName(z.standard, "-01"), setOffset(z.standard, 1, 0, 0);
         setName(z.daylight, "+00"), setOffset(z.daylight, 0, 0, 0);
         // The weekday is not edited because both rules keep Sunday from zone 1.
         z.toDaylight.month = 3, z.toDaylight.week = 5, z.toDaylight.hour = 0;
         z.toStandard.month = 10, z.toStandard.week = 5, z.toStandard.hour = 1;
       }},
      {"TZ=<+1030>-10:30<+11>-11",
       [](ZoneRule& z) {
         setName(z.standard, "+1030"), setOffset(z.standard, -10, -30, 0);
         setName(z.daylight, "+11"), setOffset(z.daylight, -11, 0, 0);
       }},
      {"TZ=EST5<e-9+Z>", [](ZoneRule& z) { setName(z.daylight, "e-9+Z"); }},
      {"TZ=<" + std::string(32, '9') + ">5",
       [](ZoneRule& z) {
         // Thirty-two quoted digits fill the whole name, with no filling at all.
         setName(z.standard, std::string(32, '9'));
         z.toDaylight.kind = z.toStandard.kind = zone::RuleKind::None;
       }},
      {"TZ=NNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNN5",
       [](ZoneRule& z) {  // 32 characters, no filling
         setName(z.standard, std::string(32, 'N'));
         z.toDaylight.kind = z.toStandard.kind = zone::RuleKind::None;
       }},
      // Pre-defined zones by name: case ignored, the name ends like any name.
      {"TZ=:pst", [](ZoneRule& z) { z = zone::predefinedZone(3); }},
      {"TZ=:PST8PDT", [](ZoneRule& z) { z = zone::predefinedZone(3); }},
      {"TZ=:Met,whatever", [](ZoneRule& z) { z = zone::predefinedZone(5); }},
      {"TZ=:hst", [](ZoneRule& z) { z = zone::predefinedZone(4); }},
  };
  for (const Case& c : cases) {
    // Starting from zone 1 mirrors the parse itself, so each edit states only the difference.
    ZoneRule expected = zone::predefinedZone(0);
    c.edit(expected);
    EXPECT_EQ(ruleOf(c.argument), describe(expected)) << c.argument;
  }
}

TEST_F(ZoneTest, FormatErrors) {
  // Names built from n32 and one more byte are 33 characters, one over the limit.
  const std::string n32(32, 'N');
  const std::string rejected[] = {
      // Argument head.
      "", "T", "TZ", "TZ=", "TX=EST5", "TZEST5", "TZ:EST5",
      // Names and offsets.
      "TZ=EST", "TZ=5EDT", "TZ=-5EDT", "TZ=EST-EDT", "TZ=EST5EDT-", "TZ=EST5EDT+x",
      "TZ=EST24EDT", "TZ=EST5:60EDT", "TZ=EST5:00:60EDT", "TZ=EST5EDT24",
      "TZ=EST65541EDT",  // would wrap to 5 in 16 bits
      "TZ=EST65535EDT",  // would read as -1
      "TZ=EST99999999999999999999EDT",
      "TZ=" + n32 + "N5", "TZ=EST5" + n32 + "D",
      "TZ=EST5EDT4x", "TZ=EST5EDT;M4.1.0,M10.5.0",
      // Rules need a daylight name, both rules, and commas between.
      "TZ=EST5,M4.1.0,M10.5.0", "TZ=EST5EDT,", "TZ=EST5EDT,M4.1.0", "TZ=EST5EDT,M4.1.0/2",
      "TZ=EST5EDT,M4.1.0/2x,M10.5.0", "TZ=EST5EDT,M4.1.0;M10.5.0",
      // One boundary per row.
      "TZ=EST5EDT,M0.1.0,M10.5.0", "TZ=EST5EDT,M13.1.0,M10.5.0",
      "TZ=EST5EDT,M4.0.0,M10.5.0", "TZ=EST5EDT,M4.6.0,M10.5.0",
      "TZ=EST5EDT,M4.1.7,M10.5.0", "TZ=EST5EDT,M4.1.0,M10.5.7",
      "TZ=EST5EDT,M4,1.0,M10.5.0", "TZ=EST5EDT,M4.1,M10.5.0", "TZ=EST5EDT,m4.1.0,M10.5.0",
      "TZ=EST5EDT,J0,J300", "TZ=EST5EDT,J1,J366", "TZ=EST5EDT,J,J300", "TZ=EST5EDT,j1,J300",
      "TZ=EST5EDT,366,300", "TZ=EST5EDT,0,366", "TZ=EST5EDT,x,300",
      "TZ=EST5EDT,J65537,J300", "TZ=EST5EDT,M65537.1.0,M10.5.0",
      // Rule times.
      "TZ=EST5EDT,M4.1.0/168,M10.5.0", "TZ=EST5EDT,M4.1.0,M10.5.0/-168",
      "TZ=EST5EDT,M4.1.0/2:60,M10.5.0", "TZ=EST5EDT,M4.1.0/2:0:60,M10.5.0",
      "TZ=EST5EDT,M4.1.0/x,M10.5.0", "TZ=EST5EDT,M4.1.0/--1,M10.5.0",
      "TZ=EST5EDT,M4.1.0,M10.5.0/",
      // Quoted names: closed, 1 to 32 letters, digits and signs, and an
      // offset after the standard one.
      "TZ=<+03-3", "TZ=<+03", "TZ=<", "TZ=EST5<EDT", "TZ=<+03>-3<+04", "TZ=<>-3",
      "TZ=<+03>", "TZ=<+03>x-3", "TZ=<+0 3>-3", "TZ=<+03>>-3", "TZ=<A,B>-3", "TZ=<a.b>1",
      "TZ=<+03>-3<>", "TZ=<" + n32 + "N>5", "TZ=EST5<" + n32 + "N>",
      "TZ=<+03>24", "TZ=<+03>-3<+04>x",
      // The colon form needs a name of 1 to 32 characters.
      "TZ=:", "TZ=:5", "TZ=:" + n32 + "N",
  };
  for (const std::string& argument : rejected) {
    // Each rejection must also print nothing, since parseZoneRule never prints.
    const Parsed p = parse(argument);
    EXPECT_EQ(p.result, zone::Result::FormatError) << argument;
    EXPECT_EQ(p.output, "") << argument;
  }
}

// Zone names are padded to 15 columns: "EST" is followed by 12 spaces. Zones 2 to 6 show the TZ=
// argument they were defined with, not their defaulted values.
const char* const kListing =
    "Standard zones currently supported and their values.\n"
    "First zone sets defaults for all the others.\n"
    "ZONE            VALUE\n"
    "EST            TZ=EST5EDT,M3.2.0/2,M11.1.0/2\n"
    "CST            TZ=CST6CDT\n"
    "MST            TZ=MST7MDT\n"
    "PST            TZ=PST8PDT\n"
    "HST            TZ=HST10\n"
    "MET            TZ=MET-1METDST,M3.5.0/2,M10.5.0/3\n";

// The parse only names the outcome; the listing is printed apart.
TEST_F(ZoneTest, ListingRequestedOrAfterUnknownName) {
  // The parse only reports the request and prints nothing; the listing is printed separately.
  Parsed p = parse("TZ=:?");
  EXPECT_EQ(p.result, zone::Result::ListingRequested);
  EXPECT_EQ(p.output, "");
  // A name ends at its first digit or sign, so ":METDST-2" looks up "METDST", MET's daylight name,
  // which names no zone.
  for (const char* argument : {"TZ=:ES", "TZ=:METDST-2"}) {  // a daylight name is not a zone name
    p = parse(argument);
    EXPECT_EQ(p.result, zone::Result::UnknownName) << argument;
    EXPECT_EQ(p.output, "") << argument;
  }

  testing::internal::CaptureStdout();
  zone::printZoneListing();
  EXPECT_EQ(testing::internal::GetCapturedStdout(), kListing);
  testing::internal::CaptureStdout();
  zone::printUnknownName("TZ=:ES");
  // The message quotes the whole argument, including "TZ=:", and is followed by the full listing.
  EXPECT_EQ(testing::internal::GetCapturedStdout(), std::string("Unrecognized zone name in : TZ=:ES\n") + kListing);
}

// Unloaded, the table names no zone and gives nothing; loaded again, it is
// the same table.
TEST_F(ZoneTest, TheTableLivesFromLoadToUnload) {
  // Recorded before unloading, to show that a reload rebuilds an identical table.
  const std::string pst = describe(zone::predefinedZone(3));
  zone::unloadPredefinedZones();
  EXPECT_EQ(parse("TZ=:PST").result, zone::Result::UnknownName);
  // ZoneRule{} is all zero, which is what zone 1 becomes once unloaded.
  EXPECT_EQ(describe(zone::predefinedZone(0)), describe(ZoneRule{}));
  // Loading again here leaves the table loaded for the tests that follow.
  ASSERT_TRUE(zone::loadPredefinedZones());
  EXPECT_EQ(describe(zone::predefinedZone(3)), pst);
}

// Every truncation and every single-byte change of valid arguments: nothing
// may read past the argument (run under AddressSanitizer) and only the
// documented results come back.
TEST_F(ZoneTest, MutatedArgumentsNeverMisbehave) {
  // The seeds cover seconds in offsets, J and zero-based rules, the colon form, and quoted names
  // with the extreme rule times.
  const std::string seeds[] = {"TZ=EST5EDT4:30:15,M4.1.0/2:30:15,M10.5.0/-0:30:15",
                               "TZ=XST-10XDT,J60/1,300/23", "TZ=:PST8PDT",
                               "TZ=<+1030>-10:30<-0a>,M10.1.0/-167:1:2,M4.1.0/167"};
  // NUL cuts the text short, '\xFF' is a byte outside ASCII, and the rest are the syntax's own
  // delimiters.
  const char replacements[] = {'\0', ',', '-', '+', ':', '/', '.', 'J', 'M', '9', '?',
                               'z',  '\xFF', '<', '>'};
  // Anything printed is captured and discarded, so the sweep stays quiet.
  testing::internal::CaptureStdout();
  for (const std::string& seed : seeds) {
    // Every prefix, the empty one included, gets each replacement at each position inside it. For
    // "TZ=:PST8PDT" (11 bytes), that is 0 + 1 + ... + 11 = 66 positions times 15 bytes, 990
    // parses.
    for (size_t cut = 0; cut <= seed.size(); ++cut) {
      for (size_t at = 0; at < cut; ++at) {
        for (char replacement : replacements) {
          std::string argument = seed.substr(0, cut);
          argument[at] = replacement;
          // A fresh zeroed rule for each run, so no run depends on what an earlier one wrote.
          ZoneRule rule{};
          const zone::Result result = zone::parseZoneRule(argument.c_str(), &rule);
          // Catches any return value outside the four enumerators.
          ASSERT_TRUE(result == zone::Result::Parsed || result == zone::Result::FormatError ||
                      result == zone::Result::UnknownName || result == zone::Result::ListingRequested)
              << static_cast<int>(result) << " for " << argument;
        }
      }
    }
  }
  testing::internal::GetCapturedStdout();
}

TEST(ZoneOffsetSeconds, SignedComponentsAndSixteenBitWrap) {
  // The name is left value-initialized, so only the three offset fields matter: 5 * 3600 = 18000.
  EXPECT_EQ(zone::offsetSeconds({5, 0, 0, {}}), 18000);
  // -5 * 3600 - 30 * 60 - 15 = -18000 - 1800 - 15 = -19815.
  EXPECT_EQ(zone::offsetSeconds({-5, -30, -15, {}}), -19815);
  EXPECT_EQ(zone::offsetSeconds({0, -30, 0, {}}), -1800);
  // 600 * 60 = 36000 wraps to -29536 minutes in 16 bits.
  EXPECT_EQ(zone::offsetSeconds({600, 0, 0, {}}), -29536 * 60);
}

}  // namespace
}  // namespace tym
