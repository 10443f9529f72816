/*
 * Lowers a manual record's correction by the amount dailycorrection::amountDue gives up to the
 * record's time, saturated by adjust::saturatedHundredths; when no amount is due, the record stays
 * unchanged.
 */
#include "tym/manualrecord.h"

#include <optional>

#include "tym/adjust.h"
#include "tym/dailycorrection.h"

namespace tym::manualrecord {

void reduceByDailyAdjustment(int16_t adjustment, const driverlink::AdjustmentEntry& lastRecord,
                             driverlink::AdjustmentEntry* manualRecord) {
  const std::optional<int64_t> due = dailycorrection::amountDue(adjustment, lastRecord, manualRecord->time);
  if (!due) return;
  manualRecord->correction = adjust::saturatedHundredths(manualRecord->correction - *due);
}

}  // namespace tym::manualrecord
