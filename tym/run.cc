#include "tym/run.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "driverlink/channel.h"
#include "driverlink/report.h"
#include "driverlink/status.h"
#include "dos/dos.h"
#include "tym/drift/adjust.h"
#include "tym/time/calendar.h"
#include "tym/clocks/clockset.h"
#include "tym/files/cmdfile.h"
#include "tym/drift/dailycorrection.h"
#include "tym/time/daylight.h"
#include "tym/clocks/display.h"
#include "tym/drift/drift.h"
#include "tym/clocks/dstswitch.h"
#include "tym/help.h"
#include "tym/files/imagesave.h"
#include "tym/clocks/limits.h"
#include "tym/drift/records.h"
#include "tym/password.h"
#include "tym/files/progpath.h"
#include "tym/text/textscan.h"
#include "tym/clocks/warning.h"
#include "tym/time/zone.h"
#include "project_version.h"

namespace tym {
namespace {

constexpr const char* programVersion = projectVersion;

static_assert(exitMachineFailed == dos::exitMachineFailure);

constexpr int storedArgumentLimit = 20;

// The checking pass validates every argument and sends nothing; the
// applying pass sends.
enum class PassKind { checking, applying };

// The whole run state of TYM, one instance for the run.
struct RunState {
  driverlink::DriverStatus status;  // read afresh at the start of each pass
  PassKind pass;
  int argumentCount;                // argc plus the stored functions in use
  int argumentIndex;
  bool fromFile;  // the current argument is a stored function
  std::string storedArguments[storedArgumentLimit];
  bool aOnCommandLine;
  std::string aArgument;  // the last command-line A=, to name it
  bool lOnCommandLine;    // cleared again by a later command-line A=
  bool lastAdjustmentTaken;  // this pass has its L= record: later ones are ignored
  bool commandFileRead;
  bool mOnlyMode;         // the command file was read for its M= lines only
  bool updateCommandFile;
  bool settingsChanged;   // some argument changes a password-guarded setting
  bool helpShown;         // a help text was shown: the run ends after the checking pass, with 0
  // An A=, L= or M= needed the calendar clock's time and could not read it:
  // the command file is not written, so no record without a time is kept.
  bool recordWithoutClock;
  std::vector<int> manualWithoutClock;  // argument indexes of such M=, said in the applying pass
  int exitCode;
  drift::DriftRecords records;         // A=, L= and the M= table
  warning::WarningRange warningRange;  // inForce false: no W= in force
  zone::ZoneRule zoneRule;             // the last TZ= parsed
  progpath::ProgramPaths paths;        // where TYM lies and its files go
  cmdfile::CommandFile commandFile;    // read by /I or /M, rewritten at the end
  std::string saveFilePath;            // the /S file, named in the checking pass
};

using textscan::charAt;
using textscan::foldUpper;

bool isOption(const char* argument) { return argument[0] == '/' || argument[0] == '-'; }

bool isHelpRequest(const char* argument) {
  return charAt(argument, 1) == '?' || (isOption(argument) && charAt(argument, 2) == '?');
}

// What handling one argument asks of the pass loop.
enum Outcome { goOn, endRun };

struct Pass {
  RunState& run;
  int argc;
  const char* argument;
  int endCode;          // the exit code when the outcome is endRun
  bool notAppliedSaid;  // one line per argument names what did not change
};

Outcome endWith(Pass& p, int code) {
  p.endCode = code;
  return endRun;
}

// Where a stored function stands in the command file, for its error report.
std::string fileLocation(const Pass& p) {
  return p.run.fromFile ? cmdfile::storedLocation(p.run.commandFile, p.run.argumentIndex - p.argc) : std::string();
}

Outcome invalid(Pass& p) {
  // An argument that reached its parser is no help request (handleArgument
  // took those), so the report is always a refusal.
  (void)help::reportArgument(p.argument, p.run.fromFile, fileLocation(p));
  return endWith(p, exitInvalidArgument);
}

// A change the argument asked for did not take effect: one line says which
// and why, and the run ends, report printed, with exitChangeNotApplied.
void notApplied(Pass& p, const char* setting, const std::string& reason) {
  p.run.exitCode = exitChangeNotApplied;
  if (p.notAppliedSaid) return;
  p.notAppliedSaid = true;
  driverlink::printNotChanged(setting, p.argument, reason);
}

// The likely cause of a refusal: with protection on, a wrong password, or
// none at all when the run changed nothing that asks for one.
const char* refusedHint(const RunState& run) {
  if ((run.status.optionFlags & driverlink::flagPassword) == 0) return nullptr;
  return run.settingsChanged ? "the password may be wrong" : "protection is on and no password was asked for";
}

// Reports a command that the driver did not take. Every command of an
// argument is sent even after one failed, as the design has it; the first
// failure is the one reported.
void reportUnlessTaken(Pass& p, const char* setting, const driverlink::SendResult& sent) {
  if (driverlink::isTaken(sent)) return;
  notApplied(p, setting, driverlink::notTakenReason(sent, refusedHint(p.run)));
}

// Why a clock was left where it was although the driver took every command.
std::string notMovedReason(const RunState& run, const char* clock) {
  const uint16_t restrictions = driverlink::flagNoTimeChanges | driverlink::flagBackwardLimit |
                                driverlink::flagForwardLimit;
  if ((run.status.optionFlags & restrictions) != 0) {
    return std::string("the restrictions on time changes left the ") + clock + " where it was";
  }
  return std::string("the ") + clock + " was left where it was (the set was refused)";
}

// C=A|D|R|W: the connection mode; the rest of the argument is ignored.
Outcome handleConnection(Pass& p) {
  if (charAt(p.argument, 1) != '=') return invalid(p);
  const std::optional<driverlink::Connection> mode = driverlink::connectionForLetter(charAt(p.argument, 2));
  if (!mode) return invalid(p);
  p.run.status.connection = *mode;
  p.run.settingsChanged = true;
  if (p.run.pass == PassKind::applying) {
    reportUnlessTaken(p, "Connection mode", driverlink::setConnection(p.run.status.connection));
  }
  return goOn;
}

// A=[±]sss.cc: the daily adjustment. A command-line A= restarts the drift
// bookkeeping, so stored A= and L= lines are then skipped unvalidated.
Outcome handleDailyAdjustment(Pass& p) {
  RunState& run = p.run;
  if (charAt(p.argument, 1) != '=') return invalid(p);
  if (!(run.fromFile && run.aOnCommandLine)) {
    if (adjust::parseSecondsAndHundredths(p.argument + 2, &run.records.dailyAdjustment) != textscan::ParseResult::Valid) {
      return invalid(p);
    }
  }
  if (!run.fromFile) {
    run.lOnCommandLine = false;
    run.aOnCommandLine = true;
    run.aArgument = p.argument;
    run.updateCommandFile = true;
    run.records.last.time.year = 0;
  }
  return goOn;
}

// A record the run could not make without the calendar clock's time, said
// in the form of driverlink::printNotChanged; the command file is then left
// as it is.
void notRecordedWithoutClock(RunState& run, const char* what, const char* done, const std::string& argument) {
  std::printf("\n%s not %s (%s): the calendar clock cannot be read.\n", what, done, argument.c_str());
  run.exitCode = exitChangeNotApplied;
  run.recordWithoutClock = true;
}

// The argument, and for a stored one where it stands in the command file.
std::string namedArgument(const Pass& p) {
  const std::string location = fileLocation(p);
  return location.empty() ? std::string(p.argument) : std::string(p.argument) + " at " + location;
}

// L=YYYY-MM-DD,hh:mm:ss,±sss.cc: the last adjustment. In the applying pass
// it corrects the calendar clock for the drift due since then, except a
// stored L= read for the M= lines alone. A pass takes one L=: the daily
// adjustment of a second one would be made again from another record, so
// further ones are checked, said and ignored.
Outcome handleLastAdjustment(Pass& p) {
  RunState& run = p.run;
  // A record kept before its set and never confirmed: the run that made it
  // was killed or failed in between, so the clock may lack the correction.
  if (run.fromFile && run.pass == PassKind::applying &&
      cmdfile::isPendingRecord(run.commandFile, run.argumentIndex - p.argc)) {
    std::printf("\nWarning: the correction recorded as %s may not have been made: its run ended before the "
                "clock set was confirmed.\n",
                namedArgument(p).c_str());
    if (run.exitCode == exitNormal) run.exitCode = exitWarned;
  }
  if (run.fromFile && (run.aOnCommandLine || run.lOnCommandLine)) return goOn;
  if (run.lastAdjustmentTaken) {
    drift::AdjustmentEntry ignored{};
    if (adjust::parseLastAdjustment(p.argument, &ignored) != textscan::ParseResult::Valid) return invalid(p);
    if (run.pass == PassKind::applying) {
      std::printf("\nDaily adjustment not repeated (%s): one L= is taken per run.\n", namedArgument(p).c_str());
    }
    return goOn;
  }
  if (adjust::parseLastAdjustment(p.argument, &run.records.last) != textscan::ParseResult::Valid) return invalid(p);
  run.lastAdjustmentTaken = true;
  if (!run.fromFile) run.lOnCommandLine = true;
  // Known in the checking pass, so that the file is held before anything is sent.
  if (!(!run.lOnCommandLine && run.mOnlyMode)) run.updateCommandFile = true;
  if (run.pass == PassKind::applying && !(!run.lOnCommandLine && run.mOnlyMode)) {
    // The command file keeps the new L= record before the clock is
    // corrected, marked until the clock has taken it.
    const auto keep = [&run](const drift::AdjustmentEntry& record, dailycorrection::Stage stage) {
      const cmdfile::RecordMark mark =
          stage == dailycorrection::Stage::BeforeSet ? cmdfile::RecordMark::Pending : cmdfile::RecordMark::Settled;
      return cmdfile::recordLastAdjustment(run.commandFile, drift::lastLine(record), mark) == cmdfile::Update::Done;
    };
    switch (dailycorrection::correctClock(run.records.dailyAdjustment, &run.records.last, keep)) {
      case dailycorrection::Result::notRecorded: return endWith(p, exitFailed);
      case dailycorrection::Result::machineFailed: return endWith(p, exitMachineFailed);
      case dailycorrection::Result::clockUnreadable:
        notRecordedWithoutClock(run, "Daily adjustment", "applied", namedArgument(p));
        return goOn;
      // The message of the correction has said what did not change.
      case dailycorrection::Result::notApplied: run.exitCode = exitChangeNotApplied; break;
      // The correction is made and kept; the final rewrite tries again to
      // write it unmarked, so that the next run need not warn.
      case dailycorrection::Result::adjustedUnconfirmed: run.exitCode = exitFailed; break;
      case dailycorrection::Result::unchanged:
      case dailycorrection::Result::adjusted: break;
    }
    run.updateCommandFile = true;
  }
  return goOn;
}

// M=±sss.cc[,YYYY-MM-DD,hh:mm:ss]: one manual adjustment, recorded once, in
// the checking pass. A command-line M= also brings in the M= lines of the
// default command file, through an implicit "/m" after the command line.
Outcome handleManualAdjustment(Pass& p) {
  RunState& run = p.run;
  if (run.pass != PassKind::checking) {
    for (const int index : run.manualWithoutClock) {
      if (index == run.argumentIndex) notRecordedWithoutClock(run, "Manual adjustment", "recorded", namedArgument(p));
    }
    return goOn;
  }
  if (run.fromFile && run.records.manualCount == 0 && !run.mOnlyMode) return goOn;
  run.updateCommandFile = true;
  // Only an amount without a date takes the calendar clock's present time, so
  // only then is the driver read; a record at no time is not made.
  driverlink::ClockTime now{};
  int16_t amount = 0;
  bool noClock = false;
  if (charAt(p.argument, 1) == '=' &&
      adjust::parseSecondsAndHundredths(p.argument + 2, &amount) == textscan::ParseResult::Valid) {
    driverlink::DriverStatus present{};
    noClock = !driverlink::isWholeStatus(driverlink::readStatus(&present)) || present.calendarTime.year == 0;
    now = present.calendarTime;
  }
  if (noClock) {
    // Valid, but there is no time to record it at.
    run.manualWithoutClock.push_back(run.argumentIndex);
    run.recordWithoutClock = true;
  } else if (adjust::addManualAdjustment(p.argument, &run.records, now) != textscan::ParseResult::Valid) {
    return invalid(p);
  }
  if (!run.fromFile) dailycorrection::warnOfNetworkTime();
  if (!run.commandFileRead) {
    run.argumentCount += 1;
    run.storedArguments[0] = "/m";
  }
  return goOn;
}

// D=[N][x,y,a[,12|,24]]: the continuous display. It guards nothing, so it
// never asks for the password by itself.
Outcome handleDisplay(Pass& p) {
  driverlink::DriverStatus& status = p.run.status;
  // A refusal under Windows has said so; the argument's report follows.
  if (display::parseDisplay(p.argument, &status.displayX, &status.displayY, &status.displayAttribute,
                            &status.optionFlags) != display::Result::Valid) {
    return invalid(p);
  }
  if (p.run.pass == PassKind::applying) {
    reportUnlessTaken(p, "Display position and attribute",
          driverlink::setDisplay(status.displayX, status.displayY, status.displayAttribute));
    reportUnlessTaken(p, "Continuous display", driverlink::setOptionFlags(status.optionFlags));
  }
  return goOn;
}

// R=A|N|B-hh:mm:ss|F+hh:mm:ss|R: restrictions on time changes.
Outcome handleLimits(Pass& p) {
  driverlink::DriverStatus& status = p.run.status;
  if (limits::parseTimeChangeLimits(p.argument, &status.optionFlags, status.backwardLimit, status.forwardLimit) !=
      textscan::ParseResult::Valid) {
    return invalid(p);
  }
  p.run.settingsChanged = true;
  if (p.run.pass == PassKind::applying) {
    reportUnlessTaken(p, "Time-change restrictions", driverlink::setOptionFlags(status.optionFlags));
    reportUnlessTaken(p, "Time-change restrictions",
          driverlink::setLimits(status.backwardLimit[0], status.backwardLimit[1], status.backwardLimit[2],
                                status.forwardLimit[0], status.forwardLimit[1], status.forwardLimit[2]));
  }
  return goOn;
}

// S=C|D: both clocks to the time of one of them.
Outcome handleSetBoth(Pass& p) {
  const char which = foldUpper(charAt(p.argument, 2));
  if (charAt(p.argument, 1) != '=' || (which != 'C' && which != 'D')) return invalid(p);
  p.run.settingsChanged = true;
  if (p.run.pass == PassKind::applying) {
    const clockset::SetResult result =
        which == 'C' ? clockset::setBothFromCalendar(p.run.status) : clockset::setBothFromDos(p.run.status);
    if (result.outcome == clockset::SetOutcome::CommandNotTaken) reportUnlessTaken(p, "Clock time", result.command);
    // S=C moves the DOS clock, S=D the calendar clock.
    if (result.outcome == clockset::SetOutcome::ClockNotMoved) {
      notApplied(p, "Clock time", notMovedReason(p.run, which == 'C' ? "DOS clock" : "calendar clock"));
    }
  }
  return goOn;
}

// What a daylight switch that went wrong left behind, said once.
void reportSwitch(Pass& p, const dstswitch::SwitchResult& result) {
  using dstswitch::SwitchOutcome;
  const char* setting = result.outcome == SwitchOutcome::DosClockNotLocal ? "DOS clock" : "Daylight saving time";
  switch (result.outcome) {
    case SwitchOutcome::Done:
      return;
    case SwitchOutcome::StatusUnreadable:
      if (result.read.dosError != 0) {
        notApplied(p, setting, "the driver cannot be reached (DOS error " + std::to_string(result.read.dosError) + ")");
      } else {
        notApplied(p, setting, "the driver status cannot be read");
      }
      return;
    case SwitchOutcome::BitNotSet:
    case SwitchOutcome::DosClockNotLocal:
      reportUnlessTaken(p, setting, result.command);
      if (driverlink::isTaken(result.command)) notApplied(p, setting, notMovedReason(p.run, "DOS clock"));
      return;
  }
}

// True when the daylight decision for the calendar time of the pass's
// status differs from the driver's bit. An unreadable status decides
// nothing.
bool switchDue(const RunState& run) {
  if (run.status.calendarTime.year == 0) return false;
  const bool daylight = daylight::isDaylightTime(run.zoneRule, run.status.calendarTime);
  return daylight != ((run.status.optionFlags & driverlink::flagDaylight) != 0);
}

// TZ=...: the zones go to the driver only when they differ from what it
// held at the start of the pass; the daylight decision is made every time.
Outcome handleZoneRule(Pass& p) {
  RunState& run = p.run;
  switch (zone::parseZoneRule(p.argument, &run.zoneRule)) {
    case zone::Result::Parsed: break;
    case zone::Result::FormatError: return invalid(p);
    case zone::Result::UnknownName: return endWith(p, exitInvalidArgument);  // said, with the listing
    case zone::Result::ListingShown: run.helpShown = true; return goOn;
  }
  const bool differ = daylight::zonesDiffer(run.zoneRule, run.status);
  if (differ) run.settingsChanged = true;
  // A switch due now changes the guarded option flags: a protected driver
  // takes it only with the password, so ask for it as for the zones.
  if (run.pass == PassKind::checking && switchDue(run)) run.settingsChanged = true;
  if (run.pass == PassKind::applying) {
    if (differ) reportUnlessTaken(p, "Time zones", driverlink::setZones(run.zoneRule.standard, run.zoneRule.daylight));
    reportSwitch(p, dstswitch::applyDaylightSwitch(run.zoneRule));
  }
  return goOn;
}

// W=...: the warning range, checked against the calendar clock in the
// applying pass.
Outcome handleWarningRange(Pass& p) {
  RunState& run = p.run;
  if (warning::parseWarningRange(p.argument, &run.warningRange) != textscan::ParseResult::Valid) return invalid(p);
  run.updateCommandFile = true;  // the time of the check is kept
  if (run.pass == PassKind::applying) {
    // A clock that cannot be checked warns as one that moved too far.
    const warning::CheckResult checked = warning::checkWarningRange(&run.warningRange);
    if (checked != warning::CheckResult::InRange && run.exitCode == exitNormal) run.exitCode = exitWarned;
    dos::endKeyInput();  // the terminal echoes again after the pause
  }
  return goOn;
}

// /P asks for a new password and turns protection on; /PN turns it off.
Outcome handlePasswordOption(Pass& p) {
  RunState& run = p.run;
  run.settingsChanged = true;
  if (run.pass == PassKind::checking) return goOn;
  if (foldUpper(charAt(p.argument, 2)) == 'N') {
    // Sent as protection stood, so a refusal is judged as such.
    reportUnlessTaken(p, "Password protection",
          driverlink::setOptionFlags(static_cast<uint16_t>(run.status.optionFlags & ~driverlink::flagPassword)));
    run.status.optionFlags = static_cast<uint16_t>(run.status.optionFlags & ~driverlink::flagPassword);
    return goOn;
  }
  password::PasswordField entered;
  const bool confirmed = password::askPassword(true, entered);
  dos::endKeyInput();
  if (confirmed) {
    reportUnlessTaken(p, "Password", driverlink::setPassword(entered));
    password::wipe(entered);
    // Judged as protection stood before the bit is set in the copy.
    const driverlink::SendResult flags =
        driverlink::setOptionFlags(static_cast<uint16_t>(run.status.optionFlags | driverlink::flagPassword));
    reportUnlessTaken(p, "Password protection", flags);
    run.status.optionFlags = static_cast<uint16_t>(run.status.optionFlags | driverlink::flagPassword);
  }
  return goOn;
}

// /I and /M: the stored functions of the command file join the argument
// list, once per run; the first of them decides the mode.
Outcome handleCommandFile(Pass& p, bool adjustmentsOnly) {
  RunState& run = p.run;
  if (run.pass != PassKind::checking || run.commandFileRead) return goOn;
  const std::optional<int> count =
      cmdfile::readCommandSection(run.commandFile, p.argument, run.storedArguments, storedArgumentLimit,
                                  adjustmentsOnly ? cmdfile::ReadMode::Adjustments : cmdfile::ReadMode::All);
  if (!count) return endWith(p, exitFailed);
  run.argumentCount = p.argc + *count;
  run.commandFileRead = true;
  if (adjustmentsOnly) {
    run.mOnlyMode = true;
    // The implicit "/m" stands in the first stored slot, which the reading
    // has just refilled: handle that slot next.
    if (run.argumentIndex == p.argc) run.argumentIndex -= 1;
  }
  return goOn;
}

// /S: a copy of the resident driver with its present settings.
Outcome handleSave(Pass& p) {
  if (p.run.pass == PassKind::checking) {
    p.run.saveFilePath = imagesave::resolveSaveName(p.run.paths, p.argument);
    return imagesave::savePlaceIsOwn(p.run.saveFilePath) ? goOn : endWith(p, exitFailed);
  }
  const imagesave::Result saved =
      imagesave::saveDriverImage(p.run.paths, p.run.saveFilePath, p.run.status.driverSegment, p.run.status.driverSize);
  return saved == imagesave::Result::Failed ? endWith(p, exitFailed) : goOn;
}

Outcome handleOption(Pass& p) {
  switch (foldUpper(charAt(p.argument, 1))) {
    case 'B': return goOn;
    case 'I': return handleCommandFile(p, false);
    case 'M': return handleCommandFile(p, true);
    case 'P': return handlePasswordOption(p);
    case 'S': return handleSave(p);
    default: return invalid(p);
  }
}

Outcome handleArgument(Pass& p) {
  RunState& run = p.run;
  if (isHelpRequest(p.argument)) {
    // Help is only ever shown in the checking pass: a help request ends the
    // run before the applying pass.
    if (help::reportArgument(p.argument, run.fromFile, fileLocation(p)) == help::Result::Refused) {
      return endWith(p, exitInvalidArgument);
    }
    run.helpShown = true;
    return goOn;
  }
  switch (foldUpper(p.argument[0])) {
    case '/':
    case '-': return handleOption(p);
    case 'A': return handleDailyAdjustment(p);
    case 'C': return handleConnection(p);
    case 'D': return handleDisplay(p);
    case 'L': return handleLastAdjustment(p);
    case 'M': return handleManualAdjustment(p);
    case 'R': return handleLimits(p);
    case 'S': return handleSetBoth(p);
    case 'T': return handleZoneRule(p);
    case 'W': return handleWarningRange(p);
    default: return invalid(p);
  }
}

const char* argumentAt(const RunState& run, int argc, char** argv, int index) {
  if (index < argc) return argv[index];
  const int slot = index - argc;
  return slot < storedArgumentLimit ? run.storedArguments[slot].c_str() : "";
}

// One pass over the argument list; the list may grow while the pass runs.
Outcome runPass(RunState& run, int argc, char** argv, int* endCode) {
  driverlink::readStatus(&run.status);
  run.lastAdjustmentTaken = false;
  for (run.argumentIndex = 1; run.argumentIndex < run.argumentCount; ++run.argumentIndex) {
    run.fromFile = run.argumentIndex >= argc;
    Pass p{run, argc, argumentAt(run, argc, argv, run.argumentIndex), 0, false};
    if (handleArgument(p) == endRun) {
      *endCode = p.endCode;
      return endRun;
    }
  }
  if (run.helpShown) {
    *endCode = exitNormal;
    return endRun;
  }
  // Asked once, after every argument is known to be valid and before
  // anything is sent; the copy's flag is the driver's own (no checking-pass
  // parser changes it).
  if (run.pass == PassKind::checking && run.settingsChanged &&
      (run.status.optionFlags & driverlink::flagPassword) != 0) {
    password::PasswordField entered;
    if (password::askPassword(false, entered)) driverlink::useCurrentPassword(entered);
    password::wipe(entered);
    dos::endKeyInput();
  }
  return goOn;
}

// The newest M= record takes off what the daily adjustment already
// accounted for, and the L= record moves to it; an L= record still empty
// starts at the calendar clock's present time. Returns false when that time
// cannot be read: the record stays empty (and the command file keeps the L=
// lines it has).
bool finishDriftBookkeeping(RunState& run) {
  drift::foldNewestManual(run.records);
  if (drift::isEmpty(run.records.last)) {
    driverlink::DriverStatus present{};
    if (!driverlink::isWholeStatus(driverlink::readStatus(&present)) || present.calendarTime.year == 0) return false;
    run.status = present;
    run.records.last = drift::AdjustmentEntry{present.calendarTime, 0};
  }
  return true;
}

// The section's lines of the run's bookkeeping; a new A= drops the M=
// records, in the run's table too.
cmdfile::SectionLines sectionLines(RunState& run) {
  cmdfile::SectionLines lines;
  if (run.aOnCommandLine) {
    drift::dropManual(run.records);
    lines.daily = drift::dailyLine(run.records);
    lines.manual = std::vector<std::string>();
  }
  if (!drift::isEmpty(run.records.last)) lines.last = drift::lastLine(run.records.last);
  if (run.records.manualCount != 0) lines.manual = drift::manualLines(run.records);
  if (run.warningRange.inForce) lines.warning = warning::formatWarningLine(run.warningRange);
  return lines;
}

int runAll(RunState& run, int argc, char** argv) {
  std::printf("TYM %s\n", programVersion);
  if (!zone::loadPredefinedZones()) return exitFailed;
  run.paths = progpath::findProgramPaths(argc > 0 ? argv[0] : "");
  run.commandFile = cmdfile::commandFileOf(run.paths);
  run.argumentCount = argc;
  for (const PassKind pass : {PassKind::checking, PassKind::applying}) {
    run.pass = pass;
    // A run that will rewrite the command file holds it before it sends
    // anything: one that cannot have it ends having changed nothing.
    if (pass == PassKind::applying && run.updateCommandFile &&
        cmdfile::holdCommandFile(run.commandFile) == cmdfile::Update::Failed) {
      return exitFailed;
    }
    int endCode = 0;
    if (runPass(run, argc, argv, &endCode) == endRun) return endCode;
  }
  if (run.updateCommandFile && !run.recordWithoutClock) {
    // A new A= restarts the bookkeeping now: without a time it cannot.
    if (!finishDriftBookkeeping(run) && run.aOnCommandLine) {
      notRecordedWithoutClock(run, "Daily adjustment", "recorded", run.aArgument);
    }
  }
  if (run.updateCommandFile && !run.recordWithoutClock) {
    const cmdfile::Update updated = cmdfile::updateCommandSection(run.commandFile, sectionLines(run));
    if (updated == cmdfile::Update::Failed) return exitFailed;
    if (updated == cmdfile::Update::NotKept) run.exitCode = exitFailed;
  }
  cmdfile::releaseCommandFile(run.commandFile);
  if (dos::calendarSetElsewhere()) std::printf("%s", calendarSetElsewhereText);
  const std::optional<driverlink::AdjustmentFigures> figures = drift::reportFigures(run.records);
  driverlink::printStatusReport(figures ? &*figures : nullptr);
  return run.exitCode;
}

}  // namespace

int printPlaces(const char* argv0) {
  const progpath::ProgramPaths paths = progpath::findProgramPaths(argv0);
  const std::string commandFile = progpath::fullPath(progpath::hostPath(cmdfile::commandFileOf(paths).path));
  const std::string image = progpath::fullPath(progpath::hostPath(imagesave::resolveSaveName(paths, "/S")));
  const char* why = paths.place == progpath::FilePlace::named           ? "TYM_DIR"
                    : paths.place == progpath::FilePlace::besideProgram ? "beside the program"
                                                                        : "the user's configuration directory";
  struct stat st {};
  const bool absent = stat(commandFile.c_str(), &st) != 0 && errno == ENOENT;
  std::printf("Command file : %s (%s%s)\n", commandFile.c_str(), why, absent ? "; no file yet" : "");
  std::printf("/S image     : %s\n", image.c_str());
  std::printf("Simulated PC : %s\n", progpath::fullPath(dos::machineDirectory()).c_str());
  return exitNormal;
}

int runTym(int argc, char** argv) {
  RunState run{};
  const int code = runAll(run, argc, argv);
  // No password outlives the run, whichever way it ended.
  driverlink::closeChannel();
  cmdfile::releaseCommandFile(run.commandFile);
  return code;
}

}  // namespace tym
