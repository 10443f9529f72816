/*
 * Tests of intervalRate and calculateAdjustment built from three helpers: record and fromHost make
 * AdjustmentEntry values from calendar fields or from host seconds, daily lays corrections on
 * consecutive midnights, and calculate runs calculateAdjustment and hands back the adjustment
 * through a pointer and the report text as its result. The cases check interval lengths against
 * the host's own conversion, rates with their truncation and 64-bit range, silent averaging and
 * saturation, the outlier report, and a seeded random recovery of a known drift.
 */
#include "drift/drift.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <ctime>

#include "tym/testkit/support.h"
#include <random>
#include <string>
#include <vector>

namespace tym {
namespace {

using drift::AdjustmentEntry;
using driverlink::ClockTime;

// The clock time's hundredths field is always 0, and every field is narrowed to int16_t.
AdjustmentEntry record(int y, int mo, int d, int h, int mi, int s, int correction) {
  return AdjustmentEntry{{static_cast<int16_t>(y), static_cast<int16_t>(mo), static_cast<int16_t>(d),
                          static_cast<int16_t>(h), static_cast<int16_t>(mi), static_cast<int16_t>(s), 0},
                         static_cast<int16_t>(correction)};
}

// gmtime_r works in UTC, so no local zone or daylight rule shifts the fields; tm_year counts from
// 1900 and tm_mon from 0, hence the offsets.
AdjustmentEntry fromHost(time_t when, int correction) {
  std::tm tm{};
  gmtime_r(&when, &tm);
  return record(tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                correction);
}

using testkit::hostTime;

// Runs calculateAdjustment on the records from *adjustment, which takes its
// result; returns what it has to say.
std::string calculate(const std::vector<AdjustmentEntry>& records, int16_t* adjustment) {
  const drift::Calculation calculated = drift::calculateAdjustment(records, *adjustment);
  *adjustment = calculated.adjustment;
  return calculated.discarded;
}

// Records at 00:00 on consecutive days of May 1993; the first carries 0.
std::vector<AdjustmentEntry> daily(const std::vector<int>& corrections) {
  // Each interval is exactly 86400 s, so each rate equals its correction; with day 2 + i in May,
  // at most 30 corrections stay inside the month.
  std::vector<AdjustmentEntry> records{record(1993, 5, 1, 0, 0, 0, 0)};
  for (size_t i = 0; i < corrections.size(); ++i) {
    records.push_back(record(1993, 5, 2 + static_cast<int>(i), 0, 0, 0, corrections[i]));
  }
  return records;
}

TEST(DriftTest, IntervalLengthsFollowTheCalendarAcrossYears) {
  // Expected lengths come from testkit::hostTime, so leap days, year ends, the 1980-2099 span and
  // a reversed pair are measured against the host's calendar.
  const AdjustmentEntry pairs[][2] = {
      {record(1993, 5, 1, 0, 0, 0, 0), record(1993, 5, 11, 0, 0, 0, 0)},
      {record(1993, 12, 31, 12, 0, 0, 0), record(1994, 1, 1, 12, 0, 0, 0)},
      {record(1992, 12, 31, 12, 0, 0, 0), record(1993, 1, 1, 12, 0, 0, 0)},
      {record(1992, 2, 28, 0, 0, 0, 0), record(1992, 3, 1, 0, 0, 0, 0)},
      {record(1992, 3, 1, 0, 0, 0, 0), record(1995, 3, 1, 0, 0, 0, 0)},   // every year counts
      {record(1991, 6, 1, 0, 0, 0, 0), record(1996, 5, 1, 0, 0, 0, 0)},
      {record(1980, 1, 1, 0, 0, 0, 0), record(2099, 12, 31, 23, 59, 59, 0)},  // beyond 32 bits
      {record(1995, 3, 1, 0, 0, 0, 0), record(1992, 3, 1, 0, 0, 0, 0)},   // out of order: negative
  };
  for (const auto& pair : pairs) {
    int64_t seconds = 0;
    drift::intervalRate(pair[0], pair[1], &seconds);
    EXPECT_EQ(seconds, hostTime(pair[1].time) - hostTime(pair[0].time))
        << pair[0].time.year << "-" << pair[0].time.month << " to " << pair[1].time.year << "-"
        << pair[1].time.month;
  }
}

TEST(DriftTest, IntervalRates) {
  // Worked rates: 250 over 10 days is 25; -100 over 3 days is -33.3, truncated to -33; 32767 over
  // one second is 32767 * 86400 = 2831068800, which needs 64 bits.
  const struct {
    AdjustmentEntry earlier, later;
    int64_t rate;
  } cases[] = {
      {record(1993, 5, 1, 0, 0, 0, 0), record(1993, 5, 11, 0, 0, 0, 250), 25},
      {record(1993, 5, 1, 0, 0, 0, 0), record(1993, 5, 4, 0, 0, 0, -100), -33},  // toward zero
      {record(1993, 5, 1, 0, 0, 0, 0), record(1993, 5, 4, 0, 0, 0, 100), 33},
      {record(1990, 1, 1, 0, 0, 0, 0), record(1995, 1, 1, 0, 0, 0, 18260), 10},  // 1826 days
      {record(1993, 5, 1, 0, 0, 0, 0), record(1993, 5, 1, 0, 0, 1, 32767), 2831068800},
      {record(1993, 5, 1, 0, 0, 0, 0), record(1993, 5, 1, 0, 0, 1, -32768), -2831155200},
      {record(1993, 5, 1, 0, 0, 0, 0), record(1993, 5, 1, 0, 0, 0, 500), 0},  // no length
  };
  for (const auto& c : cases) {
    int64_t seconds = 0;
    EXPECT_EQ(drift::intervalRate(c.earlier, c.later, &seconds), c.rate) << c.later.correction;
  }
}

// Every case must produce no report text; "at the limit" has rates 0,0,0,0,100, average 20 and
// variance (4*400 + 6400)/5 = 1600, so the deviation is 40 and 100 lies exactly 2 deviations away
// and is kept.
TEST(DriftTest, AddsTheWeightedAverageQuietly) {
  const struct {
    const char* name;
    std::vector<AdjustmentEntry> records;
    int16_t start;
    // "12.7 truncates": rates 10 over 7 days and 19 over 3 give (70 + 57)/10 = 12.7, so 12 is
    // added. "rate beyond 16 bits" expects 32667, that is 32767 plus the start of -100, not the
    // saturated sum 32767.
    int16_t expected;
  } cases[] = {
      {"none", {}, 7, 7},
      {"one record", {record(1993, 5, 1, 0, 0, 0, 900)}, 7, 7},
      {"one interval", {record(1993, 5, 1, 0, 0, 0, 0), record(1993, 5, 11, 0, 0, 0, 250)}, 100, 125},
      {"0,0,0,0,100: exactly at the limit", daily({0, 0, 0, 0, 100}), 0, 20},
      {"12.7 truncates",
       {record(1993, 5, 1, 0, 0, 0, 0), record(1993, 5, 8, 0, 0, 0, 70), record(1993, 5, 11, 0, 0, 0, 57)},
       0, 12},
      {"-12.7 truncates",
       {record(1993, 5, 1, 0, 0, 0, 0), record(1993, 5, 8, 0, 0, 0, -70),
        record(1993, 5, 11, 0, 0, 0, -57)},
       0, -12},
      {"years apart",
       {record(1990, 1, 1, 0, 0, 0, 0), record(1995, 1, 1, 0, 0, 0, 18260)}, 0, 10},
      {"zero-length interval left out",
       {record(1993, 5, 1, 0, 0, 0, 0), record(1993, 5, 1, 0, 0, 0, 30000),
        record(1993, 5, 11, 0, 0, 0, 250)},
       0, 25},
      {"only zero-length intervals",
       {record(1993, 5, 1, 0, 0, 0, 0), record(1993, 5, 1, 0, 0, 0, 300)}, 5, 5},
      {"saturates upward",
       {record(1993, 5, 1, 0, 0, 0, 0), record(1993, 5, 2, 0, 0, 0, 1000)}, 32000, 32767},
      {"saturates downward",
       {record(1993, 5, 1, 0, 0, 0, 0), record(1993, 5, 2, 0, 0, 0, -1000)}, -32000, -32767},
      {"rate beyond 16 bits",
       {record(1993, 5, 1, 0, 0, 0, 0), record(1993, 5, 1, 0, 0, 1, 32767)}, -100, 32667},
  };
  for (const auto& c : cases) {
    int16_t adjustment = c.start;
    // The text comes first so that a failing case shows what was reported.
    EXPECT_EQ(calculate(c.records, &adjustment), "") << c.name;
    EXPECT_EQ(adjustment, c.expected) << c.name;
  }
}

// Seven daily rates, six at 0 and one at 70: average 10, variance (6*100 + 3600)/7 = 600,
// deviation 24.5, so 70 is 60 away, beyond 49, and is set aside. The interval is named by its
// later record, May 8.
TEST(DriftTest, ReportsAndLeavesOutOutliers) {
  const struct {
    int last;
    const char* output;
  } cases[] = {
      {70,
       "\n    Discarding interval : 1993-05-08 00:00:00"
       "\n       Adjustment value : 0.70 appears incorrect"
       "\n     Adjustment per day : 0.70"
       "\n                          Discarded values are more than 2"
       "\n                          standard deviations from average"
       "\n       Original average : 0.10"
       "\n     Standard deviation : 0.24\n\n"},
      {-105,
       "\n    Discarding interval : 1993-05-08 00:00:00"
       "\n       Adjustment value : -1.05 appears incorrect"
       "\n     Adjustment per day : -1.05"
       "\n                          Discarded values are more than 2"
       "\n                          standard deviations from average"
       "\n       Original average : -0.15"
       "\n     Standard deviation : 0.37\n\n"},
  };
  for (const auto& c : cases) {
    int16_t adjustment = 40;
    // For -105 the average is -15 and the deviation is sqrt(9450/7), about 36.7 hundredths,
    // printed as 0.37.
    EXPECT_EQ(calculate(daily({0, 0, 0, 0, 0, 0, c.last}), &adjustment), c.output);
    EXPECT_EQ(adjustment, 40) << c.last;  // the six kept intervals average 0
  }

  // Two outliers, each reported, one summary.
  int16_t adjustment = 0;
  std::vector<AdjustmentEntry> records = daily({10, 10, 10, 10, 10, 10, 10, 10, 10, 10, 10, 10, 400});
  // The inserted half-day record makes the May 3 to 3 12:00 interval rate -600 and the next one
  // 20; with the final rate of 400, two intervals stand apart from the rates of 10.
  records.insert(records.begin() + 3, record(1993, 5, 3, 12, 0, 0, -300));
  const std::string output = calculate(records, &adjustment);
  EXPECT_NE(output.find("Discarding interval : 1993-05-03 12:00:00"), std::string::npos) << output;
  EXPECT_NE(output.find("Discarding interval : 1993-05-14 00:00:00"), std::string::npos) << output;
  // The first and last occurrences coincide, so the summary is written once, after both discarded
  // intervals.
  EXPECT_EQ(output.find("Discarded values"), output.rfind("Discarded values")) << output;
}

// Records made by a clock with a known drift, read with noise: the estimate
// must recover the drift.
TEST(DriftTest, RecoversAKnownDriftFromNoisyRecords) {
  // A fixed seed makes every run draw the same trials; it is printed so that a failure can be
  // replayed.
  const unsigned seed = 19930501;
  printf("drift property test seed %u\n", seed);
  std::mt19937 random(seed);
  std::uniform_int_distribution<int> driftPerDay(-300, 300);  // hundredths per day
  std::uniform_int_distribution<int> recordCount(2, 8);
  std::uniform_int_distribution<int> gapSeconds(2 * 86400, 40 * 86400);
  std::uniform_int_distribution<int> noise(-3, 3);  // hundredths, reading the clock by eye
  const time_t earliest = hostTime(ClockTime{1980, 1, 1, 0, 0, 0, 0});
  // 118 years of 365 days from 1980 end before 2098, which leaves room for up to seven gaps of at
  // most 40 days each within 2099.
  std::uniform_int_distribution<time_t> start(earliest, earliest + 118 * 365 * time_t{86400});

  for (int trial = 0; trial < 500; ++trial) {
    const int drift = driftPerDay(random);
    const int count = recordCount(random);
    time_t when = start(random);
    std::vector<AdjustmentEntry> records{fromHost(when, 0)};
    for (int i = 1; i < count; ++i) {
      const int gap = gapSeconds(random);
      when += gap;
      // The correction is what the drift built up over the gap, rounded, plus reading noise; for
      // example, a drift of 120 over a gap of 3 days gives 360 plus up to 3 either way.
      const int correction =
          static_cast<int>(std::lround(static_cast<double>(drift) * gap / 86400)) + noise(random);
      records.push_back(fromHost(when, correction));
    }
    int16_t estimate = 0;
    // The report text is not checked: noisy intervals may be set aside, and the estimate must
    // still land within the bound.
    calculate(records, &estimate);
    // Each rate is off by at most 3.5 hundredths over two days, plus 1 for
    // each truncation.
    EXPECT_NEAR(estimate, drift, 3.75) << "trial " << trial << ", seed " << seed;
  }
}

}  // namespace
}  // namespace tym
