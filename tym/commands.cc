/*
 * Turns one argument or stored function into a Command. A "?" in the help position is tested
 * first. Next, a leading '/' or '-' makes an option chosen by its second character. Anything else
 * is a function chosen by its first character. Each parser sets kind before checking the form, so
 * a malformed argument keeps its kind with valid false, and only an unrecognized letter gives
 * Kind::unknown.
 */
#include "tym/commands.h"

#include <optional>

#include "drift/adjust.h"
#include "text/textscan.h"

namespace tym::commands {
namespace {

using textscan::charAt;
using textscan::foldUpper;

bool isOption(const char* text) { return text[0] == '/' || text[0] == '-'; }

// The second-character test holds for any text, so "C?" is a help request just as "/?" is; the
// third character counts only after an option sign, as in "-I?".
bool isHelpRequest(const char* text) {
  return charAt(text, 1) == '?' || (isOption(text) && charAt(text, 2) == '?');
}

bool valid(textscan::ParseResult result) { return result == textscan::ParseResult::Valid; }

void parseOption(Command& c) {
  // Only the second character picks the option, and anything after it (",C" in "/I,C") is not
  // looked at here; a lone "/" reads its terminator and falls to unknown, whose return skips the
  // valid line below.
  switch (foldUpper(charAt(c.text.c_str(), 1))) {
    case 'B': c.kind = Kind::nothing; break;
    case 'I': c.kind = Kind::commandFile; c.readMode = cmdfile::ReadMode::All; break;
    case 'M': c.kind = Kind::commandFile; c.readMode = cmdfile::ReadMode::Adjustments; break;
    case 'P': c.kind = Kind::password; c.off = foldUpper(charAt(c.text.c_str(), 2)) == 'N'; break;
    case 'S': c.kind = Kind::save; break;
    default: c.kind = Kind::unknown; return;
  }
  c.valid = true;
}

void parseConnection(Command& c) {
  const char* text = c.text.c_str();
  c.kind = Kind::connection;
  // Kind is already connection, so "C" or "C=X" stays a connection with valid false.
  if (charAt(text, 1) != '=') return;
  const std::optional<driverlink::Connection> mode = driverlink::connectionForLetter(charAt(text, 2));
  if (!mode) return;
  c.connection = *mode;
  c.valid = true;
}

void parseSetBoth(Command& c) {
  const char* text = c.text.c_str();
  c.kind = Kind::setBoth;
  c.clock = foldUpper(charAt(text, 2));
  c.valid = charAt(text, 1) == '=' && (c.clock == 'C' || c.clock == 'D');
}

// D=: Windows is asked about by the run, for a D= function only.
void parseDisplay(Command& c) {
  c.kind = Kind::display;
  c.displayResult = display::parseDisplay(c.text.c_str(), &c.display);
  c.valid = c.displayResult == display::Result::Valid;
}

// TZ=: a listing asked for, or a name that is no pre-defined zone, is said
// by the run.
void parseZone(Command& c) {
  c.kind = Kind::zone;
  c.zoneResult = zone::parseZoneRule(c.text.c_str(), &c.zoneRule);
  c.valid = c.zoneResult == zone::Result::Parsed;
}

void parseFunction(Command& c) {
  const char* text = c.text.c_str();
  // Empty text reads its terminator here and gets Kind::unknown, as "=" does.
  switch (foldUpper(text[0])) {
    case 'A':
      c.kind = Kind::daily;
      // The && keeps text + 2 from being parsed when the second character is not '=', so a bare
      // "A" never reads past its end.
      c.valid = charAt(text, 1) == '=' && valid(adjust::parseSecondsAndHundredths(text + 2, &c.amount));
      return;
    case 'C': parseConnection(c); return;
    case 'D': parseDisplay(c); return;
    case 'L': c.kind = Kind::last; c.valid = valid(adjust::parseLastAdjustment(text, &c.record)); return;
    case 'M': c.kind = Kind::manual; c.valid = valid(adjust::parseManualAdjustment(text, &c.record, &c.dated)); return;
    case 'R': c.kind = Kind::limits; c.valid = valid(limits::parseTimeChangeLimits(text, &c.restriction)); return;
    case 'S': parseSetBoth(c); return;
    case 'T': parseZone(c); return;
    case 'W': c.kind = Kind::warning; c.valid = valid(warning::parseWarningRange(text, &c.warning)); return;
    default: c.kind = Kind::unknown; return;
  }
}

}  // namespace

Command parseCommand(const std::string& text, int slot) {
  Command c;
  c.text = text;
  c.slot = slot;
  // Help is tested before the option sign, so "/I?" is a help request rather than /I.
  if (isHelpRequest(c.text.c_str())) {
    c.kind = Kind::help;
  } else if (isOption(c.text.c_str())) {
    parseOption(c);
  } else {
    parseFunction(c);
  }
  return c;
}

std::vector<Command> parseArguments(int argc, char** argv) {
  std::vector<Command> commands;
  // argv[0], the program's name, is skipped, and each command keeps the default slot -1.
  for (int i = 1; i < argc; ++i) commands.push_back(parseCommand(argv[i]));
  return commands;
}

std::vector<Command> parseStored(const std::string* table, int count) {
  std::vector<Command> commands;
  for (int i = 0; i < count; ++i) commands.push_back(parseCommand(table[i], i));
  return commands;
}

bool hasKind(const std::vector<Command>& commands, Kind kind) {
  for (const Command& c : commands) {
    if (c.kind == kind) return true;
  }
  return false;
}

}  // namespace tym::commands
