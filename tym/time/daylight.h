// The daylight saving decision: when a zone rule switches in a given year,
// whether daylight time is in effect at a calendar-clock (UTC) time, and
// whether a parsed zone pair differs from the one the driver holds.
//
// All instants are seconds-of-year values (see calendar.h: 1 January
// 00:00:00 is 86400) in the calendar clock's year, here taken signed so that
// switches before the year's day 0 compare right. The decision is
// stateless; the driver only ever learns its outcome as optionFlags bit
// flagDaylight.
#pragma once

#include <cstdint>

#include "driverlink/status.h"
#include "tym/time/zone.h"

// Not "daylight": POSIX <time.h> declares a global variable of that name.
namespace tym::daylight {

// A zone's offset in seconds, UTC minus local time (EST: +18000).
// (hours * 60 + minutes) is formed in signed 16 bits, wrapping as the
// driver's arithmetic does; the rest in 32 bits, so any field values are
// safe.
int32_t offsetSeconds(const driverlink::ZoneInfo& zone);

// Seconds-of-year of the rule's local switching time in year (1980-2099 for
// exact weekdays; 1901-2099 is exact), signed. The rule's time is added to
// the start of the rule's day as given, so /-0:30 lies 30 minutes before the
// start of the day and /26 at 02:00 on the next day; a value below 86400
// (day 0, the previous year's last day; or further back, below 0) or beyond
// the year's last day results.
//   Jn     day n, 29 February never counted (J60 is always 1 March)
//   n      day n + 1, 29 February counted (59 is 29 February in leap years)
//   Mm.w.d the w-th weekday d of month m, w = 5 the last one
// kind None, and a rule with a field outside its range (as the parser never
// makes one), give day 367: later than every instant of the year.
int32_t transitionSeconds(const zone::TransitionRule& rule, int16_t year);

// True when daylight time is in effect at calendar-clock time utc (a UTC
// date and time of 1980-2099) under rule, judged with the rules of utc's
// year, in signed seconds of that year:
//   start = transitionSeconds(toDaylight) + standard offset (the switch is
//           read on the standard-time clock),
//   end   = transitionSeconds(toStandard) + daylight offset;
// with end > start, daylight time is start <= now < end; otherwise (southern
// hemisphere order) now >= start or now < end, so start == end means all
// year. A rule whose toDaylight has kind None is never daylight time. A switch
// that falls into the previous or next UTC year is not seen in that year.
[[nodiscard]] bool isDaylightTime(const zone::ZoneRule& rule, const driverlink::ClockTime& utc);

// True when the two zones are identical: the three offset words and all 32
// name bytes (case and filling count).
bool sameZone(const driverlink::ZoneInfo& a, const driverlink::ZoneInfo& b);

// True when rule's standard zone differs from status.standardZone or its
// daylight zone from status.daylightZone (sameZone); the zones then have to
// be sent to the driver.
[[nodiscard]] bool zonesDiffer(const zone::ZoneRule& rule, const driverlink::DriverStatus& status);

}  // namespace tym::daylight
