#include "drift/manualrecord.h"

#include <string>

#include "tym/testkit/virtual_pc.h"

namespace tym::manualrecord {
namespace {

using drift::AdjustmentEntry;

struct ReductionCase {
  const char* name;
  int16_t adjustment;
  const char* lastTime;
  int16_t lastCorrection;
  const char* manualTime;
  int16_t manualCorrection;
  int16_t expected;
};

const ReductionCase reductionCases[] = {
    // Two days at +1.00 plus the remainder +0.20: 300 - 220.
    {"worked example", 100, "1993-05-01 00:00:00", 20, "1993-05-03 00:00:00", 300, 80},
    // 1991 and the leap year 1992 at 0.01 a day: 731 days, not 365.
    {"every year counted", 1, "1991-05-01 00:00:00", 0, "1993-05-01 00:00:00", 1000, 269},
    {"saturates low", 32699, "1980-01-01 00:00:00", 0, "1993-05-01 00:00:00", -300, -32767},
    {"saturates high", -32699, "1980-01-01 00:00:00", 0, "1993-05-01 00:00:00", 300, 32767},
    // A reading in the second of the daily correction also put right the
    // remainder that correction left: -1.55 is -0.75 beyond it.
    {"M= in the L= second", -169, "1993-05-21 12:00:05", -80, "1993-05-21 12:00:05", -155, -75},
    {"M= earlier", 100, "1993-05-03 00:00:01", -80, "1993-05-03 00:00:00", 300, 300},
    // Measuring from year 0 would turn nearly two thousand years into drift.
    {"L= empty", 100, "0000-01-01 00:00:00", 0, "1993-05-03 00:00:00", 300, 300},
};

// The reduction reads no clock and sets none: no machine is involved.
TEST(ManualrecordTest, ManualRecordKeepsOnlyTheDriftNotAccountedFor) {
  for (const ReductionCase& c : reductionCases) {
    SCOPED_TRACE(c.name);
    const AdjustmentEntry last{testkit::clockTime(c.lastTime), c.lastCorrection};
    AdjustmentEntry manual{testkit::clockTime(c.manualTime), c.manualCorrection};
    testing::internal::CaptureStdout();
    reduceByDailyAdjustment(c.adjustment, last, &manual);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(manual.correction, c.expected);
    EXPECT_EQ(testkit::format(manual.time), std::string(c.manualTime) + ".00");
  }
}

}  // namespace
}  // namespace tym::manualrecord
