// Calendar arithmetic: TYM's one time line, and the seconds-of-year measure
// within a year.
//
// The time line counts the seconds since 1 January 1980 00:00:00 (the DOS
// epoch) as a signed 64-bit number; every elapsed time, every ordering of
// two times, the W= range and the drift intervals are differences on it, so
// a time several years away is measured in full.
//
// Within a year, a time is also measured as the seconds since the start of
// day 0 of its year, where 1 January is day 1:
//
//   seconds = ((dayOfYear * 1440) + hour * 60 + minute) * 60 + second
//
// so 1 January 00:00:00 is 86400, 31 December 23:59:59 is 366 * 86400 - 1
// (367 * 86400 - 1 in a leap year), and a value below 86400 is day 0, the
// last day of the previous year. Values are unsigned 32-bit and are always
// compared unsigned. For every real date and time of day (month 1-12, day
// 1-31, hour 0-23, minute and second 0-59) both measures agree:
// secondsSince1980(t) == secondsSince1980({t.year, 1, 0, 0, 0, 0, 0}) +
// secondsOfYear(t).
//
// The calendar is the DOS clock's: every year divisible by 4 is a leap year
// (year 0 included), no century rule. That is exact for 1901-2099, which
// holds every year the clocks can show (1980-2099).
//
// Intervals are ClockTimes with year 0 and month 1: d days and h:m:s is
// {0, 1, d, h, m, s, 0}, whose seconds-of-year value is exactly
// d * 86400 + h * 3600 + m * 60 + s. secondsToClockTime on a record with
// year 0 followed by dayOfYear gives d back, for every d from 0 to 366.
//
// hundredths never enters this arithmetic. None of these functions keeps
// state or allocates. The seconds-of-year functions never change the year
// of a ClockTime: a time moves across a year's start or end on the time
// line, and clockTimeAt gives it back as a date.
#pragma once

#include <cstdint>
#include <limits>

#include "driverlink/status.h"

namespace tym::calendar {

// True when year is divisible by 4 (its two lowest bits are zero).
bool isLeapYear(int16_t year);

// Day number of t within its year, 1 for 1 January; reads year, month, day.
// Arithmetic is 16-bit and wraps. A month below 1 counts as January and one
// above 13 as 13 (a whole common year before it), so no value reads outside
// the month table; the leap day is added for any month above 2 taken as
// unsigned, i.e. also for a negative month.
uint16_t dayOfYear(const driverlink::ClockTime& t);

// Seconds-of-year value of t; reads every field but hundredths.
// hour * 60 + minute is formed in signed 16 bits (wrapping), the rest in
// unsigned 32 bits (wrapping).
uint32_t secondsOfYear(const driverlink::ClockTime& t);

// Writes t.month and t.day for day number dayNumber of year t.year (set
// t.year first). Day 0 gives month 1, day 0; a number past the end of the
// year gives month 12 with a day above 31 (in 16-bit wrap-around).
void setMonthAndDay(uint16_t dayNumber, driverlink::ClockTime& t);

// Writes month, day, hour, minute and second of t from a seconds-of-year
// value of year t.year (set t.year first), and sets hundredths to 0.
// The value is divided as a signed 32-bit number with truncation, so a value
// of 2^31 or more (a wrapped negative amount) gives negative fields; callers
// keep their values within day 0 to day 367.
void secondsToClockTime(uint32_t seconds, driverlink::ClockTime& t);

// Seconds in a day: the one definition every module counts with.
inline constexpr int64_t secondsPerDay = 86400;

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

// A bound on |secondsSince1980| of any ClockTime: the widest raw day count,
// widened by the epoch's shift so that it bounds the negative side too, plus
// the time-of-day fields at their extremes.
inline constexpr int64_t timeLineBound =
    (detail::daysFromMarchOfYear0(32767, 32767, 32767) + detail::epochDay) * secondsPerDay +
    3 * 32768 * 3600;
static_assert(std::numeric_limits<int64_t>::digits == 63 && timeLineBound < (int64_t{1} << 41),
              "the time line of any 16-bit ClockTime needs 42 signed bits");

// The time line: seconds from 1980-01-01 00:00:00 to t, on the DOS calendar.
// Reads year, month, day, hour, minute and second (not hundredths); every
// field counts on linearly past its range (hour 24 is the next day), so any
// ClockTime has a value, |value| < 2^41, without overflow.
int64_t secondsSince1980(const driverlink::ClockTime& t);

// The time that secondsSince1980 maps to seconds, with month 1-12, day 1-31,
// hour 0-23, minute and second 0-59 and hundredths 0. seconds within the
// clocks' years (and every year that fits 16 bits) round-trip exactly; the
// year of a value beyond that wraps to 16 bits.
driverlink::ClockTime clockTimeAt(int64_t seconds);

// True when a is strictly later than b on the time line (hundredths aside).
bool isLater(const driverlink::ClockTime& a, const driverlink::ClockTime& b);

// Seconds from `from` to `to` on the time line: negative when `to` is the
// earlier one.
int64_t elapsedSeconds(const driverlink::ClockTime& from, const driverlink::ClockTime& to);

}  // namespace tym::calendar
