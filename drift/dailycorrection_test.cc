#include "drift/dailycorrection.h"

#include <signal.h>

#include <string>
#include <vector>

#include "dos/dos.h"
#include "tym/testkit/hardware_pc.h"
#include "tym/testkit/virtual_pc.h"

namespace tym::dailycorrection {
namespace {

using drift::AdjustmentEntry;
using testkit::clockTime;
using testkit::VirtualPcTest;

const char adjusted2[] = "\nCalendar clock adjusted by 2 seconds.\n\n";
const char overLimit[] =
    "\nTime of adjustment of over 30 minutes calculated.\nAdjustment not performed.  Your clock should be reset.\n\n";
const char disconnected[] = "Adjustment of clock needed.  Clocks must be connected.\nAdjustment not performed.\n";

struct CorrectionCase {
  const char* name;
  int16_t adjustment;  // A=, hundredths per day
  const char* lastTime;
  int16_t lastCorrection;
  const char* calendar;  // the calendar clock when the adjustment starts
  int16_t connection;
  const char* output;
  const char* log;
  const char* expectedLastTime;  // with hundredths
  int16_t expectedCorrection;
};

// The calendar clock stands at .50 of a second; the sample is taken at the
// start of the next calendar second, so a clock set to hh:mm:ss means the
// sample ss - 1 moved by the seconds applied. The L= record then takes the
// calendar time of the next reading, one 10 ms step after the set. Virtual
// mode, zero offsets: the DOS clock is the calendar clock.
const CorrectionCase correctionCases[] = {
    // 2 days 12 h: 200 + 50 + 30 = 280; 281 = 2 s and 81.
    {"worked example", 100, "1993-05-01 00:00:00", 30, "1993-05-03 12:00:00.50", 3, adjusted2,
     "settime 12:00:03.00 obeyed\nsetdate 1993-05-03 obeyed\n", "1993-05-03 12:00:03.01", 81},
    {"two days", 100, "1993-05-01 12:00:00", 0, "1993-05-03 12:00:00.50", 3, adjusted2,
     "settime 12:00:03.00 obeyed\nsetdate 1993-05-03 obeyed\n", "1993-05-03 12:00:03.01", 1},
    {"-0.50 a day for three days", -50, "1993-05-01 12:00:00", 0, "1993-05-04 12:00:00.50", 3,
     "\nCalendar clock adjusted by -1 seconds.\n\n", "settime 12:00:00.00 obeyed\nsetdate 1993-05-04 obeyed\n",
     "1993-05-04 12:00:00.01", -49},
    // The split of amount + 1 truncates: 99 applies, 98 and -100 do not.
    {"amount 99", 99, "1993-05-02 12:00:00", 0, "1993-05-03 12:00:00.50", 3,
     "\nCalendar clock adjusted by 1 seconds.\n\n", "settime 12:00:02.00 obeyed\nsetdate 1993-05-03 obeyed\n",
     "1993-05-03 12:00:02.01", 0},
    {"amount 98", 98, "1993-05-02 12:00:00", 0, "1993-05-03 12:00:00.50", 3, "", "", "1993-05-02 12:00:00.00", 0},
    {"amount -100", -100, "1993-05-02 12:00:00", 0, "1993-05-03 12:00:00.50", 3, "", "", "1993-05-02 12:00:00.00",
     0},
    {"amount -101", -101, "1993-05-02 12:00:00", 0, "1993-05-03 12:00:00.50", 3,
     "\nCalendar clock adjusted by -1 seconds.\n\n", "settime 12:00:00.00 obeyed\nsetdate 1993-05-03 obeyed\n",
     "1993-05-03 12:00:00.01", 0},
    {"exactly 30 minutes", 18000, "1993-04-23 12:00:00", 0, "1993-05-03 12:00:00.50", 3,
     "\nCalendar clock adjusted by 1800 seconds.\n\n", "settime 12:30:01.00 obeyed\nsetdate 1993-05-03 obeyed\n",
     "1993-05-03 12:30:01.01", 1},
    {"over 30 minutes", 18000, "1993-04-23 12:00:00", 1, "1993-05-03 12:00:00.50", 3, overLimit, "",
     "1993-04-23 12:00:00.00", 1},
    {"400 seconds", 20000, "1993-05-01 12:00:00", 0, "1993-05-03 12:00:00.50", 3,
     "\nCalendar clock adjusted by 400 seconds.\n\n", "settime 12:06:41.00 obeyed\nsetdate 1993-05-03 obeyed\n",
     "1993-05-03 12:06:41.01", 1},
    // 7200 s over the new year at 12.00 a day: 100.
    {"elapsed over new year", 1200, "1993-12-31 23:00:00", 0, "1994-01-01 01:00:00.50", 3,
     "\nCalendar clock adjusted by 1 seconds.\n\n", "settime 01:00:02.00 obeyed\nsetdate 1994-01-01 obeyed\n",
     "1994-01-01 01:00:02.01", 1},
    // Three whole years at 0.01 a day, 1992 a leap year: 1096 days, not
    // one year's 365.
    {"every year counted", 1, "1990-05-01 00:00:00", 0, "1993-05-01 00:00:00.50", 3,
     "\nCalendar clock adjusted by 10 seconds.\n\n", "settime 00:00:11.00 obeyed\nsetdate 1993-05-01 obeyed\n",
     "1993-05-01 00:00:11.01", 97},
    // 72000 s x 30000 exceeds 32 bits; the amount is 25000.
    {"large daily adjustment", 30000, "1993-05-02 16:00:00", 0, "1993-05-03 12:00:00.50", 3,
     "\nCalendar clock adjusted by 250 seconds.\n\n", "settime 12:04:11.00 obeyed\nsetdate 1993-05-03 obeyed\n",
     "1993-05-03 12:04:11.01", 1},
    // A sample of 23:59:58 moved by +5 s, and one of 00:00:02 moved by -5 s.
    {"moved into the next year", 0, "1993-12-30 00:00:00", 499, "1993-12-31 23:59:57.50", 3,
     "\nCalendar clock adjusted by 5 seconds.\n\n", "settime 00:00:03.00 obeyed\nsetdate 1994-01-01 obeyed\n",
     "1994-01-01 00:00:03.01", 0},
    {"moved into the year before", 0, "1993-12-31 00:00:00", -501, "1994-01-01 00:00:01.50", 3,
     "\nCalendar clock adjusted by -5 seconds.\n\n", "settime 23:59:57.00 obeyed\nsetdate 1993-12-31 obeyed\n",
     "1993-12-31 23:59:57.01", 0},
    {"L= later than now", 100, "1993-05-04 00:00:00", 0, "1993-05-03 12:00:00.50", 3, "", "",
     "1993-05-04 00:00:00.00", 0},
    {"L= in a later year", 100, "1994-01-01 00:00:00", 0, "1993-05-03 12:00:00.50", 3, "", "",
     "1994-01-01 00:00:00.00", 0},
    // Nothing applied, nothing carried: the next run measures from the same
    // time again, so a remainder of 81 would count 0.51 s of drift twice.
    {"disconnected", 100, "1993-05-01 00:00:00", 30, "1993-05-03 12:00:00.50", 0, disconnected, "",
     "1993-05-01 00:00:00.00", 30},
};

using DailycorrectionPcTest = VirtualPcTest;  // its own suite name, for --gtest_filter

TEST_F(DailycorrectionPcTest, CorrectionMovesTheCalendarClockAndCarriesTheFraction) {
  for (const CorrectionCase& c : correctionCases) {
    SCOPED_TRACE(c.name);
    testkit::setClocks(c.calendar, c.calendar);
    testkit::change([&](simpc::Machine& m) { m.driver.connection = c.connection; });
    testkit::takeLog();
    drift::DriftRecords records{c.adjustment, {clockTime(c.lastTime), c.lastCorrection}};
    const AdjustmentEntry& last = records.last;

    testing::internal::CaptureStdout();
    (void)correctClock(records);  // judged by what it printed, sent and recorded
    EXPECT_EQ(testing::internal::GetCapturedStdout(), c.output);
    EXPECT_EQ(testkit::takeLog(), c.log);
    EXPECT_EQ(testkit::format(last.time), c.expectedLastTime);
    EXPECT_EQ(last.correction, c.expectedCorrection);
    if (*c.log != '\0') {
      EXPECT_EQ(testkit::calendarText().substr(0, 19), std::string(c.expectedLastTime, 19));
    }
  }
}

// What a keeper was given, and whether the signals that end a run were held
// meanwhile.
struct KeptRecord {
  std::string time;
  int16_t correction;
  Stage stage;
  bool signalsHeld;
};

bool endingSignalsHeld() {
  sigset_t mask;
  sigprocmask(SIG_BLOCK, nullptr, &mask);
  return sigismember(&mask, SIGINT) == 1 && sigismember(&mask, SIGTERM) == 1 && sigismember(&mask, SIGHUP) == 1;
}

// Two days at +1.00 from 1993-05-01 12:00:00 are due at 12:00:00.50 of May 3:
// 2 seconds, +0.01 carried (the "two days" case above).
struct KeptCorrectionTest : VirtualPcTest {
  void SetUp() override {
    VirtualPcTest::SetUp();
    testkit::setClocks("1993-05-03 12:00:00.50", "1993-05-03 12:00:00.50");
    testkit::takeLog();
  }
  Result correct(ClockSetter setClock) {
    const RecordKeeper keep = [this](const AdjustmentEntry& record, Stage stage) {
      kept.push_back(KeptRecord{testkit::format(record.time), record.correction, stage, endingSignalsHeld()});
      return true;
    };
    testing::internal::CaptureStdout();
    const Result result = correctClock(records, keep, setClock);
    printed = testing::internal::GetCapturedStdout();
    return result;
  }
  drift::DriftRecords records{100, {clockTime("1993-05-01 12:00:00"), 0}};
  const AdjustmentEntry& last = records.last;
  std::vector<KeptRecord> kept;
  std::string printed;
};

// Kept before the set, marked so, and kept again once the clock took it; no
// signal can end the run between the two.
TEST_F(KeptCorrectionTest, TheRecordIsKeptBeforeTheSetAndConfirmedAfterIt) {
  ASSERT_FALSE(endingSignalsHeld());
  EXPECT_EQ(correct(clockset::setDosClock), Result::adjusted);
  EXPECT_EQ(printed, adjusted2);
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_EQ(kept[0].time, "1993-05-03 12:00:03.00");
  EXPECT_EQ(kept[0].stage, Stage::BeforeSet);
  EXPECT_EQ(kept[1].time, "1993-05-03 12:00:03.01");
  EXPECT_EQ(kept[1].stage, Stage::Settled);
  for (const KeptRecord& k : kept) {
    EXPECT_EQ(k.correction, 1);
    EXPECT_TRUE(k.signalsHeld);
  }
  EXPECT_FALSE(endingSignalsHeld());
}

// The machine fails at the set: the record kept before it is replaced by the
// old one, as the clock was not corrected, and the run is told to end.
TEST_F(KeptCorrectionTest, AMachineFailureAtTheSetRestoresTheOldRecord) {
  const ClockSetter failing = [](const driverlink::ClockTime&) { return clockset::DosClockSet::MachineFailed; };
  EXPECT_EQ(correct(failing), Result::machineFailed);
  EXPECT_EQ(printed, "\nCalendar clock not adjusted by 2 seconds: the machine failed at the set.\n\n");
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_EQ(kept[0].stage, Stage::BeforeSet);
  EXPECT_EQ(kept[1].time, "1993-05-01 12:00:00.00");
  EXPECT_EQ(kept[1].correction, 0);
  EXPECT_EQ(kept[1].stage, Stage::Settled);
  EXPECT_TRUE(kept[1].signalsHeld);
  EXPECT_EQ(testkit::format(last.time), "1993-05-01 12:00:00.00");
  EXPECT_EQ(testkit::takeLog(), "");
  EXPECT_FALSE(endingSignalsHeld());
}

// No driver: no time to measure from, so nothing is kept, set or said.
TEST_F(KeptCorrectionTest, NoDriverNoCorrection) {
  testkit::change([](simpc::Machine& m) { m.faults = simpc::faultNoDevice; });
  EXPECT_EQ(correct(clockset::setDosClock), Result::clockUnreadable);
  EXPECT_EQ(printed, "");
  EXPECT_TRUE(kept.empty());
  EXPECT_EQ(testkit::format(last.time), "1993-05-01 12:00:00.00");
  EXPECT_EQ(testkit::takeLog(), "");
}

// The base is the calendar clock's own time in every connection mode: a DOS
// clock an hour and a half apart (another zone's time, a refused switch)
// does not move the calendar clock by that difference. The DOS clock is set
// to the corrected calendar time in local time, by the zone in effect.
TEST_F(DailycorrectionPcTest, TheCorrectionStartsFromTheCalendarClock) {
  for (const int16_t connection : {1, 2, 3}) {
    SCOPED_TRACE(connection);
    testkit::setClocks("1993-05-03 12:00:00.50", "1993-05-03 13:30:00.50");
    testkit::change([&](simpc::Machine& m) {
      m.driver.connection = connection;
      m.driver.standardZone.offsetSeconds = 0;
      m.driver.standardZone.offsetMinutes = -30;  // local = UTC + 0:30
    });
    testkit::takeLog();
    drift::DriftRecords records{100, {clockTime("1993-05-01 12:00:00"), 0}};
    testing::internal::CaptureStdout();
    EXPECT_EQ(correctClock(records), Result::adjusted);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), adjusted2);
    EXPECT_EQ(testkit::takeLog(), "settime 12:30:03.00 obeyed\nsetdate 1993-05-03 obeyed\n");
    EXPECT_EQ(testkit::calendarText().substr(0, 19), "1993-05-03 12:00:03");
    EXPECT_EQ(testkit::format(records.last.time).substr(0, 19), "1993-05-03 12:00:03");
  }
}

// A set that moved the calendar clock elsewhere (the time taken, the date
// not) is no correction made: said, the old record kept and due again.
TEST_F(KeptCorrectionTest, AHalfMadeSetIsNotReportedAsMade) {
  const ClockSetter timeOnly = [](const driverlink::ClockTime& t) {
    (void)dos::setTime(dos::DosTime{static_cast<uint8_t>(t.hour), static_cast<uint8_t>(t.minute),
                                    static_cast<uint8_t>(t.second), static_cast<uint8_t>(t.hundredths)});
    (void)dos::setDate(dos::DosDate{1993, 5, 2, 0});
    return clockset::DosClockSet::Taken;
  };
  EXPECT_EQ(correct(timeOnly), Result::notApplied);
  EXPECT_EQ(printed.rfind("\nCalendar clock not adjusted by 2 seconds: the set left it at 1993-05-02 12:00:03", 0),
            0u)
      << printed;
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_EQ(kept[1].time, "1993-05-01 12:00:00.00");
  EXPECT_EQ(kept[1].stage, Stage::Settled);
  EXPECT_EQ(testkit::format(last.time), "1993-05-01 12:00:00.00");
}

// Due but not made by rule: said, nothing kept or set, and the caller is
// told apart from "nothing due".
TEST_F(KeptCorrectionTest, ACorrectionNotPerformedIsToldApart) {
  const struct {
    const char* name;
    uint32_t faults;
    int16_t adjustment;  // from 1993-04-01 12:00:00, 32 days
    const char* output;
  } cases[] = {
      {"over 30 minutes", 0, 6000, overLimit},
      {"stopped calendar clock", simpc::faultStoppedCalendar, 100,
       "\nThe calendar clock is not running.\nAdjustment not performed.\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testkit::change([&](simpc::Machine& m) { m.faults = c.faults; });
    records = drift::DriftRecords{c.adjustment, {clockTime("1993-04-01 12:00:00"), 0}};
    kept.clear();
    EXPECT_EQ(correct(clockset::setDosClock), Result::notPerformed);
    EXPECT_EQ(printed, c.output);
    EXPECT_TRUE(kept.empty());
    EXPECT_EQ(testkit::format(last.time), "1993-04-01 12:00:00.00");
    EXPECT_EQ(testkit::takeLog(), "");
  }
}

using DailycorrectionHardwareTest = testkit::HardwarePcTest;

// A correction of any size and sign is made once and said once, wherever in
// its second the set time falls: on a second boundary (the record kept at
// once), early in a second (the set waits under half a second) or late in
// one (it waits nearly a second, longer than the reading a second back
// would stand from "unmoved" on fixed positions).
TEST_F(DailycorrectionHardwareTest, ACorrectionIsJudgedByHowFarTheRtcMoved) {
  const struct {
    const char* what;
    int64_t keepMicros;  // what keeping the record takes: the set time's place in its second
  } placings[] = {
      {.what = "on a second boundary", .keepMicros = 0},
      {.what = "early in its second", .keepMicros = 300'000},
      {.what = "late in its second", .keepMicros = 700'000},
  };
  simpc::testkit::FakePc& pc = simpc::testkit::pc;
  for (const int16_t seconds : {-2, -1, 1, 2, -5, 30}) {
    for (const auto& placing : placings) {
      SCOPED_TRACE(std::to_string(seconds) + " s, set time " + placing.what);
      restart();
      // A= 0: the amount due is the L= remainder, which splits into whole
      // seconds and no remainder.
      drift::DriftRecords records{0, {clockTime("2026-03-28 00:00:00"), static_cast<int16_t>(seconds * 100 - 1)}};
      const AdjustmentEntry& last = records.last;
      const simpc::testkit::FakePc unmoved = pc;
      testing::internal::CaptureStdout();
      const Result result = correctClock(records, [&](const AdjustmentEntry&, Stage stage) {
        if (stage == Stage::BeforeSet) pc.mono += placing.keepMicros;
        return true;
      });
      EXPECT_EQ(testing::internal::GetCapturedStdout(),
                "\nCalendar clock adjusted by " + std::to_string(seconds) + " seconds.\n\n");
      EXPECT_EQ(result, Result::adjusted);
      EXPECT_EQ(last.correction, 0);
      EXPECT_NEAR(pc.rtcExactly(pc.mono) - unmoved.rtcExactly(pc.mono), seconds * 1'000'000, 20'000);
      EXPECT_EQ(pc.rtcSets, 1);
      // The record holds the RTC's new time, so a second run finds nothing due.
      const int64_t recorded = testkit::at(testkit::format(last.time).c_str());
      EXPECT_LE(recorded, pc.rtcExactly(pc.mono));
      EXPECT_GE(recorded, pc.rtcExactly(pc.mono) - placing.keepMicros - 1'000'000);
      EXPECT_EQ(correctClock(records), Result::unchanged);
      EXPECT_EQ(pc.rtcSets, 1);
    }
  }
}

// The sample is taken at the change of second at which the run learned the
// RTC's phase: a correction then costs that change, half a second to the
// write and half a second to the change it brings, not a second more.
TEST_F(DailycorrectionHardwareTest, ACorrectionWaitsOnlyForItsLearningAndItsSet) {
  simpc::testkit::FakePc& pc = simpc::testkit::pc;
  const int64_t start = pc.mono;
  const int64_t learnedAt = pc.nextEdge(start);
  drift::DriftRecords records{0, {clockTime("2026-03-28 00:00:00"), 299}};
  testing::internal::CaptureStdout();
  EXPECT_EQ(correctClock(records), Result::adjusted);
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(pc.rtcSets, 1);
  EXPECT_LT(pc.mono - learnedAt, 1'050'000) << "after the learning, us";
}

// A set that the restrictions ignore leaves the RTC on its course, a second
// from the set either way: it is said, and the record stays as it was.
TEST_F(DailycorrectionHardwareTest, ARestrictedCorrectionIsSaidAndKeptDue) {
  simpc::testkit::FakePc& pc = simpc::testkit::pc;
  for (const int16_t seconds : {-1, 1}) {
    SCOPED_TRACE(seconds);
    restart();
    testkit::change([](simpc::Machine& m) { m.driver.optionFlags |= simpc::optionNoTimeChanges; });
    const AdjustmentEntry before{clockTime("2026-03-28 00:00:00"), static_cast<int16_t>(seconds * 100 - 1)};
    drift::DriftRecords records{0, before};
    const AdjustmentEntry& last = records.last;
    const simpc::testkit::FakePc unmoved = pc;
    AdjustmentEntry kept{};
    testing::internal::CaptureStdout();
    const Result result = correctClock(records, [&](const AdjustmentEntry& record, Stage) {
      kept = record;
      return true;
    });
    EXPECT_NE(testing::internal::GetCapturedStdout().find("not adjusted by " + std::to_string(seconds) + " seconds"),
              std::string::npos);
    EXPECT_EQ(result, Result::notApplied);
    EXPECT_EQ(pc.rtcSets, 0);
    EXPECT_EQ(pc.rtcExactly(pc.mono), unmoved.rtcExactly(pc.mono));
    EXPECT_EQ(testkit::format(last.time), testkit::format(before.time));
    EXPECT_EQ(testkit::format(kept.time), testkit::format(before.time));
    EXPECT_EQ(kept.correction, before.correction);
  }
}

}  // namespace
}  // namespace tym::dailycorrection
