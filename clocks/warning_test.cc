/*
 * Tests the W= range: parsing, the check against a simulated PC's clocks, and the line written
 * back. WarningPcTest sets the fixture's clocks to 1993-05-01 12:00:00 before each test, so an
 * undated argument takes that as its last check. checkAt sets the clocks, captures standard output
 * around one checkWarningRange call and reports whether it warned. KeysOnInput puts a pipe in
 * place of standard input, so the pause can be fed keys or the end of input.
 */
#include "clocks/warning.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "time/calendar.h"
#include "tym/testkit/virtual_pc.h"

namespace tym {
namespace {

using driverlink::ClockTime;

// The seventh ClockTime field is given as 0; results are compared through their hundredths.
calendar::Instant secondsOf(int16_t year, int16_t month, int16_t day, int16_t hour, int16_t minute, int16_t second) {
  return calendar::instantOf(ClockTime{year, month, day, hour, minute, second, 0});
}

// The range a valid W= argument puts in force.
warning::WarningRange rangeOf(const char* argument) {
  // EXPECT rather than ASSERT, so a bad argument is reported and the zeroed parse still goes
  // through rangeInForce.
  warning::WarningArgument parsed{};
  EXPECT_EQ(warning::parseWarningRange(argument, &parsed), textscan::ParseResult::Valid) << argument;
  return warning::rangeInForce(parsed);
}

// Only an undated W= reads the clock, and only when it is put in force.
TEST(WarningTest, TheParseReadsOnlyTheText) {
  // This plain TEST has no virtual PC fixture, so the parse must succeed without a machine to
  // read.
  warning::WarningArgument parsed{};
  ASSERT_EQ(warning::parseWarningRange("W=N1,2", &parsed), textscan::ParseResult::Valid);
  EXPECT_FALSE(parsed.dated);
  // Undated and only parsed: no last check yet, so inForce stays false until rangeInForce.
  EXPECT_FALSE(parsed.range.inForce);
  EXPECT_EQ(parsed.range.pause, 0);
  ASSERT_EQ(warning::parseWarningRange("W=1,1,1993-05-01,12:00:00", &parsed), textscan::ParseResult::Valid);
  EXPECT_TRUE(parsed.dated);
  EXPECT_TRUE(parsed.range.inForce);
  // rangeInForce keeps a dated argument's own time rather than reading the clock.
  EXPECT_EQ(warning::rangeInForce(parsed).lastCheck.hundredths, secondsOf(1993, 5, 1, 12, 0, 0).hundredths);
}

struct WarningPcTest : testkit::VirtualPcTest {
  void SetUp() override {
    VirtualPcTest::SetUp();
    // The fixture sets both clocks to the same moment, which is the last check every undated case
    // expects.
    testkit::setClocks("1993-05-01 12:00:00.00", "1993-05-01 12:00:00.00");
  }
};

TEST_F(WarningPcTest, ParsesTheForms) {
  // Undated cases expect this fixture time as their last check.
  const calendar::Instant now = secondsOf(1993, 5, 1, 12, 0, 0);
  const struct {
    const char* argument;
    int64_t backward, forward;
    calendar::Instant lastCheck;
    uint8_t pause;
  } cases[] = {
      {"W=-1/00:00:00,+1/00:00:00", 86400, 86400, now, 1},
      {"W=1,1", 86400, 86400, now, 1},
      {"w=", 0, 0, now, 1},
      {"W=n-0/00:10:00,+0/00:10:00,1993-05-01,12:00:00", 600, 600, now, 0},
      {"W=250/23:59:59,250/23:59:59,2099/12/31,23.59.59", 251 * 86400 - 1, 251 * 86400 - 1,
       secondsOf(2099, 12, 31, 23, 59, 59), 1},
      {"W=0,2/1,1980-02-31,1", 0, 2 * 86400 + 3600, secondsOf(1980, 2, 31, 1, 0, 0), 1},
      {"W=5", 5 * 86400, 0, now, 1},
  };
  // Every case, dated or undated, must come out in force, since the fixture's clock is readable.
  for (const auto& c : cases) {
    const warning::WarningRange range = rangeOf(c.argument);
    EXPECT_EQ(calendar::wholeSeconds(range.backwardRange), c.backward) << c.argument;
    EXPECT_EQ(calendar::wholeSeconds(range.forwardRange), c.forward) << c.argument;
    EXPECT_EQ(range.lastCheck.hundredths, c.lastCheck.hundredths) << c.argument;
    EXPECT_TRUE(range.inForce) << c.argument;
    EXPECT_EQ(range.pause, c.pause) << c.argument;
  }
}

TEST_F(WarningPcTest, RejectsBadArguments) {
  constexpr textscan::ParseResult Invalid = textscan::ParseResult::Invalid;
  constexpr textscan::ParseResult Trailing = textscan::ParseResult::TrailingText;
  const struct {
    const char* argument;
    textscan::ParseResult result;
  } cases[] = {
      {"W", Invalid},
      {"W-1", Invalid},
      {"W=-251/00:00:00", Invalid},
      {"W=-1/24:00:00", Invalid},
      {"W=-1/00:60:00", Invalid},
      {"W=-1/00:00:00,+1/00:00:00,1979-12-31,00:00:00", Invalid},
      {"W=-1/00:00:00,+1/00:00:00,2100-01-01,00:00:00", Invalid},
      {"W=1,1,1993-00-01,00:00:00", Invalid},
      {"W=1,1,1993-13-01,00:00:00", Invalid},
      {"W=1,1,1993-05-32,00:00:00", Invalid},
      {"W=1,1,1993-05-01", Invalid},  // a date without its time
      {"W=1,1,1993-05", Invalid},
      {"W=1,1,1993", Invalid},
      {"W=1,1,", Invalid},  // year 0
      {"W=-1/00:00:00x", Trailing},
      {"W=1,1,1993-05-01,12:00:00,", Trailing},
      {"W=1,1,1993-05-01,12:00:00:00", Trailing},
  };
  for (const auto& c : cases) {
    // Every field is preset to a distinctive value, so a failed parse that wrote anything would
    // show.
    warning::WarningArgument parsed{{{1}, {2}, {3}, true, 5}, true};
    EXPECT_EQ(warning::parseWarningRange(c.argument, &parsed), c.result) << c.argument;
    EXPECT_EQ(parsed.range.lastCheck.hundredths, 3) << c.argument;  // untouched
  }
}

// The check against the calendar clock at the given time; returns its
// result and keeps what it printed.
int checkAt(const char* calendarTime, warning::WarningRange* range, std::string* printed) {
  // Both clocks are set to the same time before the check reads the calendar clock.
  testkit::setClocks(calendarTime, calendarTime);
  ::testing::internal::CaptureStdout();
  // Warned becomes 1; InRange and CalendarUnreadable both become 0.
  const int result = warning::checkWarningRange(range) == warning::CheckResult::Warned ? 1 : 0;
  // Flushing before the capture ends makes sure buffered printf output is part of what is kept.
  std::fflush(stdout);
  *printed = ::testing::internal::GetCapturedStdout();
  return result;
}

// Worked example: last check 12:00:00 with 600 seconds each way. At 12:10:00 the present is
// exactly last + 600, not greater, so it is inside; at 12:10:01 it is 601 and outside. The 250-day
// cases sit 245 days on and 121 days back, both inside.
TEST_F(WarningPcTest, BoundsAndTheContinuousTimeLine) {
  const struct {
    const char* argument;
    const char* calendarTime;
    int warned;
  } cases[] = {
      // Both bounds are inside; one second beyond is outside.
      {"W=N-0/00:10:00,+0/00:10:00,1993-05-01,12:00:00", "1993-05-01 12:10:00.00", 0},
      {"W=N-0/00:10:00,+0/00:10:00,1993-05-01,12:00:00", "1993-05-01 12:10:01.00", 1},
      {"W=N-0/00:10:00,+0/00:10:00,1993-05-01,12:00:00", "1993-05-01 11:50:00.00", 0},
      {"W=N-0/00:10:00,+0/00:10:00,1993-05-01,12:00:00", "1993-05-01 11:49:59.00", 1},
      // Across the end of a year.
      {"W=N0,0/02:00:00,1993-12-31,23:00:00", "1994-01-01 00:30:00.00", 0},
      {"W=N0,0/02:00:00,1992-12-31,23:00:00", "1993-01-01 01:00:00.00", 0},
      {"W=N0,0/02:00:00,1992-12-31,23:00:00", "1993-01-01 01:00:01.00", 1},
      {"W=N5,0,1993-01-02,12:00:00", "1993-01-02 12:00:00.00", 0},
      {"W=N5,0,1993-01-02,12:00:00", "1992-12-28 12:00:00.00", 0},
      {"W=N5,0,1993-01-02,12:00:00", "1992-12-28 11:59:59.00", 1},
      // Every year counts: a year back, or several on, is outside.
      {"W=N1,1,1993-05-01,12:00:00", "1992-05-01 12:00:00.00", 1},
      {"W=N1,1,1993-05-01,12:00:00", "1995-05-01 12:00:00.00", 1},
      {"W=N250,250,1993-05-01,12:00:00", "1994-01-01 12:00:00.00", 0},
      {"W=N250,250,1993-05-01,12:00:00", "1992-12-31 12:00:00.00", 0},
  };
  for (const auto& c : cases) {
    warning::WarningRange range = rangeOf(c.argument);
    std::string printed;
    EXPECT_EQ(checkAt(c.calendarTime, &range, &printed), c.warned) << c.argument << " at " << c.calendarTime;
    // With the N form there is no pause text, so output is empty exactly when no warning was
    // given.
    EXPECT_EQ(printed.empty(), c.warned == 0) << c.argument << " at " << c.calendarTime;
  }
}

TEST_F(WarningPcTest, TheNFormWarnsWithoutPausingAndTakesTheNewTime) {
  warning::WarningRange range = rangeOf("W=N-0/01:00:00,+0/01:00:00,1993-05-01,12:00:00");
  std::string printed;
  // Two hours on against a one-hour forward range: outside.
  EXPECT_EQ(checkAt("1993-05-01 14:00:00.00", &range, &printed), 1);
  EXPECT_EQ(printed,
            "\nWARNING:  Time is outside allowed range.\n"
            "  Current time of calendar clock is 1993-05-01 14:00:00\n"
            "Previous time of calendar clock was 1993-05-01 12:00:00\n\n");
  EXPECT_TRUE(range.inForce);
  // After the warning the last check is the new calendar time, not the old one.
  EXPECT_EQ(range.lastCheck.hundredths, secondsOf(1993, 5, 1, 14, 0, 0).hundredths);
  // The written line carries the new last check forward to the next run.
  EXPECT_EQ(warning::formatWarningLine(range), "W=N-0/01:00:00,+0/01:00:00,1993-05-01,14:00:00\n");
}

// Without a driver there is no calendar time to check: a zeroed status
// must not pass for a clock gone back to year 0, nor become the last check.
TEST_F(WarningPcTest, AnUnreadableCalendarClockIsSaidAndKeepsTheLastCheck) {
  warning::WarningRange range = rangeOf("W=N-0/01:00:00,+0/01:00:00,1993-05-01,12:00:00");
  // The fault makes the status unreadable, so the check must not compare a zeroed time.
  testkit::change([](simpc::Machine& m) { m.faults |= simpc::faultNoDevice; });
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(warning::checkWarningRange(&range), warning::CheckResult::CalendarUnreadable);
  std::fflush(stdout);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "\nWARNING:  Calendar clock cannot be read: time not checked.\n\n");
  // The line still shows 12:00:00: an unreadable clock leaves the last check as it was.
  EXPECT_EQ(warning::formatWarningLine(range), "W=N-0/01:00:00,+0/01:00:00,1993-05-01,12:00:00\n");
}

// Standard input replaced by a pipe that holds keys, for one test.
class KeysOnInput {
 public:
  // The keys are written and the write end closed before stdin is switched, so reads see the keys
  // and then the end of input.
  explicit KeysOnInput(const std::string& keys) {
    int ends[2];
    EXPECT_EQ(pipe(ends), 0);
    EXPECT_EQ(::write(ends[1], keys.data(), keys.size()), static_cast<ssize_t>(keys.size()));
    close(ends[1]);
    // The old stdin is duplicated first so the destructor can put it back.
    saved_ = dup(STDIN_FILENO);
    dup2(ends[0], STDIN_FILENO);
    close(ends[0]);
  }
  // Restores stdin so later tests read the real input again.
  ~KeysOnInput() {
    dup2(saved_, STDIN_FILENO);
    close(saved_);
  }
  // The next byte still unread, or -1 at the end.
  static int next() {
    unsigned char c = 0;
    // A failed or empty read gives -1, which is how the end of the pipe shows.
    return read(STDIN_FILENO, &c, 1) == 1 ? c : -1;
  }

 private:
  int saved_;
};

// Without the N form a warning pauses, so the expected text ends with the prompt.
TEST_F(WarningPcTest, ThePauseTakesOneKeyAndEndsAtTheEndOfInput) {
  const char* const argument = "W=-0/00:00:10,+0/00:00:10,1993-05-01,12:00:00";
  const std::string expected =
      "\nWARNING:  Time is outside allowed range.\n"
      "  Current time of calendar clock is 1993-05-01 12:00:11\n"
      "Previous time of calendar clock was 1993-05-01 12:00:00\n\n"
      "Press any key to continue.\n\n";
  // The range is rebuilt inside each block, after its KeysOnInput is in place.
  warning::WarningRange range{};
  std::string printed;
  {
    KeysOnInput keys("\x1b[Dz");  // left arrow: 0 and its scan code, then "z"
    range = rangeOf(argument);
    EXPECT_EQ(checkAt("1993-05-01 12:00:11.00", &range, &printed), 1);
    EXPECT_EQ(printed, expected);
    // 'z' being the next byte shows the pause consumed the bytes before it and no more.
    EXPECT_EQ(KeysOnInput::next(), 'z');
  }
  {
    // An empty pipe is at once the end of input: the check must still finish and report the
    // warning.
    KeysOnInput keys("");
    range = rangeOf(argument);
    EXPECT_EQ(checkAt("1993-05-01 12:00:11.00", &range, &printed), 1);
    EXPECT_EQ(printed, expected);
  }
}

// Formatting alone reads no clock, so this runs without the fixture.
TEST(WarningTest, TheWrittenLine) {
  const struct {
    warning::WarningRange range;
    const char* line;
  } cases[] = {
      {{calendar::seconds(600), calendar::seconds(86400), secondsOf(1993, 5, 2, 8, 0, 0), true, 0},
       "W=N-0/00:10:00,+1/00:00:00,1993-05-02,08:00:00\n"},
      {{calendar::seconds(251 * 86400 - 1), {0}, secondsOf(1992, 12, 31, 23, 59, 59), true, 1},
       "W=-250/23:59:59,+0/00:00:00,1992-12-31,23:59:59\n"},
      // Day 60 and day 366 of the interval form come back whole.
      {{calendar::seconds(60 * 86400 + 1), calendar::seconds(366 * 86400), secondsOf(1980, 1, 1, 0, 0, 0), true, 1},
       "W=-60/00:00:01,+366/00:00:00,1980-01-01,00:00:00\n"},
  };
  // Worked splits: 251 * 86400 - 1 seconds gives 250 days and 23:59:59, and 60 * 86400 + 1 gives
  // 60 days and 00:00:01.
  for (const auto& c : cases) EXPECT_EQ(warning::formatWarningLine(c.range), c.line);
}

}  // namespace
}  // namespace tym
