#include "time/daylight.h"

#include <algorithm>
#include <array>

namespace tym::daylight {
namespace {

using calendar::daysFromCivil;

// Day of the year (0 for 1 January) that no rule reaches: after every
// instant of the year.
constexpr int64_t kNeverDay = 366;

bool inRange(int16_t value, int16_t low, int16_t high) { return value >= low && value <= high; }

// Days from 1 January 1980 to the w-th (5 = last) weekday d of the month.
int64_t monthWeekDay(const zone::TransitionRule& rule, int16_t year) {
  const int64_t first = daysFromCivil(year, rule.month, 1);
  const int64_t next = daysFromCivil(year, static_cast<int16_t>(rule.month + 1), 1);
  const int64_t firstMatch = first + (rule.weekday - calendar::weekdayOf(first) + 7) % 7;
  if (rule.week < 5) return firstMatch + 7 * (rule.week - 1);
  return firstMatch + 7 * ((next - 1 - firstMatch) / 7);  // the last one in the month
}

// Days from 1 January of year to the switch's day, or kNeverDay.
int64_t dayInYear(const zone::TransitionRule& rule, int16_t year) {
  switch (rule.kind) {
    case zone::RuleKind::JulianDay:
      if (!inRange(rule.dayNumber, 1, 365)) return kNeverDay;
      return rule.dayNumber - 1 + (calendar::isLeapYear(year) && rule.dayNumber > 59 ? 1 : 0);
    case zone::RuleKind::ZeroBasedDay:
      if (!inRange(rule.dayNumber, 0, 365)) return kNeverDay;
      return rule.dayNumber;
    case zone::RuleKind::MonthWeekDay:
      if (!inRange(rule.month, 1, 12) || !inRange(rule.week, 1, 5) || !inRange(rule.weekday, 0, 6)) {
        return kNeverDay;
      }
      return monthWeekDay(rule, year) - daysFromCivil(year, 1, 1);
    case zone::RuleKind::None:
      break;
  }
  return kNeverDay;  // also for a kind outside the four
}

// One switch on the UTC time line.
struct Switch {
  calendar::Instant at;
  bool toDaylight;
};

// Earlier first; of two at one instant the switch to daylight time counts
// as the later, so a rule whose switches coincide keeps daylight time.
bool before(const Switch& a, const Switch& b) {
  return a.at < b.at || (a.at == b.at && !a.toDaylight && b.toDaylight);
}

}  // namespace

calendar::Instant localSwitch(const zone::TransitionRule& rule, int16_t year) {
  const int64_t day = daysFromCivil(year, 1, 1) + dayInYear(rule, year);
  const int64_t timeOfDay = (int64_t{rule.hour} * 60 + rule.minute) * 60 + rule.second;
  return calendar::Instant{0} + calendar::seconds(day * calendar::secondsPerDay + timeOfDay);
}

bool isDaylightTime(const zone::ZoneRule& rule, const driverlink::ClockTime& utc) {
  if (rule.toDaylight.kind == zone::RuleKind::None) return false;
  // The switches of utc's year and of the years either side, as a switch
  // near New Year may fall into the neighbouring UTC year. The switch to
  // daylight time is read on the standard-time clock, the one back on the
  // daylight-time clock.
  const calendar::Duration standardOffset = calendar::seconds(zone::offsetSeconds(rule.standard));
  const calendar::Duration daylightOffset = calendar::seconds(zone::offsetSeconds(rule.daylight));
  std::array<Switch, 6> switches{};
  for (size_t i = 0; i < 3; ++i) {
    const auto year = static_cast<int16_t>(utc.year - 1 + static_cast<int>(i));
    switches[2 * i] = Switch{localSwitch(rule.toDaylight, year) + standardOffset, true};
    switches[2 * i + 1] = Switch{localSwitch(rule.toStandard, year) + daylightOffset, false};
  }
  std::sort(switches.begin(), switches.end(), before);
  // The last switch at or before now decides; before the first one, the
  // state is the one that first switch leaves.
  const calendar::Instant now = calendar::instantOf(utc);
  bool inDaylight = !switches.front().toDaylight;
  for (const Switch& s : switches) {
    if (s.at > now) break;
    inDaylight = s.toDaylight;
  }
  return inDaylight;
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
