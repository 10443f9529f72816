/*
 * Checks how parseCommand classifies each argument, the values each kind carries, and that the
 * list builders keep order and give stored functions their table slots.
 */
#include "tym/commands.h"

#include <gtest/gtest.h>

#include <string>

namespace tym::commands {
namespace {

TEST(CommandsTest, EachArgumentIsClassifiedAndParsed) {
  const struct {
    const char* text;
    Kind kind;
    bool valid;
  } cases[] = {
      {"?", Kind::unknown, false},           {"C?", Kind::help, false},           {"/?", Kind::help, false},
      {"-I?", Kind::help, false},         {"/B", Kind::nothing, true},  {"-b", Kind::nothing, true},
      {"/I,C", Kind::commandFile, true}, {"/x", Kind::unknown, false},  {"/", Kind::unknown, false},
      {"C=r", Kind::connection, true},   {"C=X", Kind::connection, false}, {"C", Kind::connection, false},
      {"A=-1.5", Kind::daily, true},     {"A=1x", Kind::daily, false},  {"A", Kind::daily, false},
      {"L=1993-05-01,10:00:00,+0.25", Kind::last, true},         {"L=1993-05-01", Kind::last, false},
      {"m=1", Kind::manual, true},       {"M=1,1993-05-01,10:00:00", Kind::manual, true},
      {"M=1;", Kind::manual, false},            {"S=d", Kind::setBoth, true}, {"S=x", Kind::setBoth, false},
      {"S", Kind::setBoth, false},              {"D=N", Kind::display, true},  {"D=256", Kind::display, false},
      {"D5", Kind::display, false},             {"R=A", Kind::limits, true},   {"R=F-1:00:00", Kind::limits, false},
      {"TZ=EST5", Kind::zone, true},            {"Txyz", Kind::zone, false},   {"TZ=:?", Kind::zone, false},
      {"W=N", Kind::warning, true},             {"W=1,1,", Kind::warning, false},
      {"X=1", Kind::unknown, false},            {"", Kind::unknown, false},    {"=", Kind::unknown, false},
  };
  // Each case also checks that the text is kept as given and that a single argument gets slot -1.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const Command command = parseCommand(c.text);
    EXPECT_EQ(command.kind, c.kind);
    EXPECT_EQ(command.valid, c.valid);
    EXPECT_EQ(command.text, c.text);
    EXPECT_EQ(command.slot, -1);
  }
}

TEST(CommandsTest, WhatTheArgumentsSay) {
  EXPECT_EQ(parseCommand("c=w").connection, driverlink::Connection::WritesOnly);
  // "-1.5" seconds per day becomes -150 hundredths.
  EXPECT_EQ(parseCommand("A=-1.5").amount, -150);
  EXPECT_EQ(parseCommand("s=d").clock, 'D');
  EXPECT_TRUE(parseCommand("/pn").off);
  EXPECT_FALSE(parseCommand("/P").off);
  EXPECT_EQ(parseCommand("/m").readMode, cmdfile::ReadMode::Adjustments);
  EXPECT_EQ(parseCommand("/I").readMode, cmdfile::ReadMode::All);

  const Command last = parseCommand("L=1993-05-01,10:00:00,-0.25");
  EXPECT_EQ(last.record.time.year, 1993);
  EXPECT_EQ(last.record.time.hour, 10);
  // "-0.25" is stored as -25 hundredths.
  EXPECT_EQ(last.record.correction, -25);

  // Only an M= without a date takes the calendar clock's time, later.
  const Command undated = parseCommand("M=+3.45");
  EXPECT_FALSE(undated.dated);
  EXPECT_EQ(undated.record.correction, 345);
  // An undated M= leaves the record's time zeroed, so its year reads 0.
  EXPECT_EQ(undated.record.time.year, 0);
  const Command dated = parseCommand("M=-1,1993-05-01,10:00:00");
  EXPECT_TRUE(dated.dated);
  EXPECT_EQ(dated.record.time.day, 1);
  EXPECT_EQ(dated.record.correction, -100);

  // With "n" the display is off, 4 lands in row, and attribute stays empty.
  const Command display = parseCommand("d=n3,4");
  EXPECT_FALSE(display.display.on);
  EXPECT_EQ(display.display.row, 4);
  EXPECT_FALSE(display.display.attribute.has_value());
  // Windows is asked about for a D= function only, and by the run.
  EXPECT_EQ(parseCommand("D=0,0,G").displayResult, display::Result::Invalid);
  // Without "=", "D:" is reported as no function at all, not as an invalid one.
  EXPECT_EQ(parseCommand("D:").displayResult, display::Result::NotAFunction);

  // "B-1:30" gives a backward limit with 30 in its second limit field.
  const Command limit = parseCommand("R=B-1:30");
  EXPECT_EQ(limit.restriction.change, limits::Change::limitBackward);
  EXPECT_EQ(limit.restriction.limit[1], 30);

  // Only a W= without a date takes the calendar clock's time, later.
  const Command undatedRange = parseCommand("W=N1");
  EXPECT_FALSE(undatedRange.warning.dated);
  // "W=N1" is parsed with no date and a pause of 0.
  EXPECT_EQ(undatedRange.warning.range.pause, 0);
  EXPECT_TRUE(parseCommand("W=1,1,1993-05-01,10:00:00").warning.dated);

  // The listing and the unknown name are said by the run, not here.
  testing::internal::CaptureStdout();
  EXPECT_EQ(parseCommand("TZ=:?").zoneResult, zone::Result::ListingRequested);
  EXPECT_EQ(parseCommand("TZ=:XYZ").zoneResult, zone::Result::UnknownName);
  // Neither TZ= result printed anything while parsing.
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

TEST(CommandsTest, ListsKeepTheirOrderAndSlots) {
  char program[] = "tym";
  char first[] = "C=A";
  char second[] = "M=1";
  char* argv[] = {program, first, second, nullptr};
  // argc 3 counts the program name, which is skipped, so two commands come back.
  const std::vector<Command> line = parseArguments(3, argv);
  ASSERT_EQ(line.size(), 2u);
  EXPECT_EQ(line[0].kind, Kind::connection);
  EXPECT_EQ(line[1].kind, Kind::manual);
  EXPECT_TRUE(hasKind(line, Kind::manual));
  EXPECT_FALSE(hasKind(line, Kind::daily));

  // Stored entries get their index in the table as slot, instead of -1.
  const std::string table[] = {"A=+1.00", "W=N"};
  const std::vector<Command> stored = parseStored(table, 2);
  ASSERT_EQ(stored.size(), 2u);
  EXPECT_EQ(stored[0].slot, 0);
  EXPECT_EQ(stored[1].slot, 1);
  EXPECT_EQ(stored[1].kind, Kind::warning);
}

}  // namespace
}  // namespace tym::commands
