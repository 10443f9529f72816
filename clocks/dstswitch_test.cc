#include "clocks/dstswitch.h"

#include <string>

#include "simpc/driver.h"
#include "tym/testkit/virtual_pc.h"

namespace tym::dstswitch {
namespace {

using testkit::VirtualPcTest;

zone::ZoneRule rule(const char* argument) {
  EXPECT_TRUE(zone::loadPredefinedZones());
  zone::ZoneRule parsed{};
  EXPECT_EQ(zone::parseZoneRule(argument, &parsed), zone::Result::Parsed) << argument;
  return parsed;
}

// Puts the rule's zones into the driver, as the pass driver's setZones does.
void driverHolds(const zone::ZoneRule& r, int16_t connection, uint16_t flags) {
  testkit::change([&](simpc::Machine& m) {
    m.driver.standardZone = testkit::setting(r.standard);
    m.driver.daylightZone = testkit::setting(r.daylight);
    m.driver.connection = connection;
    m.driver.optionFlags = flags;
  });
}

struct SwitchCase {
  const char* argument;  // TZ=...
  const char* calendar;  // UTC
  bool daylight;
};

const SwitchCase switchCases[] = {
    // EST5EDT 1993: 14 March 02:00 EST is 07:00 UTC, 7 November 02:00 EDT
    // is 06:00 UTC; daylight time from the start instant, standard from the
    // end.
    {"TZ=EST5EDT", "1993-03-14 06:59:59.00", false},
    {"TZ=EST5EDT", "1993-03-14 07:00:00.00", true},
    {"TZ=EST5EDT", "1993-11-07 05:59:59.00", true},
    {"TZ=EST5EDT", "1993-11-07 06:00:00.00", false},
    // MET in the leap year 1992: last Sunday of March is the 29th, 02:00 MET
    // (UTC - 1 h) is 01:00 UTC.
    {"TZ=:MET", "1992-03-29 00:59:59.00", false},
    {"TZ=:MET", "1992-03-29 01:00:00.00", true},
    // Southern order: daylight time spans the turn of the year.
    {"TZ=XST-10XDT,M10.5.0,M3.1.0", "1993-01-15 12:00:00.00", true},
    {"TZ=XST-10XDT,M10.5.0,M3.1.0", "1993-06-15 12:00:00.00", false},
    {"TZ=XST-10XDT,M10.5.0,M3.1.0", "1993-12-15 12:00:00.00", true},
    // No daylight rule: always standard, also when the bit was set.
    {"TZ=HST10", "1993-07-01 12:00:00.00", false},
};

using DstswitchPcTest = VirtualPcTest;  // its own suite name, for --gtest_filter

TEST_F(DstswitchPcTest, DaylightBitFollowsTheRuleAndOtherBitsGoBack) {
  // Bits the programs do not interpret, display form and limits stay as read.
  const uint16_t otherBits = 0x0400 | 0x8000 | 0x0103;
  for (const SwitchCase& c : switchCases) {
    SCOPED_TRACE(std::string(c.argument) + " at " + c.calendar);
    const zone::ZoneRule r = rule(c.argument);
    testkit::setClocks(c.calendar, c.calendar);
    driverHolds(r, 3, c.daylight ? otherBits : otherBits | driverlink::flagDaylight);
    // The DOS clock, on UTC here, moves back by the zone's hours: within the
    // backward limit, which judges that move as it would a write.
    testkit::change([](simpc::Machine& m) { m.driver.backwardLimit[0] = 23; });
    testkit::takeLog();
    EXPECT_EQ(applyDaylightSwitch(r).outcome, SwitchOutcome::Done);
    const uint16_t expected = c.daylight ? otherBits | driverlink::flagDaylight : otherBits;
    EXPECT_EQ(testkit::machine().driver.optionFlags, expected);
    EXPECT_EQ(testkit::takeLog(), testkit::flagsLine(expected) + testkit::connectionLine(3) +
                                        testkit::connectionLine(3));
  }
}

// The switch moves the DOS clock to the new local time through mode 3 and
// hands the driver back in the mode it had (here writes only).
TEST_F(DstswitchPcTest, DosClockTakesTheLocalTimeOfTheZoneNowInEffect) {
  const zone::ZoneRule r = rule("TZ=EST5EDT");
  testkit::setClocks("1993-07-01 12:00:00.50", "1993-07-01 07:00:00.50");  // still on EST
  driverHolds(r, 1, 0x0400);
  testing::internal::CaptureStdout();
  EXPECT_EQ(applyDaylightSwitch(r).outcome, SwitchOutcome::Done);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(testkit::takeLog(), testkit::flagsLine(0x0600) + testkit::connectionLine(3) +
                                      testkit::connectionLine(1));
  // The DOS second changed 0.50 s on; then the date, the check's status
  // read and DOS readings. EDT is UTC - 4 h.
  EXPECT_EQ(testkit::calendarText(), "1993-07-01 12:00:01.09");
  EXPECT_EQ(testkit::dosText(), "1993-07-01 08:00:01.09");
  EXPECT_EQ(testkit::machine().driver.connection, 1);
}

// A protected driver that gets no password refuses every command. That is
// a failure only where something had to change: the bit, or a DOS clock off
// the local time.
TEST_F(DstswitchPcTest, RefusedSwitchIsJudgedByWhatTheClocksShow) {
  struct Case {
    const char* name;
    const char* dos;  // the calendar clock is 1993-07-01 12:00:00.50 UTC
    uint16_t bitBefore;
    SwitchOutcome expected;
  };
  const Case cases[] = {
      {"nothing to change", "1993-07-01 08:00:00.50", driverlink::flagDaylight, SwitchOutcome::Done},
      {"bit to set", "1993-07-01 07:00:00.50", 0, SwitchOutcome::BitNotSet},
      {"DOS clock off", "1993-07-01 08:05:00.50", driverlink::flagDaylight, SwitchOutcome::DosClockNotLocal},
  };
  const zone::ZoneRule r = rule("TZ=EST5EDT");
  const uint8_t password[8] = {'S', 'E', 'C', 'R', 'E', 'T', ' ', ' '};
  std::string error;
  testkit::change([&](simpc::Machine& m) { ASSERT_TRUE(simpc::setPassword(m, password, &error)) << error; });
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testkit::setClocks("1993-07-01 12:00:00.50", c.dos);
    driverHolds(r, 1, static_cast<uint16_t>(driverlink::flagPassword | c.bitBefore));
    const SwitchResult result = applyDaylightSwitch(r);
    EXPECT_EQ(result.outcome, c.expected);
    EXPECT_EQ(result.command.outcome, driverlink::SendOutcome::Refused);
  }
}

TEST_F(DstswitchPcTest, NoDriverDecidesNothingAndSendsNothing) {
  testkit::change([](simpc::Machine& m) { m.faults |= simpc::faultNoDevice; });
  driverlink::closeChannel();  // open afresh, as a new run does
  const SwitchResult result = applyDaylightSwitch(rule("TZ=EST5EDT"));
  EXPECT_EQ(result.outcome, SwitchOutcome::StatusUnreadable);
  EXPECT_EQ(result.read.dosError, 2);
  EXPECT_EQ(testkit::takeLog(), "");
}

}  // namespace
}  // namespace tym::dstswitch
