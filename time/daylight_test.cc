#include "time/daylight.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <set>
#include <string>

#include "time/calendar.h"
#include "tym/testkit/support.h"

namespace tym {
namespace {

using driverlink::ClockTime;
using zone::TransitionRule;
using zone::ZoneRule;

class DaylightTest : public testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_TRUE(zone::loadPredefinedZones()); }
  static void TearDownTestSuite() { zone::unloadPredefinedZones(); }
};

ZoneRule ruleOf(const std::string& argument) {
  ZoneRule rule{};
  EXPECT_EQ(zone::parseZoneRule(argument.c_str(), &rule), zone::Result::Parsed) << argument;
  return rule;
}


// Seconds from the start of the day before 1 January (so day 1 is 1 January).
int32_t at(int32_t dayOfYear, int32_t secondsOfDay) { return dayOfYear * 86400 + secondsOfDay; }

// The instant that many seconds after the start of year's day 0.
calendar::Instant inYear(int16_t year, int32_t seconds) {
  return calendar::secondOf(ClockTime{year, 1, 0, 0, 0, 0, 0}) + calendar::seconds(seconds);
}

TEST(DaylightLocalSwitch, CasesTable) {
  constexpr zone::RuleKind none = zone::RuleKind::None, J = zone::RuleKind::JulianDay,
                           N = zone::RuleKind::ZeroBasedDay, M = zone::RuleKind::MonthWeekDay;
  struct Case {
    TransitionRule rule;  // kind, dayNumber, month, week, weekday, hour, minute, second
    int16_t year;
    int32_t expected;
  };
  const Case cases[] = {
      {{M, 0, 4, 1, 0, 2, 0, 0}, 1993, at(94, 7200)},     // M4.1.0: 4 April
      {{M, 0, 10, 5, 0, 2, 0, 0}, 1993, at(304, 7200)},   // M10.5.0: 31 October
      {{M, 0, 3, 5, 0, 2, 0, 0}, 1992, at(89, 7200)},     // M3.5.0: 29 March, leap year
      {{M, 0, 12, 5, 0, 0, 0, 0}, 1994, at(359, 0)},      // 25 December
      {{M, 0, 12, 5, 0, 0, 0, 0}, 1995, at(365, 0)},      // 31 December
      {{M, 0, 2, 5, 0, 0, 0, 0}, 2004, at(60, 0)},        // 29 February
      {{M, 0, 2, 5, 0, 0, 0, 0}, 1993, at(59, 0)},        // 28 February
      {{M, 0, 1, 1, 1, 0, 0, 0}, 1980, at(7, 0)},         // Monday 7 January 1980
      {{J, 60, 0, 0, 0, 0, 0, 0}, 1993, at(60, 0)},       // J60: 1 March ...
      {{J, 60, 0, 0, 0, 0, 0, 0}, 1992, at(61, 0)},       // ... in every year
      {{J, 59, 0, 0, 0, 0, 0, 0}, 1992, at(59, 0)},       // J59: 28 February
      {{J, 365, 0, 0, 0, 0, 0, 0}, 2000, at(366, 0)},     // J365: 31 December
      {{N, 59, 0, 0, 0, 0, 0, 0}, 1993, at(60, 0)},       // 59: 1 March ...
      {{N, 59, 0, 0, 0, 0, 0, 0}, 1992, at(60, 0)},       // ... or 29 February
      {{N, 0, 0, 0, 0, 0, 0, 0}, 1993, at(1, 0)},         // 0: 1 January
      {{N, 365, 0, 0, 0, 23, 59, 59}, 1992, at(366, 86399)},
      {{M, 0, 4, 1, 0, 0, -30, 0}, 1993, at(94, -1800)},  // /-0:30
      {{N, 0, 0, 0, 0, 0, -30, -15}, 1993, at(1, -1815)},  // into day 0
      {{M, 0, 3, 4, 4, 26, 0, 0}, 2024, at(88, 26 * 3600)},  // Thursday 28 March /26
      {{M, 0, 3, 5, 0, -1, 0, 0}, 2024, at(91, -3600)},      // Sunday 31 March /-1
      {{N, 0, 0, 0, 0, -167, -59, -59}, 1993, at(1, -604799)},  // before day 0
      {{J, 365, 0, 0, 0, 167, 59, 59}, 1993, at(365, 604799)},  // into next year
      {{none, 0, 0, 0, 0, 2, 0, 0}, 1993, at(367, 7200)},    // no rule: after the year
      // Fields the parser never lets through are never a switch either.
      {{M, 0, 13, 1, 0, 2, 0, 0}, 1993, at(367, 7200)},
      {{M, 0, 0, 1, 0, 2, 0, 0}, 1993, at(367, 7200)},
      {{M, 0, 4, 6, 0, 2, 0, 0}, 1993, at(367, 7200)},
      {{M, 0, 4, 1, 7, 2, 0, 0}, 1993, at(367, 7200)},
      {{J, 0, 0, 0, 0, 2, 0, 0}, 1993, at(367, 7200)},
      {{N, -1, 0, 0, 0, 2, 0, 0}, 1993, at(367, 7200)},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(daylight::localSwitch(c.rule, c.year).hundredths, inYear(c.year, c.expected).hundredths)
        << "kind " << static_cast<int>(c.rule.kind) << " day " << c.rule.dayNumber << " M" << c.rule.month << "."
        << c.rule.week << "." << c.rule.weekday << " in " << c.year;
  }
}

// Every Mm.w.d of 1980-2099 against the host calendar: the right weekday,
// inside the month, the w-th occurrence, and week 5 the last one.
TEST(DaylightLocalSwitch, MonthWeekDayMatchesHostCalendarEveryYear) {
  for (int16_t year = 1980; year <= 2099; ++year) {
    for (int16_t month = 1; month <= 12; ++month) {
      for (int16_t week = 1; week <= 5; ++week) {
        for (int16_t weekday = 0; weekday <= 6; ++weekday) {
          const TransitionRule rule{zone::RuleKind::MonthWeekDay, 0, month, week, weekday, 0, 0, 0};
          const ClockTime date = calendar::clockTimeAt(daylight::localSwitch(rule, year));
          ASSERT_EQ(date.year, year);
          ASSERT_EQ(date.hour + date.minute + date.second + date.hundredths, 0);
          std::tm tm{};
          tm.tm_year = year - 1900;
          tm.tm_mon = month - 1;
          tm.tm_mday = date.day;
          const std::time_t t = timegm(&tm);
          std::tm check{};
          gmtime_r(&t, &check);
          const std::string where = "M" + std::to_string(month) + "." + std::to_string(week) +
                                    "." + std::to_string(weekday) + " " + std::to_string(year);
          ASSERT_EQ(date.month, month) << where;
          ASSERT_EQ(check.tm_mon, month - 1) << where;  // the day exists
          ASSERT_EQ(check.tm_wday, weekday) << where;
          if (week < 5) {
            ASSERT_EQ((date.day - 1) / 7 + 1, week) << where;
          } else {
            std::tm next = check;
            next.tm_mday += 7;
            timegm(&next);
            ASSERT_NE(next.tm_mon, month - 1) << where;
          }
        }
      }
    }
  }
}

ClockTime utc(int16_t year, int16_t month, int16_t day, int16_t hour, int16_t minute,
              int16_t second) {
  return {year, month, day, hour, minute, second, 0};
}

TEST_F(DaylightTest, DecisionAtTheSwitchingInstants) {
  struct Case {
    const char* argument;
    ClockTime time;
    bool daylight;
  };
  const Case cases[] = {
      // Switch read on the standard clock, back on the daylight clock.
      {"TZ=EST5EDT", utc(1993, 3, 14, 6, 59, 59), false},
      {"TZ=EST5EDT", utc(1993, 3, 14, 7, 0, 0), true},
      {"TZ=EST5EDT", utc(1993, 11, 7, 5, 59, 59), true},
      {"TZ=EST5EDT", utc(1993, 11, 7, 6, 0, 0), false},
      {"TZ=EST5EDT", utc(2024, 3, 20, 12, 0, 0), true},
      {"TZ=:MET", utc(1992, 3, 29, 0, 59, 59), false},
      {"TZ=:MET", utc(1992, 3, 29, 1, 0, 0), true},
      {"TZ=:MET", utc(1992, 10, 25, 0, 59, 59), true},  // 25 October 03:00 METDST
      {"TZ=:MET", utc(1992, 10, 25, 1, 0, 0), false},
      // A switch an hour and more before the year's day 0 (100 hours before
      // 1 January, then 14 hours east) still lies before every instant.
      {"TZ=XST-14XDT,0/-100,J300", utc(1993, 1, 1, 0, 0, 0), true},
      {"TZ=XST-14XDT,0/-100,J300", utc(1993, 12, 1, 0, 0, 0), false},
      // Southern order: end before start.
      {"TZ=XST-10XDT,M10.5.0,M3.1.0", utc(1994, 1, 15, 12, 0, 0), true},
      {"TZ=XST-10XDT,M10.5.0,M3.1.0", utc(1994, 6, 15, 12, 0, 0), false},
      {"TZ=XST-10XDT,M10.5.0,M3.1.0", utc(1994, 12, 15, 12, 0, 0), true},
      {"TZ=XST-10XDT,M10.5.0,M3.1.0", utc(1994, 3, 5, 14, 59, 59), true},  // 6 March 02:00 XDT
      {"TZ=XST-10XDT,M10.5.0,M3.1.0", utc(1994, 3, 5, 15, 0, 0), false},
      // No daylight time at all.
      {"TZ=HST10", utc(1993, 7, 1, 12, 0, 0), false},
      {"TZ=EST5", utc(1993, 7, 1, 12, 0, 0), false},
      // start == end: daylight time all year.
      {"TZ=XST5XDT4,J100/0,J100/1", utc(1993, 1, 1, 0, 0, 0), true},
      {"TZ=XST5XDT4,J100/0,J100/1", utc(1993, 4, 10, 5, 0, 0), true},
      {"TZ=XST5XDT4,J100/0,J100/1", utc(1993, 12, 31, 23, 59, 59), true},
      // A switch near New Year that the zone's offset or the rule's time
      // moves into the neighbouring UTC year still switches there:
      // 1 January 01:00 at UTC+2 is 31 December 23:00 UTC of the year before.
      {"TZ=XST-2XDT,0/1,M6.1.0", utc(1993, 12, 31, 22, 59, 59), false},
      {"TZ=XST-2XDT,0/1,M6.1.0", utc(1993, 12, 31, 23, 0, 0), true},
      {"TZ=XST-2XDT,0/1,M6.1.0", utc(1994, 1, 1, 0, 0, 0), true},
      // 31 December 23:00 at UTC-9 (daylight) is 1 January 08:00 UTC.
      {"TZ=XST10XDT,M6.1.0,J365/23", utc(1994, 1, 1, 7, 59, 59), true},
      {"TZ=XST10XDT,M6.1.0,J365/23", utc(1994, 1, 1, 8, 0, 0), false},
      // A week's rule time carries the end across New Year by days.
      {"TZ=XST10XDT,M6.1.0,J365/167", utc(1994, 1, 7, 7, 59, 59), true},
      {"TZ=XST10XDT,M6.1.0,J365/167", utc(1994, 1, 7, 8, 0, 0), false},
      // 100 hours before 1 January, 14 hours east: 27 December 06:00 UTC.
      {"TZ=XST-14XDT,0/-100,J300", utc(1993, 12, 27, 5, 59, 59), false},
      {"TZ=XST-14XDT,0/-100,J300", utc(1993, 12, 27, 6, 0, 0), true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(daylight::isDaylightTime(ruleOf(c.argument), c.time), c.daylight)
        << c.argument << " at " << c.time.year << "-" << c.time.month << "-" << c.time.day
        << " " << c.time.hour << ":" << c.time.minute << ":" << c.time.second;
  }
}

driverlink::ZoneInfo zoneInfo(int16_t hours, const std::string& name, char fill) {
  driverlink::ZoneInfo z{hours, 0, 0, {}};
  for (size_t i = 0; i < sizeof z.name; ++i) {
    z.name[i] = static_cast<uint8_t>(i < name.size() ? name[i] : fill);
  }
  return z;
}

TEST_F(DaylightTest, ZonesDifferOnAnyOfTheirBytes) {
  const ZoneRule rule = ruleOf("TZ=EST5EDT");
  driverlink::DriverStatus status{};
  status.standardZone = zoneInfo(5, "EST", ' ');
  status.daylightZone = zoneInfo(4, "EDT", ' ');
  EXPECT_FALSE(daylight::zonesDiffer(rule, status));

  struct Case {
    const char* what;
    void (*edit)(driverlink::DriverStatus&);
  };
  const Case cases[] = {
      {"name case", [](driverlink::DriverStatus& s) { s.standardZone.name[0] = 'e'; }},
      {"NUL filling", [](driverlink::DriverStatus& s) { s.daylightZone = zoneInfo(4, "EDT", 0); }},
      {"last name byte", [](driverlink::DriverStatus& s) { s.daylightZone.name[31] = 'X'; }},
      {"hours", [](driverlink::DriverStatus& s) { s.standardZone.offsetHours = 6; }},
      {"minutes", [](driverlink::DriverStatus& s) { s.daylightZone.offsetMinutes = 1; }},
      {"seconds", [](driverlink::DriverStatus& s) { s.standardZone.offsetSeconds = -1; }},
  };
  for (const Case& c : cases) {
    driverlink::DriverStatus changed = status;
    c.edit(changed);
    EXPECT_TRUE(daylight::zonesDiffer(rule, changed)) << c.what;
  }
}

// The host C library is an independent implementation of POSIX TZ rules.
// It judges an instant with the rules of its UTC year only, so it misses a
// switch that the zone offset or a long rule time moves across New Year
// (see DecisionAtTheSwitchingInstants); there the two may
// differ. They differ by design where start == end too: daylight time all
// year here, never in the C library (see there too).
// Strings without rules are left out too: the host then takes its rules
// from its zone database, with their history, not today's US rules.
class DaylightHostLibraryTest : public DaylightTest {
 protected:
  void SetUp() override {
    const char* old = std::getenv("TZ");
    hadTz_ = old != nullptr;
    if (hadTz_) oldTz_ = old;
  }
  void TearDown() override {
    if (hadTz_) {
      setenv("TZ", oldTz_.c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  bool hadTz_ = false;
  std::string oldTz_;
};

ClockTime clockTimeOf(std::time_t t) {
  std::tm tm{};
  gmtime_r(&t, &tm);
  return utc(static_cast<int16_t>(tm.tm_year + 1900), static_cast<int16_t>(tm.tm_mon + 1),
             static_cast<int16_t>(tm.tm_mday), static_cast<int16_t>(tm.tm_hour),
             static_cast<int16_t>(tm.tm_min), static_cast<int16_t>(tm.tm_sec));
}

std::time_t startOfYear(int year) {
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mday = 1;
  return timegm(&tm);
}

std::time_t hostTimeOf(calendar::Instant i) {
  return startOfYear(1980) + calendar::wholeSeconds(i - calendar::Instant{0});
}

// The switches of rule in year on the UTC time line.
std::array<std::time_t, 2> utcSwitches(const ZoneRule& rule, int16_t year) {
  const calendar::Duration standardOffset = calendar::seconds(zone::offsetSeconds(rule.standard));
  const calendar::Duration daylightOffset = calendar::seconds(zone::offsetSeconds(rule.daylight));
  return {hostTimeOf(daylight::localSwitch(rule.toDaylight, year) + standardOffset),
          hostTimeOf(daylight::localSwitch(rule.toStandard, year) + daylightOffset)};
}

// True when a switch of the year before or after t's UTC year falls into
// that year, on t's side of it: the host does not see it at t.
bool hostMissesASwitch(const ZoneRule& rule, std::time_t t) {
  const int16_t year = clockTimeOf(t).year;
  for (const std::time_t fromNext : utcSwitches(rule, static_cast<int16_t>(year + 1))) {
    if (fromNext <= t) return true;
  }
  for (const std::time_t fromPrevious : utcSwitches(rule, static_cast<int16_t>(year - 1))) {
    if (fromPrevious > t) return true;
  }
  return false;
}

// What a clock shows at an instant: daylight time or not, the zone's name
// and its offset east of UTC.
struct LocalView {
  bool daylight;
  std::string name;
  long eastOfUtc;
  bool operator==(const LocalView&) const = default;
};

std::string describe(const LocalView& v) {
  return (v.daylight ? "daylight " : "standard ") + v.name + " " + std::to_string(v.eastOfUtc);
}

LocalView hostView(std::time_t t) {
  std::tm tm{};
  localtime_r(&t, &tm);
  return {tm.tm_isdst > 0, tm.tm_zone != nullptr ? tm.tm_zone : "", tm.tm_gmtoff};
}

LocalView ourView(const ZoneRule& rule, std::time_t t) {
  const bool daylight = daylight::isDaylightTime(rule, clockTimeOf(t));
  const driverlink::ZoneInfo& zone = daylight ? rule.daylight : rule.standard;
  std::string name(reinterpret_cast<const char*>(zone.name), sizeof zone.name);
  name.erase(name.find_last_not_of(' ') + 1);
  return {daylight, name, -zone::offsetSeconds(zone)};
}

// Sets TZ to zoneString and compares what rule (parsed from it) shows with what
// the host shows: one second either side of every switch of 1980-2099, ours
// and the host's, and once a day at a varying hour, except where the host
// misses a switch of a neighbouring year. The host's switches are found from
// the daily samples, to the second. Returns the number of instants that
// differ and reports the first few.
int compareWithHost(const std::string& zoneString, const ZoneRule& rule) {
  setenv("TZ", zoneString.c_str(), 1);
  tzset();
  const std::time_t first = startOfYear(1980);
  const std::time_t last = startOfYear(2100) - 1;
  int mismatches = 0;
  const auto check = [&](std::time_t t) {
    if (t < first || t > last) return;
    const LocalView ours = ourView(rule, t);
    const LocalView host = hostView(t);
    if (ours != host && !hostMissesASwitch(rule, t) && ++mismatches <= 3) {
      const ClockTime c = clockTimeOf(t);
      ADD_FAILURE() << zoneString << " at " << c.year << "-" << c.month << "-" << c.day << " "
                    << c.hour << ":" << c.minute << ":" << c.second << " UTC: ours "
                    << describe(ours) << ", host " << describe(host);
    }
  };
  const auto checkAround = [&](std::time_t t) {
    check(t - 1);
    check(t);
    check(t + 1);
  };
  if (rule.toDaylight.kind != zone::RuleKind::None) {
    for (int16_t year = 1980; year <= 2099; ++year) {
      for (const std::time_t t : utcSwitches(rule, year)) checkAround(t);
    }
  }
  std::time_t before = first;
  LocalView seen = hostView(first);
  for (long day = 0;; ++day) {
    const std::time_t t = first + day * 86400 + (day * 7 % 24) * 3600;
    if (t > last) break;
    check(t);
    const LocalView now = hostView(t);
    if (now == seen) {
      before = t;
      continue;
    }
    std::time_t low = before;  // shows seen
    std::time_t high = t;      // shows something else
    while (high - low > 1) {
      const std::time_t middle = low + (high - low) / 2;
      (hostView(middle) == seen ? low : high) = middle;
    }
    checkAround(high);
    before = t;
    seen = now;
  }
  return mismatches;
}

TEST_F(DaylightHostLibraryTest, DecisionAgreesWithHostCLibrary) {
  const char* const zoneStrings[] = {
      "XST5XDT,M4.1.0/2,M10.5.0/2",
      "XST5XDT,M3.2.0,M11.1.0",
      "XST-1XDT,M3.5.0,M9.5.0",
      "XST-10XDT,M10.5.0,M3.1.0",
      "XST-9:30XDT-10:30,M10.1.0/2:30:15,M4.1.0/3",
      "XST3:30XDT,J60/1,J300/3",
      "XST-5XDT,59,300/0:0:1",
      "XST8XDT7,M2.5.6/23:59:59,M12.5.0/23",
      "XST5XDT,M4.1.0/-0:30,M10.5.0/-0:0:1",  // before midnight
      "XST-2XDT,M3.4.4/26,M10.5.0/-1",         // into the next day, the day before
      "XST-2XDT,M3.4.4/167:59:59,M10.4.4/-167:59:59",
      "<-01>1<+00>,M3.5.0/0,M10.5.0/1",
      "XST-2XDT,0/1,M6.1.0",      // start falls on 31 December UTC
      "XST10XDT,M6.1.0,J365/23",  // end falls on 1 January UTC
      "XST-14XDT,0/-100,J300",    // start before the year's day 0
      "XST10XDT,M6.1.0,J365/167",  // end in the next year
  };
  for (const char* zoneString : zoneStrings) {
    EXPECT_EQ(compareWithHost(zoneString, ruleOf(std::string("TZ=") + zoneString)), 0) << zoneString;
  }
}

// The POSIX TZ string that ends a TZif file of version 2 or later, between
// its last two newlines: the zone's rule after its last listed transition.
// "" for any other file.
std::string footerOf(const std::string& bytes) {
  if (bytes.size() < 6 || bytes.compare(0, 4, "TZif") != 0 || bytes[4] < '2' ||
      bytes.back() != '\n') {
    return "";
  }
  const size_t newline = bytes.rfind('\n', bytes.size() - 2);
  if (newline == std::string::npos) return "";
  return bytes.substr(newline + 1, bytes.size() - newline - 2);
}

// The distinct footers of the zone files under root, leaving out the
// posix/ and right/ trees (the same zones again, right/ with leap seconds).
std::set<std::string> footersUnder(const std::filesystem::path& root) {
  namespace fs = std::filesystem;
  std::set<std::string> footers;
  std::error_code error;
  fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, error);
  for (; !error && it != fs::recursive_directory_iterator(); it.increment(error)) {
    const std::string name = it->path().filename().string();
    if (it.depth() == 0 && (name == "posix" || name == "right")) {
      it.disable_recursion_pending();
      continue;
    }
    if (!it->is_regular_file(error)) continue;
    const std::string footer = footerOf(testkit::contents(it->path().string()));
    if (!footer.empty()) footers.insert(footer);
  }
  return footers;
}

// Only a zone offset of a day or more, which the driver cannot hold, may
// make TZ= refuse a footer.
bool hostNeedsDayLongOffset() {
  for (const int year : {1980, 2025, 2099}) {
    for (const int day : {15, 196}) {
      if (std::labs(hostView(startOfYear(year) + day * 86400).eastOfUtc) >= 86400) return true;
    }
  }
  return false;
}

// Every zone of the host's database, as its footer states it today, against
// the host C library: names, offsets and the daylight decision.
TEST_F(DaylightHostLibraryTest, EveryFooterOfTheHostZoneDatabase) {
  const std::set<std::string> footers = footersUnder("/usr/share/zoneinfo");
  if (footers.empty()) GTEST_SKIP() << "no zone files under /usr/share/zoneinfo";
  int right = 0;
  std::string refused;
  std::string wrong;
  for (const std::string& footer : footers) {
    ZoneRule rule{};
    const zone::Result result = zone::parseZoneRule(("TZ=" + footer).c_str(), &rule);
    if (result == zone::Result::Parsed) {
      if (compareWithHost(footer, rule) == 0) {
        ++right;
      } else {
        wrong += " " + footer;
      }
      continue;
    }
    setenv("TZ", footer.c_str(), 1);
    tzset();
    if (result == zone::Result::FormatError && hostNeedsDayLongOffset()) {
      refused += " " + footer;
    } else {
      wrong += " " + footer;
      ADD_FAILURE() << footer << " refused with result " << static_cast<int>(result);
    }
  }
  std::printf("%zu distinct footers: %d right; refused:%s; wrong:%s\n", footers.size(), right,
              refused.empty() ? " none" : refused.c_str(), wrong.empty() ? " none" : wrong.c_str());
  EXPECT_EQ(wrong, "");
}

}  // namespace
}  // namespace tym
