// The status report: the driver's settings and both clocks, one labelled
// line each, written to standard output with printf. Labels are right-aligned
// so that every colon stands in column 24.
//
// A full report, in this order, each line only under its condition:
//
//   (empty line)
//         ZEDAR.OZI version : 3.52
//                Clock type : 0 - PC/AT and compatibles
//   (hardware lines of the clock type's access kind)
//                Connection : All writes and reads
//                 Time zone : EST           (zone in effect has a name)
//          Time zone offset : 05:00:00
//        Current adjustment : 1.50 seconds per day   (TYM's figures, when
//   (TYM's lines on its drift statistics)              it gives them)
//     Calculated adjustment : 1.62 seconds per day
//              Time changes : Disabled, Limited backward, forward
//            Backward limit : -00:10:00
//             Forward limit : +01:00:00
//   Continuous time display : x=72, y=0, attribute=1F, 24-hour
//       Password protection : Enabled
//             Calendar time : May 01 12:00:00 1993
//                  DOS time : May 01 12:00:00 1993
//
// When the status read fails, or gives fewer than 132 bytes, nothing of the
// record is shown (it holds no driver data); in place of every line up to the
// calendar time comes one line, then the DOS time line:
//
//   (empty line)
//          ZEDAR.OZI status : cannot be read (DOS error 2)
//          ZEDAR.OZI status : cannot be read (64 of 132 bytes)
//
// A clockType outside the table shows its number with the name
// "Unknown clock type" and no hardware lines. A month outside 1-12 shows as
// "???" in a time line.
#pragma once

#include <cstdint>
#include <string>

#include "driverlink/channel.h"
#include "driverlink/status.h"

namespace driverlink {

// TYM's drift figures, computed by TYM before the report: the two
// adjustment lines (hundredths of a second per day, positive or negative)
// and, between them, TYM's own lines on its statistics, printed as given.
struct AdjustmentFigures {
  int16_t current;
  int16_t calculated;
  std::string statistics;
};

// TYM's report. Reads the driver status afresh. figures, when given, are
// printed as the two adjustment lines around their statistics; a null
// figures prints none of them. A negative zone offset is shown with one "-"
// before all three fields (-00:30:00 for 0:-30:0).
void printStatusReport(const AdjustmentFigures* figures);

// TYMDEMO's report: as printStatusReport with no adjustment lines; a zone
// offset with negative hours shows the hours as they are and the minutes and
// seconds negated (-05:30:00 for -5:-30:0); with hours 0 and a negative minute
// or second the "-" stands before the hours (-00:30:00 for 0:-30:0).
void printDemoStatusReport();

// A run killed while a sequence had the driver in a temporary connection
// mode (TYM's S=C, S=D, the daylight switch) left the mode to return to in
// the machine. A program calls this at its start, before it sends anything:
// the machine puts the mode back itself (a password does not stand in its
// way) and one line, after an empty one, says so:
//   Note: connection mode 3 put back: an interrupted run had left the driver in mode 1.
// Returns whether it did; the program then ends with a warning.
bool putBackInterruptedConnection();

// The parts of a report, for callers and tests that hold the record already.

enum class OffsetSign {
  Separate,  // TYM: one "-" and all three fields negated
  OnHours,   // TYMDEMO: the sign stays with the hours
};

// Every line up to and including the calendar time, from a record that
// readStatus returned readResult for (anything but a whole read prints the
// "cannot be read" line instead). figures as in printStatusReport; TYMDEMO
// passes none.
void printDriverLines(const DriverStatus& status, const IoResult& readResult,
                      OffsetSign offsetSign, const AdjustmentFigures* figures);

// The DOS time line, from the DOS date and time read now.
void printDosTimeLine();

// The line that tells a requested change did not take effect, e.g.
//
//   (empty line)
//   Connection mode not changed (C=A): the driver cannot be reached (DOS error 2).
//
// setting names what stayed as it was, argument is the function that asked
// for the change, reason a clause such as notTakenReason gives.
void printNotChanged(const char* setting, const char* argument,
                     const std::string& reason);

}  // namespace driverlink
