#include "tym/run.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstddef>
#include <iterator>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "driverlink/channel.h"
#include "driverlink/report.h"
#include "driverlink/status.h"
#include "dos/dos.h"
#include "drift/adjust.h"
#include "time/calendar.h"
#include "clocks/clockset.h"
#include "files/cmdfile.h"
#include "drift/dailycorrection.h"
#include "time/daylight.h"
#include "clocks/display.h"
#include "drift/drift.h"
#include "clocks/dstswitch.h"
#include "tym/help.h"
#include "files/imagesave.h"
#include "clocks/limits.h"
#include "drift/records.h"
#include "tym/password.h"
#include "files/progpath.h"
#include "files/safefile.h"
#include "text/textscan.h"
#include "clocks/warning.h"
#include "tym/commands.h"
#include "time/zone.h"
#include "project_version.h"

namespace tym {
namespace {

constexpr const char* programVersion = projectVersion;

static_assert(exitMachineFailed == dos::exitMachineFailure);

constexpr int storedArgumentLimit = 20;

using commands::Command;
using commands::Kind;
using textscan::charAt;

// How a run ends, and the one table from that to the exit code.
enum class Ending : uint8_t { normal, warned, invalidArgument, failed, machineFailed, changeNotApplied };
constexpr int exitCodeOf[] = {exitNormal,       exitWarned,       exitInvalidArgument,
                              exitFailed,       exitMachineFailed, exitChangeNotApplied};
static_assert(std::size(exitCodeOf) == static_cast<size_t>(Ending::changeNotApplied) + 1);
int exitCode(Ending ending) { return exitCodeOf[static_cast<size_t>(ending)]; }

// An ending that stops the run where it stands; nothing goes on.
using Stop = std::optional<Ending>;
constexpr Stop goOn = std::nullopt;

// The checking pass validates every command and sends nothing; the applying
// pass sends.
enum class PassKind { checking, applying };

// The stored functions of the command file, read once, by the first /I or
// /M or after a command-line M=.
struct StoredFunctions {
  cmdfile::ReadMode mode;  // Adjustments: read for the drift records alone
  std::vector<Command> commands;
};

// The run: its commands and what applying them makes of the driver's
// settings and the drift records.
struct Run {
  std::vector<Command> commandLine;
  std::optional<StoredFunctions> stored;
  driverlink::DriverStatus status;     // read afresh at the start of each pass
  drift::DriftRecords records;         // A=, L= and the M= table
  warning::WarningRange warningRange;  // inForce false: no W= in force
  zone::ZoneRule zoneRule;             // the last TZ= applied
  // The TZ= whose rule the driver's zones follow at this point of the
  // applying pass; none before the first or after an S= (zones on UTC).
  const Command* zoneInForce = nullptr;
  // A daily correction moved the calendar clock after the daylight decision
  // of zoneInForce: the decision is checked again at the end of the pass.
  bool calendarMovedUnderZone = false;
  // The A= line of a section without an L= line, found by the reading for
  // a command-line A= or L= of a run that does not read the file otherwise.
  std::optional<std::string> unreadDailyWithoutLast;
  progpath::ProgramPaths paths;        // where TYM lies and its files go
  cmdfile::CommandFile commandFile;    // read by /I or /M, rewritten at the end
  std::string saveFilePath;            // the /S file, named in the checking pass
  // What the checking pass found.
  bool rewritesCommandFile = false;    // the bookkeeping goes back to the command file
  bool guardedChange = false;          // a command changes a password-guarded setting
  bool helpShown = false;              // the run ends after the checking pass
  // What the passes and the bookkeeping found.
  // An A=, L= or M= needed the calendar clock's time and could not read it:
  // the command file is not written, so no record without a time is kept.
  bool recordWithoutClock = false;
  std::vector<const Command*> manualWithoutClock;  // such M=, said in the applying pass
  bool unreadPendingChecked = false;   // a run that replaces an unread L= has said its mark
  Ending ending = Ending::normal;      // how the run ends when it goes to its end
};

// A warning ends the run with exitWarned unless something worse happened;
// any other ending replaces the one before.
void endAs(Run& run, Ending ending) {
  if (ending == Ending::warned && run.ending != Ending::normal) return;
  run.ending = ending;
}

bool isStored(const Command& c) { return c.slot >= 0; }

// A command-line A= restarts the drift bookkeeping; a command-line A= or L=
// puts aside the stored A= and L= lines.
bool dailyOnCommandLine(const Run& run) { return commands::hasKind(run.commandLine, Kind::daily); }
bool drivesDriftRecords(const Run& run) {
  return dailyOnCommandLine(run) || commands::hasKind(run.commandLine, Kind::last);
}
bool readForRecordsOnly(const Run& run) {
  return run.stored && run.stored->mode == cmdfile::ReadMode::Adjustments;
}

// One pass over the commands.
struct Pass {
  Run& run;
  PassKind kind;
  bool lastTaken = false;  // this pass has its L= record: later ones are ignored
};

// One command of a pass.
struct Step {
  Pass& pass;
  Run& run;
  const Command& command;
  bool notAppliedSaid = false;  // one line per command names what did not change
  // The driver may now hold other settings than the run's copy: a command
  // it did not take, or a sequence that changed settings itself (S=, the
  // daylight switch). The copy is read afresh after the step, so that a
  // later command sends, and compares with, what the driver holds.
  bool driverChanged = false;
};

bool applying(const Step& s) { return s.pass.kind == PassKind::applying; }
const char* text(const Step& s) { return s.command.text.c_str(); }

// Where a stored function stands in the command file, for its error report.
std::string fileLocation(const Step& s) {
  return isStored(s.command) ? cmdfile::storedLocation(s.run.commandFile, s.command.slot) : std::string();
}

Stop invalid(const Step& s) {
  // A command that reached its applier is no help request, so the report is
  // always a refusal.
  (void)help::reportArgument(text(s), isStored(s.command), fileLocation(s));
  return Ending::invalidArgument;
}

// A change the command asked for did not take effect: one line says which
// and why, and the run ends, report printed, with exitChangeNotApplied.
void notApplied(Step& s, const char* setting, const std::string& reason) {
  endAs(s.run, Ending::changeNotApplied);
  if (s.notAppliedSaid) return;
  s.notAppliedSaid = true;
  driverlink::printNotChanged(setting, text(s), reason);
}

// The likely cause of a refusal: with protection on, a wrong password, or
// none at all when the run changed nothing that asks for one.
const char* refusedHint(const Run& run) {
  if ((run.status.optionFlags & driverlink::flagPassword) == 0) return nullptr;
  return run.guardedChange ? "the password may be wrong" : "protection is on and no password was asked for";
}

// Reports a command that the driver did not take. Every command of an
// argument is sent even after one failed, as the design has it; the first
// failure is the one reported.
void reportUnlessTaken(Step& s, const char* setting, const driverlink::SendResult& sent) {
  if (driverlink::isTaken(sent)) return;
  s.driverChanged = true;
  notApplied(s, setting, driverlink::notTakenReason(sent, refusedHint(s.run)));
}

// Why a clock was left where it was although the driver took every command.
std::string notMovedReason(const Run& run, const char* clock) {
  const uint16_t restrictions = driverlink::flagNoTimeChanges | driverlink::flagBackwardLimit |
                                driverlink::flagForwardLimit;
  if ((run.status.optionFlags & restrictions) != 0) {
    return std::string("the restrictions on time changes left the ") + clock + " where it was";
  }
  return std::string("the ") + clock + " was left where it was (the set was refused)";
}

// A record the run could not make without the calendar clock's time, said
// in the form of driverlink::printNotChanged; the command file is then left
// as it is.
void notRecordedWithoutClock(Run& run, const char* what, const char* done, const std::string& argument) {
  std::printf("\n%s not %s (%s): the calendar clock cannot be read.\n", what, done, argument.c_str());
  endAs(run, Ending::changeNotApplied);
  run.recordWithoutClock = true;
}

// The argument, and for a stored one where it stands in the command file.
std::string namedArgument(const Step& s) {
  const std::string location = fileLocation(s);
  return location.empty() ? s.command.text : s.command.text + " at " + location;
}

// C=A|D|R|W: the connection mode; the rest of the argument is ignored.
Stop applyConnection(Step& s) {
  if (!s.command.valid) return invalid(s);
  s.run.status.connection = s.command.connection;
  s.run.guardedChange = true;
  if (applying(s)) reportUnlessTaken(s, "Connection mode", driverlink::setConnection(s.run.status.connection));
  return goOn;
}

// The warning a stored L= record owes while it is marked pending: its run
// ended before the clock set was confirmed.
void warnOfPendingRecord(Run& run, const std::string& argument) {
  std::printf("\nWarning: the correction recorded as %s may not have been made: its run ended before the "
              "clock set was confirmed.\n",
              argument.c_str());
  endAs(run, Ending::warned);
}

// A command-line A= or L= replaces the stored L= record. A run that did not
// read the command file reads its L= lines for this alone, so that a mark
// left by a killed run is said before the record that carries it goes.
// Read in the checking pass, so that a file that cannot be read ends the
// run before anything is sent, as its rewrite would fail.
Stop sayUnreadPendingRecord(Run& run) {
  if (run.stored || run.unreadPendingChecked) return goOn;
  run.unreadPendingChecked = true;
  std::vector<std::string> table;
  const std::optional<int> count =
      cmdfile::readCommandSection(run.commandFile, "/m", &table, storedArgumentLimit, cmdfile::ReadMode::Adjustments);
  if (!count) return Ending::failed;
  bool hasLast = false;
  std::optional<std::string> daily;
  for (int i = 0; i < *count; ++i) {
    const std::string& line = table[static_cast<size_t>(i)];
    if (cmdfile::isPendingRecord(run.commandFile, i)) {
      warnOfPendingRecord(run, line + " at " + cmdfile::storedLocation(run.commandFile, i));
    }
    if (charAt(line.c_str(), 1) != '=') continue;
    const char letter = textscan::foldUpper(charAt(line.c_str(), 0));
    if (letter == 'L') hasLast = true;
    if (letter == 'A') daily = line;
  }
  if (!hasLast) run.unreadDailyWithoutLast = daily;
  return goOn;
}

// A record dated after the calendar clock's present time: nothing is due
// until then, which the user is told.
void warnIfLater(Step& s, const drift::AdjustmentEntry& record) {
  const driverlink::ClockTime& now = s.run.status.calendarTime;
  if (now.year == 0 || !calendar::isLater(record.time, now)) return;
  std::printf("\nWarning: %s lies after the calendar clock's time: no drift counts until then.\n",
              namedArgument(s).c_str());
  endAs(s.run, Ending::warned);
}

// The newest M= record folded into the L= record, and a record that no
// line could carry said as dropped.
void foldManualReading(Run& run) {
  if (run.records.manualCount <= 0) return;
  const drift::AdjustmentEntry newest = run.records.manual[run.records.manualCount - 1];
  if (drift::foldNewestManual(run.records) != drift::Fold::manualDropped) return;
  std::printf("\nWarning: %s not kept: less the daily adjustment due up to its time it lies beyond "
              "326.99 seconds.\n",
              drift::manualLine(newest).c_str());
  endAs(run, Ending::warned);
}

// A=[±]sss.cc: the daily adjustment. A command-line A= restarts the drift
// bookkeeping, so stored A= and L= lines are then skipped unvalidated.
Stop applyDailyAdjustment(Step& s) {
  Run& run = s.run;
  if (charAt(text(s), 1) != '=') return invalid(s);
  if (isStored(s.command) && dailyOnCommandLine(run)) return goOn;
  if (!s.command.valid) return invalid(s);
  run.records.dailyAdjustment = s.command.amount;
  if (!isStored(s.command)) {
    run.rewritesCommandFile = true;
    run.records.last.time.year = 0;
    if (!applying(s)) {
      if (const Stop stop = sayUnreadPendingRecord(run)) return stop;
    }
  } else if (s.command.amount != 0 && !readForRecordsOnly(run)) {
    // Without an L= line the record starts at the end of this run; with
    // one, the run rewrites the file anyway.
    run.rewritesCommandFile = true;
  }
  return goOn;
}

// The correction of the calendar clock for the drift due since the L=
// record; the command file keeps the new record before the clock is
// corrected, marked until the clock has taken it.
Stop correctForDrift(Step& s) {
  Run& run = s.run;
  const auto keep = [&run](const drift::AdjustmentEntry& record, dailycorrection::Stage stage) {
    const cmdfile::RecordMark mark =
        stage == dailycorrection::Stage::BeforeSet ? cmdfile::RecordMark::Pending : cmdfile::RecordMark::Settled;
    return cmdfile::recordLastAdjustment(run.commandFile, drift::lastLine(record), mark) == cmdfile::Update::Done;
  };
  switch (dailycorrection::correctClock(run.records, keep)) {
    case dailycorrection::Result::notRecorded: return Ending::failed;
    case dailycorrection::Result::machineFailed: return Ending::machineFailed;
    case dailycorrection::Result::clockUnreadable:
      notRecordedWithoutClock(run, "Daily adjustment", "applied", namedArgument(s));
      return goOn;
    // The message of the correction has said what did not change.
    case dailycorrection::Result::notPerformed: endAs(run, Ending::changeNotApplied); break;
    // A set not taken as planned may still have moved the clock elsewhere.
    case dailycorrection::Result::notApplied:
      endAs(run, Ending::changeNotApplied);
      run.calendarMovedUnderZone = run.zoneInForce != nullptr;
      break;
    // The correction is made and kept; the final rewrite tries again to
    // write it unmarked, so that the next run need not warn.
    case dailycorrection::Result::adjustedUnconfirmed:
      endAs(run, Ending::failed);
      run.calendarMovedUnderZone = run.zoneInForce != nullptr;
      break;
    case dailycorrection::Result::adjusted: run.calendarMovedUnderZone = run.zoneInForce != nullptr; break;
    case dailycorrection::Result::unchanged: break;
  }
  return goOn;
}

// L=YYYY-MM-DD,hh:mm:ss,±sss.cc: the last adjustment. In the applying pass
// it corrects the calendar clock for the drift due since then, except a
// stored L= read for the M= lines alone. A pass takes one L=: the daily
// adjustment of a second one would be made again from another record, so
// further ones are checked, said and ignored.
Stop applyLastAdjustment(Step& s) {
  Run& run = s.run;
  const bool stored = isStored(s.command);
  // A record kept before its set and never confirmed: the run that made it
  // was killed or failed in between, so the clock may lack the correction.
  if (stored && applying(s) && cmdfile::isPendingRecord(run.commandFile, s.command.slot)) {
    warnOfPendingRecord(run, namedArgument(s));
  }
  if (stored && drivesDriftRecords(run)) return goOn;
  if (!stored && !applying(s)) {
    if (const Stop stop = sayUnreadPendingRecord(run)) return stop;
  }
  if (!s.command.valid) return invalid(s);
  if (s.pass.lastTaken) {
    if (applying(s)) {
      std::printf("\nDaily adjustment not repeated (%s): one L= is taken per run.\n", namedArgument(s).c_str());
    }
    return goOn;
  }
  run.records.last = s.command.record;
  s.pass.lastTaken = true;
  if (applying(s)) warnIfLater(s, run.records.last);
  // Known in the checking pass, so that the file is held before anything is sent.
  const bool corrects = !(stored && readForRecordsOnly(run));
  if (!corrects) return goOn;
  run.rewritesCommandFile = true;
  if (!applying(s)) return goOn;
  // A manual reading since the record is taken first: the user set the
  // clock then, so only the drift since that reading is due.
  foldManualReading(run);
  return correctForDrift(s);
}

// M=±sss.cc[,YYYY-MM-DD,hh:mm:ss]: one manual adjustment, recorded once, in
// the checking pass. A command-line M= also brings in the M= lines of the
// command file after the command line.
Stop applyManualAdjustment(Step& s) {
  Run& run = s.run;
  if (applying(s)) {
    for (const Command* c : run.manualWithoutClock) {
      if (c == &s.command) notRecordedWithoutClock(run, "Manual adjustment", "recorded", namedArgument(s));
    }
    if (s.command.valid && s.command.dated) warnIfLater(s, s.command.record);
    return goOn;
  }
  if (isStored(s.command) && run.records.manualCount == 0 && !readForRecordsOnly(run)) return goOn;
  run.rewritesCommandFile = true;
  if (!s.command.valid) return invalid(s);
  drift::AdjustmentEntry record = s.command.record;
  // Only an amount without a date takes the calendar clock's present time, so
  // only then is the driver read; a record at no time is not made.
  driverlink::DriverStatus present{};
  if (!s.command.dated && (!driverlink::isWholeStatus(driverlink::readStatus(&present)) ||
                           present.calendarTime.year == 0)) {
    run.manualWithoutClock.push_back(&s.command);
    run.recordWithoutClock = true;
  } else {
    if (!s.command.dated) record.time = present.calendarTime;
    const drift::AdjustmentEntry oldest = run.records.manual[0];
    if (drift::insertManual(run.records, record) == drift::ManualInsert::oldestDropped) {
      std::printf("\nWarning: %s dropped, with the oldest interval: joined with the next one it would lie "
                  "beyond 326.99 seconds.\n",
                  drift::manualLine(oldest).c_str());
      endAs(run, Ending::warned);
    }
  }
  if (!isStored(s.command)) dailycorrection::warnOfNetworkTime();
  return goOn;
}

// D=[N][x,y,a[,12|,24]]: the continuous display. It guards nothing, so it
// never asks for the password by itself. Under Windows every D= function is
// refused, with its message before the argument's report.
Stop applyDisplay(Step& s) {
  if (s.command.displayResult != display::Result::NotAFunction && display::refusedUnderWindows()) return invalid(s);
  if (!s.command.valid) return invalid(s);
  driverlink::DriverStatus& status = s.run.status;
  display::applyDisplay(s.command.display, status);
  if (applying(s)) {
    reportUnlessTaken(s, "Display position and attribute",
                      driverlink::setDisplay(status.displayX, status.displayY, status.displayAttribute));
    reportUnlessTaken(s, "Continuous display", driverlink::setOptionFlags(status.optionFlags));
  }
  return goOn;
}

// R=A|N|B-hh:mm:ss|F+hh:mm:ss|R: restrictions on time changes.
Stop applyLimits(Step& s) {
  if (!s.command.valid) return invalid(s);
  driverlink::DriverStatus& status = s.run.status;
  limits::applyRestriction(s.command.restriction, status);
  s.run.guardedChange = true;
  if (applying(s)) {
    reportUnlessTaken(s, "Time-change restrictions", driverlink::setOptionFlags(status.optionFlags));
    reportUnlessTaken(s, "Time-change restrictions",
                      driverlink::setLimits(status.backwardLimit[0], status.backwardLimit[1], status.backwardLimit[2],
                                            status.forwardLimit[0], status.forwardLimit[1], status.forwardLimit[2]));
  }
  return goOn;
}

// S=C|D: both clocks to the time of one of them.
Stop applySetBoth(Step& s) {
  if (!s.command.valid) return invalid(s);
  s.run.guardedChange = true;
  if (!applying(s)) return goOn;
  s.driverChanged = true;  // the zones are UTC now, whatever the copy says
  s.run.zoneInForce = nullptr;
  s.run.calendarMovedUnderZone = false;
  const bool fromCalendar = s.command.clock == 'C';
  const clockset::SetResult result =
      fromCalendar ? clockset::setBothFromCalendar(s.run.status) : clockset::setBothFromDos(s.run.status);
  if (result.outcome == clockset::SetOutcome::CommandNotTaken) reportUnlessTaken(s, "Clock time", result.command);
  // S=C moves the DOS clock, S=D the calendar clock.
  if (result.outcome == clockset::SetOutcome::SourceStopped) {
    notApplied(s, "Clock time", fromCalendar ? "the calendar clock is not running" : "the DOS clock is not running");
  }
  if (result.outcome == clockset::SetOutcome::ClockNotMoved) {
    notApplied(s, "Clock time", notMovedReason(s.run, fromCalendar ? "DOS clock" : "calendar clock"));
  }
  return goOn;
}

// The run's copy of the driver status, read afresh where the driver may
// hold other settings now; a read that fails leaves the copy as it was.
void refreshStatus(Run& run) {
  driverlink::DriverStatus present{};
  if (driverlink::isWholeStatus(driverlink::readStatus(&present))) run.status = present;
}

// What a daylight switch that went wrong left behind, said once.
void reportSwitch(Step& s, const dstswitch::SwitchResult& result) {
  using dstswitch::SwitchOutcome;
  const char* setting = result.outcome == SwitchOutcome::DosClockNotLocal ? "DOS clock" : "Daylight saving time";
  switch (result.outcome) {
    case SwitchOutcome::Done:
      return;
    case SwitchOutcome::StatusUnreadable:
      if (result.read.dosError != 0) {
        notApplied(s, setting, "the driver cannot be reached (DOS error " + std::to_string(result.read.dosError) + ")");
      } else {
        notApplied(s, setting, "the driver status cannot be read");
      }
      return;
    case SwitchOutcome::BitNotSet:
    case SwitchOutcome::DosClockNotLocal:
      reportUnlessTaken(s, setting, result.command);
      if (driverlink::isTaken(result.command)) notApplied(s, setting, notMovedReason(s.run, "DOS clock"));
      return;
  }
}

// True when the daylight decision for the calendar time of the pass's
// status differs from the driver's bit. An unreadable status decides
// nothing.
bool switchDue(const Run& run) {
  if (run.status.calendarTime.year == 0) return false;
  const bool daylight = daylight::isDaylightTime(run.zoneRule, run.status.calendarTime);
  return daylight != ((run.status.optionFlags & driverlink::flagDaylight) != 0);
}

// TZ=...: the zones go to the driver only when they differ from what it
// holds at that moment; the daylight decision is made every time.
Stop applyZoneRule(Step& s) {
  Run& run = s.run;
  switch (s.command.zoneResult) {
    case zone::Result::Parsed: break;
    case zone::Result::FormatError: return invalid(s);
    case zone::Result::UnknownName:
      zone::printUnknownName(text(s));  // with the listing, in place of the argument's report
      return Ending::invalidArgument;
    case zone::Result::ListingRequested:
      zone::printZoneListing();
      run.helpShown = true;
      return goOn;
  }
  run.zoneRule = s.command.zoneRule;
  const bool differ = daylight::zonesDiffer(run.zoneRule, run.status);
  if (differ) run.guardedChange = true;
  if (!applying(s)) {
    // A switch due now changes the guarded option flags: a protected driver
    // takes it only with the password, so ask for it as for the zones.
    if (switchDue(run)) run.guardedChange = true;
    // A later TZ= of the pass compares with what this one leaves.
    run.status.standardZone = run.zoneRule.standard;
    run.status.daylightZone = run.zoneRule.daylight;
    return goOn;
  }
  if (differ) reportUnlessTaken(s, "Time zones", driverlink::setZones(run.zoneRule.standard, run.zoneRule.daylight));
  // The switch sets the daylight bit and the DOS clock itself.
  s.driverChanged = true;
  run.zoneInForce = &s.command;
  run.calendarMovedUnderZone = false;
  reportSwitch(s, dstswitch::applyDaylightSwitch(run.zoneRule));
  return goOn;
}

// The daylight decision holds for the calendar clock as the run leaves it:
// a daily correction after the TZ= may have moved the clock across a
// switch, so it is made once more when the driver's bit no longer matches
// the rule. (Only then: a decision made a moment before a switch that the
// run's own course passes stands, as a run a moment earlier would leave it.)
void keepDaylightDecision(Run& run) {
  if (run.zoneInForce == nullptr || !run.calendarMovedUnderZone) return;
  refreshStatus(run);
  if (!switchDue(run)) return;
  Pass pass{run, PassKind::applying};
  Step step{pass, run, *run.zoneInForce};
  reportSwitch(step, dstswitch::applyDaylightSwitch(run.zoneRule));
}

// W=...: the warning range, checked against the calendar clock in the
// applying pass. Without a date its last check is the calendar clock's time
// as the pass reaches it.
Stop applyWarningRange(Step& s) {
  Run& run = s.run;
  if (!s.command.valid) return invalid(s);
  run.warningRange = warning::rangeInForce(s.command.warning);
  run.rewritesCommandFile = true;  // the time of the check is kept
  if (applying(s)) {
    // A clock that cannot be checked warns as one that moved too far.
    if (warning::checkWarningRange(&run.warningRange) != warning::CheckResult::InRange) endAs(run, Ending::warned);
    dos::endKeyInput();  // the terminal echoes again after the pause
  }
  return goOn;
}

// /P asks for a new password and turns protection on; /PN turns it off.
Stop applyPassword(Step& s) {
  Run& run = s.run;
  run.guardedChange = true;
  if (!applying(s)) return goOn;
  if (s.command.off) {
    // Sent as protection stood, so a refusal is judged as such.
    const auto flags = static_cast<uint16_t>(run.status.optionFlags & ~driverlink::flagPassword);
    reportUnlessTaken(s, "Password protection", driverlink::setOptionFlags(flags));
    run.status.optionFlags = flags;
    return goOn;
  }
  password::PasswordField entered;
  const bool confirmed = password::askPassword(true, entered);
  dos::endKeyInput();
  if (confirmed) {
    reportUnlessTaken(s, "Password", driverlink::setPassword(entered));
    password::wipe(entered);
    // Judged as protection stood before the bit is set in the copy.
    const auto flags = static_cast<uint16_t>(run.status.optionFlags | driverlink::flagPassword);
    reportUnlessTaken(s, "Password protection", driverlink::setOptionFlags(flags));
    run.status.optionFlags = flags;
  }
  return goOn;
}

// Reads the stored functions of the command file, once per run: argument is
// the /I or /M that asks for them, or "/m" after a command-line M=.
Stop readStoredFunctions(Run& run, const char* argument, cmdfile::ReadMode mode) {
  if (run.stored) return goOn;
  std::vector<std::string> table;
  const std::optional<int> count =
      cmdfile::readCommandSection(run.commandFile, argument, &table, storedArgumentLimit, mode);
  if (!count) return Ending::failed;
  run.stored = StoredFunctions{mode, commands::parseStored(table.data(), *count)};
  // A file without its section loses the user's settings (and the update
  // would not be kept); lines left out are lost functions: neither ends 0.
  if (run.commandFile.sectionMissing) endAs(run, Ending::failed);
  if (run.commandFile.droppedLines > 0) endAs(run, Ending::warned);
  return goOn;
}

// /S: a copy of the resident driver with its present settings.
Stop applySave(Step& s) {
  Run& run = s.run;
  if (!applying(s)) {
    run.saveFilePath = imagesave::resolveSaveName(run.paths, text(s));
    return imagesave::savePlaceIsOwn(run.paths, run.saveFilePath) ? goOn : Stop(Ending::failed);
  }
  const imagesave::Result saved =
      imagesave::saveDriverImage(run.paths, run.saveFilePath, run.status.driverSegment, run.status.driverSize);
  return saved == imagesave::Result::Failed ? Stop(Ending::failed) : goOn;
}

// Help is only ever shown in the checking pass: a help request ends the run
// before the applying pass.
Stop applyHelp(Step& s) {
  if (help::reportArgument(text(s), isStored(s.command), fileLocation(s)) == help::Result::Refused) {
    return Ending::invalidArgument;
  }
  s.run.helpShown = true;
  return goOn;
}

Stop apply(Step& s) {
  switch (s.command.kind) {
    case Kind::help: return applyHelp(s);
    case Kind::connection: return applyConnection(s);
    case Kind::daily: return applyDailyAdjustment(s);
    case Kind::last: return applyLastAdjustment(s);
    case Kind::manual: return applyManualAdjustment(s);
    case Kind::display: return applyDisplay(s);
    case Kind::limits: return applyLimits(s);
    case Kind::setBoth: return applySetBoth(s);
    case Kind::zone: return applyZoneRule(s);
    case Kind::warning: return applyWarningRange(s);
    case Kind::commandFile:
      return applying(s) ? goOn : readStoredFunctions(s.run, text(s), s.command.readMode);
    case Kind::password: return applyPassword(s);
    case Kind::save: return applySave(s);
    case Kind::nothing: return goOn;
    case Kind::unknown: break;
  }
  return invalid(s);
}


Stop applyAll(Pass& pass, const std::vector<Command>& list) {
  for (const Command& command : list) {
    Step step{pass, pass.run, command};
    if (const Stop stop = apply(step)) return stop;
    if (step.driverChanged) refreshStatus(pass.run);
  }
  return goOn;
}

// One pass: the command line, then the stored functions. In the checking
// pass a command-line M= that found the command file unread reads it for
// its drift records.
Stop runPass(Run& run, PassKind kind) {
  driverlink::readStatus(&run.status);
  Pass pass{run, kind};
  if (const Stop stop = applyAll(pass, run.commandLine)) return stop;
  if (kind == PassKind::checking && commands::hasKind(run.commandLine, Kind::manual)) {
    if (const Stop stop = readStoredFunctions(run, "/m", cmdfile::ReadMode::Adjustments)) return stop;
  }
  if (run.stored) {
    if (const Stop stop = applyAll(pass, run.stored->commands)) return stop;
  }
  if (run.helpShown) return Ending::normal;
  // Asked once, after every command is known to be valid and before
  // anything is sent; the copy's flag is the driver's own (no checking-pass
  // parser changes it).
  if (kind == PassKind::checking && run.guardedChange && (run.status.optionFlags & driverlink::flagPassword) != 0) {
    password::PasswordField entered;
    if (password::askPassword(false, entered)) driverlink::useCurrentPassword(entered);
    password::wipe(entered);
    dos::endKeyInput();
  }
  return goOn;
}

// Whether the run knows the stored L= record: it read the command file's
// drift lines, or a command-line A= or L= replaces them.
bool readsLastRecord(const Run& run) { return run.stored.has_value() || drivesDriftRecords(run); }

// The newest M= record takes off what the daily adjustment already
// accounted for, and the L= record moves to it; an L= record still empty
// starts at the calendar clock's present time when there is a daily
// adjustment to count from it. Returns false when that time
// cannot be read: the record stays empty (and the command file keeps the L=
// lines it has).
bool finishDriftBookkeeping(Run& run) {
  foldManualReading(run);
  // A run that read no L= line keeps the one it did not read; an empty
  // record starts only for a daily adjustment to count from.
  const bool counts = dailyOnCommandLine(run) || run.records.dailyAdjustment != 0;
  if (drift::isEmpty(run.records.last) && readsLastRecord(run) && counts) {
    driverlink::DriverStatus present{};
    if (!driverlink::isWholeStatus(driverlink::readStatus(&present)) || present.calendarTime.year == 0) return false;
    run.status = present;
    run.records.last = drift::AdjustmentEntry{present.calendarTime, 0};
    // A stored A= had no record to count from: said once, as the record
    // then stands in the file.
    if (!dailyOnCommandLine(run) && run.records.dailyAdjustment != 0) {
      std::printf("\nThe daily adjustment %s had no L= record: its record starts now, %s.\n",
                  drift::dailyLine(run.records).c_str(), drift::lastLine(run.records.last).c_str());
    }
  }
  return true;
}

// The section's lines of the run's bookkeeping; a new A= drops the M=
// records, in the run's table too.
cmdfile::SectionLines sectionLines(Run& run) {
  cmdfile::SectionLines lines;
  if (dailyOnCommandLine(run)) {
    drift::dropManual(run.records);
    lines.daily = drift::dailyLine(run.records);
    lines.manual = std::vector<std::string>();
  }
  if (!drift::isEmpty(run.records.last) && readsLastRecord(run)) {
    lines.last = drift::lastLine(run.records.last);
    // The file appends an L= line only with its A= line: a section read
    // without one gets both, the A= as the run read it, when there is a
    // daily adjustment to count from the record or the user gave it.
    const bool wanted = run.records.dailyAdjustment != 0 || commands::hasKind(run.commandLine, Kind::last);
    if (wanted && run.stored && !commands::hasKind(run.stored->commands, Kind::last)) {
      lines.daily = drift::dailyLine(run.records);
    }
    // Not read, the A= line goes back as it stands, so that the L= line
    // that a command-line L= gives is appended with it.
    if (wanted && !run.stored && !lines.daily && run.unreadDailyWithoutLast) lines.daily = run.unreadDailyWithoutLast;
  }
  if (run.records.manualCount != 0) lines.manual = drift::manualLines(run.records);
  if (run.warningRange.inForce) lines.warning = warning::formatWarningLine(run.warningRange);
  return lines;
}

// The last command-line A=, to name it.
std::string dailyArgument(const Run& run) {
  std::string text;
  for (const Command& c : run.commandLine) {
    if (c.kind == Kind::daily) text = c.text;
  }
  return text;
}

// The drift bookkeeping goes back to the command file, unless a record
// lacks its time. Returns an ending that stops the run before its report.
Stop keepBookkeeping(Run& run) {
  if (!run.rewritesCommandFile || run.recordWithoutClock) return goOn;
  // A new A= restarts the bookkeeping now: without a time it cannot.
  if (!finishDriftBookkeeping(run) && dailyOnCommandLine(run)) {
    notRecordedWithoutClock(run, "Daily adjustment", "recorded", dailyArgument(run));
  }
  if (run.recordWithoutClock) return goOn;
  const cmdfile::Update updated = cmdfile::updateCommandSection(run.commandFile, sectionLines(run));
  if (updated == cmdfile::Update::Failed) return Ending::failed;
  if (updated == cmdfile::Update::NotKept) endAs(run, Ending::failed);
  return goOn;
}

Ending runCommands(Run& run, int argc, char** argv) {
  if (!zone::loadPredefinedZones()) return Ending::failed;
  run.paths = progpath::findProgramPaths(argc > 0 ? argv[0] : "");
  run.commandFile = cmdfile::commandFileOf(run.paths);
  run.commandLine = commands::parseArguments(argc, argv);
  if (const Stop stop = runPass(run, PassKind::checking)) return *stop;
  // A run that will rewrite the command file holds it before it sends
  // anything: one that cannot have it ends having changed nothing.
  if (run.rewritesCommandFile && cmdfile::holdCommandFile(run.commandFile) == cmdfile::Update::Failed) {
    return Ending::failed;
  }
  if (const Stop stop = runPass(run, PassKind::applying)) return *stop;
  keepDaylightDecision(run);
  if (const Stop stop = keepBookkeeping(run)) return *stop;
  cmdfile::releaseCommandFile(run.commandFile);
  if (dos::calendarSetElsewhere()) std::printf("%s", calendarSetElsewhereText);
  const std::optional<driverlink::AdjustmentFigures> figures = drift::reportFigures(run.records);
  driverlink::printStatusReport(figures ? &*figures : nullptr);
  return run.ending;
}

// A connection mode that a killed run left is put back before anything is
// read or sent, and said; the run then ends with a warning at least.
Ending runAll(Run& run, int argc, char** argv) {
  std::printf("TYM %s\n", programVersion);
  const bool putBack = driverlink::putBackInterruptedConnection();
  const Ending ending = runCommands(run, argc, argv);
  return putBack && ending == Ending::normal ? Ending::warned : ending;
}

}  // namespace

namespace {

// Why a run would refuse the file at path (a host path), by the checks a run
// makes, without making or locking anything; empty when it would not.
std::string placeRefusal(const progpath::ProgramPaths& paths, const std::string& path, bool fileToo) {
  if (std::string problem = progpath::placeProblemOf(paths, path); !problem.empty()) return problem;
  const safefile::PlaceCheck place = safefile::checkPlace(path, fileToo);
  return place.outcome == safefile::PlaceOutcome::own ? "" : place.problem;
}

}  // namespace

int printPlaces(const char* argv0) {
  const progpath::ProgramPaths paths = progpath::findProgramPaths(argv0);
  const std::string commandHost = progpath::hostPath(cmdfile::commandFileOf(paths).path);
  const std::string imageHost = progpath::hostPath(imagesave::resolveSaveName(paths, "/S"));
  // A place that cannot be found is shown as it is named, not as a path.
  const bool found = paths.placeProblem.empty();
  const std::string commandFile = found ? progpath::fullPath(commandHost) : commandHost;
  const std::string image = found ? progpath::fullPath(imageHost) : imageHost;
  const char* why = paths.place == progpath::FilePlace::named           ? "TYM_DIR"
                    : paths.place == progpath::FilePlace::besideProgram ? "beside the program"
                                                                        : "the user's configuration directory";
  struct stat st {};
  const bool absent = stat(commandFile.c_str(), &st) != 0 && errno == ENOENT;
  std::printf("Command file : %s (%s%s)\n", commandFile.c_str(), why, absent ? "; no file yet" : "");
  if (const std::string refusal = placeRefusal(paths, commandHost, true); !refusal.empty()) {
    std::printf("  refused    : %s\n", refusal.c_str());
  }
  std::printf("/S image     : %s\n", image.c_str());
  if (const std::string refusal = placeRefusal(paths, imageHost, false); !refusal.empty()) {
    std::printf("  refused    : %s\n", refusal.c_str());
  }
  const std::string machine = dos::machineDirectory();
  if (machine.empty()) {
    // Named as the run would look for it; the run itself says why there is none.
    std::printf("Simulated PC : $HOME/.local/state/simpc\n");
    std::printf("  refused    : no machine directory: set SIMPC_DIR, XDG_STATE_HOME or HOME to an absolute path\n");
  } else {
    std::printf("Simulated PC : %s\n", progpath::fullPath(machine).c_str());
  }
  return exitNormal;
}

int runTym(int argc, char** argv) {
  Run run{};
  driverlink::startChannel();
  const Ending ending = runAll(run, argc, argv);
  // No password outlives the run, whichever way it ended.
  driverlink::closeChannel();
  zone::unloadPredefinedZones();
  cmdfile::releaseCommandFile(run.commandFile);
  return exitCode(ending);
}

}  // namespace tym
