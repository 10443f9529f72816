/*
 * Tests the report output byte for byte by capturing standard output around the printers. Most
 * tests build a DriverStatus from baseStatus and change a few fields. They then pass it to
 * printDriverLines through tymLines or demoLines with a whole-read result, so only the formatting
 * is under test. The ReportFull fixture instead fills the fake DOS layer's raw status bytes, dates
 * and times. printStatusReport, printDemoStatusReport and printDosTimeLine then run through
 * readStatus and the DOS clock calls.
 */
#include "driverlink/report.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "driverlink/channel.h"
#include "driverlink/testkit/fake_dos.h"

namespace driverlink {
namespace {

using ::testing::internal::CaptureStdout;
using ::testing::internal::GetCapturedStdout;

template <typename Print>
std::string printed(Print print) {
  // Output is flushed before GetCapturedStdout so that printf's buffered text reaches the captured
  // string.
  CaptureStdout();
  print();
  fflush(stdout);
  return GetCapturedStdout();
}

DriverStatus baseStatus() {
  // Value-initialised, so every field starts at zero: clock type 0 with no hardware lines, no
  // option flags, and empty zone names that print no zone lines. The tests rely on this to leave
  // out the conditional lines.
  DriverStatus s{};
  s.connection = Connection::AllWritesAndReads;
  s.calendarTime = {1993, 5, 1, 9, 5, 7, 42};
  // Four characters followed by NULs, so the %.6s version field stops at "3.52".
  std::memcpy(s.driverVersion, "3.52\0\0", 6);
  return s;
}

void setName(ZoneInfo& zone, const char* name) {
  // Cleared first so a short name ends at a NUL; a 32-character name fills the field with no
  // terminator.
  std::memset(zone.name, 0, sizeof zone.name);
  std::memcpy(zone.name, name, std::min<size_t>(std::strlen(name), 32));
}

std::string tymLines(const DriverStatus& s, const AdjustmentFigures* figures = nullptr) {
  return printed([&] {
    // A whole read with no DOS error, so the driver lines are printed rather than the
    // cannot-be-read line.
    printDriverLines(s, IoResult{132, 0}, OffsetSign::Separate, figures);
  });
}

std::string demoLines(const DriverStatus& s) {
  return printed([&] {
    printDriverLines(s, IoResult{132, 0}, OffsetSign::OnHours, nullptr);
  });
}

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

TEST(Report, EveryLineOfAFullReport) {
  DriverStatus s = baseStatus();
  // Type 3 is the memory-mapped row, so all four hardware lines appear; write1Offset 0xFFFF checks
  // the widest hex value.
  s.clockType = 3;
  s.clockBase = 0xD000;
  s.readOffset = 4;
  s.write0Offset = 0x2A;
  s.write1Offset = 0xFFFF;
  // 0x0001 is a driver-owned bit that the report ignores. flagDaylight is absent, so the standard
  // zone is shown.
  s.optionFlags = flagNoTimeChanges | flagBackwardLimit | flagForwardLimit |
                  flagPassword | flagDisplay | flagDisplay24Hour | 0x0001;
  setName(s.standardZone, "EST");
  s.standardZone.offsetHours = 5;
  // Limits are hours, minutes and seconds: backward {0,10,0} prints -00:10:00 and forward {1,0,5}
  // prints +01:00:05.
  s.backwardLimit[1] = 10;
  s.forwardLimit[0] = 1;
  s.forwardLimit[2] = 5;
  s.displayX = 72;
  s.displayAttribute = 0x1F;
  // No adjustment lines appear because tymLines passes no figures, and no DOS time line appears
  // because only printDriverLines runs.
  EXPECT_EQ(tymLines(s),
            "\n"
            "      ZEDAR.OZI version : 3.52\n"
            "             Clock type : 3 - Memory mapped: SMT No-Slot\n"
            "    Base memory segment : D000\n"
            "            Read offset : 4\n"
            "         Write-0 offset : 2A\n"
            "         Write-1 offset : FFFF\n"
            "             Connection : All writes and reads\n"
            "              Time zone : EST\n"
            "       Time zone offset : 05:00:00\n"
            "           Time changes : Disabled, Limited backward, forward\n"
            "         Backward limit : -00:10:00\n"
            "          Forward limit : +01:00:05\n"
            "Continuous time display : x=72, y=0, attribute=1F, 24-hour\n"
            "    Password protection : Enabled\n"
            "          Calendar time : May 01 09:05:07 1993\n");
}

TEST(Report, PlainRecordShowsOnlyTheAlwaysLines) {
  // With every field zero except connection, time and version, only the unconditional lines
  // remain.
  EXPECT_EQ(tymLines(baseStatus()),
            "\n"
            "      ZEDAR.OZI version : 3.52\n"
            "             Clock type : 0 - PC/AT and compatibles\n"
            "             Connection : All writes and reads\n"
            "          Calendar time : May 01 09:05:07 1993\n");
}

TEST(Report, ClockTypeSelectsTheHardwareLines) {
  struct Case {
    int16_t type;
    const char* lines;  // from the clock type line to the connection line
  };
  // Type 10 uses clockBase as a base year and type 12 as an I/O address. Type 13 is the first
  // value past the table and -1 is a negative one; both are shown without hardware lines.
  const Case cases[] = {
      {10, "             Clock type : A - AT&T 6300, 6300 PLUS, 6300 WGS\n"
           "              Base year : 1980\n"},
      {12, "             Clock type : C - Multi-I/O Clock\n"
           "       Base I/O address : 7BC\n"},
      {13, "             Clock type : D - Unknown clock type\n"},
      {-1, "             Clock type : FFFF - Unknown clock type\n"},
  };
  for (const Case& c : cases) {
    DriverStatus s = baseStatus();
    s.clockType = c.type;
    // clockBase is set in every case, so an unknown type showing no address proves the line is
    // suppressed rather than merely holding zero.
    s.clockBase = c.type == 10 ? 1980 : 0x7BC;
    // Matching the type line directly followed by the connection label checks that no other
    // hardware line appears between them.
    EXPECT_TRUE(contains(tymLines(s), std::string(c.lines) +
                                          "             Connection : "))
        << c.type << "\n" << tymLines(s);
  }
}

TEST(Report, ConnectionNames) {
  // 7 and -1 lie outside the four modes and must fall back to the last name.
  const std::pair<int16_t, const char*> cases[] = {
      {0, "Disconnected"}, {1, "Writes only"}, {2, "Writes and periodic reads"},
      {3, "All writes and reads"}, {7, "All writes and reads"},
      {-1, "All writes and reads"}};
  for (const auto& [value, name] : cases) {
    DriverStatus s = baseStatus();
    s.connection = static_cast<Connection>(value);
    EXPECT_TRUE(contains(tymLines(s), std::string("Connection : ") + name + "\n"))
        << value;
  }
}

TEST(Report, ZoneOffsetSignInBothReports) {
  struct Case {
    int16_t hours, minutes, seconds;
    const char* tym;
    const char* demo;
  };
  // Each case keeps one sign across its components. Hours 0 with a negative minute or second
  // checks that the sign still shows when the hours cannot carry it.
  const Case cases[] = {
      {5, 30, 0, "05:30:00", "05:30:00"},
      {-5, 0, 0, "-05:00:00", "-05:00:00"},
      {-5, -30, 0, "-05:30:00", "-05:30:00"},
      {0, -30, 0, "-00:30:00", "-00:30:00"},
      {0, 0, -5, "-00:00:05", "-00:00:05"},
      {0, 0, 0, "00:00:00", "00:00:00"},
      {-12, -59, -59, "-12:59:59", "-12:59:59"},
  };
  for (const Case& c : cases) {
    DriverStatus s = baseStatus();
    // A name is needed; otherwise printZone prints nothing.
    setName(s.standardZone, "XYZ");
    s.standardZone.offsetHours = c.hours;
    s.standardZone.offsetMinutes = c.minutes;
    s.standardZone.offsetSeconds = c.seconds;
    std::string zoneLines = "              Time zone : XYZ\n       Time zone offset : ";
    EXPECT_TRUE(contains(tymLines(s), zoneLines + c.tym + "\n"))
        << c.hours << ":" << c.minutes << ":" << c.seconds << "\n" << tymLines(s);
    EXPECT_TRUE(contains(demoLines(s), zoneLines + c.demo + "\n"))
        << c.hours << ":" << c.minutes << ":" << c.seconds << "\n" << demoLines(s);
  }
}

TEST(Report, ZoneInEffectAndItsName) {
  DriverStatus s = baseStatus();
  setName(s.standardZone, "EST");
  s.standardZone.offsetHours = 5;
  setName(s.daylightZone, "EDT");
  s.daylightZone.offsetHours = 4;
  EXPECT_TRUE(contains(tymLines(s), "Time zone : EST\n       Time zone offset : 05:00:00\n"));
  // Setting flagDaylight switches the report to the daylight zone and its offset.
  s.optionFlags = flagDaylight;
  EXPECT_TRUE(contains(tymLines(s), "Time zone : EDT\n       Time zone offset : 04:00:00\n"));

  // A name that fills all 32 bytes has no terminator and stops there; a
  // padded one keeps its filler.
  std::memcpy(s.daylightZone.name, "ABCDEFGHIJKLMNOPQRSTUVWXYZ012345", 32);
  EXPECT_TRUE(contains(tymLines(s), "Time zone : ABCDEFGHIJKLMNOPQRSTUVWXYZ012345\n"));
  std::memset(s.daylightZone.name, ' ', 32);
  // Trailing spaces are kept; only a space in the first byte hides the zone.
  s.daylightZone.name[0] = 'E';
  EXPECT_TRUE(contains(tymLines(s), "Time zone : E                               \n"));

  // An empty or blank-led name is no zone at all.
  for (const char* noName : {"", " EDT"}) {
    setName(s.daylightZone, noName);
    EXPECT_FALSE(contains(tymLines(s), "Time zone")) << '"' << noName << '"';
  }
}

TEST(Report, TimeChangesTexts) {
  // All seven non-empty combinations of the three flags, checking the commas and the single
  // "Limited " word.
  const std::pair<uint16_t, const char*> cases[] = {
      {flagForwardLimit, "Limited forward"},
      {flagBackwardLimit, "Limited backward"},
      {flagBackwardLimit | flagForwardLimit, "Limited backward, forward"},
      {flagNoTimeChanges, "Disabled"},
      {flagNoTimeChanges | flagForwardLimit, "Disabled, Limited forward"},
      {flagNoTimeChanges | flagBackwardLimit, "Disabled, Limited backward"},
      {flagNoTimeChanges | flagBackwardLimit | flagForwardLimit,
       "Disabled, Limited backward, forward"},
  };
  for (const auto& [flags, text] : cases) {
    DriverStatus s = baseStatus();
    s.optionFlags = flags;
    std::string out = tymLines(s);
    EXPECT_TRUE(contains(out, std::string("           Time changes : ") + text + "\n"))
        << text;
    // Limits are zero in baseStatus, so each limit line reads 00:00:00 and must appear exactly
    // when its flag is set.
    EXPECT_EQ(contains(out, "Backward limit : -00:00:00\n"),
              (flags & flagBackwardLimit) != 0) << text;
    EXPECT_EQ(contains(out, "Forward limit : +00:00:00\n"),
              (flags & flagForwardLimit) != 0) << text;
  }
  // With no flag set there is no Time changes line.
  EXPECT_FALSE(contains(tymLines(baseStatus()), "Time changes"));
}

TEST(Report, DisplayLine) {
  DriverStatus s = baseStatus();
  s.optionFlags = flagDisplay;
  s.displayX = 0;
  s.displayY = 24;
  s.displayAttribute = 7;
  EXPECT_TRUE(contains(tymLines(s),
                       "Continuous time display : x=0, y=24, attribute=07, 12-hour\n"));
  // The 24-hour flag alone prints nothing, because the display flag gates the line.
  s.optionFlags = flagDisplay24Hour;  // display off: no line at all
  EXPECT_FALSE(contains(tymLines(s), "Continuous"));
}

TEST(Report, VersionAndTimeTextsStayInBounds) {
  DriverStatus s = baseStatus();
  // Six characters with no NUL: the version field must stop after six bytes.
  std::memcpy(s.driverVersion, "123456", 6);  // no terminator
  s.calendarTime = {1993, 13, 3, 0, 0, 0, 0};
  std::string out = tymLines(s);
  EXPECT_TRUE(contains(out, "      ZEDAR.OZI version : 123456\n")) << out;
  EXPECT_TRUE(contains(out, "          Calendar time : ??? 03 00:00:00 1993\n")) << out;
  s.calendarTime.month = 0;
  EXPECT_TRUE(contains(tymLines(s), "Calendar time : ??? 03 00:00:00 1993\n"));
  s.calendarTime.month = 12;
  s.calendarTime.day = 31;
  EXPECT_TRUE(contains(tymLines(s), "Calendar time : Dec 31 00:00:00 1993\n"));
}

TEST(Report, AdjustmentLinesOnlyWithFigures) {
  DriverStatus s = baseStatus();
  EXPECT_FALSE(contains(tymLines(s), "adjustment"));

  struct Case {
    int16_t adjustment;
    const char* current;
    const char* calculated;
  };
  // calculated is always adjustment + 100 hundredths, so -150 gives -1.50 and -0.50. -32768 checks
  // the smallest int16_t, whose calculated value is -32668 and prints as -326.68.
  const Case cases[] = {
      {-150, "-1.50", "-0.50"},
      {5, "0.05", "1.05"},
      {0, "0.00", "1.00"},
      {-32768, "-327.68", "-326.68"},
  };
  for (const Case& c : cases) {
    std::string expected =
        std::string("     Current adjustment : ") + c.current +
        " seconds per day\n  (statistics, 100% printed as given)\n"
        "  Calculated adjustment : " + c.calculated + " seconds per day\n";
    const AdjustmentFigures figures{c.adjustment, static_cast<int16_t>(c.adjustment + 100),
                                    "  (statistics, 100% printed as given)\n"};
    std::string out = tymLines(s, &figures);
    EXPECT_TRUE(contains(out, "Connection : All writes and reads\n" + expected))
        << c.adjustment << "\n" << out;
  }
  // Empty statistics leave the two adjustment lines next to each other.
  const AdjustmentFigures quiet{5, 5, ""};
  EXPECT_TRUE(contains(tymLines(s, &quiet),
                       "Current adjustment : 0.05 seconds per day\n"
                       "  Calculated adjustment : 0.05 seconds per day\n"));
}

class ReportFull : public ::testing::Test {
 protected:
  void SetUp() override {
    startChannel();
    testkit::resetFakeDos();
    // Offsets follow the wire layout: 112 is the version, 0 the connection word (3, All writes and
    // reads), 4-5 the year, 6 the month, 8 the day and 10 the hour. Together they give a calendar
    // time of May 01 12:00:00 1993.
    std::memcpy(&testkit::fakeDos.statusBytes[112], "3.52", 4);
    testkit::fakeDos.statusBytes[0] = 3;
    testkit::fakeDos.statusBytes[4] = 0xC9;  // 1993
    testkit::fakeDos.statusBytes[5] = 0x07;
    testkit::fakeDos.statusBytes[6] = 5;
    testkit::fakeDos.statusBytes[8] = 1;
    testkit::fakeDos.statusBytes[10] = 12;
  }
};

TEST_F(ReportFull, ReadsTheDriverAndTheDosClock) {
  // The DOS clock is a day behind the calendar clock, so the two time lines show that each comes
  // from its own source.
  testkit::fakeDos.times = {{23, 59, 58, 99}};
  testkit::fakeDos.dates = {{1993, 4, 30, 5}};
  // printDemoStatusReport prints no adjustment lines, and with no zone name there are no zone
  // lines either.
  EXPECT_EQ(printed([] { printDemoStatusReport(); }),
            "\n"
            "      ZEDAR.OZI version : 3.52\n"
            "             Clock type : 0 - PC/AT and compatibles\n"
            "             Connection : All writes and reads\n"
            "          Calendar time : May 01 12:00:00 1993\n"
            "               DOS time : Apr 30 23:59:58 1993\n");
}

TEST_F(ReportFull, DosTimeAcrossMidnightIsOneMoment) {
  // The date is read before the day ends and the time after it.
  testkit::fakeDos.dates = {{1993, 4, 30, 5}, {1993, 5, 1, 6}};
  testkit::fakeDos.times = {{0, 0, 0, 1}, {0, 0, 0, 2}};
  EXPECT_TRUE(contains(printed([] { printDosTimeLine(); }),
                       "               DOS time : May 01 00:00:00 1993\n"));
}

TEST_F(ReportFull, UnreadableStatusShowsNoDriverData) {
  struct Case {
    int16_t openResult;
    bool overrideRead;
    int32_t readResult;
    const char* line;
  };
  // A failed open, a failed read and two short reads. Each expected output is the empty line, one
  // cannot-be-read line and the DOS time line.
  const Case cases[] = {
      {-2, false, 0, "       ZEDAR.OZI status : cannot be read (DOS error 2)\n"},
      {5, true, -1, "       ZEDAR.OZI status : cannot be read (DOS error 1)\n"},
      {5, true, 64, "       ZEDAR.OZI status : cannot be read (64 of 132 bytes)\n"},
      {5, true, 0, "       ZEDAR.OZI status : cannot be read (0 of 132 bytes)\n"},
  };
  for (const Case& c : cases) {
    // SetUp runs again so each case starts from a freshly filled fake rather than the previous
    // case's settings.
    SetUp();
    testkit::fakeDos.openResult = c.openResult;
    testkit::fakeDos.overrideRead = c.overrideRead;
    testkit::fakeDos.readResult = c.readResult;
    // Figures are passed but must not print, since printDriverLines returns before the adjustment
    // lines when the read fails.
    const AdjustmentFigures figures{-150, -50, "statistics\n"};
    EXPECT_EQ(printed([&] { printStatusReport(&figures); }),
              std::string("\n") + c.line +
                  "               DOS time : May 01 12:00:00 1993\n")
        << c.line;
  }
}

}  // namespace
}  // namespace driverlink
