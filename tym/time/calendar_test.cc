/*
 * Checks the calendar arithmetic of the time module against fixed cases and, for every day of 1980
 * to 2099, against the host's gmtime_r. Two scales are covered: the in-year seconds-of-year value,
 * where 1 January 00:00:00 is 86400, and the signed time line of secondsSince1980, counted from
 * 1980-01-01. Leap years follow the plain every-fourth-year rule throughout, centuries and
 * negative years included. Other tests pin what happens to fields out of range or wrapped in 16
 * bits, so that such records keep giving defined results.
 */
#include "tym/time/calendar.h"

#include <gtest/gtest.h>

#include <ctime>

#include "tym/testkit/support.h"

namespace tym {
namespace {

using driverlink::ClockTime;

// Builds a ClockTime from plain ints, narrowing each field to int16_t and leaving hundredths at 0;
// out-of-range values are passed through so that tests can build malformed records.
ClockTime at(int y, int mo, int d, int h = 0, int mi = 0, int s = 0) {
  return ClockTime{static_cast<int16_t>(y),  static_cast<int16_t>(mo), static_cast<int16_t>(d),
                   static_cast<int16_t>(h),  static_cast<int16_t>(mi), static_cast<int16_t>(s), 0};
}

// Prints every field, hundredths included, without padding or clamping. Comparing two show strings
// therefore compares all seven fields, and negative or oversized fields stay visible, as in
// "1993-1-0 0:0:-1.0".
std::string show(const ClockTime& t) {
  char text[80];
  snprintf(text, sizeof text, "%d-%d-%d %d:%d:%d.%d", t.year, t.month, t.day, t.hour, t.minute,
           t.second, t.hundredths);
  return text;
}

using testkit::hostTime;

// 1900 and 2100 count as leap years, and so do 0 and -4, which shows the rule also holds for
// negative years.
TEST(CalendarTest, LeapYearsHaveNoCenturyRule) {
  const struct {
    int year;
    bool leap;
  } cases[] = {{1980, true}, {1992, true}, {1993, false}, {1994, false}, {1995, false},
               {2000, true}, {2096, true}, {2100, true},  {1900, true},  {0, true},
               {-4, true},   {-1, false}};
  for (const auto& c : cases)
    EXPECT_EQ(calendar::isLeapYear(static_cast<int16_t>(c.year)), c.leap) << c.year;
}

TEST(CalendarTest, DayOfYearAroundTheLeapDay) {
  const struct {
    ClockTime t;
    uint16_t day;
  } cases[] = {
      {at(1993, 12, 31), 365}, {at(1992, 12, 31), 366}, {at(1993, 3, 1), 60},
      {at(1992, 3, 1), 61},    {at(1992, 2, 29), 60},   {at(1992, 2, 28), 59},
      {at(1993, 1, 1), 1},     {at(1993, 2, 31), 62},  // day 31 of any month is taken as it is
  };
  // Day numbers start at 1 on 1 January, and the day field is added without clamping: 1993-2-31
  // gives 31 + 31 = 62.
  for (const auto& c : cases) EXPECT_EQ(calendar::dayOfYear(c.t), c.day) << show(c.t);
}

TEST(CalendarTest, SecondsOfYearStartsAtOneDay) {
  // The value is dayOfYear * 86400 plus the time of day, so 1 January at midnight is one whole
  // day, not 0.
  EXPECT_EQ(calendar::secondsOfYear(at(1993, 1, 1)), 86400u);
  EXPECT_EQ(calendar::secondsOfYear(at(2000, 1, 1, 0, 0, 1)), 86401u);
  // Worked example: 365 * 86400 + 86399 = 366 * 86400 - 1.
  EXPECT_EQ(calendar::secondsOfYear(at(1993, 12, 31, 23, 59, 59)), 366u * 86400 - 1);
  EXPECT_EQ(calendar::secondsOfYear(at(1992, 12, 31, 23, 59, 59)), 367u * 86400 - 1);
  ClockTime withHundredths = at(1993, 1, 1);
  withHundredths.hundredths = 99;
  // Hundredths are not counted.
  EXPECT_EQ(calendar::secondsOfYear(withHundredths), 86400u);
}

// Every day of the clocks' range, at a time of day that changes from day to
// day, against the host calendar; then back through secondsToClockTime.
TEST(CalendarTest, EveryDayOf1980To2099MatchesHostCalendarAndRoundTrips) {
  // Counts days from 1980-01-01 across all years, and it also sets the time of day used for each
  // day.
  uint32_t dayIndex = 0;
  for (int year = 1980; year <= 2099; ++year) {
    const time_t yearStart = hostTime(at(year, 1, 1));
    uint32_t previousMidnight = 0;
    // Steps one host day at a time until gmtime_r reports the next year, so each year gets exactly
    // its own days.
    for (time_t dayStart = yearStart;; dayStart += 86400, ++dayIndex) {
      std::tm tm{};
      gmtime_r(&dayStart, &tm);
      if (tm.tm_year + 1900 != year) break;
      const ClockTime midnight = at(year, tm.tm_mon + 1, tm.tm_mday);
      ASSERT_EQ(calendar::dayOfYear(midnight), tm.tm_yday + 1) << show(midnight);

      const uint32_t midnightSeconds = calendar::secondsOfYear(midnight);
      // The first day of a year is skipped here, because previousMidnight still holds the last
      // year's value (or 0).
      if (tm.tm_yday > 0) {
        ASSERT_EQ(midnightSeconds - previousMidnight, 86400u) << show(midnight);
      }
      previousMidnight = midnightSeconds;

      // Moves the time of day on by 7919 seconds each day, modulo one day, so hours, minutes and
      // seconds all vary across the run.
      const uint32_t timeOfDay = (dayIndex * 7919u) % 86400u;
      const ClockTime t = at(year, tm.tm_mon + 1, tm.tm_mday, static_cast<int>(timeOfDay / 3600),
                             static_cast<int>(timeOfDay / 60 % 60), static_cast<int>(timeOfDay % 60));
      const uint32_t seconds = calendar::secondsOfYear(t);
      // Subtracting the one-day origin turns seconds-of-year into the offset from host midnight on
      // 1 January.
      ASSERT_EQ(static_cast<time_t>(seconds) - 86400, hostTime(t) - yearStart) << show(t);

      // Month and day start at 0 and hundredths at 42, so the round trip must overwrite all of
      // them and clear hundredths while keeping the year.
      ClockTime back = at(year, 0, 0);
      back.hundredths = 42;
      calendar::secondsToClockTime(seconds, back);
      ASSERT_EQ(show(back), show(t));
    }
  }
  // 120 * 365 + 30 = 43830.
  EXPECT_EQ(dayIndex, 43830u);  // 120 years, 30 of them leap years
}

TEST(CalendarTest, SetMonthAndDayAroundTheLeapDay) {
  const struct {
    int year;
    uint16_t dayNumber;
    int month, day;
  } cases[] = {
      {1993, 31, 1, 31},  {1993, 32, 2, 1},   {1992, 59, 2, 28},  {1992, 60, 2, 29},
      {1992, 61, 3, 1},   {1993, 60, 3, 1},   {1993, 0, 1, 0},    {1993, 365, 12, 31},
      {1992, 366, 12, 31}, {1993, 366, 12, 32},  // past the end: December goes on
      {1993, 65535, 12, 65535 - 334 - 65536},    // 16-bit wrap of the day, no bad index
  };
  for (const auto& c : cases) {
    // Month and day start at 0, so setMonthAndDay must set both; the year must come out unchanged.
    ClockTime t = at(c.year, 0, 0);
    calendar::setMonthAndDay(c.dayNumber, t);
    EXPECT_EQ(t.month, c.month) << c.year << " day " << c.dayNumber;
    EXPECT_EQ(t.day, c.day) << c.year << " day " << c.dayNumber;
    EXPECT_EQ(t.year, c.year);
  }
}

TEST(CalendarTest, SecondsToClockTimeKeepsTheYear) {
  ClockTime t = at(1992, 0, 0);
  t.hundredths = 37;
  // The hundredths of 37 come out as 0.
  calendar::secondsToClockTime(367u * 86400 - 1, t);
  EXPECT_EQ(show(t), "1992-12-31 23:59:59.0");

  t = at(1993, 0, 0);
  calendar::secondsToClockTime(367u * 86400 - 1, t);
  // In 1993, day 367 is not carried into 1994; it stays December 32.
  EXPECT_EQ(show(t), "1993-12-32 23:59:59.0");  // beyond the year; the caller carries

  t = at(1992, 0, 0);
  calendar::secondsToClockTime(61u * 86400, t);
  EXPECT_EQ(show(t), "1992-3-1 0:0:0.0");
  t = at(1993, 0, 0);
  calendar::secondsToClockTime(61u * 86400, t);
  // Day 61 falls on 1 March in a leap year and on 2 March otherwise.
  EXPECT_EQ(show(t), "1993-3-2 0:0:0.0");

  t = at(1993, 0, 0);
  calendar::secondsToClockTime(86400u - 10, t);  // early 1 January moved back: day 0
  EXPECT_EQ(show(t), "1993-1-0 23:59:50.0");
}

TEST(CalendarTest, IntervalsConvertExactlyBothWays) {
  for (int days = 0; days <= 366; ++days) {
    // Year 0, January, day n reads as an interval of n days plus 23:59:59, as daylight.cc uses it.
    const ClockTime interval = at(0, 1, days, 23, 59, 59);
    const uint32_t seconds = calendar::secondsOfYear(interval);
    ASSERT_EQ(seconds, static_cast<uint32_t>(days) * 86400 + 86399) << days;
    ClockTime back = at(0, 0, 0);
    calendar::secondsToClockTime(seconds, back);
    ASSERT_EQ(calendar::dayOfYear(back), days);
    ASSERT_EQ(back.hour * 3600 + back.minute * 60 + back.second, 86399) << days;
  }

  // A January day far past 31 is taken as it stands: 250 * 86400 + 86399.
  EXPECT_EQ(calendar::secondsOfYear(at(0, 1, 250, 23, 59, 59)), 251u * 86400 - 1);

  ClockTime back = at(0, 0, 0);
  calendar::secondsToClockTime(calendar::secondsOfYear(at(0, 1, 0, 0, 10, 0)), back);
  EXPECT_EQ(show(back), "0-1-0 0:10:0.0");
  EXPECT_EQ(calendar::dayOfYear(back), 0);

  back = at(0, 0, 0);
  // Day 60 of leap year 0 maps back to 29 February.
  calendar::secondsToClockTime(calendar::secondsOfYear(at(0, 1, 60)), back);
  EXPECT_EQ(show(back), "0-2-29 0:0:0.0");  // year 0 is a leap year
  EXPECT_EQ(calendar::dayOfYear(back), 60);
}

// daysFromCivil is usable at compile time and counts whole days from 1980-01-01, going negative
// before it.
static_assert(calendar::daysFromCivil(1980, 1, 1) == 0);
static_assert(calendar::daysFromCivil(1980, 3, 1) == 60);  // 1980 is a leap year
static_assert(calendar::daysFromCivil(1979, 12, 31) == -1);

// The time line on every day of the clocks' range, at a time of day that
// changes from day to day, against the host calendar: its value, the step
// between days, the way back, and its agreement with seconds-of-year.
TEST(CalendarTest, TimeLineOnEveryDayOf1980To2099MatchesHostCalendar) {
  const time_t epoch = hostTime(at(1980, 1, 1));
  // Starts one day below 0, so the step check also passes on 1980-01-01 itself.
  int64_t previousMidnight = -calendar::secondsPerDay;
  uint32_t dayIndex = 0;
  for (time_t dayStart = epoch;; dayStart += 86400, ++dayIndex) {
    std::tm tm{};
    gmtime_r(&dayStart, &tm);
    if (tm.tm_year + 1900 > 2099) break;
    const int year = tm.tm_year + 1900;
    const ClockTime midnight = at(year, tm.tm_mon + 1, tm.tm_mday);
    const int64_t midnightSeconds = calendar::secondsSince1980(midnight);
    ASSERT_EQ(midnightSeconds, dayStart - epoch) << show(midnight);
    ASSERT_EQ(midnightSeconds - previousMidnight, calendar::secondsPerDay) << show(midnight);
    previousMidnight = midnightSeconds;

    const uint32_t timeOfDay = (dayIndex * 7919u) % 86400u;
    const ClockTime t = at(year, tm.tm_mon + 1, tm.tm_mday, static_cast<int>(timeOfDay / 3600),
                           static_cast<int>(timeOfDay / 60 % 60), static_cast<int>(timeOfDay % 60));
    const int64_t seconds = calendar::secondsSince1980(t);
    ASSERT_EQ(seconds, hostTime(t) - epoch) << show(t);
    ASSERT_EQ(show(calendar::clockTimeAt(seconds)), show(t));
    // January day 0 of a year, on the time line, plus seconds-of-year gives the same instant,
    // because both scales put the year's origin one day before 1 January.
    ASSERT_EQ(calendar::secondsSince1980(at(year, 1, 0)) + int64_t{calendar::secondsOfYear(t)}, seconds)
        << show(t);
  }
  EXPECT_EQ(dayIndex, 43830u);  // 120 years, 30 of them leap years
}

// Outside the clocks' years the DOS rule still holds (every fourth year a
// leap year, centuries included), and every 16-bit year round-trips.
TEST(CalendarTest, TimeLineKeepsTheFourYearRuleForEverySixteenBitYear) {
  // Covers all 65536 int16_t years, far outside 1980-2099, where no host calendar is consulted.
  for (int year = -32768; year <= 32767; ++year) {
    const int64_t march = calendar::secondsSince1980(at(year, 3, 1));
    const int64_t february = calendar::secondsSince1980(at(year, 2, 28));
    // Hour 24 on 31 December is the next year's 1 January at midnight, so yearEnd - yearStart is
    // the length of the year.
    const int64_t yearEnd = calendar::secondsSince1980(at(year, 12, 31, 24));
    const int64_t yearStart = calendar::secondsSince1980(at(year, 1, 1));
    // In two's complement, (year & 3) also works for negative years: -4 gives 0 and -1 gives 3.
    const bool leap = (year & 3) == 0;
    ASSERT_EQ(march - february, (leap ? 2 : 1) * calendar::secondsPerDay) << year;
    ASSERT_EQ(yearEnd - yearStart, (leap ? 366 : 365) * calendar::secondsPerDay) << year;
    for (const ClockTime& t : {at(year, 1, 1), at(year, 2, 28, 23, 59, 59), at(year, 12, 31, 12)}) {
      ASSERT_EQ(show(calendar::clockTimeAt(calendar::secondsSince1980(t))), show(t));
    }
  }
  // 29 February 1900 and 2100 exist under this rule, so they round-trip unchanged.
  EXPECT_EQ(show(calendar::clockTimeAt(calendar::secondsSince1980(at(1900, 2, 29)))), "1900-2-29 0:0:0.0");
  EXPECT_EQ(show(calendar::clockTimeAt(calendar::secondsSince1980(at(2100, 2, 29)))), "2100-2-29 0:0:0.0");
}

// Fields past their ranges count on into the next unit, as a moved time
// or a hand-made record may have them; nothing overflows at the extremes.
TEST(CalendarTest, TimeLineCountsFieldsOnPastTheirRanges) {
  // Each pair must give the same instant. For example, month 0 is December of the previous year,
  // day 0 is the previous month's last day, month 25 is two years on, and month -11 is January of
  // the previous year.
  const struct {
    ClockTime t;
    ClockTime same;
  } cases[] = {
      {at(1993, 13, 1), at(1994, 1, 1)},           {at(1992, 0, 31), at(1991, 12, 31)},
      {at(1993, 3, 0), at(1993, 2, 28)},           {at(1992, 3, 0), at(1992, 2, 29)},
      {at(1993, 2, 31), at(1993, 3, 3)},           {at(1993, 12, 31, 24), at(1994, 1, 1)},
      {at(1993, 1, 1, 0, 0, -1), at(1992, 12, 31, 23, 59, 59)},
      {at(1993, 1, 1, 0, 60), at(1993, 1, 1, 1)},  {at(1993, 25, 1), at(1995, 1, 1)},
      {at(1993, -11, 1), at(1992, 1, 1)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(calendar::secondsSince1980(c.t), calendar::secondsSince1980(c.same)) << show(c.t);
  }
  // Every field at its int16_t extreme must still land inside ±timeLineBound and keep its order,
  // so no intermediate sum overflows.
  const ClockTime highest{32767, 32767, 32767, 32767, 32767, 32767, 32767};
  const ClockTime lowest{-32768, -32768, -32768, -32768, -32768, -32768, -32768};
  EXPECT_LT(calendar::secondsSince1980(highest), calendar::timeLineBound);
  EXPECT_GT(calendar::secondsSince1980(lowest), -calendar::timeLineBound);
  EXPECT_LT(calendar::secondsSince1980(lowest), calendar::secondsSince1980(highest));
}

TEST(CalendarTest, OrderingAndElapsedTimeCrossYears) {
  const struct {
    ClockTime from, to;
    // seconds is to minus from on the time line; a negative value means to is earlier.
    int64_t seconds;
  } cases[] = {
      {at(1993, 5, 1, 8), at(1993, 5, 1, 8), 0},
      {at(1993, 12, 31, 23, 59, 59), at(1994, 1, 1), 1},
      {at(1994, 1, 1), at(1993, 12, 31, 23, 59, 59), -1},
      {at(1992, 2, 28), at(1992, 3, 1), 2 * 86400},
      {at(1993, 6, 1), at(1992, 6, 2), -364 * 86400},  // earlier year, later in its year
      {at(1980, 1, 1), at(2099, 12, 31, 23, 59, 59), 43830LL * 86400 - 1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(calendar::elapsedSeconds(c.from, c.to), c.seconds) << show(c.from) << " to " << show(c.to);
    EXPECT_EQ(calendar::isLater(c.to, c.from), c.seconds > 0) << show(c.from) << " to " << show(c.to);
    EXPECT_EQ(calendar::isLater(c.from, c.to), c.seconds < 0) << show(c.from) << " to " << show(c.to);
  }
  ClockTime withHundredths = at(1993, 1, 1);
  withHundredths.hundredths = 99;
  // Hundredths do not count, so 99 hundredths past a whole second is not later.
  EXPECT_FALSE(calendar::isLater(withHundredths, at(1993, 1, 1)));  // whole seconds only
}

// Fields a failed status read or a wrapped amount can bring: results follow
// the 16/32-bit rules and nothing reads outside the month table.
TEST(CalendarTest, GarbageFieldsStayDefined) {
  // Each assertion fixes the result for one malformed field as the code produces it. Tables are
  // only indexed within bounds, even when a field is negative or past 12.
  EXPECT_EQ(calendar::dayOfYear(at(1993, 0, 0)), 0);   // the all-zero record is day 0
  EXPECT_EQ(calendar::dayOfYear(at(1993, 14, 1)), 366);
  EXPECT_EQ(calendar::dayOfYear(at(1992, -5, 1)), 2);  // -5 is above 2 unsigned: leap day
  // 334 days before December plus day -1 gives 333.
  EXPECT_EQ(calendar::dayOfYear(at(1993, 12, -1)), 333);
  EXPECT_EQ(calendar::secondsOfYear(at(1993, 1, 1, 0, 0, -1)), 86399u);
  // Day 0 at second -1 is -1, which as uint32_t wraps to 0xFFFFFFFF.
  EXPECT_EQ(calendar::secondsOfYear(at(1993, 1, 0, 0, 0, -1)), 0xFFFFFFFFu);

  ClockTime t = at(1993, 0, 0);
  // The value is taken as signed -1 and divided with truncation toward zero, so only the seconds
  // field comes out negative.
  calendar::secondsToClockTime(0xFFFFFFFFu, t);  // divided as -1, truncating
  EXPECT_EQ(show(t), "1993-1-0 0:0:-1.0");
}

}  // namespace
}  // namespace tym
