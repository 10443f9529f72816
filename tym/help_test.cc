#include "tym/help.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace {

struct Report {
  int result;
  std::string output;
};

Report report(const std::string& argument, bool fromFile = false) {
  testing::internal::CaptureStdout();
  const int result = help::reportArgument(argument.c_str(), fromFile);
  return {result, testing::internal::GetCapturedStdout()};
}

std::string helpOf(const char* request) { return report(request).output; }

const char* const kUsage =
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

TEST(UsageScreen, IsExactBytesForBothOptionPrefixes) {
  for (const char* request : {"/?", "-?"}) {
    const Report r = report(request);
    EXPECT_EQ(r.result, 0) << request;
    EXPECT_EQ(r.output, kUsage) << request;
  }
}

TEST(HelpTexts, TimeZoneHelpIsExactBytesWithUtf8PlusMinus) {
  const Report r = report("T?");
  EXPECT_EQ(r.result, 0);
  EXPECT_EQ(r.output,
            "\n"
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
            "Tostd      -   Rule for switch to standard time.\n");
}

TEST(HelpTexts, SaveOptionHelpKeepsBackslashesAndWording) {
  EXPECT_EQ(helpOf("/s?"),
            "\n"
            "TYM /S[path\\][file]\n"
            "Save new copy of ZEDAR.OZI.\n"
            "path\\  -   Drive and directory.\n"
            "           If not given, use directory containing TYM.EXE.\n"
            "file   -   File name for stored functions.\n"
            "           If not given, use CLOCK.NEW.\n");
}

// Every function and option letter has its own text, distinct from the
// others and from the usage screen, framed by newlines.
TEST(HelpTexts, EveryLetterHasItsOwnFramedText) {
  const char* const requests[] = {"A?",  "C?",  "D?",  "L?",  "M?",  "R?",  "S?",
                                  "T?",  "W?",  "/B?", "/I?", "/M?", "/P?", "/S?"};
  std::set<std::string> seen{kUsage};
  for (const char* request : requests) {
    const Report r = report(request);
    EXPECT_EQ(r.result, 0) << request;
    ASSERT_GE(r.output.size(), 2u) << request;
    EXPECT_EQ(r.output.front(), '\n') << request;
    EXPECT_EQ(r.output.back(), '\n') << request;
    EXPECT_TRUE(seen.insert(r.output).second) << request << " repeats another text";
  }
  EXPECT_NE(helpOf("L?").find("TYM L=YYYY-MM-DD,hh:mm:ss,\xC2\xB1sss.cc\n"), std::string::npos);
}

struct Case {
  const char* argument;
  bool fromFile;
  const char* prefix;     // printed before the help text
  const char* helpOf;     // help request whose text follows, "/?" = usage
  int result;
};

TEST(ReportArgument, CasesTable) {
  const Case cases[] = {
      // Well-formed help requests.
      {"a?", false, "", "A?", 0},
      {"c?", true, "", "C?", 0},  // a stored help request is just help
      {"t?", false, "", "T?", 0},
      {"-b?", false, "", "/B?", 0},
      {"/i?", true, "", "/I?", 0},
      {"/??", false, "", "/?", 0},
      // Help requests for letters that name nothing.
      {"X?", false, "\nUrecognizable argument: X?", "/?", 2},
      {"x?", true, "\nUrecognizable argument: x?\nError occurred in file.", "/?", 2},
      {"\xE1?", false, "\nUrecognizable argument: \xE1?", "/?", 2},  // not folded
      {"/x?", false, "\nUrecognizable option: /x?", "/?", 2},
      {"-Z?", true, "\nUrecognizable option: -Z?\nError occurred in file.", "/?", 2},
      // Malformed function arguments: their own help when the letter names one.
      {"A?X", false, "Incorrect argument format: A?X", "A?", 2},
      {"TZ?", false, "Incorrect argument format: TZ?", "T?", 2},
      {"C=X", true, "Incorrect argument format: C=X\nError occurred in file.", "C?", 2},
      {"X=1", false, "Incorrect argument format: X=1", "/?", 2},
      {"X=1", true, "Incorrect argument format: X=1\nError occurred in file.", "/?", 2},
      {"?", false, "Incorrect argument format: ?", "/?", 2},
      {"", false, "Incorrect argument format: ", "/?", 2},
      // Malformed options: the option's help when its letter names one.
      {"/X", false, "Incorrect option format: /X", "/?", 2},
      {"/P?x", false, "Incorrect option format: /P?x", "/P?", 2},
      {"-m", true, "Incorrect option format: -m\nError occurred in file.", "/M?", 2},
      {"/?x", false, "Incorrect option format: /?x", "/?", 2},
      {"/", false, "Incorrect option format: /", "/?", 2},
      {"-", true, "Incorrect option format: -\nError occurred in file.", "/?", 2},
  };
  for (const Case& c : cases) {
    const Report r = report(c.argument, c.fromFile);
    EXPECT_EQ(r.result, c.result) << "argument \"" << c.argument << "\"";
    EXPECT_EQ(r.output, std::string(c.prefix) + helpOf(c.helpOf))
        << "argument \"" << c.argument << "\" fromFile " << c.fromFile;
  }
}

TEST(ReportArgument, LongArgumentIsEchoedWhole) {
  const std::string argument = "C=" + std::string(5000, '\xFF');
  const Report r = report(argument);
  EXPECT_EQ(r.result, 2);
  EXPECT_EQ(r.output, "Incorrect argument format: " + argument + helpOf("C?"));
}

}  // namespace
