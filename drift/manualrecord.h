// Reducing an M= record (a manual correction): the amount that the daily
// adjustment accounts for up to the M= record's time is taken off its
// correction, so that it keeps only the drift not yet accounted for, which
// the drift statistics then measure.
#pragma once

#include <cstdint>

#include "driverlink/status.h"
#include "drift/records.h"

namespace tym::manualrecord {

// adjustment: hundredths of a second per day, positive = the clock loses
// time. lastRecord: the L= record the daily adjustment counts from.
// manualRecord: the M= record whose correction (hundredths) is reduced by
// dailycorrection::amountDue at its time, saturating at -32767 and +32767;
// in the L= record's own second (to the second), by that record's remainder
// alone, as the manual correction made that part too. Nothing changes for
// an empty L= record or an M= record before it. Reads no clock, sets none and prints nothing.
void reduceByDailyAdjustment(int16_t adjustment, const drift::AdjustmentEntry& lastRecord,
                             drift::AdjustmentEntry* manualRecord);

}  // namespace tym::manualrecord
