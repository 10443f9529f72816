/*
 * Maps ClockTime fields to the hundredths-based time line through daysFromCivil and back through a
 * 4-year-cycle inverse of it; isLater and elapsedSeconds compare via secondOf, so hundredths never
 * count.
 */
#include "time/calendar.h"

namespace tym::calendar {

// The unsigned image keeps the low bits of negative years: -4 is 0xFFFC, a leap year, and -1 is
// 0xFFFF, not one.
bool isLeapYear(int16_t year) { return (static_cast<uint16_t>(year) & 3u) == 0; }

Instant instantOf(const driverlink::ClockTime& t) {
  return secondOf(t) + Duration{t.hundredths};
}

Instant secondOf(const driverlink::ClockTime& t) {
  const int64_t days = daysFromCivil(t.year, t.month, t.day);  // |days| < 2^24
  return Instant{(((days * 24 + t.hour) * 60 + t.minute) * 60 + t.second) * hundredthsPerSecond};
}

driverlink::ClockTime clockTimeAt(Instant i) {
  // Hinnant's civil_from_days on the 4-year cycle.
  const int64_t seconds = detail::floorDiv(i.hundredths, hundredthsPerSecond);
  const int64_t hundredths = i.hundredths - seconds * hundredthsPerSecond;  // [0:99]
  const int64_t days = detail::floorDiv(seconds, secondsPerDay);
  const int64_t timeOfDay = seconds - days * secondsPerDay;   // [0:86399]
  // Example: Instant{0} gives z 723135, era 494, doe 1401, yoe 3, doy 306, mp 10, so 1 January
  // 1980.
  const int64_t z = days + detail::epochDay;                  // days from 1 March of year 0
  const int64_t era = detail::floorDiv(z, 1461);              // 4-year cycles
  const int64_t doe = z - era * 1461;                         // day of the cycle [0:1460]
  // doe / 1460 is 1 only on the cycle's last day, 29 February, keeping yoe at 3 instead of 4.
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
                               static_cast<int16_t>(hundredths)};
}

bool isLater(const driverlink::ClockTime& a, const driverlink::ClockTime& b) { return secondOf(a) > secondOf(b); }

int64_t elapsedSeconds(const driverlink::ClockTime& from, const driverlink::ClockTime& to) {
  return wholeSeconds(secondOf(to) - secondOf(from));
}

}  // namespace tym::calendar
