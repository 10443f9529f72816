/*
 * Keeps the drift record tables: M= records are inserted in time order into a fixed table that
 * merges or drops its oldest entries when full, the newest M= record is folded into the L= record,
 * and each record is written as a command-file line.
 */
#include "drift/records.h"

#include <cstdio>

#include "driverlink/amount.h"
#include "drift/adjust.h"
#include "drift/manualrecord.h"
#include "time/calendar.h"

namespace tym::drift {

ManualInsert insertManual(DriftRecords& records, const AdjustmentEntry& record) {
  AdjustmentEntry* entries = records.manual;
  int16_t n = records.manualCount;
  int16_t at = 0;
  while (at < n && !calendar::isLater(entries[at].time, record.time)) ++at;
  // Needs n < manualCapacity so that entries[n] is a free slot.
  for (int16_t j = n; j > at; --j) entries[j] = entries[j - 1];
  entries[at] = record;
  ManualInsert result = ManualInsert::added;
  if (manualCapacity - n == 1) {  // the table is full: join the two oldest intervals
    // 32-bit sum, so two 16-bit corrections cannot overflow before the range check; for example,
    // 20000 + 20000 = 40000 exceeds 32699 and the oldest record goes instead.
    const int32_t sum = int32_t{entries[1].correction} + int32_t{entries[2].correction};
    int16_t from = 0;  // the first record that goes
    if (sum > maxRecordHundredths || sum < -maxRecordHundredths) {
      result = ManualInsert::oldestDropped;
    } else {
      entries[1].correction = static_cast<int16_t>(sum);
      // Index 1 ends where index 2 ended, so the interval from index 0 now spans both of the old
      // oldest intervals; the shift from index 2 then removes the merged-away record.
      entries[1].time = entries[2].time;
      from = 2;
      result = ManualInsert::merged;
    }
    for (int16_t j = from; j < n; ++j) entries[j] = entries[j + 1];
    n = static_cast<int16_t>(n - 1);
  }
  records.manualCount = static_cast<int16_t>(n + 1);
  return result;
}

bool isEmpty(const AdjustmentEntry& record) { return record.time.year == 0; }

Fold foldNewestManual(DriftRecords& records) {
  if (records.manualCount <= 0) return Fold::none;
  AdjustmentEntry& last = records.last;
  AdjustmentEntry& newest = records.manual[records.manualCount - 1];
  // A record in the L= record's own second counts too: that run's
  // remainder was part of what the manual correction put right.
  if (calendar::isLater(last.time, newest.time)) return Fold::none;
  // An empty L= record is no start of an elapsed time: nothing is taken off.
  manualrecord::reduceByDailyAdjustment(records.dailyAdjustment, last, &newest);
  // The L= record moves even when the reduced record is dropped below.
  last.time = newest.time;
  last.correction = 0;
  if (newest.correction > maxRecordHundredths || newest.correction < -maxRecordHundredths) {
    records.manualCount = static_cast<int16_t>(records.manualCount - 1);
    return Fold::manualDropped;
  }
  return Fold::folded;
}

void dropManual(DriftRecords& records) { records.manualCount = 0; }

std::string amountText(int16_t hundredths) {
  return driverlink::hundredthsText(hundredths, driverlink::PlusSign::Shown);
}

namespace {

std::string dateTimeText(const driverlink::ClockTime& t) {
  char text[64];
  // Two digits for each field but the year; the clock's hundredths are not written.
  std::snprintf(text, sizeof text, "%d-%.2d-%.2d,%.2d:%.2d:%.2d", t.year, t.month, t.day, t.hour, t.minute,
                t.second);
  return text;
}

}  // namespace

std::string dailyLine(const DriftRecords& records) { return "A=" + amountText(records.dailyAdjustment); }

std::string lastLine(const AdjustmentEntry& last) {
  return "L=" + dateTimeText(last.time) + "," + amountText(last.correction);
}

std::string manualLine(const AdjustmentEntry& record) {
  return "M=" + amountText(record.correction) + "," + dateTimeText(record.time);
}

std::vector<std::string> manualLines(const DriftRecords& records) {
  std::vector<std::string> lines;
  for (int16_t i = 0; i < records.manualCount; ++i) lines.push_back(manualLine(records.manual[i]));
  return lines;
}

}  // namespace tym::drift
