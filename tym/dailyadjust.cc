#include "tym/dailyadjust.h"

#include <cstdio>

#include "dos/dos.h"
#include "driverlink/channel.h"
#include "tym/calendar.h"
#include "tym/clockset.h"

namespace dailyadjust {

namespace {

using driverlink::AdjustmentEntry;
using driverlink::ClockTime;
using driverlink::DriverStatus;

inline constexpr int64_t secondsPerDay = 86400;
inline constexpr int64_t hundredthsPerSecond = 100;
inline constexpr int16_t correctionLimit = 32767;  // an M= correction saturates here

int64_t yearSeconds(int16_t year) { return (calendar::isLeapYear(year) ? 366 : 365) * secondsPerDay; }

// Seconds-of-year of t counted on the time line of referenceYear (not after
// t.year): the length of every year from referenceYear up to t's is added,
// so a record several years old still measures the whole time since.
int64_t secondsSinceYear(const ClockTime& t, int16_t referenceYear) {
  int64_t seconds = calendar::secondsOfYear(t);
  for (int year = referenceYear; year < t.year; ++year) seconds += yearSeconds(static_cast<int16_t>(year));
  return seconds;
}

// The drift due from lastRecord's time to now, plus its remainder, in
// hundredths; 0 with *due false when now is not after lastRecord's time.
int64_t amountDue(int16_t adjustment, const AdjustmentEntry& lastRecord, const ClockTime& now, bool* due) {
  *due = false;
  if (now.year < lastRecord.time.year) return 0;
  const int64_t from = calendar::secondsOfYear(lastRecord.time);
  const int64_t to = secondsSinceYear(now, lastRecord.time.year);
  if (to <= from) return 0;
  *due = true;
  const int64_t elapsed = to - from;
  // 64 bits: a part-day of up to 86399 s times a large A= does not fit 32.
  return (elapsed / secondsPerDay) * adjustment + (elapsed % secondsPerDay) * adjustment / secondsPerDay +
         lastRecord.correction;
}

int16_t saturatedCorrection(int64_t hundredths) {
  if (hundredths > correctionLimit) return correctionLimit;
  if (hundredths < -correctionLimit) return -correctionLimit;
  return static_cast<int16_t>(hundredths);
}

// sample moved by seconds (|seconds| at most a day), carried into the year
// before or after when it leaves sample's year; hundredths become 0.
ClockTime moveBySeconds(const ClockTime& sample, int64_t seconds) {
  ClockTime moved = sample;
  int64_t at = static_cast<int64_t>(calendar::secondsOfYear(sample)) + seconds;
  const int64_t yearEnd = secondsPerDay + yearSeconds(sample.year);  // 1 January of the next year
  if (at < secondsPerDay) {
    moved.year = static_cast<int16_t>(sample.year - 1);
    at += yearSeconds(moved.year);
  } else if (at >= yearEnd) {
    at -= yearSeconds(sample.year);
    moved.year = static_cast<int16_t>(sample.year + 1);
  }
  calendar::secondsToClockTime(static_cast<uint32_t>(at), moved);
  return moved;
}

uint8_t lowByte(int16_t word) { return static_cast<uint8_t>(static_cast<uint16_t>(word) & 0xFFu); }

}  // namespace

void applyDailyAdjustment(int16_t adjustment, AdjustmentEntry* lastRecord, AdjustmentEntry* manualRecord) {
  // An empty record marks no moment: measuring from year 0 would turn the
  // whole era into drift.
  if (lastRecord->time.year == 0) return;

  DriverStatus status{};
  ClockTime now{};
  if (manualRecord != nullptr) {
    now = manualRecord->time;
  } else {
    driverlink::readStatus(&status);
    now = status.calendarTime;
  }
  bool due = false;
  const int64_t amount = amountDue(adjustment, *lastRecord, now, &due);
  if (!due) return;

  if (manualRecord != nullptr) {
    manualRecord->correction = saturatedCorrection(manualRecord->correction - amount);
    return;
  }

  if (amount > maxAppliedHundredths || amount < -maxAppliedHundredths) {
    std::printf("\nTime of adjustment of over 30 minutes calculated.\n"
                "Adjustment not performed.  Your clock should be reset.\n\n");
    return;
  }
  // One hundredth more, then truncation: whole seconds are applied once
  // they have accumulated, not rounded to the nearest.
  const int64_t total = amount + 1;
  const int64_t seconds = total / hundredthsPerSecond;  // [-1800:1800]
  const int64_t rest = total - hundredthsPerSecond * seconds;  // [-99:99], sign of total
  if (seconds == 0) return;
  // Disconnected, the record is left whole: the next run measures the same
  // elapsed time again, so a remainder kept from this amount would be
  // counted twice.
  if (status.connection == 0) {
    std::printf("Adjustment of clock needed.  Clocks must be connected.\nAdjustment not performed.\n");
    return;
  }
  lastRecord->correction = static_cast<int16_t>(rest);
  ClockTime sample{};
  clockset::sampleAtSecondBoundary(true, &sample);
  const ClockTime moved = moveBySeconds(sample, seconds);
  dos::setTime(dos::DosTime{lowByte(moved.hour), lowByte(moved.minute), lowByte(moved.second),
                            lowByte(moved.hundredths)});
  dos::setDate(dos::DosDate{static_cast<uint16_t>(moved.year), lowByte(moved.month), lowByte(moved.day), 0});

  DriverStatus after{};
  driverlink::readStatus(&after);
  lastRecord->time = after.calendarTime;
  std::printf("\nCalendar clock adjusted by %d seconds.\n\n", static_cast<int>(seconds));
}

}  // namespace dailyadjust
