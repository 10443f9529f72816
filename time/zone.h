// Time-zone rules: the TZ= argument, POSIX TZ syntax with two additions,
// and TYM's six pre-defined zones.
//
//   TZ=EST5EDT4,M3.2.0/2,M11.1.0/2:30
//      |  ||  | |       |         `- switch back to standard at 02:30:00
//      |  ||  | |       `- ... on the first (1) Sunday (0) of November (11)
//      |  ||  | `- switch to daylight time on the second Sunday of March,
//      |  ||  |    at 02:00:00 local (standard) time
//      |  ||  `- daylight offset 4:00:00 (defaults to standard - 1 hour)
//      |  |`- daylight zone name
//      |  `- standard offset: UTC = local time + 5:00:00 ([+|-]hh[:mm[:ss]],
//      |     hh 0-23)
//      `- standard zone name (any bytes but , + - digits; up to 32)
//
// Either name may instead be quoted in angle brackets, which lets it hold
// digits and signs: TZ=<+0530>-5:30 is a zone named +0530, 5:30 east of
// UTC. A quoted name is 1 to 32 letters, digits, + and -; the brackets are
// not stored, and an unclosed "<" is a format error.
//
// Rules are Jn (1-365, 29 February never counted), n (0-365, zero-based,
// counting 29 February) or Mm.w.d (month 1-12, week 1-5 with 5 = last,
// weekday 0-6 with 0 = Sunday), each with an optional /[+|-]hh[:mm[:ss]] of
// local time, hh 0-167, the sign applying to every component: /26 is 02:00
// on the day after the rule's day, /-1 is 23:00 on the day before.
//
// The additions: TZ=:name selects a pre-defined zone (case ignored; text
// after the name from the first , + - or digit on is ignored, so :PST8PDT
// selects PST), TZ=:? lists them, and every element the argument leaves out
// is taken from pre-defined zone 1 (EST5EDT,M3.2.0/2,M11.1.0/2). A rule with
// a daylight name but no rules keeps zone 1's rules; one with no daylight
// name has no daylight time and keeps zone 1's daylight zone, unused.
//
// Text after the last rule (or its time) is not examined, so that command
// files written for the original syntax keep working.
#pragma once

#include <cstddef>
#include <cstdint>

#include "driverlink/status.h"

namespace tym::zone {

// The form of a switching rule.
enum class RuleKind : int16_t {
  None,          // no daylight saving time
  JulianDay,     // Jn: day 1-365, 29 February never counted
  ZeroBasedDay,  // n: day 0-365, 29 February counted
  MonthWeekDay,  // Mm.w.d
};

// One yearly switching instant. Only the fields of its kind are meaningful;
// a parse writes those and leaves the others as they were.
struct TransitionRule {
  RuleKind kind;
  int16_t dayNumber;  // Jn: [1:365]; n: [0:365]
  int16_t month;      // Mm.w.d: [1:12]
  int16_t week;       // Mm.w.d: [1:5] (5 == last)
  int16_t weekday;    // Mm.w.d: [0:6] (0 == Sunday)
  int16_t hour;       // local time of the switch from the start of the day: [-167:167]
  int16_t minute;     // [-59:59], each component negative after "/-"
  int16_t second;     // [-59:59]
};

// A parsed TZ= rule. Plain data: it is copied whole.
struct ZoneRule {
  driverlink::ZoneInfo standard;  // name space-filled to 32 bytes, no NUL
  driverlink::ZoneInfo daylight;  // likewise; unused when toDaylight.kind is None
  TransitionRule toDaylight;      // kind None: no daylight saving time
  TransitionRule toStandard;
};

inline constexpr size_t predefinedZoneCount = 6;

// What a TZ= parse came to.
enum class [[nodiscard]] Result : uint8_t {
  Parsed,        // *rule filled
  FormatError,   // no output; *rule partly written, not to be used
  UnknownName,       // ":name" is no pre-defined zone: the run says so with
                     // printUnknownName
  ListingRequested,  // ":?" (any name beginning "?"): the run shows
                     // printZoneListing, as a help text
};

// A zone's offset in seconds, UTC minus local time (EST: +18000).
// (hours * 60 + minutes) is formed in signed 16 bits, wrapping as the
// driver's arithmetic does; the rest in 32 bits, so any field values are
// safe.
int32_t offsetSeconds(const driverlink::ZoneInfo& zone);

// The pre-defined zones' table belongs to this module and lives from
// loadPredefinedZones to unloadPredefinedZones: the run loads it at its
// start and unloads it at its end, a test loads it in its fixture. Outside
// that lifetime the table is all zero, which matches no name and gives no
// defaults, and nothing here is to be used but the pair.

// Parses the six pre-defined zone strings into the table, zone 1 first.
// Must succeed before parseZoneRule is used. Returns true, or false after
// printing "\nInternal error in pre-defined TZ string.\n%s\n" with the
// failing string (the rest are then not parsed).
[[nodiscard]] bool loadPredefinedZones();

// Ends the table's lifetime: all zero again, as before the load.
void unloadPredefinedZones();

// Pre-defined zone index (0-5, table order: EST, CST, MST, PST, HST, MET) as
// loaded by loadPredefinedZones. An index past the table gives zone 1.
const ZoneRule& predefinedZone(size_t index);

// Parses a whole TZ= argument (any bytes, NUL-terminated; its first letter
// is taken as T or t unexamined) into *rule, starting from a copy of zone 1.
// Reads nothing but the text and the pre-defined zones; prints nothing.
Result parseZoneRule(const char* argument, ZoneRule* rule);

// The listing of the pre-defined zones, to standard output:
// "Standard zones currently supported and their values.\nFirst zone sets
// defaults for all the others.\nZONE            VALUE\n", then for each zone
// its name (15 columns) and its TZ= argument.
void printZoneListing();

// "Unrecognized zone name in : %s\n" with the whole argument, then the
// listing: what a TZ= that named an unknown zone shows.
void printUnknownName(const char* argument);

}  // namespace tym::zone
