// TYM's usage screen, its help text of each function and option, and the
// report of an invalid argument.
//
// Everything goes to standard output. Texts are UTF-8 with LF line ends; each
// help text and the usage screen begins with a newline (so it starts on a
// fresh line, or leaves an empty one) and ends with one. Scripts match these
// texts, so their wording, misspellings included, is part of the interface.
#pragma once

#include <string>

namespace tym::help {

// Explains one argument: a help request (a function letter followed by "?",
// "/?", or an option letter between "/" or "-" and "?") or an argument that
// failed its parser.
//
// argument: the whole argument text as given, any bytes, NUL-terminated.
// fromFile: the argument is a stored function from the command file; error
//           lines are then followed by "\nError occurred in file.", and
//           by a newline and location when that is not empty.
// location: where the stored function stands ("/u/TYM.INI:4").
//
// Prints, in order: the "Incorrect argument format: %s" or "Incorrect option
// format: %s" line when the argument is not exactly a help request, the
// "\nUrecognizable argument: %s" / "\nUrecognizable option: %s" line when its
// letter names nothing, the file notice, then the help of the named function
// or option, or else the usage screen.
//
// What the report said.
enum class [[nodiscard]] Result : uint8_t {
  HelpShown,  // the help text of a well-formed help request; the run goes on
  Refused,    // the argument was reported as an error; the run ends
};
Result reportArgument(const char* argument, bool fromFile, const std::string& location = {});

}  // namespace tym::help
