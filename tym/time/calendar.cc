#include "tym/time/calendar.h"

namespace tym::calendar {
namespace {

// Days of a common year before the first of each month; index 0 is unused
// so that the month indexes directly. Entry 13 is the length of the year.
constexpr uint16_t daysBeforeMonth[14] = {0,   0,   31,  59,  90,  120, 151,
                                          181, 212, 243, 273, 304, 334, 365};

// A month as an index into daysBeforeMonth, [1:13]; a garbage month read
// from a failed status read must not reach outside the table.
int monthIndex(int16_t month) {
  if (month < 1) return 1;
  if (month > 13) return 13;
  return month;
}

}  // namespace

bool isLeapYear(int16_t year) { return (static_cast<uint16_t>(year) & 3u) == 0; }

uint16_t dayOfYear(const driverlink::ClockTime& t) {
  uint32_t n = daysBeforeMonth[monthIndex(t.month)] + static_cast<uint32_t>(static_cast<uint16_t>(t.day));
  if (isLeapYear(t.year) && static_cast<uint16_t>(t.month) > 2u) n += 1;
  return static_cast<uint16_t>(n);  // 16-bit wrap-around
}

uint32_t secondsOfYear(const driverlink::ClockTime& t) {
  uint32_t days = dayOfYear(t);  // [0:65535]
  // Signed 16-bit product and sum, wrapping; [-32768:32767] minutes.
  int16_t minutes = static_cast<int16_t>(static_cast<uint16_t>(
      static_cast<uint16_t>(t.hour) * 60u + static_cast<uint16_t>(t.minute)));
  // Sign-extended to 32 bits, then everything modulo 2^32.
  uint32_t total = days * 1440u + static_cast<uint32_t>(static_cast<int32_t>(minutes));
  return total * 60u + static_cast<uint32_t>(static_cast<int32_t>(t.second));
}

void setMonthAndDay(uint16_t dayNumber, driverlink::ClockTime& t) {
  uint16_t n = dayNumber;
  if (isLeapYear(t.year) && n > 59) {
    if (n == 60) {
      t.month = 2;
      t.day = 29;
      return;
    }
    n = static_cast<uint16_t>(n - 1);  // the rest is looked up as a common year
  }
  int month = 1;  // [1:12]; the search never looks past December
  while (month < 12 && daysBeforeMonth[month + 1] < n) ++month;
  t.month = static_cast<int16_t>(month);
  t.day = static_cast<int16_t>(static_cast<uint16_t>(n - daysBeforeMonth[month]));
}

void secondsToClockTime(uint32_t seconds, driverlink::ClockTime& t) {
  int32_t value = static_cast<int32_t>(seconds);
  int32_t days = value / static_cast<int32_t>(secondsPerDay);  // truncated toward zero
  int32_t rest = value % static_cast<int32_t>(secondsPerDay);  // (-86400:86400)
  setMonthAndDay(static_cast<uint16_t>(days), t);
  t.hour = static_cast<int16_t>(rest / 3600);                    // (-24:24)
  int16_t withinHour = static_cast<int16_t>(rest % 3600);        // (-3600:3600)
  t.minute = static_cast<int16_t>(withinHour / 60);
  t.second = static_cast<int16_t>(withinHour % 60);
  t.hundredths = 0;
}

int64_t secondsSince1980(const driverlink::ClockTime& t) {
  const int64_t days = daysFromCivil(t.year, t.month, t.day);  // |days| < 2^24
  return ((days * 24 + t.hour) * 60 + t.minute) * 60 + t.second;
}

driverlink::ClockTime clockTimeAt(int64_t seconds) {
  // Hinnant's civil_from_days on the 4-year cycle.
  const int64_t days = detail::floorDiv(seconds, secondsPerDay);
  const int64_t timeOfDay = seconds - days * secondsPerDay;   // [0:86399]
  const int64_t z = days + detail::epochDay;                  // days from 1 March of year 0
  const int64_t era = detail::floorDiv(z, 1461);              // 4-year cycles
  const int64_t doe = z - era * 1461;                         // day of the cycle [0:1460]
  const int64_t yoe = (doe - doe / 1460) / 365;               // year of the cycle [0:3]
  const int64_t doy = doe - 365 * yoe;                        // day from 1 March [0:365]
  const int64_t mp = (5 * doy + 2) / 153;                     // month from March [0:11]
  const int64_t day = doy - (153 * mp + 2) / 5 + 1;           // [1:31]
  const int64_t month = mp < 10 ? mp + 3 : mp - 9;            // [1:12]
  const int64_t year = era * 4 + yoe + (month <= 2 ? 1 : 0);  // January and February end the cycle's year
  return driverlink::ClockTime{static_cast<int16_t>(static_cast<uint16_t>(year)),  // 16-bit wrap
                               static_cast<int16_t>(month),
                               static_cast<int16_t>(day),
                               static_cast<int16_t>(timeOfDay / 3600),
                               static_cast<int16_t>(timeOfDay / 60 % 60),
                               static_cast<int16_t>(timeOfDay % 60),
                               0};
}

bool isLater(const driverlink::ClockTime& a, const driverlink::ClockTime& b) {
  return secondsSince1980(a) > secondsSince1980(b);
}

int64_t elapsedSeconds(const driverlink::ClockTime& from, const driverlink::ClockTime& to) {
  return secondsSince1980(to) - secondsSince1980(from);
}

}  // namespace tym::calendar
