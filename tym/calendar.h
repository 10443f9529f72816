// Calendar arithmetic: the seconds-of-year measure, TYM's one time scale.
//
// A time is measured as the seconds since the start of day 0 of its year,
// where 1 January is day 1:
//
//   seconds = ((dayOfYear * 1440) + hour * 60 + minute) * 60 + second
//
// so 1 January 00:00:00 is 86400, 31 December 23:59:59 is 366 * 86400 - 1
// (367 * 86400 - 1 in a leap year), and a value below 86400 is day 0, the
// last day of the previous year. Values are unsigned 32-bit and are always
// compared unsigned.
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
// state, allocates, or changes the year of a ClockTime: moving a time across
// the start or end of its year is the caller's business.
#pragma once

#include <cstdint>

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

// Seconds-of-year of t, counted on the time line of referenceYear: when
// referenceYear is below t.year (as unsigned 16-bit numbers), the length of
// referenceYear (365 or 366 days) is added once, however far apart the
// years are. Comparable with secondsOfYear of a time in referenceYear.
uint32_t secondsFromReferenceYear(const driverlink::ClockTime& t, int16_t referenceYear);

}  // namespace tym::calendar
