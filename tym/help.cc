/*
 * Answers a help request for one argument: a function such as "A?" or an option such as "/B?" or
 * "-B?". The folded first letter (the second, for options) picks a help text from two separate
 * tables. A malformed or unknown request prints an error, and, for arguments taken from a file, a
 * notice with where it stands. Some help text is printed in every case: the matched text, or the
 * usage screen when none matched. The Result tells the caller whether the request was accepted.
 */
#include "tym/help.h"

#include <cstdio>

#include "text/textscan.h"

namespace tym::help {
namespace {

// The texts go out through printf with "%s", so their bytes are printed as they stand and any '%'
// in them is never read as a conversion.
constexpr const char* kUsage =
    "\n"
    "TYM usage:\n"
    "TYM [A=...] [C=A|D|R|W] [D=x,y,a] [L=...] [M=...] [R=A|B|F|N|R]\n"
    "    [S=C|D] [TZ=...] [W=...] [/B] [/I] [/P] [/S] [/?]\n"
    "\n"
    "TYM        - Displays status and times.\n"
    "TYM A=...  - Sets a daily calendar clock adjustment.\n"
    "TYM C=...  - Sets connection mode.\n"
    "TYM D=...  - Sets continuous time display.\n"
    "TYM L=...  - Sets the last adjustment time and remainder.\n"
    "TYM M=...  - Save adjustment amount for calculation.\n"
    "TYM R=...  - Sets restrictions on clock changes.\n"
    "TYM S=...  - Sets both clocks to the same time.\n"
    "TYM TZ=... - Sets the DOS clock to the local time.\n"
    "TYM W=...  - Sets a range of time change for warnings.\n"
    "TYM /B     - Do not enter full screen mode.\n"
    "TYM /I     - Adds TYM.INI to the commands.\n"
    "TYM /M     - Process M= from TYM.INI.\n"
    "TYM /P     - Enables password protection.\n"
    "TYM /S     - Save current ZEDAR.OZI.\n"
    "TYM /?     - Displays this message.\n"
    "TYM f? \\o? - Display help for function or option.\n";

constexpr const char* kHelpA =
    "\n"
    "TYM A=[±]sss.cc\n"
    "±sss.cc - Number of seconds and 100ths per day to\n"
    "          adjust the clock.  A= is used in conjunction\n"
    "          with L= and the TYM.INI file to automatically\n"
    "          adjust the calendar clock for drift.\n";

constexpr const char* kHelpC =
    "\n"
    "TYM C=[A|D|R|W]\n"
    "C=A    -   All reads and writes use the calendar clock.\n"
    "C=D    -   Disconnects the clocks so only the DOS clock changes.\n"
    "C=R    -   Reads the calendar clock periodically and writes it always.\n"
    "C=W    -   Writes the calendar clock but only reads the DOS clock.\n";

constexpr const char* kHelpD =
    "\n"
    "TYM D=[N][x,y,a[,12|,24]]\n"
    "D=N     -  Turns off the continuous display.\n"
    "D=x,y,a -  Turns on the continuous display at:\n"
    "      x =  Character position on line (first = 0).\n"
    "      y =  Line on the screen (top = 0).\n"
    "      a =  Display attribute in hex.  Two digits:\n"
    "           First digit is background color.\n"
    "           Second digit is text color.\n"
    "    ,12 =  Sets 12-hour time mode.\n"
    "    ,24 =  Sets 24-hour time mode (default).\n";

constexpr const char* kHelpL =
    "\n"
    "TYM L=YYYY-MM-DD,hh:mm:ss,±sss.cc\n"
    "L= triggers the calculation to see if a clock adjustment\n"
    "   is necessary.  It usually appears only in the TYM.INI\n"
    "   file and is usually created by TYM.  It may be\n"
    "   entered from the command line to force immediate\n"
    "   adjustments.\n"
    "YYYY-MM-DD -   is the date of the last adjustment.\n"
    "hh:mm:ss   -   is the time of the last adjustment.\n"
    "±sss.cc    -   is the remaining adjustment and is\n"
    "               normally less than 1 second.\n";

constexpr const char* kHelpM =
    "\n"
    "TYM M=±sss.cc[,YYYY-MM-DD,hh:mm:ss]\n"
    "M= Saves the manual adjustment amount and the time at\n"
    "   which the adjustment was made.  If the date and\n"
    "   are missing, the current time is used.\n"
    "±sss.cc    - Number of seconds and 100ths of adjustment.\n"
    "YYYY-MM-DD - is the date of the adjustment.\n"
    "hh:mm:ss   - is the time of the adjustment.\n";

constexpr const char* kHelpR =
    "\n"
    "TYM R=[A|N|B-hh:mm:ss|F+hh:mm:ss|R]\n"
    "A             -   All time changes are restricted.\n"
    "N             -   No time changes are restricted (resets A).\n"
    "B[-]hh:mm:ss  -   Time changes backwards of more than\n"
    "                  hh:mm:ss are ignored.\n"
    "F[+]hh:mm:ss  -   Time changes forwards of more than\n"
    "                  hh:mm:ss are ignored.\n"
    "R             -   Remove limits set by B and F.\n";

constexpr const char* kHelpS =
    "\n"
    "TYM S=[C|D]\n"
    "C  -   Set both clocks to time in calendar clock.\n"
    "D  -   Set both clocks to time in DOS clock.\n";

constexpr const char* kHelpTZ =
    "\n"
    "TYM TZ=:xxx    or\n"
    "TYM TZ=StandardOffset[Daylight[Offset][,Today,Tostd]]\n"
    ":xxx       -   Set the time zone to pre-defined zone xxx.\n"
    "Standard   -   Name of standard time zone.\n"
    "Offset     -   Difference between UTC (GMT) and local.\n"
    "               Offset format is [±]hh[:mm[:ss]].\n"
    "Daylight   -   Name of daylight time zone.  None, if missing.\n"
    "Offset     -   As for standard.  If missing then 1 hour after standard.\n"
    "Today      -   Rule for switch to daylight savings time.\n"
    "               Format is [Jn|n|Mm.w.d][/hh[:mm[:ss]]]\n"
    "   Jn      -   Julian day of year n = 1 - 365.\n"
    "   n       -   Julian day of year n = 0 - 365.\n"
    "   Mm.w.d  -   Month m, Week w, Day of week d.\n"
    "   hh:mm:ss-   If missing, use 02:00:00.\n"
    "Tostd      -   Rule for switch to standard time.\n";

constexpr const char* kHelpW =
    "\n"
    "TYM W=[N]-d/hh:mm:ss,+d/hh:mm:ss[,YYYY-MM-DD,hh:mm:ss]\n"
    "N          -   If present, do not pause.  Just set ERRORLEVEL = 1.\n"
    "               NOTE:  - and + are optional.\n"
    "d          -   Number of days allowed.\n"
    "hh:mm:ss   -   Time interval allowed.\n"
    "YYYY-MM-DD -   Date last checked.\n"
    "hh:mm:ss   -   Time last checked.\n"
    "If date and time are missing, no check is performed.\n"
    "Always write to TYM.INI with current date and time.\n";

constexpr const char* kHelpOptionB =
    "\n"
    "TYM /B\n"
    "Do not switch to full screen mode.\n"
    "Used in .BAT files when no other fields apply.\n";

constexpr const char* kHelpOptionI =
    "\n"
    "TYM /I[path\\][file][,C]\n"
    "Use functions from a file.\n"
    "path\\  -   Drive and directory.\n"
    "           If not given, use directory containing TYM.EXE.\n"
    "file   -   File name for stored functions.\n"
    "           If not given, use TYM.INI.\n"
    ",C     -   Updating read-only file allowed.\n";

constexpr const char* kHelpOptionM =
    "\n"
    "TYM /M[path\\][file][,C]\n"
    "Use only M= functions from a file.\n"
    "path\\  -   Drive and directory.\n"
    "           If not given, use directory containing TYM.EXE.\n"
    "file   -   File name for stored functions.\n"
    "           If not given, use TYM.INI.\n"
    ",C     -   Updating read-only file allowed.\n";

constexpr const char* kHelpOptionP =
    "\n"
    "TYM /P[N]\n"
    "Enable /P or disable /PN password checking.\n";

constexpr const char* kHelpOptionS =
    "\n"
    "TYM /S[path\\][file]\n"
    "Save new copy of ZEDAR.OZI.\n"
    "path\\  -   Drive and directory.\n"
    "           If not given, use directory containing TYM.EXE.\n"
    "file   -   File name for stored functions.\n"
    "           If not given, use CLOCK.NEW.\n";

// Printed only for arguments that came from a file, ahead of the location the caller passes.
constexpr const char* kFileNotice = "\nError occurred in file.";

// Only a to z are folded: other bytes, those above 127 included, must pass
// through unchanged.
unsigned char foldUpper(char c) { return static_cast<unsigned char>(textscan::foldUpper(c)); }

// The help of the function whose folded first letter is given, or nullptr.
const char* functionHelp(unsigned char letter) {
  switch (letter) {
    case 'A': return kHelpA;
    case 'C': return kHelpC;
    case 'D': return kHelpD;
    case 'L': return kHelpL;
    case 'M': return kHelpM;
    case 'R': return kHelpR;
    case 'S': return kHelpS;
    case 'T': return kHelpTZ;
    case 'W': return kHelpW;
    default: return nullptr;
  }
}

// The help of the option whose folded letter is given ("?" is the usage
// screen), or nullptr.
const char* optionHelp(unsigned char letter) {
  // This table is separate from the function table: 'M' and 'S' mean /M and /S here, not M= and
  // S=, and '?' maps the bare "/?" to the usage screen.
  switch (letter) {
    case '?': return kUsage;
    case 'B': return kHelpOptionB;
    case 'I': return kHelpOptionI;
    case 'M': return kHelpOptionM;
    case 'P': return kHelpOptionP;
    case 'S': return kHelpOptionS;
    default: return nullptr;
  }
}

// A single point of output for every help text.
void printText(const char* text) { std::printf("%s", text); }

// The notice of a stored function, then where it stands.
void printFileNotice(bool fromFile, const std::string& location) {
  // Command-line arguments get no notice at all.
  if (!fromFile) return;
  printText(kFileNotice);
  // An empty location leaves the notice on its own.
  if (!location.empty()) std::printf("\n%s", location.c_str());
}

// Exactly two characters, the second "?". Each index is read only after the
// one before it proved not to be the terminator.
bool isFunctionHelpRequest(const char* a) {
  // "A?" passes, while "A" and "AB?" fail; a[2] is only reached when a[1] is '?', which is not the
  // terminator.
  return a[0] != '\0' && a[1] == '?' && a[2] == '\0';
}

// "/?" or "/x?" with nothing after the "?" ("/??" is the second form).
bool isOptionHelpRequest(const char* a) {
  if (a[1] == '?' && a[2] == '\0') return true;
  return a[1] != '\0' && a[2] == '?' && a[3] == '\0';
}

Result reportOption(const char* argument, bool fromFile, const std::string& location) {
  Result result = Result::HelpShown;
  // A bad format still falls through to the lookup below, so "/BX" reports an error yet prints the
  // /B help.
  if (!isOptionHelpRequest(argument)) {
    std::printf("Incorrect option format: %s", argument);
    printFileNotice(fromFile, location);
    result = Result::Refused;
  }
  // For "/" alone this reads the terminator, which matches no option and so yields the usage
  // screen.
  const char* text = optionHelp(foldUpper(argument[1]));
  // A second error is only printed when the format was accepted, so each request reports at most
  // one problem. For example, "/X?" is well formed, but 'X' matches nothing, so it is refused
  // here.
  if (text == nullptr && result == Result::HelpShown) {
    std::printf("\nUrecognizable option: %s", argument);
    printFileNotice(fromFile, location);
    result = Result::Refused;
  }
  // Output happens even for refused requests, so the user always sees some help after an error.
  printText(text != nullptr ? text : kUsage);
  return result;
}

}  // namespace

// The first byte is folded before the prefix test; '/' and '-' are not letters, so folding leaves
// them as they are.
Result reportArgument(const char* argument, bool fromFile, const std::string& location) {
  const unsigned char first = foldUpper(argument[0]);
  // Both prefixes lead to the same option handling, so "-b?" and "/B?" behave alike.
  if (first == '/' || first == '-') return reportOption(argument, fromFile, location);

  Result result = Result::HelpShown;
  // "TZ?" has three characters, so it is refused as badly formed, yet its first letter still
  // selects and prints the TZ= help below.
  if (!isFunctionHelpRequest(argument)) {
    std::printf("Incorrect argument format: %s", argument);
    printFileNotice(fromFile, location);
    result = Result::Refused;
  }
  // The lookup uses the folded first byte, so "a?" and "A?" give the same text.
  const char* text = functionHelp(first);
  if (text == nullptr && result == Result::HelpShown) {
    std::printf("\nUrecognizable argument: %s", argument);
    printFileNotice(fromFile, location);
    result = Result::Refused;
  }
  // When no letter matched, the usage screen stands in, so something useful follows the error
  // message.
  printText(text != nullptr ? text : kUsage);
  return result;
}

}  // namespace tym::help
