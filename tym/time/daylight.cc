#include "tym/time/daylight.h"

#include "tym/time/calendar.h"

namespace tym::daylight {
namespace {

constexpr uint16_t kNeverDay = 367;

bool inRange(int16_t value, int16_t low, int16_t high) { return value >= low && value <= high; }

// Weekday (0 = Sunday) of the first day of month in year, by the DOS-era
// formula in 16-bit unsigned arithmetic; exact for 1901-2099.
uint16_t weekdayOfFirst(int16_t month, int16_t year) {
  const bool early = month < 3;
  const uint16_t m = static_cast<uint16_t>(early ? month + 12 : month);  // [3:14]
  const uint16_t y = static_cast<uint16_t>(early ? year - 1 : year);
  const uint16_t sum = static_cast<uint16_t>(2 * m + (3 * (m + 1)) / 5 + y + y / 4 - 13);
  return static_cast<uint16_t>(sum % 7);
}

uint16_t monthLength(int16_t month, int16_t year) {
  const driverlink::ClockTime first{year, month, 1, 0, 0, 0, 0};
  const driverlink::ClockTime next{year, static_cast<int16_t>(month + 1), 1, 0, 0, 0, 0};
  return static_cast<uint16_t>(calendar::dayOfYear(next) - calendar::dayOfYear(first));
}

// Day of the month [1:31] of the w-th (5 = last) weekday d of the month.
int16_t dayOfMonth(const zone::TransitionRule& rule, int16_t year) {
  const int16_t first = static_cast<int16_t>(weekdayOfFirst(rule.month, year));
  int16_t day = static_cast<int16_t>(rule.weekday >= first ? 1 + (rule.weekday - first)
                                                          : 8 + (rule.weekday - first));
  if (rule.week < 5) return static_cast<int16_t>(day + 7 * (rule.week - 1));
  day = static_cast<int16_t>(day + 21);
  if (day + 7 <= monthLength(rule.month, year)) day = static_cast<int16_t>(day + 7);
  return day;
}

// Day of the year [1:366] of the switch, or kNeverDay.
uint16_t transitionDay(const zone::TransitionRule& rule, int16_t year) {
  switch (rule.kind) {
    case zone::RuleKind::JulianDay:
      if (!inRange(rule.dayNumber, 1, 365)) return kNeverDay;
      return static_cast<uint16_t>(rule.dayNumber +
                                   (calendar::isLeapYear(year) && rule.dayNumber > 59 ? 1 : 0));
    case zone::RuleKind::ZeroBasedDay:
      if (!inRange(rule.dayNumber, 0, 365)) return kNeverDay;
      return static_cast<uint16_t>(rule.dayNumber + 1);
    case zone::RuleKind::MonthWeekDay: {
      if (!inRange(rule.month, 1, 12) || !inRange(rule.week, 1, 5) ||
          !inRange(rule.weekday, 0, 6)) {
        return kNeverDay;
      }
      const driverlink::ClockTime date{year, rule.month, dayOfMonth(rule, year), 0, 0, 0, 0};
      return calendar::dayOfYear(date);
    }
    case zone::RuleKind::None:
      break;
  }
  return kNeverDay;  // also for a kind outside the four
}

}  // namespace

int32_t offsetSeconds(const driverlink::ZoneInfo& zone) {
  const int16_t minutes = static_cast<int16_t>(zone.offsetHours * 60 + zone.offsetMinutes);
  return static_cast<int32_t>(minutes) * 60 + zone.offsetSeconds;
}

int32_t transitionSeconds(const zone::TransitionRule& rule, int16_t year) {
  // The switch as an interval from day 0: rule times reach +-167:59:59 and
  // days 367, so the seconds-of-year value taken signed is exact.
  const driverlink::ClockTime interval{0, 1, static_cast<int16_t>(transitionDay(rule, year)), rule.hour,
                                       rule.minute, rule.second, 0};
  return static_cast<int32_t>(calendar::secondsOfYear(interval));
}

bool isDaylightTime(const zone::ZoneRule& rule, const driverlink::ClockTime& utc) {
  if (rule.toDaylight.kind == zone::RuleKind::None) return false;
  // Signed: a switch early in January less an offset east of UTC, or a rule
  // time of many hours back, lies before the year's day 0.
  const int32_t now = static_cast<int32_t>(calendar::secondsOfYear(utc));
  const int32_t start = transitionSeconds(rule.toDaylight, utc.year) + offsetSeconds(rule.standard);
  const int32_t end = transitionSeconds(rule.toStandard, utc.year) + offsetSeconds(rule.daylight);
  if (end > start) return start <= now && now < end;
  return now >= start || now < end;
}

bool sameZone(const driverlink::ZoneInfo& a, const driverlink::ZoneInfo& b) {
  if (a.offsetHours != b.offsetHours || a.offsetMinutes != b.offsetMinutes ||
      a.offsetSeconds != b.offsetSeconds) {
    return false;
  }
  for (size_t i = 0; i < sizeof a.name; ++i) {
    if (a.name[i] != b.name[i]) return false;
  }
  return true;
}

bool zonesDiffer(const zone::ZoneRule& rule, const driverlink::DriverStatus& status) {
  return !sameZone(rule.standard, status.standardZone) ||
         !sameZone(rule.daylight, status.daylightZone);
}

}  // namespace tym::daylight
