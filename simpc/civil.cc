/*
 * Converts between calendar dates with times of day and a count of microseconds since 1970-01-01,
 * and reads and writes the fixed TIME text. All date arithmetic goes through floorDivide, so
 * moments before 1970 land in the right day and era. daysFromCivil and civilFromDays are exact
 * inverses over whole days, and civilToMicros and microsToCivil add the time of day around them.
 * parseTimeText walks the text with readDigits and readLiteral, and checks ranges only once the
 * whole text has matched.
 */
#include "simpc/civil.h"

#include <cstdio>

namespace simpc {

namespace {

// Days since 1970-01-01 of a proleptic Gregorian date (m 1-12, d 1-31).
int64_t daysFromCivil(int64_t y, int64_t m, int64_t d) {
  // Counting years from March puts February and its leap day at the end of the year, so the month
  // formula needs no leap test. January and February therefore belong to the previous year.
  y -= m <= 2 ? 1 : 0;
  const int64_t era = floorDivide(y, 400);
  const int64_t yoe = y - era * 400;                                  // [0, 399]
  const int64_t doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;  // [0, 365]
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;          // [0, 146096]
  // 146097 is the number of days in 400 Gregorian years. For 1970-01-01: y=1969, era=4, yoe=369,
  // doy=306, doe=135080, and 4*146097+135080-719468 = 0.
  return era * 146097 + doe - 719468;
}

void civilFromDays(int64_t z, CivilTime* out) {
  // The inverse of daysFromCivil. Day 0 gives doe=135080, yoe=369, doy=306 and mp=10, so month 1,
  // day 1, year 369+1600+1 = 1970.
  z += 719468;
  const int64_t era = floorDivide(z, 146097);
  const int64_t doe = z - era * 146097;                                      // [0, 146096]
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;  // [0, 399]
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);               // [0, 365]
  const int64_t mp = (5 * doy + 2) / 153;                                    // [0, 11]
  const int64_t d = doy - (153 * mp + 2) / 5 + 1;                            // [1, 31]
  const int64_t m = mp < 10 ? mp + 3 : mp - 9;                               // [1, 12]
  out->year = static_cast<int32_t>(yoe + era * 400 + (m <= 2 ? 1 : 0));
  out->month = static_cast<int32_t>(m);
  out->day = static_cast<int32_t>(d);
}

// digits: exactly count decimal digits.
const char* readDigits(const char* p, int count, int32_t* value) {
  int32_t v = 0;
  for (int i = 0; i < count; ++i) {
    // A NUL fails the digit test, so a text that is too short is refused instead of being read
    // past its end.
    if (p[i] < '0' || p[i] > '9') return nullptr;
    v = v * 10 + (p[i] - '0');
  }
  *value = v;
  return p + count;
}

// literal: the one character c.
const char* readLiteral(const char* p, char c) { return p != nullptr && *p == c ? p + 1 : nullptr; }

}  // namespace

int64_t floorDivide(int64_t value, int64_t divisor) {
  const int64_t q = value / divisor;
  // Plain division rounds toward zero, so a negative value with a remainder is moved down one:
  // floorDivide(-1, 7) is -1, not 0.
  return (value % divisor != 0 && value < 0) ? q - 1 : q;
}

int64_t floorModulo(int64_t value, int64_t divisor) { return value - floorDivide(value, divisor) * divisor; }

bool isLeapYear(int32_t year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

int32_t daysInMonth(int32_t year, int32_t month) {
  static const int32_t lengths[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month < 1 || month > 12) return 0;
  return month == 2 && isLeapYear(year) ? 29 : lengths[month - 1];
}

bool isValidDate(int32_t year, int32_t month, int32_t day) { return day >= 1 && day <= daysInMonth(year, month); }

int64_t civilToMicros(const CivilTime& t) {
  const int64_t days = daysFromCivil(t.year, t.month, t.day);
  const int64_t seconds = days * 86400 + t.hour * 3600 + t.minute * 60 + t.second;
  return seconds * microsPerSecond + t.microsecond;
}

CivilTime microsToCivil(int64_t micros) {
  CivilTime t{};
  const int64_t days = floorDivide(micros, microsPerDay);
  // Flooring keeps inDay non-negative. For example, micros -1 gives day -1 and inDay 86399999999,
  // which is 23:59:59.999999 on 1969-12-31.
  const int64_t inDay = micros - days * microsPerDay;  // [0, 86399999999]
  civilFromDays(days, &t);
  const int64_t seconds = inDay / microsPerSecond;     // [0, 86399]
  t.hour = static_cast<int32_t>(seconds / 3600);
  t.minute = static_cast<int32_t>(seconds / 60 % 60);
  t.second = static_cast<int32_t>(seconds % 60);
  t.microsecond = static_cast<int32_t>(inDay % microsPerSecond);
  return t;
}

int32_t dayOfWeek(int64_t micros) {
  // 1970-01-01 was a Thursday.
  return static_cast<int32_t>(floorModulo(floorDivide(micros, microsPerDay) + 4, 7));
}

bool parseTimeText(const char* text, int64_t* micros) {
  CivilTime t{};
  int32_t hundredths = 0;
  const char* p = readDigits(text, 4, &t.year);
  // Each step runs only if every earlier one matched, and the first nullptr is carried through to
  // the final check.
  p = p ? readLiteral(p, '-') : nullptr;
  p = p ? readDigits(p, 2, &t.month) : nullptr;
  p = p ? readLiteral(p, '-') : nullptr;
  p = p ? readDigits(p, 2, &t.day) : nullptr;
  p = p ? readLiteral(p, ' ') : nullptr;
  p = p ? readDigits(p, 2, &t.hour) : nullptr;
  p = p ? readLiteral(p, ':') : nullptr;
  p = p ? readDigits(p, 2, &t.minute) : nullptr;
  p = p ? readLiteral(p, ':') : nullptr;
  p = p ? readDigits(p, 2, &t.second) : nullptr;
  // The fraction must be exactly two digits, so both ".5" and ".500" fail.
  if (p != nullptr && *p == '.') p = readDigits(p + 1, 2, &hundredths);
  if (p == nullptr || *p != '\0') return false;
  // Four digits cap the year at 9999. A month outside 1-12 has length 0, so isValidDate refuses it
  // along with days such as April 31.
  if (t.year < 1000 || !isValidDate(t.year, t.month, t.day)) return false;
  if (t.hour > 23 || t.minute > 59 || t.second > 59) return false;
  // For example, ".50" gives 50*10000 = 500000 microseconds.
  t.microsecond = hundredths * static_cast<int32_t>(microsPerHundredth);
  *micros = civilToMicros(t);
  return true;
}

std::string formatTimeText(int64_t micros) {
  const CivilTime t = microsToCivil(micros);
  char text[64];
  // Dividing truncates the microseconds to hundredths, so 999999 prints as 99.
  std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d.%02d", t.year, t.month, t.day, t.hour,
                t.minute, t.second, t.microsecond / static_cast<int32_t>(microsPerHundredth));
  return text;
}

}  // namespace simpc
