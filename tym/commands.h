// The typed command list: every argument of the command line and every
// stored function of the command file, parsed into what it asks for before
// the run does anything. The parsers here print nothing and read no clock
// or file; what an argument means against the driver's state, and the
// clock reads and messages that go with it (D= under Windows, the TZ=
// listing, the present time of a W= without a date), are the run's (run.h).
// A TZ= is parsed against the pre-defined zones, which must be loaded
// (zone::loadPredefinedZones) before a list is made.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "driverlink/status.h"
#include "clocks/display.h"
#include "clocks/limits.h"
#include "clocks/warning.h"
#include "drift/records.h"
#include "files/cmdfile.h"
#include "time/zone.h"

namespace tym::commands {

enum class Kind : uint8_t {
  help,         // "?" as the second character, or an option's third
  connection,   // C=
  daily,        // A=
  last,         // L=
  manual,       // M=
  display,      // D=
  limits,       // R=
  setBoth,      // S=
  zone,         // TZ= (any argument starting with T)
  warning,      // W=
  commandFile,  // /I or /M: the stored functions of the command file
  password,     // /P, or /PN
  save,         // /S
  nothing,      // /B: accepted and ignored
  unknown,      // no function or option of TYM: refused where it stands
};

struct Command {
  Kind kind = Kind::unknown;
  std::string text;    // the argument as given
  int slot = -1;       // a stored function's entry in the command file's table; -1 on the command line
  bool valid = false;  // the text is well formed (TZ=: it names a rule)
  // What the text says, by kind.
  driverlink::Connection connection = driverlink::Connection::Disconnected;  // C=
  int16_t amount = 0;                  // A=, hundredths of a second per day
  drift::AdjustmentEntry record{};     // L=; M=, whose time counts only when dated
  bool dated = false;                  // M=: named its time, else it takes the calendar clock's
  char clock = 'C';                    // S=: 'C' or 'D', the clock the other takes its time from
  bool off = false;                    // /PN: protection off
  cmdfile::ReadMode readMode = cmdfile::ReadMode::All;  // /I: All, /M: Adjustments
  display::Result displayResult = display::Result::NotAFunction;  // D=: only a function meets Windows
  display::DisplaySetting display{};    // D=
  limits::Restriction restriction{};    // R=
  zone::Result zoneResult = zone::Result::FormatError;  // TZ=: a listing asked for, or an unknown name
  zone::ZoneRule zoneRule{};            // TZ=
  warning::WarningArgument warning{};   // W=; without a date the run takes the clock's time
};

// One argument, or the stored function in entry slot of the command file's
// table (slot -1: the command line).
[[nodiscard]] Command parseCommand(const std::string& text, int slot = -1);

// The command line's arguments after the program's name.
[[nodiscard]] std::vector<Command> parseArguments(int argc, char** argv);

// The stored functions table[0..count-1], each with its slot.
[[nodiscard]] std::vector<Command> parseStored(const std::string* table, int count);

// True when commands hold one of kind.
[[nodiscard]] bool hasKind(const std::vector<Command>& commands, Kind kind);

}  // namespace tym::commands
