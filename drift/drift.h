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
#include <optional>
#include <span>
#include <string>

#include "driverlink/report.h"
#include "driverlink/status.h"
#include "drift/records.h"

namespace tym::drift {

// Rate of the interval from earlier to later, in hundredths of a second per
// day (positive: the clock was behind): later.correction * 86400 / length,
// formed in 64 bits and truncated toward zero. *seconds receives the length
// in seconds on the time line (calendar::elapsedSeconds; negative when later
// lies before earlier). It needs 64 bits: 1980 to 2099 alone is 3.8e9 s.
// An interval whose length is not positive has no rate; the result is 0.
int64_t intervalRate(const drift::AdjustmentEntry& earlier,
                     const drift::AdjustmentEntry& later, int64_t* seconds);

// What the statistics came to: the proposed daily adjustment and the
// report's lines on the intervals set aside (empty when none was).
struct Calculation {
  int16_t adjustment;     // hundredths of a second per day
  std::string discarded;  // printed as it is, between the report's two adjustment lines
};

// The calculated drift, in hundredths of a second per day, added to
// adjustment, saturating at -32767 and +32767.
// entries are the M= records in time order, oldest first; with fewer than
// two, adjustment stays as it is. Intervals whose length is not positive are
// left out; when none is left, nothing is added or said.
// Every interval whose rate lies strictly more than two weighted standard
// deviations from the weighted average is said in discarded and not
// counted, and a summary with the original average and deviation follows;
// the rest are averaged by length and the result, truncated toward zero, is
// added.
Calculation calculateAdjustment(std::span<const AdjustmentEntry> entries, int16_t adjustment);

// The status report's adjustment figures of the run's records: the current
// daily adjustment, the calculated one and the lines between them; nothing
// while the M= table holds fewer than two records (there is no interval).
std::optional<driverlink::AdjustmentFigures> reportFigures(const DriftRecords& records);

}  // namespace tym::drift
