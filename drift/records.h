// The drift records of a run, with one owner: the daily adjustment (A=), the
// last adjustment (L=) and the table of manual adjustments (M=). The
// functions here fold the newest M= record into the L= record, set the
// records that a new A= restarts, and give the command-file lines of the
// records; adjust.h parses and inserts, drift.h gives the statistics and
// dailycorrection.h corrects the clock by them. Nothing here reads a clock,
// sets one or prints.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "driverlink/status.h"

namespace tym::drift {

// One drift record: the L= record or an M= entry.
struct AdjustmentEntry {
  driverlink::ClockTime time;  // year 0: no record
  int16_t correction;          // hundredths of a second
};

// M= slots: at most eight records between operations, one spare for the
// insertion that makes the two oldest merge.
inline constexpr int16_t manualCapacity = 9;

struct DriftRecords {
  int16_t dailyAdjustment = 0;  // A=, hundredths of a second per day
  AdjustmentEntry last{};       // L=, empty while its year is 0
  AdjustmentEntry manual[manualCapacity]{};  // M=, in time order, oldest first
  int16_t manualCount = 0;                   // entries of manual in use
};

// The largest magnitude of an amount that a line of the command file can
// carry and be read back (adjust.h reads at most 326 whole seconds): no
// record beyond it is kept.
inline constexpr int16_t maxRecordHundredths = 32699;

// What became of the table at an insertion.
enum class ManualInsert : uint8_t {
  added,          // the table had room
  merged,         // the two oldest intervals became one
  oldestDropped,  // their sum would not fit a line: the oldest record went
};

// Inserts record into the M= table after every record that is not later
// than it. When the table then holds manualCapacity records, the records at
// indices 1 and 2 merge into one: index 1 takes the time of index 2 and the
// sum of both corrections, so the two oldest intervals become one. When
// that sum lies beyond maxRecordHundredths, the oldest record (index 0) is
// dropped instead, and with it the oldest interval: every interval kept is
// then one that was measured. Needs 0 <= manualCount < manualCapacity.
ManualInsert insertManual(DriftRecords& records, const AdjustmentEntry& record);

// True while the record holds no time (its year is 0).
[[nodiscard]] bool isEmpty(const AdjustmentEntry& record);

// The newest M= record takes off what the daily adjustment accounted for up
// to its time (manualrecord::reduceByDailyAdjustment), and the L= record
// moves to it with no remainder: the manual correction put the clock right
// then. Nothing changes without M= records or when the newest lies before
// the L= record's second; an empty L= record takes nothing off but moves.
// When what is left of the newest M= record lies beyond
// maxRecordHundredths, that record is dropped from the table (no line could
// carry it), and the L= record moves to its time all the same.
enum class Fold : uint8_t { none, folded, manualDropped };
Fold foldNewestManual(DriftRecords& records);

// A new A= drops the M= records: they were measured under another daily
// adjustment and do not mix with it.
void dropManual(DriftRecords& records);

// The command-file lines, without a line end:
//   "A=+1.25"                                  dailyLine
//   "L=1993-05-02,08:00:00,+0.37"              lastLine
//   "M=-3.00,1993-05-01,18:30:00", ...         manualLines, oldest first
//                                              (manualLine: one record)
[[nodiscard]] std::string dailyLine(const DriftRecords& records);
[[nodiscard]] std::string lastLine(const AdjustmentEntry& last);
[[nodiscard]] std::vector<std::string> manualLines(const DriftRecords& records);
[[nodiscard]] std::string manualLine(const AdjustmentEntry& record);

// The "±s.cc" text of an amount of hundredths: "+1.25", "-0.07".
[[nodiscard]] std::string amountText(int16_t hundredths);

}  // namespace tym::drift
