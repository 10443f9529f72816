#include "drift/drift.h"

#include <cmath>
#include <cstdio>
#include <string>

#include "driverlink/amount.h"
#include "driverlink/report.h"
#include "drift/adjust.h"
#include "time/calendar.h"

namespace tym::drift {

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

bool usableInterval(std::span<const AdjustmentEntry> entries, size_t i, Interval* interval) {
  int64_t seconds = 0;
  const int64_t rate = intervalRate(entries[i - 1], entries[i], &seconds);
  if (seconds <= 0) return false;  // two records at one time say nothing about a rate
  interval->rate = static_cast<double>(rate);
  interval->weight = static_cast<double>(seconds);
  return true;
}

void sayDiscarded(std::string* text, const AdjustmentEntry& record, double rate) {
  const driverlink::ClockTime& t = record.time;
  char line[512];  // rates stay within 1e10, so every field fits
  std::snprintf(line, sizeof line, discardFormat, t.year, t.month, t.day, t.hour, t.minute, t.second,
                driverlink::hundredthsText(record.correction, driverlink::PlusSign::Omitted).c_str(), 0.01 * rate);
  *text += line;
}

// A truncated average as a 16-bit count of hundredths, clamped to +-32767.
int16_t toHundredths(double average) {
  const double whole = std::trunc(average);
  if (whole > adjust::maxHundredths) return adjust::maxHundredths;
  if (whole < -adjust::maxHundredths) return -adjust::maxHundredths;
  return static_cast<int16_t>(whole);
}

}  // namespace

int64_t intervalRate(const drift::AdjustmentEntry& earlier,
                     const drift::AdjustmentEntry& later, int64_t* seconds) {
  const int64_t length = calendar::elapsedSeconds(earlier.time, later.time);
  if (seconds != nullptr) *seconds = length;
  if (length <= 0) return 0;
  return int64_t{later.correction} * calendar::secondsPerDay / length;
}

Calculation calculateAdjustment(std::span<const AdjustmentEntry> entries, int16_t adjustment) {
  Calculation result{adjustment, {}};
  if (entries.size() < 2) return result;
  Interval interval{};

  // Lengths fit a double exactly; sums of rate * length stay far below 1e30.
  double weightedSum = 0.0;
  double totalWeight = 0.0;
  for (size_t i = 1; i < entries.size(); ++i) {
    if (!usableInterval(entries, i, &interval)) continue;
    weightedSum += interval.weight * interval.rate;
    totalWeight += interval.weight;
  }
  if (totalWeight <= 0.0) return result;
  const double mean = weightedSum / totalWeight;

  double squares = 0.0;
  for (size_t i = 1; i < entries.size(); ++i) {
    if (!usableInterval(entries, i, &interval)) continue;
    const double deviation = interval.rate - mean;
    squares += interval.weight * deviation * deviation;
  }
  const double standardDeviation = std::sqrt(squares / totalWeight);
  const double limit = 2.0 * standardDeviation;

  double keptSum = 0.0;
  double keptWeight = 0.0;
  bool discarded = false;
  for (size_t i = 1; i < entries.size(); ++i) {
    if (!usableInterval(entries, i, &interval)) continue;
    if (std::fabs(interval.rate - mean) > limit) {
      sayDiscarded(&result.discarded, entries[i], interval.rate);
      discarded = true;
    } else {
      keptSum += interval.weight * interval.rate;
      keptWeight += interval.weight;
    }
  }
  // Some weight is always kept (under a quarter lies beyond two deviations);
  // the check only keeps the division safe.
  if (keptWeight > 0.0) {
    result.adjustment = adjust::addHundredths(adjustment, toHundredths(keptSum / keptWeight));
  }
  if (discarded) {
    char summary[512];
    std::snprintf(summary, sizeof summary, summaryFormat, 0.01 * mean, 0.01 * standardDeviation);
    result.discarded += summary;
  }
  return result;
}

std::optional<driverlink::AdjustmentFigures> reportFigures(const DriftRecords& records) {
  if (records.manualCount <= 1) return std::nullopt;
  const Calculation calculated = calculateAdjustment(
      std::span<const AdjustmentEntry>(records.manual, static_cast<size_t>(records.manualCount)),
      records.dailyAdjustment);
  return driverlink::AdjustmentFigures{records.dailyAdjustment, calculated.adjustment, calculated.discarded};
}


}  // namespace tym::drift
