#include "drift/dailycorrection.h"

#include <algorithm>
#include <cstdio>

#include "dos/dos.h"
#include "driverlink/channel.h"
#include "time/calendar.h"
#include "clocks/clockset.h"
#include "time/zone.h"

namespace tym::dailycorrection {

namespace {

using drift::AdjustmentEntry;
using driverlink::ClockTime;
using driverlink::DriverStatus;

using calendar::microsPerHundredth;
using calendar::microsPerSecond;

// sample moved by seconds on the time line, across the start or end of its
// year when needed; hundredths become 0.
ClockTime moveBySeconds(const ClockTime& sample, int64_t seconds) {
  return calendar::clockTimeAt(calendar::secondOf(sample) + calendar::seconds(seconds));
}

// UTC minus local time of the zone the driver converts with.
int32_t offsetInEffect(const DriverStatus& status) {
  const bool inDaylight = (status.optionFlags & driverlink::flagDaylight) != 0;
  return zone::offsetSeconds(inDaylight ? status.daylightZone : status.standardZone);
}

// Whether the calendar clock took the DOS time set, judged by how far it
// moved: from the set on it runs from where the set put it (the driver
// passes a local time on as local time plus the zone's offset); without the
// set it would run the correction's seconds away from there, on the sample's
// course. A set takes its time, and the reading comes after it: a real RTC
// starts its seconds only on its own phase, so its set waits up to a second
// for the moment that puts them on the set time's boundaries. Both positions
// therefore run on by the timer's time from the set to the reading, and the
// clock took the set when it moved nearer the correction than nowhere.
// Without that, a reading half a second or more after a set a second back
// would lie as near "unmoved" as the set time, or nearer.
bool calendarTookTheSet(const ClockTime& set, int64_t seconds, int32_t offset, uint64_t sinceSetMicros,
                        const ClockTime& after) {
  // A day bounds any wait of this run; only a timer that went backwards
  // gives more, and the bound keeps the sums far from overflow.
  const int64_t sinceSet = static_cast<int64_t>(
      std::min<uint64_t>(sinceSetMicros, uint64_t{calendar::secondsPerDay} * microsPerSecond));
  const int64_t expected =
      (calendar::instantOf(set) + calendar::seconds(offset)).hundredths * microsPerHundredth + sinceSet;
  const int64_t unmoved = expected - seconds * microsPerSecond;
  const int64_t shown = calendar::instantOf(after).hundredths * microsPerHundredth;
  const int64_t toExpected = shown > expected ? shown - expected : expected - shown;
  const int64_t toUnmoved = shown > unmoved ? shown - unmoved : unmoved - shown;
  return toExpected < toUnmoved;
}

// t (hundredths 0) moved on by a wait of that many microseconds, to the
// hundredth.
ClockTime laterBy(const ClockTime& t, uint64_t microseconds) {
  const uint64_t hundredths = microseconds / 10000;
  const uint64_t seconds = std::min<uint64_t>(hundredths / 100, calendar::secondsPerDay);
  ClockTime later = moveBySeconds(t, static_cast<int64_t>(seconds));
  later.hundredths = static_cast<int16_t>(hundredths % 100);
  return later;
}

}  // namespace

void warnOfNetworkTime() {
  static bool warned = false;
  if (warned || !dos::networkTimeKeepsCalendar()) return;
  warned = true;
  std::printf("Warning: NTP sets the calendar clock every 11 minutes; drift records mean nothing.\n");
}

std::optional<int64_t> amountDue(int16_t adjustment, const AdjustmentEntry& lastRecord, const ClockTime& now) {
  if (lastRecord.time.year == 0) return std::nullopt;
  const int64_t elapsed = calendar::elapsedSeconds(lastRecord.time, now);
  if (elapsed <= 0) return std::nullopt;
  // 64 bits: a part-day of up to 86399 s times a large A= does not fit 32.
  const int64_t perDay = calendar::secondsPerDay;
  return (elapsed / perDay) * adjustment + (elapsed % perDay) * adjustment / perDay + lastRecord.correction;
}

Result correctClock(drift::DriftRecords& records, RecordKeeper keep, ClockSetter setClock) {
  const int16_t adjustment = records.dailyAdjustment;
  AdjustmentEntry* const lastRecord = &records.last;
  // An empty record marks no moment: nothing is read from the driver then.
  if (lastRecord->time.year == 0) return Result::unchanged;
  DriverStatus status{};
  // Year 0 is no time at all: without it nothing can be measured.
  if (!driverlink::isWholeStatus(driverlink::readStatus(&status)) || status.calendarTime.year == 0) {
    return Result::clockUnreadable;
  }
  const std::optional<int64_t> due = amountDue(adjustment, *lastRecord, status.calendarTime);
  if (!due) return Result::unchanged;
  const int64_t amount = *due;

  if (amount > maxAppliedHundredths || amount < -maxAppliedHundredths) {
    std::printf("\nTime of adjustment of over 30 minutes calculated.\n"
                "Adjustment not performed.  Your clock should be reset.\n\n");
    return Result::unchanged;
  }
  // One hundredth more, then truncation: whole seconds are applied once
  // they have accumulated, not rounded to the nearest.
  const int64_t total = amount + 1;
  const int64_t seconds = total / calendar::hundredthsPerSecond;  // [-1800:1800]
  const int64_t rest = total - calendar::hundredthsPerSecond * seconds;  // [-99:99], sign of total
  if (seconds == 0) return Result::unchanged;
  // Disconnected, the record is left whole: the next run measures the same
  // elapsed time again, so a remainder kept from this amount would be
  // counted twice.
  if (status.connection == driverlink::Connection::Disconnected) {
    std::printf("Adjustment of clock needed.  Clocks must be connected.\nAdjustment not performed.\n");
    return Result::unchanged;
  }

  warnOfNetworkTime();
  // Recorded first, then made: the record as it will stand once the clock
  // has taken the correction is kept before the clock is touched, so no
  // correction is made that the next run would make again; it is kept
  // marked until the set is confirmed, so that a run killed in between is
  // said by the next. The sample comes first, so that a failure while the
  // clock is watched leaves the record as it was, and nothing that waits
  // stands between the record and the set; the time that keeping it took is
  // added to the time set.
  ClockTime sample{};
  uint64_t sampledAt = 0;
  clockset::sampleAtLatestSecondChange(true, &sample, &sampledAt);
  const ClockTime target = moveBySeconds(sample, seconds);
  const int32_t offset = offsetInEffect(status);
  const AdjustmentEntry before = *lastRecord;
  // The driver passes a DOS time on to the calendar clock as local time plus
  // the zone's offset.
  const AdjustmentEntry planned{moveBySeconds(target, offset), static_cast<int16_t>(rest)};
  const auto kept = [&keep](const AdjustmentEntry& record, Stage stage) {
    return keep == nullptr || keep(record, stage);
  };
  dos::holdEndingSignals();
  if (!kept(planned, Stage::BeforeSet)) {
    dos::releaseEndingSignals();
    std::printf("Adjustment of clock not performed: it could not be recorded.\n");
    return Result::notRecorded;
  }
  const uint64_t setAt = dos::timerMicroseconds();
  const ClockTime moved = laterBy(target, setAt - sampledAt);
  // A refused value shows in the calendar clock read back below.
  if (setClock(moved) == clockset::DosClockSet::MachineFailed) {
    std::printf("\nCalendar clock not adjusted by %d seconds: the machine failed at the set.\n\n",
                static_cast<int>(seconds));
    // The old record is due again, as the clock was not corrected.
    (void)kept(before, Stage::Settled);
    dos::releaseEndingSignals();
    return Result::machineFailed;
  }

  DriverStatus after{};
  const uint64_t readFrom = dos::timerMicroseconds();
  driverlink::readStatus(&after);
  const uint64_t sinceSet = readFrom - setAt + (dos::timerMicroseconds() - readFrom) / 2;
  if (!calendarTookTheSet(moved, seconds, offset, sinceSet, after.calendarTime)) {
    // Restricted or refused: nothing happened, so nothing is reported or
    // recorded, and the correction stays due.
    std::printf("\nCalendar clock not adjusted by %d seconds: the clock did not take the change\n"
                "(time changes restricted?).  The adjustment is kept for a later run.\n\n",
                static_cast<int>(seconds));
    const bool restored = kept(before, Stage::Settled);
    dos::releaseEndingSignals();
    return restored ? Result::notApplied : Result::notRecorded;
  }
  *lastRecord = AdjustmentEntry{after.calendarTime, static_cast<int16_t>(rest)};
  std::printf("\nCalendar clock adjusted by %d seconds.\n\n", static_cast<int>(seconds));
  // Kept again unmarked, and with the time the clock shows when the planned
  // one was a second off (a slow start, or DOS and calendar clocks apart).
  const bool confirmed = kept(*lastRecord, Stage::Settled);
  dos::releaseEndingSignals();
  return confirmed ? Result::adjusted : Result::adjustedUnconfirmed;
}

}  // namespace tym::dailycorrection
