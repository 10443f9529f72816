// Calendar arithmetic: TYM's one time line.
//
// An Instant counts the hundredths of a second since 1 January 1980
// 00:00:00.00 (the DOS epoch) as a signed 64-bit number, and a Duration is
// the difference of two of them. Every elapsed time, every ordering of two
// times, the W= range and its last check, the drift intervals, the daylight
// switches and the comparison of two clocks to the hundredth are instants
// and durations on it, so a time several years away is measured in full and
// nothing depends on which year a time falls in.
//
// The calendar is the DOS clock's: every year divisible by 4 is a leap year
// (year 0 included), no century rule. That is exact for 1901-2099, which
// holds every year the clocks can show (1980-2099).
//
// None of these functions keeps state or allocates.
#pragma once

#include <cstdint>
#include <limits>

#include "driverlink/status.h"

namespace tym::calendar {

inline constexpr int64_t hundredthsPerSecond = 100;

// Seconds in a day: the one definition every module counts with.
inline constexpr int64_t secondsPerDay = 86400;

// Microseconds, as the timer counts them, per hundredth and per second.
inline constexpr int64_t microsPerHundredth = 10000;
inline constexpr int64_t microsPerSecond = 1000000;

// A moment on the time line: hundredths since 1980-01-01 00:00:00.00,
// negative before it.
struct Instant {
  int64_t hundredths;
};

// The time from one instant to another, in hundredths; negative backwards.
struct Duration {
  int64_t hundredths;
};

constexpr Duration seconds(int64_t n) { return Duration{n * hundredthsPerSecond}; }
// Whole seconds of d, truncated toward zero.
constexpr int64_t wholeSeconds(Duration d) { return d.hundredths / hundredthsPerSecond; }

constexpr Duration operator-(Instant a, Instant b) { return Duration{a.hundredths - b.hundredths}; }
constexpr Instant operator+(Instant a, Duration d) { return Instant{a.hundredths + d.hundredths}; }
constexpr Instant operator-(Instant a, Duration d) { return Instant{a.hundredths - d.hundredths}; }
constexpr Duration operator+(Duration a, Duration b) { return Duration{a.hundredths + b.hundredths}; }
constexpr Duration operator-(Duration a, Duration b) { return Duration{a.hundredths - b.hundredths}; }
constexpr bool operator==(Instant a, Instant b) { return a.hundredths == b.hundredths; }
constexpr bool operator<(Instant a, Instant b) { return a.hundredths < b.hundredths; }
constexpr bool operator>(Instant a, Instant b) { return b < a; }
constexpr bool operator<=(Instant a, Instant b) { return !(b < a); }
constexpr bool operator>=(Instant a, Instant b) { return !(a < b); }
constexpr bool operator==(Duration a, Duration b) { return a.hundredths == b.hundredths; }
constexpr bool operator<(Duration a, Duration b) { return a.hundredths < b.hundredths; }

// True when year is divisible by 4 (its two lowest bits are zero).
bool isLeapYear(int16_t year);

namespace detail {

// floor(a / b) for b > 0, also for negative a; branch-free (C++20 shifts a
// negative number arithmetically).
constexpr int64_t floorDiv(int64_t a, int64_t b) { return (a - ((a >> 63) & (b - 1))) / b; }

// Days from 1 March of year 0 to the given date: Hinnant's days_from_civil
// with the 4-year cycle of the DOS calendar (1461 days) in place of the
// Gregorian 400-year era. month and day count on past their ranges: month
// 13 is January of the next year, month 0 December of the year before, day
// 0 the last day of the month before, day 32 the first of the next.
// Inputs: any 16-bit year, month and day; |result| < 2^24.
constexpr int64_t daysFromMarchOfYear0(int64_t year, int64_t month, int64_t day) {
  const int64_t fromMarch = month - 3;                // [-32771:32764]
  const int64_t carry = floorDiv(fromMarch, 12);      // years the month carries: [-2731:2730]
  const int64_t y = year + carry;                     // year that begins that March: [-35499:35497]
  const int64_t mp = fromMarch - 12 * carry;          // month from March: [0:11]
  const int64_t era = y >> 2;                         // 4-year cycles since year 0: [-8875:8874]
  const int64_t yoe = y & 3;                          // year of the cycle [0:3]; year 3 ends on 29 February
  const int64_t doy = (153 * mp + 2) / 5 + day - 1;   // day from 1 March: [-32769:33103]
  return era * 1461 + yoe * 365 + doy;                // 1461 = 4 * 365 + 1
}

inline constexpr int64_t epochDay = daysFromMarchOfYear0(1980, 1, 1);  // 723135

}  // namespace detail

// Days from 1 January 1980 to year-month-day on the DOS calendar; negative
// before it. Exact for every month 1-12 and day 1-31 of every 16-bit year
// (a day past a month's end counts on into the next month, as DOS does);
// months and days outside those ranges count on linearly (month 13 is
// January of the next year). Branch-free.
constexpr int64_t daysFromCivil(int16_t year, int16_t month, int16_t day) {
  return detail::daysFromMarchOfYear0(year, month, day) - detail::epochDay;
}

// Weekday (0 = Sunday) of the day that many days from 1 January 1980, a
// Tuesday; also for days before it.
constexpr int weekdayOf(int64_t days) {
  const int64_t fromSunday = days + 2;
  return static_cast<int>(fromSunday - detail::floorDiv(fromSunday, 7) * 7);
}

// A bound on |instantOf(t).hundredths| of any ClockTime: the widest raw day
// count, widened by the epoch's shift so that it bounds the negative side
// too, plus the time-of-day fields at their extremes.
inline constexpr int64_t timeLineBound =
    ((detail::daysFromMarchOfYear0(32767, 32767, 32767) + detail::epochDay) * secondsPerDay + 3 * 32768 * 3600) *
        hundredthsPerSecond +
    32768;
static_assert(std::numeric_limits<int64_t>::digits == 63 && timeLineBound < (int64_t{1} << 48),
              "the time line of any 16-bit ClockTime needs 49 signed bits");

// t on the time line, to the hundredth, on the DOS calendar. Every field
// counts on linearly past its range (hour 24 is the next day, hundredths
// 100 the next second), so any ClockTime has an instant, |value| <
// timeLineBound, without overflow.
Instant instantOf(const driverlink::ClockTime& t);

// The start of t's second: instantOf(t) with its hundredths left out, for
// the records and checks that count whole seconds.
Instant secondOf(const driverlink::ClockTime& t);

// The time at instant i, with month 1-12, day 1-31, hour 0-23, minute and
// second 0-59 and hundredths 0-99. Instants within the clocks' years (and
// every year that fits 16 bits) round-trip exactly; the year of a value
// beyond that wraps to 16 bits.
driverlink::ClockTime clockTimeAt(Instant i);

// True when a is strictly later than b on the time line (hundredths aside).
bool isLater(const driverlink::ClockTime& a, const driverlink::ClockTime& b);

// Whole seconds from `from` to `to` on the time line (hundredths aside):
// negative when `to` is the earlier one.
int64_t elapsedSeconds(const driverlink::ClockTime& from, const driverlink::ClockTime& to);

}  // namespace tym::calendar
