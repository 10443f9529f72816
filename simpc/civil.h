// Civil (zone-less) dates and times of the simulated PC, and the TIME text
// of the simpc command line.
//
// Both clocks of the machine are kept as "civil microseconds": microseconds
// since 1970-01-01 00:00:00 of the proleptic Gregorian calendar, without any
// zone. The calendar clock reads that scale as UTC, the DOS clock as local
// time; converting between them is plain addition of a zone offset.
#pragma once

#include <cstdint>
#include <string>

namespace simpc {

inline constexpr int64_t microsPerHundredth = 10000;
inline constexpr int64_t microsPerSecond = 1000000;
inline constexpr int64_t microsPerDay = 86400 * microsPerSecond;

// The range of both clocks of the machine, as DOS holds them: 1980-01-01
// 00:00:00.00 to 2099-12-31 23:59:59.99 (local time for the DOS clock, UTC
// for the calendar clock). Nothing carries a clock past either end.
inline constexpr int64_t firstClockMicros = 315532800LL * microsPerSecond;
inline constexpr int64_t lastClockMicros = 4102444800LL * microsPerSecond - microsPerHundredth;
inline constexpr bool isInClockRange(int64_t micros) {
  return micros >= firstClockMicros && micros <= lastClockMicros;
}
// The nearest moment of the range: a clock that reached an end stands there.
inline constexpr int64_t clampToClockRange(int64_t micros) {
  return micros < firstClockMicros ? firstClockMicros : micros > lastClockMicros ? lastClockMicros : micros;
}

struct CivilTime {
  int32_t year;         // any; TIME text covers 1000-9999
  int32_t month;        // 1-12
  int32_t day;          // 1-31
  int32_t hour;         // 0-23
  int32_t minute;       // 0-59
  int32_t second;       // 0-59
  int32_t microsecond;  // 0-999999
};

// Floor division and its remainder (0 <= remainder < divisor) for divisor > 0.
int64_t floorDivide(int64_t value, int64_t divisor);
int64_t floorModulo(int64_t value, int64_t divisor);

bool isLeapYear(int32_t year);
// Days of the month, 0 for a month outside 1-12.
int32_t daysInMonth(int32_t year, int32_t month);
// A real date: month 1-12 and day 1 to the month's length.
bool isValidDate(int32_t year, int32_t month, int32_t day);

// Fields must be in their ranges (year within +-1 000 000).
int64_t civilToMicros(const CivilTime& time);
CivilTime microsToCivil(int64_t micros);
// 0 = Sunday .. 6 = Saturday.
int32_t dayOfWeek(int64_t micros);

// "YYYY-MM-DD hh:mm:ss" with an optional ".cc" (hundredths); the whole text,
// nothing before or after. Year 1000-9999. Returns false on any other text
// or an impossible date or time.
bool parseTimeText(const char* text, int64_t* micros);
// "YYYY-MM-DD hh:mm:ss.cc", the time truncated to hundredths.
std::string formatTimeText(int64_t micros);

}  // namespace simpc
