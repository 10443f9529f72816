// The daylight saving decision: when a zone rule switches in a given year,
// whether daylight time is in effect at a calendar-clock (UTC) time, and
// whether a parsed zone pair differs from the one the driver holds.
//
// Every switch is an instant on the time line (calendar.h), so a switch
// that a zone offset or a long rule time moves into the previous or next
// year is seen there. The decision is stateless; the driver only ever
// learns its outcome as optionFlags bit flagDaylight.
#pragma once

#include <cstdint>

#include "driverlink/status.h"
#include "time/calendar.h"
#include "time/zone.h"

// Not "daylight": POSIX <time.h> declares a global variable of that name.
namespace tym::daylight {

// The rule's switch in year as a local time: an instant of the time line
// read as the local clock shows it (exact for every year of the DOS
// calendar). The rule's time is added to the start of the rule's day as
// given, so /-0:30 lies 30 minutes before the start of the day and /26 at
// 02:00 on the next day; the result may lie in the year before or after.
//   Jn     day n, 29 February never counted (J60 is always 1 March)
//   n      day n + 1, 29 February counted (59 is 29 February in leap years)
//   Mm.w.d the w-th weekday d of month m, w = 5 the last one
// kind None, and a rule with a field outside its range (as the parser never
// makes one), count from day 367 of the year: after every instant of it.
calendar::Instant localSwitch(const zone::TransitionRule& rule, int16_t year);

// True when daylight time is in effect at calendar-clock time utc (a UTC
// date and time) under rule. The switches are those of utc's year and of
// the years either side, on the UTC time line:
//   to daylight = localSwitch(toDaylight) + standard offset (the switch is
//                 read on the standard-time clock),
//   to standard = localSwitch(toStandard) + daylight offset;
// the last of them at or before utc decides. Where both fall on one
// instant, daylight time goes on: a rule whose switches coincide keeps
// daylight time all year. A rule whose toDaylight has kind None is never
// daylight time.
[[nodiscard]] bool isDaylightTime(const zone::ZoneRule& rule, const driverlink::ClockTime& utc);

// True when the two zones are identical: the three offset words and all 32
// name bytes (case and filling count).
bool sameZone(const driverlink::ZoneInfo& a, const driverlink::ZoneInfo& b);

// True when rule's standard zone differs from status.standardZone or its
// daylight zone from status.daylightZone (sameZone); the zones then have to
// be sent to the driver.
[[nodiscard]] bool zonesDiffer(const zone::ZoneRule& rule, const driverlink::DriverStatus& status);

}  // namespace tym::daylight
