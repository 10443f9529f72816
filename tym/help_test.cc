/*
 * Checks help::reportArgument by capturing standard output around each call, then comparing both
 * the returned result and the exact bytes printed. kHelpTexts holds each help text once, keyed by
 * the help request that prints it. textOf looks the texts up, so each case in CasesTable names
 * only the prefix printed before the help and the request whose text follows.
 * EachRequestPrintsItsExactText first proves every table entry against the code, so a later
 * mismatch points at the prefix or at the choice of help rather than at a text.
 */
#include "tym/help.h"

#include <gtest/gtest.h>

#include <string>

namespace tym {
namespace {

// Short names for the two results, so that each row of the case table stays on one line.
constexpr help::Result shown = help::Result::HelpShown;
constexpr help::Result refused = help::Result::Refused;

// What one call to reportArgument returned, together with everything it wrote to standard output
// during that call.
struct Report {
  help::Result result;
  std::string output;
};

// Captures standard output only for the duration of the call, so each report holds the text of one
// argument. The location is left empty, so a fromFile error ends with the file notice alone and no
// location line follows it.
Report report(const std::string& argument, bool fromFile = false) {
  testing::internal::CaptureStdout();
  const help::Result result = help::reportArgument(argument.c_str(), fromFile);
  return {result, testing::internal::GetCapturedStdout()};
}

// The exact text of every help request, as the design gives it: the one
// copy of the texts in the tests. Each begins and ends with a newline.
const struct HelpText {
  // The argument that prints the text, in its canonical form: a function letter and "?", or "/"
  // with an option letter and "?", or "/?" for the usage screen.
  const char* request;
  // Compared with == against the whole captured output, so any differing byte fails the test,
  // including a missing leading or trailing newline.
  const char* text;
} kHelpTexts[] = {
    {.request = "/?",
     .text = "\n"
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
         "TYM f? \\o? - Display help for function or option.\n"},
    {.request = "A?",
     .text = "\n"
         "TYM A=[\xC2\xB1]sss.cc\n"
         "\xC2\xB1sss.cc - Number of seconds and 100ths per day to\n"
         "          adjust the clock.  A= is used in conjunction\n"
         "          with L= and the TYM.INI file to automatically\n"
         "          adjust the calendar clock for drift.\n"},
    {.request = "C?",
     .text = "\n"
         "TYM C=[A|D|R|W]\n"
         "C=A    -   All reads and writes use the calendar clock.\n"
         "C=D    -   Disconnects the clocks so only the DOS clock changes.\n"
         "C=R    -   Reads the calendar clock periodically and writes it always.\n"
         "C=W    -   Writes the calendar clock but only reads the DOS clock.\n"},
    {.request = "D?",
     .text = "\n"
         "TYM D=[N][x,y,a[,12|,24]]\n"
         "D=N     -  Turns off the continuous display.\n"
         "D=x,y,a -  Turns on the continuous display at:\n"
         "      x =  Character position on line (first = 0).\n"
         "      y =  Line on the screen (top = 0).\n"
         "      a =  Display attribute in hex.  Two digits:\n"
         "           First digit is background color.\n"
         "           Second digit is text color.\n"
         "    ,12 =  Sets 12-hour time mode.\n"
         "    ,24 =  Sets 24-hour time mode (default).\n"},
    {.request = "L?",
     .text = "\n"
         "TYM L=YYYY-MM-DD,hh:mm:ss,\xC2\xB1sss.cc\n"
         "L= triggers the calculation to see if a clock adjustment\n"
         "   is necessary.  It usually appears only in the TYM.INI\n"
         "   file and is usually created by TYM.  It may be\n"
         "   entered from the command line to force immediate\n"
         "   adjustments.\n"
         "YYYY-MM-DD -   is the date of the last adjustment.\n"
         "hh:mm:ss   -   is the time of the last adjustment.\n"
         "\xC2\xB1sss.cc    -   is the remaining adjustment and is\n"
         "               normally less than 1 second.\n"},
    {.request = "M?",
     .text = "\n"
         "TYM M=\xC2\xB1sss.cc[,YYYY-MM-DD,hh:mm:ss]\n"
         "M= Saves the manual adjustment amount and the time at\n"
         "   which the adjustment was made.  If the date and\n"
         "   are missing, the current time is used.\n"
         "\xC2\xB1sss.cc    - Number of seconds and 100ths of adjustment.\n"
         "YYYY-MM-DD - is the date of the adjustment.\n"
         "hh:mm:ss   - is the time of the adjustment.\n"},
    {.request = "R?",
     .text = "\n"
         "TYM R=[A|N|B-hh:mm:ss|F+hh:mm:ss|R]\n"
         "A             -   All time changes are restricted.\n"
         "N             -   No time changes are restricted (resets A).\n"
         "B[-]hh:mm:ss  -   Time changes backwards of more than\n"
         "                  hh:mm:ss are ignored.\n"
         "F[+]hh:mm:ss  -   Time changes forwards of more than\n"
         "                  hh:mm:ss are ignored.\n"
         "R             -   Remove limits set by B and F.\n"},
    {.request = "S?",
     .text = "\n"
         "TYM S=[C|D]\n"
         "C  -   Set both clocks to time in calendar clock.\n"
         "D  -   Set both clocks to time in DOS clock.\n"},
    {.request = "T?",
     .text = "\n"
         "TYM TZ=:xxx    or\n"
         "TYM TZ=StandardOffset[Daylight[Offset][,Today,Tostd]]\n"
         ":xxx       -   Set the time zone to pre-defined zone xxx.\n"
         "Standard   -   Name of standard time zone.\n"
         "Offset     -   Difference between UTC (GMT) and local.\n"
         "               Offset format is [\xC2\xB1]hh[:mm[:ss]].\n"
         "Daylight   -   Name of daylight time zone.  None, if missing.\n"
         "Offset     -   As for standard.  If missing then 1 hour after standard.\n"
         "Today      -   Rule for switch to daylight savings time.\n"
         "               Format is [Jn|n|Mm.w.d][/hh[:mm[:ss]]]\n"
         "   Jn      -   Julian day of year n = 1 - 365.\n"
         "   n       -   Julian day of year n = 0 - 365.\n"
         "   Mm.w.d  -   Month m, Week w, Day of week d.\n"
         "   hh:mm:ss-   If missing, use 02:00:00.\n"
         "Tostd      -   Rule for switch to standard time.\n"},
    {.request = "W?",
     .text = "\n"
         "TYM W=[N]-d/hh:mm:ss,+d/hh:mm:ss[,YYYY-MM-DD,hh:mm:ss]\n"
         "N          -   If present, do not pause.  Just set ERRORLEVEL = 1.\n"
         "               NOTE:  - and + are optional.\n"
         "d          -   Number of days allowed.\n"
         "hh:mm:ss   -   Time interval allowed.\n"
         "YYYY-MM-DD -   Date last checked.\n"
         "hh:mm:ss   -   Time last checked.\n"
         "If date and time are missing, no check is performed.\n"
         "Always write to TYM.INI with current date and time.\n"},
    {.request = "/B?",
     .text = "\n"
         "TYM /B\n"
         "Do not switch to full screen mode.\n"
         "Used in .BAT files when no other fields apply.\n"},
    {.request = "/I?",
     .text = "\n"
         "TYM /I[path\\][file][,C]\n"
         "Use functions from a file.\n"
         "path\\  -   Drive and directory.\n"
         "           If not given, use directory containing TYM.EXE.\n"
         "file   -   File name for stored functions.\n"
         "           If not given, use TYM.INI.\n"
         ",C     -   Updating read-only file allowed.\n"},
    {.request = "/M?",
     .text = "\n"
         "TYM /M[path\\][file][,C]\n"
         "Use only M= functions from a file.\n"
         "path\\  -   Drive and directory.\n"
         "           If not given, use directory containing TYM.EXE.\n"
         "file   -   File name for stored functions.\n"
         "           If not given, use TYM.INI.\n"
         ",C     -   Updating read-only file allowed.\n"},
    {.request = "/P?",
     .text = "\n"
         "TYM /P[N]\n"
         "Enable /P or disable /PN password checking.\n"},
    {.request = "/S?",
     .text = "\n"
         "TYM /S[path\\][file]\n"
         "Save new copy of ZEDAR.OZI.\n"
         "path\\  -   Drive and directory.\n"
         "           If not given, use directory containing TYM.EXE.\n"
         "file   -   File name for stored functions.\n"
         "           If not given, use CLOCK.NEW.\n"},
};

// Finds the text by an exact, case-sensitive match, so a case must name the canonical request
// ("A?", "/B?") and not the argument as typed ("a?", "-b?").
std::string textOf(const std::string& request) {
  for (const HelpText& h : kHelpTexts) {
    if (request == h.request) return h.text;
  }
  // ADD_FAILURE is used rather than FAIL because FAIL returns and only compiles in a void
  // function. The test carries on, and the empty text then also makes the output comparison fail,
  // which shows what was printed.
  ADD_FAILURE() << "no help text for " << request;
  return {};
}

// Each entry is sent exactly as written, so each must be taken as a well-formed request: the
// result is HelpShown and nothing is printed but its text, with no error line or file notice. The
// usage screen "/?" is among them, and the other tests rely on it whenever they expect the usage.
TEST(HelpTexts, EachRequestPrintsItsExactText) {
  for (const HelpText& h : kHelpTexts) {
    const Report r = report(h.request);
    EXPECT_EQ(r.result, shown) << h.request;
    EXPECT_EQ(r.output, h.text) << h.request;
  }
}

// One argument and what reportArgument must do with it; the expected output is prefix followed by
// textOf(helpOf).
struct Case {
  const char* argument;
  // Passed through to reportArgument. In every refused row where this is true, the prefix ends
  // with "\nError occurred in file." right after the error line.
  bool fromFile = false;
  // The file notice ends without a newline because every help text begins with one.
  const char* prefix = "";  // printed before the help text
  const char* helpOf;       // help request whose text follows, "/?" = usage
  // Defaults to shown; every row with a nonempty prefix sets refused.
  help::Result result = shown;
};

TEST(HelpReportArgument, CasesTable) {
  const Case cases[] = {
      // Well-formed help requests.
      {.argument = "a?", .helpOf = "A?"},
      {.argument = "c?", .fromFile = true, .helpOf = "C?"},  // a stored help request is just help
      {.argument = "t?", .helpOf = "T?"},
      {.argument = "-b?", .helpOf = "/B?"},
      {.argument = "/i?", .fromFile = true, .helpOf = "/I?"},
      {.argument = "/??", .helpOf = "/?"},
      {.argument = "-?", .helpOf = "/?"},
      // Help requests for letters that name nothing.
      {.argument = "X?", .prefix = "\nUrecognizable argument: X?", .helpOf = "/?", .result = refused},
      {.argument = "x?", .fromFile = true, .prefix = "\nUrecognizable argument: x?\nError occurred in file.", .helpOf = "/?", .result = refused},
      {.argument = "\xE1?", .prefix = "\nUrecognizable argument: \xE1?", .helpOf = "/?", .result = refused},  // not folded
      {.argument = "/x?", .prefix = "\nUrecognizable option: /x?", .helpOf = "/?", .result = refused},
      {.argument = "-Z?", .fromFile = true, .prefix = "\nUrecognizable option: -Z?\nError occurred in file.", .helpOf = "/?", .result = refused},
      // Malformed function arguments: their own help when the letter names one.
      {.argument = "A?X", .prefix = "Incorrect argument format: A?X", .helpOf = "A?", .result = refused},
      {.argument = "TZ?", .prefix = "Incorrect argument format: TZ?", .helpOf = "T?", .result = refused},
      {.argument = "C=X", .fromFile = true, .prefix = "Incorrect argument format: C=X\nError occurred in file.", .helpOf = "C?", .result = refused},
      {.argument = "X=1", .prefix = "Incorrect argument format: X=1", .helpOf = "/?", .result = refused},
      {.argument = "X=1", .fromFile = true, .prefix = "Incorrect argument format: X=1\nError occurred in file.", .helpOf = "/?", .result = refused},
      {.argument = "?", .prefix = "Incorrect argument format: ?", .helpOf = "/?", .result = refused},
      {.argument = "", .prefix = "Incorrect argument format: ", .helpOf = "/?", .result = refused},
      // Malformed options: the option's help when its letter names one.
      {.argument = "/X", .prefix = "Incorrect option format: /X", .helpOf = "/?", .result = refused},
      {.argument = "/P?x", .prefix = "Incorrect option format: /P?x", .helpOf = "/P?", .result = refused},
      {.argument = "-m", .fromFile = true, .prefix = "Incorrect option format: -m\nError occurred in file.", .helpOf = "/M?", .result = refused},
      {.argument = "/?x", .prefix = "Incorrect option format: /?x", .helpOf = "/?", .result = refused},
      {.argument = "/", .prefix = "Incorrect option format: /", .helpOf = "/?", .result = refused},
      {.argument = "-", .fromFile = true, .prefix = "Incorrect option format: -\nError occurred in file.", .helpOf = "/?", .result = refused},
  };
  // Each row is captured separately. EXPECT is used rather than ASSERT so that one failing row
  // does not hide the rest, and the argument and fromFile are streamed into the message because
  // rows carry no names.
  for (const Case& c : cases) {
    const Report r = report(c.argument, c.fromFile);
    EXPECT_EQ(r.result, c.result) << "argument \"" << c.argument << "\"";
    // The expected text is built from the table, so a wording change is made once in kHelpTexts
    // and every case follows it.
    EXPECT_EQ(r.output, std::string(c.prefix) + textOf(c.helpOf))
        << "argument \"" << c.argument << "\" fromFile " << c.fromFile;
  }
}

// A 5002-byte argument of bytes that are not valid UTF-8 must come back unchanged in the format
// line, so the report may neither cut it to a fixed buffer nor filter bytes. Its letter C still
// names a function, so C's help follows.
TEST(HelpReportArgument, LongArgumentIsEchoedWhole) {
  const std::string argument = "C=" + std::string(5000, '\xFF');
  const Report r = report(argument);
  EXPECT_EQ(r.result, refused);
  EXPECT_EQ(r.output, "Incorrect argument format: " + argument + textOf("C?"));
}

}  // namespace
}  // namespace tym
