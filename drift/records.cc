#include "drift/records.h"

#include <cstdio>

#include "driverlink/amount.h"
#include "drift/adjust.h"
#include "drift/manualrecord.h"
#include "time/calendar.h"

namespace tym::drift {

void insertManual(DriftRecords& records, const AdjustmentEntry& record) {
  AdjustmentEntry* entries = records.manual;
  int16_t n = records.manualCount;
  int16_t at = 0;
  while (at < n && !calendar::isLater(entries[at].time, record.time)) ++at;
  for (int16_t j = n; j > at; --j) entries[j] = entries[j - 1];
  entries[at] = record;
  if (manualCapacity - n == 1) {  // the table is full: join the two oldest intervals
    entries[1].correction = adjust::addHundredths(entries[1].correction, entries[2].correction);
    entries[1].time = entries[2].time;
    for (int16_t j = 2; j < n; ++j) entries[j] = entries[j + 1];
    n = static_cast<int16_t>(n - 1);
  }
  records.manualCount = static_cast<int16_t>(n + 1);
}

bool isEmpty(const AdjustmentEntry& record) { return record.time.year == 0; }

void foldNewestManual(DriftRecords& records) {
  if (records.manualCount <= 0) return;
  AdjustmentEntry& last = records.last;
  AdjustmentEntry& newest = records.manual[records.manualCount - 1];
  // A record in the L= record's own second counts too: that run's
  // remainder was part of what the manual correction put right.
  if (calendar::isLater(last.time, newest.time)) return;
  // An empty L= record is no start of an elapsed time: nothing is taken off.
  manualrecord::reduceByDailyAdjustment(records.dailyAdjustment, last, &newest);
  last.time = newest.time;
  last.correction = 0;
}

void dropManual(DriftRecords& records) { records.manualCount = 0; }

std::string amountText(int16_t hundredths) {
  return driverlink::hundredthsText(hundredths, driverlink::PlusSign::Shown);
}

namespace {

std::string dateTimeText(const driverlink::ClockTime& t) {
  char text[64];
  std::snprintf(text, sizeof text, "%d-%.2d-%.2d,%.2d:%.2d:%.2d", t.year, t.month, t.day, t.hour, t.minute,
                t.second);
  return text;
}

}  // namespace

std::string dailyLine(const DriftRecords& records) { return "A=" + amountText(records.dailyAdjustment); }

std::string lastLine(const AdjustmentEntry& last) {
  return "L=" + dateTimeText(last.time) + "," + amountText(last.correction);
}

std::vector<std::string> manualLines(const DriftRecords& records) {
  std::vector<std::string> lines;
  for (int16_t i = 0; i < records.manualCount; ++i) {
    lines.push_back("M=" + amountText(records.manual[i].correction) + "," + dateTimeText(records.manual[i].time));
  }
  return lines;
}

}  // namespace tym::drift
