// Time-change warning: the W= range check between runs.
//
//   W=[N][-]d[/hh:mm:ss][,[+]d[/hh:mm:ss][,YYYY-MM-DD,hh:mm:ss]]
//
//   N        no pause after a warning (ERRORLEVEL 1 only)
//   d        whole days allowed, 0-250; hh:mm:ss on top of them
//   date     the time of the last check (calendar clock, UTC); without it
//            the last check is now, so this run finds no movement
//
// "W=N-0/00:10:00,+1/00:00:00,1993-05-02,08:00:00" allows ten minutes back
// and one day forward from 1993-05-02 08:00:00 and does not pause. Fields are
// separated by any character but the end and ",": "W=1,1" is the same as
// "W=-1/00:00:00,+1/00:00:00".
//
// The check compares the calendar clock with the last check on one
// continuous time line that counts every year (DOS calendar: every fourth
// year a leap year), so a clock set back by a year, or on by several, is
// outside the range.
#pragma once

#include <cstdint>
#include <string>

#include "driverlink/status.h"
#include "text/textscan.h"
#include "time/calendar.h"

namespace tym::warning {

struct WarningRange {
  calendar::Duration backwardRange;  // allowed backwards, whole seconds, 0 to 251 days less a second
  calendar::Duration forwardRange;   // allowed forwards, same range
  calendar::Instant lastCheck;       // the last check, to the second
  bool inForce;                      // false: no W= in force (also after a last check in year 0)
  uint8_t pause;                     // 1: wait for a key after a warning; 0: the N form
};

// What a W= argument says.
struct WarningArgument {
  WarningRange range;  // lastCheck and inForce as the date says; without one
                       // none (inForce false) until rangeInForce
  bool dated;          // it named the time of its last check
};

// Parses a whole W= argument (it begins with the two letters "W=") into
// *parsed, reading nothing but the text. TrailingText when anything but ","
// follows a field. *parsed is changed only when the result is Valid.
textscan::ParseResult parseWarningRange(const char* argument, WarningArgument* parsed);

// The range a W= argument puts in force: a dated one as it says; an undated
// one takes the calendar clock's present time (a driver status read) as its
// last check, or none (inForce false) when the clock cannot be read.
[[nodiscard]] WarningRange rangeInForce(const WarningArgument& parsed);

// Compares the calendar clock (a driver status read) with the last check in
// *range. Outside [last check - backwardRange, last check + forwardRange]
// (both bounds inside) it prints the warning with both times and, when
// pause is 1, "Press any key to continue." and reads one key (both codes of
// an extended key; the end of input ends the wait). In every case the time
// of the last check then becomes the calendar clock's present time (read
// again after a pause). Returns whether it warned.
//
// A calendar clock that cannot be read (no driver) cannot be checked: a
// zeroed status would look like a clock gone back to year 0. The check then
// warns that the calendar clock cannot be read, pauses as for a warning,
// and keeps the last check as it was.
enum class CheckResult { InRange, Warned, CalendarUnreadable };
[[nodiscard]] CheckResult checkWarningRange(WarningRange* range);

// The W= line that the command file keeps, ending in "\n":
// "W=[N]-d/hh:mm:ss,+d/hh:mm:ss,YYYY-MM-DD,hh:mm:ss\n".
std::string formatWarningLine(const WarningRange& range);

}  // namespace tym::warning
