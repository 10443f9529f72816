// Drift statistics: a proposed daily adjustment from the M= records.
//
// Each pair of neighbouring records forms an interval; the correction of the
// later record (hundredths of a second that the clock had to be moved by at
// its end, less the daily adjustment already applied) scaled to one day of
// the interval is the interval's rate. The proposal is the current daily
// adjustment plus the length-weighted average of the rates, after intervals
// whose rate lies more than two standard deviations from the average have
// been set aside and reported.
#pragma once

#include <cstdint>

#include "driverlink/status.h"

namespace tym::drift {

// Rate of the interval from earlier to later, in hundredths of a second per
// day (positive: the clock was behind): later.correction * 86400 / length,
// formed in 64 bits and truncated toward zero. *seconds receives the length
// in seconds on the time line (calendar::elapsedSeconds; negative when later
// lies before earlier). It needs 64 bits: 1980 to 2099 alone is 3.8e9 s.
// An interval whose length is not positive has no rate; the result is 0.
int64_t intervalRate(const driverlink::AdjustmentEntry& earlier,
                     const driverlink::AdjustmentEntry& later, int64_t* seconds);

// Adds the calculated drift, in hundredths of a second per day, to
// *adjustment, saturating at -32767 and +32767.
// entries[0..entryCount-1] are the M= records in time order, oldest first;
// with fewer than two, nothing happens. Intervals whose length is not
// positive are left out; when none is left, nothing is added or printed.
// Every interval whose rate lies strictly more than two weighted standard
// deviations from the weighted average is printed to standard output and not
// counted, and a summary with the original average and deviation follows;
// the rest are averaged by length and the result, truncated toward zero, is
// added. Matches driverlink::CalculateAdjustment, the status report's callback.
void calculateAdjustment(int16_t entryCount, const driverlink::AdjustmentEntry* entries,
                         int16_t* adjustment);

}  // namespace tym::drift
