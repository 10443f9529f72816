// TYM's entry: the banner, the checking and the applying pass over one
// argument list, the final actions and the exit code.
//
// Exit codes: 0 normal end or help shown; 1 the W= check warned; 2 an
// invalid argument or stored function; 3 the pre-defined zones, the command
// file update or /S failed; 5 a requested change did not take effect.
#pragma once

#include <cstdint>
#include <string>

#include "driverlink/status.h"
#include "tym/warning.h"
#include "tym/zone.h"

namespace tym {

inline constexpr int storedArgumentLimit = 20;
inline constexpr int16_t manualCapacity = 9;  // M= slots, one spare for insertion
inline constexpr int exitHelpShown = 999;
// A change the run asked for did not happen (refused by the driver or the
// restrictions, or no driver): a batch file must never see 0 then.
inline constexpr int exitChangeNotApplied = 5;

// The whole run state of TYM, one instance for the run.
struct RunState {
  driverlink::DriverStatus status;  // read afresh at the start of each pass
  int pass;                         // 0 checking, 1 applying
  int argumentCount;                // argc plus the stored functions in use
  int argumentIndex;
  bool fromFile;  // the current argument is a stored function
  std::string storedArguments[storedArgumentLimit];
  bool aOnCommandLine;
  bool lOnCommandLine;    // cleared again by a later command-line A=
  bool commandFileRead;
  bool mOnlyMode;         // the command file was read for its M= lines only
  bool updateCommandFile;
  bool settingsChanged;   // some argument changes a password-guarded setting
  int exitCode;           // exitHelpShown marks a help request
  int16_t dailyAdjustment;  // A=, hundredths of a second per day
  // Entry 0 is the L= record (empty while its year is 0); 1 to 9 the M= table.
  driverlink::AdjustmentEntry adjustments[1 + manualCapacity];
  int16_t adjustmentCount;  // M= entries in use, at most 8 between operations
  warning::WarningRange warningRange;  // lastCheckYear 0: no W= in force
  zone::ZoneRule zoneRule;             // the last TZ= parsed
};

// Runs TYM with the program's arguments; returns the exit code.
int runTym(int argc, char** argv);

}  // namespace tym
