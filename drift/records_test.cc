#include "drift/records.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "drift/adjust.h"
#include "tym/testkit/virtual_pc.h"

namespace tym::drift {
namespace {

using testkit::clockTime;

TEST(RecordsTest, CommandFileLines) {
  DriftRecords records;
  records.dailyAdjustment = 125;
  records.manual[0] = {clockTime("1993-05-01 18:30:00"), -300};
  records.manual[1] = {clockTime("1993-05-02 06:00:05"), 7};
  records.manual[1].time.hundredths = 27;  // not written
  records.manualCount = 2;
  EXPECT_EQ(dailyLine(records), "A=+1.25");
  EXPECT_EQ(lastLine(AdjustmentEntry{clockTime("1993-05-02 08:00:00"), 37}), "L=1993-05-02,08:00:00,+0.37");
  EXPECT_EQ(manualLines(records),
            (std::vector<std::string>{"M=-3.00,1993-05-01,18:30:00", "M=+0.07,1993-05-02,06:00:05"}));
  dropManual(records);
  EXPECT_TRUE(manualLines(records).empty());

  const struct {
    int16_t hundredths;
    const char* text;
  } amounts[] = {{0, "+0.00"}, {-7, "-0.07"}, {32767, "+327.67"}, {-32768, "-327.68"}};
  for (const auto& a : amounts) EXPECT_EQ(amountText(a.hundredths), a.text);
}

// The newest M= record keeps only the drift the daily adjustment did not
// account for, and the L= record moves to it.
TEST(RecordsTest, TheNewestManualRecordIsFoldedIntoTheLastOne) {
  const struct {
    const char* name;
    const char* lastTime;  // "" for an empty L= record
    int16_t lastCorrection;
    const char* newestTime;
    int16_t newestCorrection;  // after the fold
    const char* lastAfter;
    int16_t lastCorrectionAfter;
  } cases[] = {
      // Two days at +1.00 plus the remainder +0.20: 300 - 220.
      {"after L=", "1993-05-01 00:00:00", 20, "1993-05-03 00:00:00", 80, "1993-05-03 00:00:00", 0},
      {"in the L= second", "1993-05-03 00:00:00", 20, "1993-05-03 00:00:00", 280, "1993-05-03 00:00:00", 0},
      {"before L=: nothing", "1993-05-03 00:00:01", 20, "1993-05-03 00:00:00", 300, "1993-05-03 00:00:01", 20},
      {"empty L=: moves only", "", 0, "1993-05-03 00:00:00", 300, "1993-05-03 00:00:00", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DriftRecords records;
    records.dailyAdjustment = 100;
    if (*c.lastTime != '\0') records.last = {clockTime(c.lastTime), c.lastCorrection};
    records.manual[0] = {clockTime("1993-04-01 00:00:00"), 55};
    records.manual[1] = {clockTime(c.newestTime), 300};
    records.manualCount = 2;
    (void)foldNewestManual(records);
    EXPECT_EQ(records.manual[0].correction, 55);  // only the newest
    EXPECT_EQ(records.manual[1].correction, c.newestCorrection);
    EXPECT_EQ(testkit::format(records.last.time), std::string(c.lastAfter) + ".00");
    EXPECT_EQ(records.last.correction, c.lastCorrectionAfter);
  }

  DriftRecords none;
  none.last = {clockTime("1993-05-01 00:00:00"), 20};
  EXPECT_EQ(foldNewestManual(none), Fold::none);
  EXPECT_EQ(none.last.correction, 20);
}

// What is left of a reading after the fold must fit a line, or the reading
// is not kept: the clock was still put right then, so L= moves to it.
TEST(RecordsTest, AFoldBeyondALineDropsTheReading) {
  const struct {
    const char* name;
    int16_t adjustment;
    int16_t reading;
    Fold fold;
    int16_t count;
  } cases[] = {
      // 100 days at -3.00: 30000 was due, so +1.00 comes to 30100.
      {"fits", -300, 100, Fold::folded, 2},
      // At -10.00: 100000 due, far beyond a line.
      {"beyond", -1000, 100, Fold::manualDropped, 1},
      {"beyond, negative", 1000, -100, Fold::manualDropped, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DriftRecords records;
    records.dailyAdjustment = c.adjustment;
    records.last = {clockTime("1993-01-01 00:00:00"), 0};
    records.manual[0] = {clockTime("1992-12-01 00:00:00"), 55};
    records.manual[1] = {clockTime("1993-04-11 00:00:00"), c.reading};
    records.manualCount = 2;
    EXPECT_EQ(foldNewestManual(records), c.fold);
    EXPECT_EQ(records.manualCount, c.count);
    EXPECT_EQ(testkit::format(records.last.time), "1993-04-11 00:00:00.00");
    EXPECT_EQ(records.last.correction, 0);
    for (const std::string& line : manualLines(records)) {
      AdjustmentEntry back{};
      bool dated = false;
      EXPECT_EQ(adjust::parseManualAdjustment(line.c_str(), &back, &dated), textscan::ParseResult::Valid) << line;
    }
  }
}

}  // namespace
}  // namespace tym::drift
