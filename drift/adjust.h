// Adjustment functions: the text parsers of A=, L= and M= and the time-ordered
// table of M= records.
//
//   A=[±]sss.cc                          daily adjustment
//   L=YYYY-MM-DD,hh:mm:ss,[±]sss.cc      last adjustment and its unapplied rest
//   M=[±]sss.cc[,YYYY-MM-DD,hh:mm:ss]    one manual adjustment (default: now)
//
// Amounts are signed 16-bit counts of hundredths of a second; positive moves
// the clock forward (it was behind). The parsers accept -326.99 to +326.99:
// a sign, at most 326 whole seconds, and up to two digits after a point (one
// digit counts as tenths: "1.5" is 150). A missing number reads as 0.
//
// Date and time fields are separated by exactly one character of any kind but
// a digit: 1993-05-01,10:00:00 and 1993/05/01 10.00.00 read alike. Accepted
// are year 1980-2099, month 1-12, day 1-31 in any month, hour 0-23, minute and
// second 0-59; an empty hour, minute or second reads as 0.
//
// Parsers return a textscan::ParseResult, print nothing, and never read past
// the terminating NUL of their text. A failed parse may have stored some
// fields already.
#pragma once

#include <cstdint>

#include "driverlink/status.h"
#include "drift/records.h"
#include "text/textscan.h"

namespace tym::adjust {

// Largest magnitude of a correction held in 16 bits; sums saturate here.
inline constexpr int16_t maxHundredths = 32767;

// Parses [+|-][seconds][.d[d]], the whole of text, into *hundredths.
// Valid when the amount is all of the text; TrailingText when more follows
// it (*hundredths holds the amount); Invalid when the whole seconds exceed
// 326 (*hundredths unchanged) or a pointer is null.
textscan::ParseResult parseSecondsAndHundredths(const char* text, int16_t* hundredths);

// Parses a whole "L=date,time,amount" argument into *lastRecord: the time,
// then the amount after the comma into correction (hundredths of the time is
// not changed).
textscan::ParseResult parseLastAdjustment(const char* argument, drift::AdjustmentEntry* lastRecord);

// Parses a whole "M=amount[,date,time]" argument and inserts the record into
// the M= table of records, which is in time order, oldest first. A record
// without a date takes all seven words of calendarTime (the calendar clock's
// current time). The new record goes after every record of an earlier year
// or an earlier or equal time of the same year.
// When the table then holds drift::manualCapacity records, the records at
// indices 1 and 2 merge as drift::insertManual says (or the oldest record
// is dropped, when their sum would not fit a line). The count is updated
// and stays below the capacity. Needs 0 <= manualCount < drift::manualCapacity; otherwise the
// result is Invalid. The table changes only when the result is Valid.
textscan::ParseResult addManualAdjustment(const char* argument, drift::DriftRecords* records,
                                          const driverlink::ClockTime& calendarTime);

// Parses a whole "M=amount[,date,time]" argument into *record, as
// addManualAdjustment reads it; *dated tells whether the argument named the
// record's time (without a date the time is left as it was, for the
// calendar clock's present time). *record is changed only when the result is
// Valid.
textscan::ParseResult parseManualAdjustment(const char* argument, drift::AdjustmentEntry* record, bool* dated);

// hundredths held in 16 bits, saturating at -32767 and +32767.
int16_t saturatedHundredths(int64_t hundredths);

// a + b in hundredths, saturating at -32767 and +32767 instead of wrapping.
int16_t addHundredths(int16_t a, int16_t b);

}  // namespace tym::adjust
