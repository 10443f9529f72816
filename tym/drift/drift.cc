#include "tym/drift/drift.h"

#include <cmath>
#include <cstdio>
#include <type_traits>

#include "driverlink/amount.h"
#include "driverlink/report.h"
#include "tym/drift/adjust.h"
#include "tym/time/calendar.h"

namespace tym::drift {

// The status report calls it back through this type.
static_assert(std::is_same_v<decltype(&calculateAdjustment), driverlink::CalculateAdjustment>);

namespace {

// The report's own texts; scripts may match them.
constexpr char discardFormat[] =
    "\n    Discarding interval : %d-%.2d-%.2d %.2d:%.2d:%.2d\n       Adjustment value : %s appears incorrect\n     Adjustment per day : %.2f";
constexpr char summaryFormat[] =
    "\n                          Discarded values are more than 2\n                          standard deviations from average\n       Original average : %.2f\n     Standard deviation : %.2f\n\n";

// One interval with a usable rate.
struct Interval {
  double rate;    // hundredths of a second per day
  double weight;  // length in seconds, > 0
};

bool usableInterval(const driverlink::AdjustmentEntry* entries, int i, Interval* interval) {
  int64_t seconds = 0;
  const int64_t rate = intervalRate(entries[i - 1], entries[i], &seconds);
  if (seconds <= 0) return false;  // two records at one time say nothing about a rate
  interval->rate = static_cast<double>(rate);
  interval->weight = static_cast<double>(seconds);
  return true;
}

void printDiscarded(const driverlink::AdjustmentEntry& record, double rate) {
  const driverlink::ClockTime& t = record.time;
  printf(discardFormat, t.year, t.month, t.day, t.hour, t.minute, t.second,
         driverlink::hundredthsText(record.correction, driverlink::PlusSign::Omitted).c_str(), 0.01 * rate);
}

// A truncated average as a 16-bit count of hundredths, clamped to +-32767.
int16_t toHundredths(double average) {
  const double whole = std::trunc(average);
  if (whole > adjust::maxHundredths) return adjust::maxHundredths;
  if (whole < -adjust::maxHundredths) return -adjust::maxHundredths;
  return static_cast<int16_t>(whole);
}

}  // namespace

int64_t intervalRate(const driverlink::AdjustmentEntry& earlier,
                     const driverlink::AdjustmentEntry& later, int64_t* seconds) {
  const int64_t length = calendar::elapsedSeconds(earlier.time, later.time);
  if (seconds != nullptr) *seconds = length;
  if (length <= 0) return 0;
  return int64_t{later.correction} * calendar::secondsPerDay / length;
}

void calculateAdjustment(int16_t entryCount, const driverlink::AdjustmentEntry* entries,
                         int16_t* adjustment) {
  if (entries == nullptr || adjustment == nullptr || entryCount < 2) return;
  Interval interval{};

  // Lengths fit a double exactly; sums of rate * length stay far below 1e30.
  double weightedSum = 0.0;
  double totalWeight = 0.0;
  for (int i = 1; i < entryCount; ++i) {
    if (!usableInterval(entries, i, &interval)) continue;
    weightedSum += interval.weight * interval.rate;
    totalWeight += interval.weight;
  }
  if (totalWeight <= 0.0) return;
  const double mean = weightedSum / totalWeight;

  double squares = 0.0;
  for (int i = 1; i < entryCount; ++i) {
    if (!usableInterval(entries, i, &interval)) continue;
    const double deviation = interval.rate - mean;
    squares += interval.weight * deviation * deviation;
  }
  const double standardDeviation = std::sqrt(squares / totalWeight);
  const double limit = 2.0 * standardDeviation;

  double keptSum = 0.0;
  double keptWeight = 0.0;
  bool discarded = false;
  for (int i = 1; i < entryCount; ++i) {
    if (!usableInterval(entries, i, &interval)) continue;
    if (std::fabs(interval.rate - mean) > limit) {
      printDiscarded(entries[i], interval.rate);
      discarded = true;
    } else {
      keptSum += interval.weight * interval.rate;
      keptWeight += interval.weight;
    }
  }
  // Some weight is always kept (under a quarter lies beyond two deviations);
  // the check only keeps the division safe.
  if (keptWeight > 0.0) {
    *adjustment = adjust::addHundredths(*adjustment, toHundredths(keptSum / keptWeight));
  }
  if (discarded) {
    printf(summaryFormat, 0.01 * mean, 0.01 * standardDeviation);
  }
}

}  // namespace tym::drift
