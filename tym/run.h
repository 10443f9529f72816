// TYM's entry: the banner, then the command list (commands.h: the command
// line, and the command file's stored functions once /I, /M or a
// command-line M= has them read) applied twice, a checking pass that
// validates every command and sends nothing and an applying pass that
// sends, then the drift bookkeeping, the report and the exit code. The
// modules say what happened; only the run turns that into an exit code,
// through one table.
#pragma once

namespace tym {

// Exit codes.
inline constexpr int exitNormal = 0;           // also after a help text
inline constexpr int exitWarned = 1;           // the W= check warned
inline constexpr int exitInvalidArgument = 2;  // an invalid argument or stored function
// The pre-defined zones, the command file or /S failed (and, from main, the
// output could not be written).
inline constexpr int exitFailed = 3;
// The simulated PC failed under the run: the DOS layer's own exit code,
// which the run gives too when a call returns the failure to it.
inline constexpr int exitMachineFailed = 4;
// A change the run asked for did not happen (refused by the driver or the
// restrictions, or no driver), or an A=, L= or M= that needs the calendar
// clock's time found it unreadable (nothing is recorded then): a batch file
// must never see 0 then.
inline constexpr int exitChangeNotApplied = 5;

// The line before the report when the run found that another program set
// the calendar clock (a real PC's RTC) since it was last set or looked at.
// The drift records are kept: whether that set was a correction is for the
// user to say.
inline constexpr const char* calendarSetElsewhereText =
    "Note: another program set the calendar clock (RTC) since it was last set or read here; "
    "the drift records are kept as they are.\n";

// Runs TYM with the program's arguments; returns the exit code.
int runTym(int argc, char** argv);

// tym --where: prints the places a run started as argv0 would use, one a
// line, and returns exitNormal:
//   "Command file : <full path> (<why there>)"
//   "/S image     : <full path>"
//   "Simulated PC : <machine directory>"
// where <why there> is "TYM_DIR", "beside the program" or "the user's
// configuration directory", followed by "; no file yet" while the file is
// absent. Reads nothing but the file system's names; makes nothing.
int printPlaces(const char* argv0);

}  // namespace tym
