#include "drift/manualrecord.h"

#include <optional>

#include "drift/adjust.h"
#include "time/calendar.h"
#include "drift/dailycorrection.h"

namespace tym::manualrecord {

void reduceByDailyAdjustment(int16_t adjustment, const drift::AdjustmentEntry& lastRecord,
                             drift::AdjustmentEntry* manualRecord) {
  std::optional<int64_t> due = dailycorrection::amountDue(adjustment, lastRecord, manualRecord->time);
  // In the L= record's own second no drift has come due, but its remainder
  // is still owed to the clock: a reading right after the daily correction
  // corrected that too, and it must not be counted again from L=.
  if (!due && lastRecord.time.year != 0 && calendar::elapsedSeconds(lastRecord.time, manualRecord->time) == 0) {
    due = lastRecord.correction;
  }
  if (!due) return;
  manualRecord->correction = adjust::saturatedHundredths(manualRecord->correction - *due);
}

}  // namespace tym::manualrecord
