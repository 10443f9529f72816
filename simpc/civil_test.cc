/*
 * Checks the conversions against the host's gmtime over three centuries, the handling of moments
 * before 1970, and which TIME texts parseTimeText accepts. It also checks how formatting truncates
 * and the values at the clock range's ends.
 */
#include "simpc/civil.h"

#include <gtest/gtest.h>

#include <ctime>

namespace simpc {
namespace {

// Every day from 1900 to 2199 against the host's calendar.
TEST(Civil, EveryDayMatchesTheHostCalendar) {
  const int64_t first = civilToMicros(CivilTime{1900, 1, 1, 0, 0, 0, 0});
  const int64_t last = civilToMicros(CivilTime{2199, 12, 31, 0, 0, 0, 0});
  // Each step is exactly one day, so every midnight from 1900 through 2199 is checked, including
  // the century years that are not leap years.
  for (int64_t micros = first; micros <= last; micros += microsPerDay) {
    // Each value is a whole multiple of a second, so this division is exact even before 1970.
    const time_t seconds = static_cast<time_t>(micros / microsPerSecond);
    tm host{};
    gmtime_r(&seconds, &host);
    const CivilTime t = microsToCivil(micros);
    ASSERT_EQ(t.year, host.tm_year + 1900) << micros;
    ASSERT_EQ(t.month, host.tm_mon + 1) << micros;
    ASSERT_EQ(t.day, host.tm_mday) << micros;
    ASSERT_EQ(dayOfWeek(micros), host.tm_wday) << micros;
    // The round trip must give back the same midnight.
    ASSERT_EQ(civilToMicros(t), micros);
  }
}

TEST(Civil, TimeOfDayAndNegativeMicros) {
  // One microsecond before the epoch must fall on the previous day and year, not wrap to a
  // negative time of day.
  const CivilTime t = microsToCivil(-1);
  EXPECT_EQ(t.year, 1969);
  EXPECT_EQ(t.month, 12);
  EXPECT_EQ(t.day, 31);
  EXPECT_EQ(t.hour, 23);
  EXPECT_EQ(t.second, 59);
  EXPECT_EQ(t.microsecond, 999999);
}

TEST(CivilTimeText, ParseAndFormat) {
  struct Case {
    const char* text;
    bool valid;
  };
  const Case cases[] = {
      {"1993-05-01 12:00:00.50", true},
      {"1993-05-01 12:00:00", true},
      {"2000-02-29 23:59:59.99", true},
      {"1900-02-29 00:00:00", false},  // not a leap year
      {"1993-13-01 00:00:00", false},
      {"1993-04-31 00:00:00", false},
      {"1993-05-01 24:00:00", false},
      {"1993-05-01 12:60:00", false},
      {"1993-05-01 12:00:60", false},
      {"1993-05-01 12:00:00.5", false},
      {"1993-05-01 12:00:00.500", false},
      {"1993-05-01T12:00:00", false},
      {"993-05-01 12:00:00", false},
      {"1993-05-01 12:00:00 ", false},
      {"", false},
  };
  for (const Case& c : cases) {
    int64_t micros = 0;
    EXPECT_EQ(parseTimeText(c.text, &micros), c.valid) << c.text;
  }
  int64_t micros = 0;
  ASSERT_TRUE(parseTimeText("2000-02-29 23:59:59.99", &micros));
  // 9999 microseconds is just short of the next hundredth, so the output stays unchanged.
  EXPECT_EQ(formatTimeText(micros + 9999), "2000-02-29 23:59:59.99");  // truncated, not rounded
  // One whole hundredth rolls the last moment of the leap day over into March.
  EXPECT_EQ(formatTimeText(micros + 10000), "2000-03-01 00:00:00.00");
}

}  // namespace
}  // namespace simpc

namespace simpc {
namespace {

TEST(Civil, ClockRangeEnds) {
  EXPECT_EQ(firstClockMicros, civilToMicros(CivilTime{1980, 1, 1, 0, 0, 0, 0}));
  EXPECT_EQ(lastClockMicros, civilToMicros(CivilTime{2099, 12, 31, 23, 59, 59, 990000}));
  EXPECT_EQ(clampToClockRange(lastClockMicros + 1), lastClockMicros);
  EXPECT_EQ(clampToClockRange(firstClockMicros - 1), firstClockMicros);
  // clampToClockRange only compares, so even the most negative value clamps without overflow.
  EXPECT_EQ(clampToClockRange(INT64_MIN), firstClockMicros);
  EXPECT_TRUE(isInClockRange(lastClockMicros));
  EXPECT_FALSE(isInClockRange(lastClockMicros + microsPerHundredth));
}

}  // namespace
}  // namespace simpc
