#include "time/calendar.h"

#include <gtest/gtest.h>

#include <ctime>

#include "tym/testkit/support.h"

namespace tym {
namespace {

using driverlink::ClockTime;

ClockTime at(int y, int mo, int d, int h = 0, int mi = 0, int s = 0) {
  return ClockTime{static_cast<int16_t>(y),  static_cast<int16_t>(mo), static_cast<int16_t>(d),
                   static_cast<int16_t>(h),  static_cast<int16_t>(mi), static_cast<int16_t>(s), 0};
}

std::string show(const ClockTime& t) {
  char text[80];
  snprintf(text, sizeof text, "%d-%d-%d %d:%d:%d.%d", t.year, t.month, t.day, t.hour, t.minute,
           t.second, t.hundredths);
  return text;
}

using testkit::hostTime;

// Whole seconds on the time line, both ways.
int64_t secondsSince1980(const ClockTime& t) {
  return calendar::wholeSeconds(calendar::secondOf(t) - calendar::Instant{0});
}
ClockTime clockTimeAtSecond(int64_t seconds) {
  return calendar::clockTimeAt(calendar::Instant{0} + calendar::seconds(seconds));
}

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

static_assert(calendar::daysFromCivil(1980, 1, 1) == 0);
static_assert(calendar::daysFromCivil(1980, 3, 1) == 60);  // 1980 is a leap year
static_assert(calendar::daysFromCivil(1979, 12, 31) == -1);
static_assert(calendar::weekdayOf(0) == 2 && calendar::weekdayOf(-1) == 1 && calendar::weekdayOf(-3) == 6);

// The time line on every day of the clocks' range, at a time of day that
// changes from day to day, against the host calendar: its value, the step
// between days, the way back, and the weekday from the day count.
TEST(CalendarTest, TimeLineOnEveryDayOf1980To2099MatchesHostCalendar) {
  const time_t epoch = hostTime(at(1980, 1, 1));
  int64_t previousMidnight = -calendar::secondsPerDay;
  uint32_t dayIndex = 0;
  for (time_t dayStart = epoch;; dayStart += 86400, ++dayIndex) {
    std::tm tm{};
    gmtime_r(&dayStart, &tm);
    if (tm.tm_year + 1900 > 2099) break;
    const int year = tm.tm_year + 1900;
    const ClockTime midnight = at(year, tm.tm_mon + 1, tm.tm_mday);
    const int64_t midnightSeconds = secondsSince1980(midnight);
    ASSERT_EQ(midnightSeconds, dayStart - epoch) << show(midnight);
    ASSERT_EQ(midnightSeconds - previousMidnight, calendar::secondsPerDay) << show(midnight);
    previousMidnight = midnightSeconds;

    const uint32_t timeOfDay = (dayIndex * 7919u) % 86400u;
    const ClockTime t = at(year, tm.tm_mon + 1, tm.tm_mday, static_cast<int>(timeOfDay / 3600),
                           static_cast<int>(timeOfDay / 60 % 60), static_cast<int>(timeOfDay % 60));
    const int64_t seconds = secondsSince1980(t);
    ASSERT_EQ(seconds, hostTime(t) - epoch) << show(t);
    ASSERT_EQ(show(clockTimeAtSecond(seconds)), show(t));
    ASSERT_EQ(calendar::weekdayOf(midnightSeconds / calendar::secondsPerDay), tm.tm_wday) << show(midnight);
  }
  EXPECT_EQ(dayIndex, 43830u);  // 120 years, 30 of them leap years
}

// Outside the clocks' years the DOS rule still holds (every fourth year a
// leap year, centuries included), and every 16-bit year round-trips.
TEST(CalendarTest, TimeLineKeepsTheFourYearRuleForEverySixteenBitYear) {
  for (int year = -32768; year <= 32767; ++year) {
    const int64_t march = secondsSince1980(at(year, 3, 1));
    const int64_t february = secondsSince1980(at(year, 2, 28));
    const int64_t yearEnd = secondsSince1980(at(year, 12, 31, 24));
    const int64_t yearStart = secondsSince1980(at(year, 1, 1));
    const bool leap = (year & 3) == 0;
    ASSERT_EQ(march - february, (leap ? 2 : 1) * calendar::secondsPerDay) << year;
    ASSERT_EQ(yearEnd - yearStart, (leap ? 366 : 365) * calendar::secondsPerDay) << year;
    for (const ClockTime& t : {at(year, 1, 1), at(year, 2, 28, 23, 59, 59), at(year, 12, 31, 12)}) {
      ASSERT_EQ(show(clockTimeAtSecond(secondsSince1980(t))), show(t));
    }
  }
  EXPECT_EQ(show(clockTimeAtSecond(secondsSince1980(at(1900, 2, 29)))), "1900-2-29 0:0:0.0");
  EXPECT_EQ(show(clockTimeAtSecond(secondsSince1980(at(2100, 2, 29)))), "2100-2-29 0:0:0.0");
}

// Fields past their ranges count on into the next unit, as a moved time
// or a hand-made record may have them; nothing overflows at the extremes.
TEST(CalendarTest, TimeLineCountsFieldsOnPastTheirRanges) {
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
    EXPECT_EQ(secondsSince1980(c.t), secondsSince1980(c.same)) << show(c.t);
  }
  const ClockTime highest{32767, 32767, 32767, 32767, 32767, 32767, 32767};
  const ClockTime lowest{-32768, -32768, -32768, -32768, -32768, -32768, -32768};
  EXPECT_LT(calendar::instantOf(highest).hundredths, calendar::timeLineBound);
  EXPECT_GT(calendar::instantOf(lowest).hundredths, -calendar::timeLineBound);
  EXPECT_LT(secondsSince1980(lowest), secondsSince1980(highest));
}

TEST(CalendarTest, OrderingAndElapsedTimeCrossYears) {
  const struct {
    ClockTime from, to;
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
  EXPECT_FALSE(calendar::isLater(withHundredths, at(1993, 1, 1)));  // whole seconds only
}

// Hundredths count on the time line like every other field; an instant
// before a second's start belongs to the second before.
TEST(CalendarTest, InstantsCountHundredths) {
  ClockTime t = at(1993, 5, 1, 12);
  t.hundredths = 37;
  EXPECT_EQ(calendar::instantOf(t).hundredths, calendar::secondOf(t).hundredths + 37);
  EXPECT_EQ(show(calendar::clockTimeAt(calendar::instantOf(t))), "1993-5-1 12:0:0.37");
  t.hundredths = 100;  // the next second
  EXPECT_EQ(calendar::instantOf(t).hundredths, calendar::secondOf(at(1993, 5, 1, 12, 0, 1)).hundredths);
  EXPECT_EQ(show(calendar::clockTimeAt(calendar::Instant{-1})), "1979-12-31 23:59:59.99");
  EXPECT_EQ(show(calendar::clockTimeAt(calendar::Instant{0} + calendar::seconds(86400) - calendar::Duration{1})),
            "1980-1-1 23:59:59.99");
  EXPECT_EQ(calendar::wholeSeconds(calendar::Duration{-199}), -1);  // toward zero
}

}  // namespace
}  // namespace tym
