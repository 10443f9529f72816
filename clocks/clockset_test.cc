#include "clocks/clockset.h"

#include <time.h>

#include <cstring>
#include <string>

#include "simpc/driver.h"
#include "clocks/dstswitch.h"
#include "time/zone.h"
#include "tym/testkit/hardware_pc.h"
#include "tym/testkit/virtual_pc.h"

namespace tym::clockset {
namespace {

using driverlink::ClockTime;
using driverlink::DriverStatus;
using testkit::VirtualPcTest;

struct SampleCase {
  const char* name;
  bool watchCalendar;
  int16_t connection;
  int16_t standardOffsetHours;
  const char* calendar;
  const char* dos;
  const char* expected;  // the sample, hundredths included
};

// Virtual time moves 10 ms before every reading, so each sample is exact.
const SampleCase sampleCases[] = {
    // The reading that shows the new second (.00) is kept, plus 1 hundredth.
    {"dos clock watched", false, 0, 0, "1993-05-01 12:00:00.50", "1993-05-01 08:00:00.95",
     "1993-05-01 08:00:01.01"},
    // The date is read after the time, so it is already the new day's.
    {"dos clock passes midnight", false, 0, 0, "1993-05-01 12:00:00.50", "1993-12-31 23:59:59.90",
     "1994-01-01 00:00:00.01"},
    // 30 status reads until the calendar's second changes, then the DOS
    // time (its own clock in mode 0) is read one step later: .10 + .31.
    {"calendar watched, dos read", true, 0, 0, "1993-05-01 12:00:00.70", "1993-05-01 08:00:00.10",
     "1993-05-01 08:00:00.42"},
    // In mode 3 the DOS read is the calendar clock in local time (UTC - 5h).
    {"calendar watched in mode 3", true, 3, 5, "1993-05-01 12:00:00.70", "1993-05-01 08:00:00.10",
     "1993-05-01 07:00:01.02"},
};

using ClocksetPcTest = VirtualPcTest;  // its own suite name, for --gtest_filter

TEST_F(ClocksetPcTest, SampleIsTakenAtTheStartOfTheWatchedSecond) {
  for (const SampleCase& c : sampleCases) {
    SCOPED_TRACE(c.name);
    testkit::setClocks(c.calendar, c.dos);
    testkit::change([&](simpc::Machine& m) {
      m.driver.connection = c.connection;
      m.driver.standardZone.offsetHours = c.standardOffsetHours;
    });
    ClockTime sample{};
    testing::internal::CaptureStdout();
    sampleAtSecondBoundary(c.watchCalendar, &sample);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(testkit::format(sample), c.expected);
  }
  EXPECT_EQ(testkit::takeLog(), "") << "sampling sets nothing";
}

TEST_F(ClocksetPcTest, SetBothFromCalendarSendsUtcZonesAndRestoresTheMode) {
  const driverlink::ZoneInfo est = testkit::zone(5, 0, "EST");
  const driverlink::ZoneInfo edt = testkit::zone(4, 0, "EDT");
  testkit::setClocks("1993-05-01 12:00:00.50", "1993-05-01 03:17:00.00");
  testkit::change([&](simpc::Machine& m) {
    m.driver.connection = 2;
    m.driver.standardZone = testkit::setting(est);
    m.driver.daylightZone = testkit::setting(edt);
  });
  DriverStatus status{};
  ASSERT_TRUE(driverlink::isWholeStatus(driverlink::readStatus(&status)));
  status.connection = driverlink::Connection::WritesOnly;  // as a C=W earlier in the pass left it

  EXPECT_EQ(setBothFromCalendar(status).outcome, SetOutcome::Done);

  const driverlink::ZoneInfo utc = testkit::zone(0, 0, "UTC", 0);
  EXPECT_EQ(testkit::takeLog(), testkit::zonesLine(utc, utc) + testkit::connectionLine(3) +
                                      testkit::connectionLine(1));
  EXPECT_EQ(testkit::format(status.calendarTime), "1993-05-01 12:00:01.02");
  EXPECT_EQ(testkit::dosText(), testkit::calendarText());
  // The run's copy keeps the zones it read; only the driver has UTC.
  EXPECT_EQ(status.standardZone.offsetHours, 5);
  DriverStatus after{};
  driverlink::readStatus(&after);
  EXPECT_EQ(after.connection, driverlink::Connection::WritesOnly);
  EXPECT_EQ(0, std::memcmp(after.standardZone.name, utc.name, 32));
  EXPECT_EQ(0, std::memcmp(after.daylightZone.name, utc.name, 32));
  EXPECT_EQ(after.standardZone.offsetHours, 0);
}

TEST_F(ClocksetPcTest, SetBothFromDosWritesTheDosSampleThroughModeOne) {
  const driverlink::ZoneInfo est = testkit::zone(5, 0, "EST");
  const driverlink::ZoneInfo edt = testkit::zone(4, 0, "EDT");
  testkit::setClocks("1993-04-30 23:00:00.00", "1993-05-01 08:00:00.50");
  testkit::change([&](simpc::Machine& m) {
    m.driver.connection = 0;  // DOS reads are the DOS clock's own
    m.driver.standardZone = testkit::setting(est);
    m.driver.daylightZone = testkit::setting(edt);
  });
  DriverStatus status{};
  ASSERT_TRUE(driverlink::isWholeStatus(driverlink::readStatus(&status)));
  status.connection = driverlink::Connection::WritesAndPeriodicReads;

  EXPECT_EQ(setBothFromDos(status).outcome, SetOutcome::Done);

  EXPECT_EQ(testkit::takeLog(), testkit::zonesLine(testkit::zone(0, 0, "EST"), testkit::zone(0, 0, "EDT")) +
                                      testkit::connectionLine(1) + "settime 08:00:01.01 obeyed\n" +
                                      "setdate 1993-05-01 obeyed\n" + testkit::connectionLine(2));
  EXPECT_EQ(testkit::format(status.calendarTime), "1993-05-01 08:00:01.01");
  EXPECT_EQ(testkit::calendarText(), testkit::dosText());
  DriverStatus after{};
  driverlink::readStatus(&after);
  EXPECT_EQ(after.connection, driverlink::Connection::WritesAndPeriodicReads);
  EXPECT_EQ(after.standardZone.offsetHours, 0);
  EXPECT_EQ(after.daylightZone.offsetHours, 0);
  EXPECT_EQ(0, std::memcmp(after.daylightZone.name, edt.name, 32));
}

// Time first, then date, as DOS writes them, as one move: a value DOS
// refuses refuses both, and nothing is set.
TEST_F(ClocksetPcTest, SetDosClockWritesTheTimeThenTheDate) {
  testkit::setClocks("1993-05-01 12:00:00.00", "1993-05-01 08:00:00.00");
  testkit::takeLog();
  EXPECT_EQ(setDosClock(ClockTime{1994, 1, 2, 3, 4, 5, 6}), DosClockSet::Taken);
  EXPECT_EQ(setDosClock(ClockTime{1994, 13, 2, 7, 8, 9, 10}), DosClockSet::Refused);
  EXPECT_EQ(testkit::takeLog(),
            "settime 03:04:05.06 obeyed\nsetdate 1994-01-02 obeyed\n"
            "settime 07:08:09.10 refused\nsetdate 1994-13-02 refused\n");
}

// A change that did not happen is told by the clocks, whatever the log or
// the DOS result says: the restrictions ignore the set that DOS took.
TEST_F(ClocksetPcTest, SetBothFromDosUnderRestrictionsLeavesTheClocksApart) {
  testkit::setClocks("1993-05-01 12:00:03.00", "1993-05-01 12:00:00.50");
  testkit::change([](simpc::Machine& m) { m.driver.optionFlags = driverlink::flagNoTimeChanges; });
  DriverStatus status{};
  driverlink::readStatus(&status);
  const SetResult result = setBothFromDos(status);
  EXPECT_EQ(result.outcome, SetOutcome::ClockNotMoved);
  EXPECT_TRUE(driverlink::isTaken(result.command));
  EXPECT_EQ(testkit::calendarText().substr(0, 19), "1993-05-01 12:00:03");
}

// A protected driver without the password takes nothing: the sequence stops
// at its first command, with no wait on a clock it was not given.
TEST_F(ClocksetPcTest, RefusedCommandStopsTheSequence) {
  testkit::change([](simpc::Machine& m) { m.driver.optionFlags = driverlink::flagPassword; });
  std::string error;
  const uint8_t password[8] = {'S', 'E', 'C', 'R', 'E', 'T', ' ', ' '};
  testkit::change([&](simpc::Machine& m) { ASSERT_TRUE(simpc::setPassword(m, password, &error)) << error; });
  for (bool fromCalendar : {true, false}) {
    SCOPED_TRACE(fromCalendar ? "S=C" : "S=D");
    testkit::takeLog();
    DriverStatus status{};
    driverlink::readStatus(&status);
    const SetResult result = fromCalendar ? setBothFromCalendar(status) : setBothFromDos(status);
    EXPECT_EQ(result.outcome, SetOutcome::CommandNotTaken);
    EXPECT_EQ(result.command.outcome, driverlink::SendOutcome::Refused);
    const std::string log = testkit::takeLog();
    EXPECT_EQ(log.find('\n'), log.size() - 1) << log;  // the zones command alone
  }
}

struct StoppedCase {
  const char* name;
  uint8_t fault;
  bool watchCalendar;
  const char* message;
  const char* expected;  // the sample taken with the readings at hand
};

const StoppedCase stoppedCases[] = {
    {"stopped calendar", simpc::faultStoppedCalendar, true, calendarStoppedText, "1993-05-01 08:00:02.53"},
    {"stopped dos", simpc::faultStoppedDos, false, dosStoppedText, "1993-05-01 08:00:00.51"},
    // Failing reads never move the virtual timer; the wait ends all the same.
    {"unreachable driver", simpc::faultNoIoctl, true, calendarStoppedText, "1993-05-01 08:00:00.52"},
};

TEST_F(ClocksetPcTest, WaitOnAClockThatDoesNotRunEndsWithOneLine) {
  for (const StoppedCase& c : stoppedCases) {
    SCOPED_TRACE(c.name);
    testkit::setClocks("1993-05-01 12:00:00.50", "1993-05-01 08:00:00.50");
    testkit::change([&](simpc::Machine& m) {
      m.driver.connection = 0;
      m.faults = c.fault;
    });
    const int64_t before = testkit::machine().virtualNowMicros;
    ClockTime sample{};
    testing::internal::CaptureStdout();
    sampleAtSecondBoundary(c.watchCalendar, &sample);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), c.message);
    EXPECT_EQ(testkit::format(sample), c.expected);
    // About two seconds of readings, not more.
    EXPECT_LE(testkit::machine().virtualNowMicros - before, 2050000);
    testkit::change([](simpc::Machine& m) { m.faults = 0; });
  }
}

int64_t processCpuMicros() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return int64_t{ts.tv_sec} * 1000000 + ts.tv_nsec / 1000;
}

// Live mode: the wait sleeps through most of the second and still sees the
// change early. A whole-second spin would cost about a second of processor.
struct ClocksetLiveSample : testkit::VirtualPcTest {
  void SetUp() override {
    VirtualPcTest::SetUp();
    std::string error;
    ASSERT_TRUE(simpc::replaceMachine(simpc::newMachine(false, 0), &error)) << error;
  }
};

TEST_F(ClocksetLiveSample, SleepsMostOfTheSecondAndStillSamplesEarly) {
  testkit::change([](simpc::Machine& m) { m.driver.connection = 0; });
  ClockTime sample{};
  sampleAtSecondBoundary(false, &sample);  // aligns to a second boundary
  const int64_t cpuBefore = processCpuMicros();
  sampleAtSecondBoundary(false, &sample);
  const int64_t cpu = processCpuMicros() - cpuBefore;
  EXPECT_LE(sample.hundredths, 5) << "read 40 ms or more after the change";
  EXPECT_LT(cpu, 250000) << "processor time of a one-second wait, us";
}

// S= on a real PC's clocks, where the RTC's set waits for its phase up to a
// second: each sequence is judged by where the clocks run afterwards, with a
// second or less between them before, either way; with time changes
// disabled the set clock stays where it was, and that is found.
using ClocksetHardwareTest = testkit::HardwarePcTest;

TEST_F(ClocksetHardwareTest, SetBothIsJudgedByWhereTheClocksRun) {
  const struct {
    const char* what;
    bool fromCalendar;    // S=C, else S=D
    int64_t systemAhead;  // of the RTC before the sequence
    bool restricted;
    SetOutcome outcome;
  } cases[] = {
      {"S=D, the RTC a second ahead", false, -1'000'000, false, SetOutcome::Done},
      {"S=D, the RTC a second behind", false, 1'000'000, false, SetOutcome::Done},
      {"S=D, the RTC 0.7 s behind", false, 700'000, false, SetOutcome::Done},
      {"S=D restricted", false, -1'000'000, true, SetOutcome::ClockNotMoved},
      {"S=C, the system clock a second ahead", true, 1'000'000, false, SetOutcome::Done},
      {"S=C, the system clock a second behind", true, -1'000'000, false, SetOutcome::Done},
      {"S=C restricted", true, 1'000'000, true, SetOutcome::ClockNotMoved},
  };
  simpc::testkit::FakePc& pc = simpc::testkit::pc;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    restart();
    pc.realtimeOffset += c.systemAhead;
    if (c.restricted) {
      testkit::change([](simpc::Machine& m) { m.driver.optionFlags |= simpc::optionNoTimeChanges; });
    }
    DriverStatus status{};
    ASSERT_TRUE(driverlink::isWholeStatus(driverlink::readStatus(&status)));
    const SetResult result = c.fromCalendar ? setBothFromCalendar(status) : setBothFromDos(status);
    EXPECT_EQ(result.outcome, c.outcome);
    EXPECT_TRUE(driverlink::isTaken(result.command));
    // Both zones are on zero offsets now: the clocks show one UTC time.
    const int64_t apart = pc.mono + pc.realtimeOffset - pc.rtcExactly(pc.mono);
    if (c.restricted) {
      EXPECT_NEAR(apart, c.systemAhead, 1'000);
    } else {
      EXPECT_NEAR(apart, 0, 20'000);
    }
  }
}

// A run waits for the RTC's second to change once, when it learns the
// phase: the samples of S=C and the daylight switch that follow are taken at
// that change, and a set's verification serves those that follow it.
TEST_F(ClocksetHardwareTest, SamplesAfterTheLearningWaitForNoNewSecond) {
  simpc::testkit::FakePc& pc = simpc::testkit::pc;
  DriverStatus status{};
  ASSERT_TRUE(driverlink::isWholeStatus(driverlink::readStatus(&status)));  // the learning
  int64_t start = pc.mono;
  EXPECT_EQ(setBothFromCalendar(status).outcome, SetOutcome::Done);
  zone::ZoneRule rule{};
  ASSERT_EQ(zone::parseZoneRule("TZ=CET-1CEST,M3.5.0,M10.5.0/3", &rule), zone::Result::Parsed);
  EXPECT_EQ(dstswitch::applyDaylightSwitch(rule).outcome, dstswitch::SwitchOutcome::Done);
  EXPECT_LT(pc.mono - start, 100'000) << "S=C and the switch waited, us";

  restart();
  ASSERT_TRUE(driverlink::isWholeStatus(driverlink::readStatus(&status)));
  pc.realtimeOffset += 300'000;
  EXPECT_EQ(setBothFromDos(status).outcome, SetOutcome::Done);  // the RTC set and verified
  start = pc.mono;
  EXPECT_EQ(setBothFromCalendar(status).outcome, SetOutcome::Done);
  EXPECT_LT(pc.mono - start, 100'000) << "S=C after S=D waited, us";
}

}  // namespace
}  // namespace tym::clockset
