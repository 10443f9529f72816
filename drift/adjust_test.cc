/*
 * Tests the drift adjustment parsers and the M= table through their public calls alone. Amount
 * cases pair each text with its result and the value left in the output, which starts at a marker
 * so an Invalid parse can be seen to leave it alone. Date-time cases preset every field of the
 * record to show which ones the parser writes. Table cases build records through
 * addManualAdjustment with one fixed current time and compare the table rendered as text: time
 * order, the merge a ninth record forces, and merges too large for a line.
 */
#include "drift/adjust.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

namespace tym {
namespace {

using drift::AdjustmentEntry;
using driverlink::ClockTime;
using textscan::ParseResult;
constexpr ParseResult Valid = ParseResult::Valid;
constexpr ParseResult Invalid = ParseResult::Invalid;
constexpr ParseResult Trailing = ParseResult::TrailingText;

// Set in each output before a parse; an Invalid case expects it back, showing the parser stored
// nothing.
constexpr int16_t untouched = -12345;  // marks a value the parser must leave alone

// Prints all seven fields, hundredths included, so a test sees whether a parser wrote the
// hundredths or left the preset value.
std::string show(const ClockTime& t) {
  char text[80];
  snprintf(text, sizeof text, "%d-%02d-%02d %02d:%02d:%02d.%02d", t.year, t.month, t.day, t.hour,
           t.minute, t.second, t.hundredths);
  return text;
}

std::string show(const AdjustmentEntry& e) { return show(e.time) + " " + std::to_string(e.correction); }

// A run of nines longer than any integer type holds, so rejection is checked independently of how
// the digits would wrap.
std::string longNumber(size_t digits) { return std::string(digits, '9'); }

TEST(AdjustTest, AmountsInHundredths) {
  const struct {
    std::string text;
    ParseResult result;
    int16_t value;
  } cases[] = {
      {"", Valid, 0},
      {"1.", Valid, 100},
      {".5", Valid, 50},
      {"+1.5", Valid, 150},
      {"-0.05", Valid, -5},
      {"+12.30", Valid, 1230},
      {"326.99", Valid, 32699},
      {"-326.99", Valid, -32699},
      {"000000326.99", Valid, 32699},
      {"-", Valid, 0},
      // invalid: the seconds are too large, whatever their length
      {"327", Invalid, untouched},
      {"-327", Invalid, untouched},
      {"65535", Invalid, untouched},
      {"65536", Invalid, untouched},
      {"65541", Invalid, untouched},  // 5 after a 16-bit wrap
      {longNumber(300), Invalid, untouched},
      // a valid amount with something after it
      {"1.234", Trailing, 123},
      {"1,5", Trailing, 100},
      {"1.5x", Trailing, 150},
      {"--1", Trailing, 0},
      {"+-1", Trailing, 0},
      {"1 ", Trailing, 100},
      {"\xe9", Trailing, 0},
      {"1.\xff", Trailing, 100},
  };
  // For "1.234" two digits after the point give 123 and the 4 is trailing; for "--1" the amount
  // ends at the second minus with 0.
  for (const auto& c : cases) {
    int16_t value = untouched;
    EXPECT_EQ(adjust::parseSecondsAndHundredths(c.text.c_str(), &value), c.result) << c.text;
    EXPECT_EQ(value, c.value) << c.text;
  }
  // A null text is refused before any read.
  int16_t value = 0;
  EXPECT_EQ(adjust::parseSecondsAndHundredths(nullptr, &value), Invalid);
}

// What the command file holds is read back unchanged: sign, seconds, point,
// two digits.
TEST(AdjustTest, EveryWrittenAmountReadsBack) {
  // Every amount a line can carry, written as sign, whole seconds and two-digit hundredths: -5
  // becomes "-0.05" and 32699 "+326.99", each of which must parse back exactly.
  for (int v = -32699; v <= 32699; ++v) {
    char text[16];
    const int magnitude = v < 0 ? -v : v;
    snprintf(text, sizeof text, "%s%d.%02d", v < 0 ? "-" : "+", magnitude / 100, magnitude % 100);
    int16_t value = untouched;
    ASSERT_EQ(adjust::parseSecondsAndHundredths(text, &value), Valid) << text;
    ASSERT_EQ(value, v) << text;
  }
}

TEST(AdjustTest, LastAdjustment) {
  const struct {
    std::string argument;
    bool valid;
    std::string record;  // expected when valid
  } cases[] = {
      {"L=1993-05-01,10:00:00,+0.25", true, "1993-05-01 10:00:00.77 25"},
      {"L=1993-05-01,10:00:00,", true, "1993-05-01 10:00:00.77 0"},
      {"L=1993/05/01 10.00.00,-1.5", true, "1993-05-01 10:00:00.77 -150"},
      {"L=1980-1-1,0:0:0,0", true, "1980-01-01 00:00:00.77 0"},
      {"L=2099-12-31,23:59:59,-326.99", true, "2099-12-31 23:59:59.77 -32699"},
      {"L=1993-02-31,::,0", true, "1993-02-31 00:00:00.77 0"},  // empty time fields read as 0
      {"l=1993-05-01,10:00:00,0", true, "1993-05-01 10:00:00.77 0"},
      // structure
      {"", false, ""},
      {"L", false, ""},
      {"L1993-05-01,10:00:00,0", false, ""},
      {"L=1993-05-01,10:00:00", false, ""},
      {"L=1993-05-01,10:00:00x0", false, ""},
      {"L=1993-05-01,10:00:00,0.25x", false, ""},
      {"L=1993-05-01,10:00:00,327", false, ""},
      // ranges and early ends
      {"L=1979-05-01,10:00:00,0", false, ""},
      {"L=2100-05-01,10:00:00,0", false, ""},
      {"L=67529-05-01,10:00:00,0", false, ""},  // 1993 after a 16-bit wrap
      {"L=" + longNumber(300) + "-05-01,10:00:00,0", false, ""},
      {"L=1993-00-01,10:00:00,0", false, ""},
      {"L=1993-13-01,10:00:00,0", false, ""},
      {"L=1993--05-01,10:00:00,0", false, ""},
      {"L=1993-05-00,10:00:00,0", false, ""},
      {"L=1993-05-32,10:00:00,0", false, ""},
      {"L=1993-05-01,24:00:00,0", false, ""},
      {"L=1993-05-01,10:60:00,0", false, ""},
      {"L=1993-05-01,10:00:60,0", false, ""},
      {"L=1993-05-01,10:00:65536,0", false, ""},
      {"L=1993", false, ""},
      {"L=1993-05-01", false, ""},
      {"L=1993-05-01,10:00", false, ""},
      {"L=\xff\xfe\xfd", false, ""},
  };
  for (const auto& c : cases) {
    // Date fields preset to 1-6 and hundredths to 77: a valid parse overwrites year to second and
    // the correction but leaves the .77, as each expected string shows. Lower-case l= passes, as
    // only the equals sign at position 1 is checked.
    AdjustmentEntry record{{1, 2, 3, 4, 5, 6, 77}, untouched};
    const ParseResult result = adjust::parseLastAdjustment(c.argument.c_str(), &record);
    if (c.valid) {
      EXPECT_EQ(result, Valid) << c.argument;
      EXPECT_EQ(show(record), c.record) << c.argument;
    } else {
      // Invalid and trailing both count as failure; the record after a failed parse is not
      // checked, since fields may already be stored.
      EXPECT_NE(result, Valid) << c.argument;
    }
  }
}

// The M= table of the run's records, with room for the ninth.
using Table = drift::DriftRecords;

// Hundredths of 13 let an undated record be seen taking all seven fields, as the 12:34:56.13 line
// shows.
const ClockTime now{1993, 6, 15, 12, 34, 56, 13};

// Every add uses this same now, so an undated M= record lands after each 1993 record dated before
// June 15.
ParseResult add(Table& table, const std::string& argument) {
  return adjust::addManualAdjustment(argument.c_str(), &table, now);
}

// Renders only the first manualCount entries, so slots past the count never affect a comparison.
std::vector<std::string> contents(const Table& table) {
  std::vector<std::string> lines;
  for (int i = 0; i < table.manualCount; ++i) lines.push_back(show(table.manual[i]));
  return lines;
}

// The undated record came first but sorts last at June 15; February 31 is accepted because the day
// is checked only against 1-31.
TEST(AdjustTest, ManualAdjustmentWithAndWithoutTime) {
  Table table;
  ASSERT_EQ(add(table, "M=2.5"), Valid);
  ASSERT_EQ(add(table, "m=-1.00,1993-05-01,10:00:00"), Valid);
  ASSERT_EQ(add(table, "M=1.00,1993-02-31,10:00:00"), Valid);  // day 31 in any month
  EXPECT_EQ(contents(table), (std::vector<std::string>{"1993-02-31 10:00:00.00 100",
                                                        "1993-05-01 10:00:00.00 -100",
                                                        "1993-06-15 12:34:56.13 250"}));
}

TEST(AdjustTest, InvalidManualAdjustmentLeavesTheTableAlone) {
  const std::string invalid[] = {
      "",
      "M",
      "M1.00",
      "M=327",
      "M=1.00x",
      "M=1.00;1993-05-01,10:00:00",
      "M=1.00,",
      "M=1.00,1993-05-01",
      "M=1.00,1993-05-01,10:00:00x",
      "M=1.00,1993-05-01,10:00:00,",
      "M=1.00,1993-05-01,10:00:" + longNumber(300),
      "M=1.00,2100-05-01,10:00:00",
      "M=" + longNumber(300),
      "M=\x80\x81",
  };
  for (const auto& argument : invalid) {
    Table table;
    // One dated record first, so a faulty insert or a changed entry shows against a non-empty
    // table.
    ASSERT_EQ(add(table, "M=1,1993-05-01,10:00:00"), Valid);
    const auto before = contents(table);
    EXPECT_NE(add(table, argument), Valid) << argument;
    EXPECT_EQ(table.manualCount, 1) << argument;
    EXPECT_EQ(contents(table), before) << argument;
  }

  Table table;
  EXPECT_EQ(adjust::addManualAdjustment(nullptr, &table, now), Invalid);
}

TEST(AdjustTest, RecordsAreKeptInTimeOrder) {
  // Two pairs of equal times arrive apart; each later arrival goes after its twin, so 0.01
  // precedes 0.06 and 0.03 precedes 0.05.
  Table table;
  for (const char* argument : {"M=0.03,1993-05-01,10:00:00", "M=0.01,1992-12-31,23:59:59",
                               "M=0.04,1994-01-01,00:00:00", "M=0.02,1993-01-01,00:00:00",
                               "M=0.05,1993-05-01,10:00:00", "M=0.06,1992-12-31,23:59:59"}) {
    ASSERT_EQ(add(table, argument), Valid) << argument;
  }
  // Equal times keep their order of arrival.
  EXPECT_EQ(contents(table), (std::vector<std::string>{
                                 "1992-12-31 23:59:59.00 1", "1992-12-31 23:59:59.00 6",
                                 "1993-01-01 00:00:00.00 2", "1993-05-01 10:00:00.00 3",
                                 "1993-05-01 10:00:00.00 5", "1994-01-01 00:00:00.00 4"}));
}

// Eight records on the first of months 1 to 8 of 1993, correction = month.
Table fullTable() {
  Table table;
  for (int month = 1; month <= 8; ++month) {
    char argument[64];
    // For month 3 this writes "M=0.03,1993-03-01,00:00:00", a correction of 3 hundredths.
    snprintf(argument, sizeof argument, "M=0.0%d,1993-%02d-01,00:00:00", month, month);
    EXPECT_EQ(add(table, argument), Valid);
  }
  return table;
}

TEST(AdjustTest, ANinthRecordMergesTheTwoOldestIntervals) {
  Table table = fullTable();
  // The ninth record fills the table, so February (2) and March (3) merge into one record at
  // March's time carrying 5, and the count returns to 8.
  ASSERT_EQ(add(table, "M=0.09,1993-09-01,00:00:00"), Valid);
  EXPECT_EQ(contents(table),
            (std::vector<std::string>{"1993-01-01 00:00:00.00 1", "1993-03-01 00:00:00.00 5",
                                      "1993-04-01 00:00:00.00 4", "1993-05-01 00:00:00.00 5",
                                      "1993-06-01 00:00:00.00 6", "1993-07-01 00:00:00.00 7",
                                      "1993-08-01 00:00:00.00 8", "1993-09-01 00:00:00.00 9"}));

  // A new oldest record becomes the start; the two records after it merge.
  table = fullTable();
  // Here the new record sorts to index 0, so the merge falls on January (1) and February (2),
  // giving 3 at February's time; August stays last.
  ASSERT_EQ(add(table, "M=0.09,1992-06-01,00:00:00"), Valid);
  EXPECT_EQ(table.manualCount, 8);
  EXPECT_EQ(show(table.manual[0]), "1992-06-01 00:00:00.00 9");
  EXPECT_EQ(show(table.manual[1]), "1993-02-01 00:00:00.00 3");
  EXPECT_EQ(show(table.manual[7]), "1993-08-01 00:00:00.00 8");
}

// A merged correction must be one a line can carry and read back: beyond
// 326.99 seconds the oldest record goes instead, and every interval kept is
// one that was measured.
TEST(AdjustTest, AMergeBeyondALineDropsTheOldestRecord) {
  const struct {
    const char* second;
    const char* third;
    const char* first;   // the table's first record afterwards
    const char* merged;  // its second record
  } cases[] = {
      {"300.00", "300.00", "1993-02-01 00:00:00.00 30000", "1993-03-01 00:00:00.00 30000"},
      {"-300.00", "-300.00", "1993-02-01 00:00:00.00 -30000", "1993-03-01 00:00:00.00 -30000"},
      {"200.00", "126.99", "1993-01-01 00:00:00.00 0", "1993-03-01 00:00:00.00 32699"},
      {"326.99", "-326.99", "1993-01-01 00:00:00.00 0", "1993-03-01 00:00:00.00 0"},
  };
  // Cases 1 and 2 sum to 60000 and -60000 hundredths, past the 32699 a line holds, so January's
  // record is dropped instead; cases 3 and 4 sum to 32699 and 0, which fit and merge at March.
  for (const auto& c : cases) {
    Table table;
    const std::string arguments[] = {
        "M=0,1993-01-01,00:00:00",
        std::string("M=") + c.second + ",1993-02-01,00:00:00",
        std::string("M=") + c.third + ",1993-03-01,00:00:00",
    };
    for (const auto& argument : arguments) ASSERT_EQ(add(table, argument), Valid);
    // Months 4 to 9 add six zero records; September, the ninth in all, forces the merge or drop.
    for (int month = 4; month <= 9; ++month) {
      ASSERT_EQ(add(table, "M=0,1993-0" + std::to_string(month) + "-01,00:00:00"), Valid);
    }
    SCOPED_TRACE(std::string(c.second) + " + " + c.third);
    EXPECT_EQ(table.manualCount, 8);
    EXPECT_EQ(show(table.manual[0]), c.first);
    EXPECT_EQ(show(table.manual[1]), c.merged);
    EXPECT_EQ(show(table.manual[7]), "1993-09-01 00:00:00.00 0");
  }
}

TEST(AdjustTest, TableBoundsAreRefused) {
  Table table;
  // Both 9 and -1 fall outside 0 <= manualCount < manualCapacity, so even a valid M=1 is refused
  // before parsing.
  table.manualCount = 9;  // no free slot
  EXPECT_EQ(adjust::addManualAdjustment("M=1", &table, now), Invalid);
  table.manualCount = -1;
  EXPECT_EQ(adjust::addManualAdjustment("M=1", &table, now), Invalid);
  EXPECT_EQ(adjust::addManualAdjustment("M=1", nullptr, now), Invalid);
}

}  // namespace
}  // namespace tym
