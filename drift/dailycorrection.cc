#include "drift/dailycorrection.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>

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

// UTC minus local time of the zone the driver converts with.
int32_t offsetInEffect(const DriverStatus& status) {
  const bool inDaylight = (status.optionFlags & driverlink::flagDaylight) != 0;
  return zone::offsetSeconds(inDaylight ? status.daylightZone : status.standardZone);
}

// What the calendar clock did with the set, judged by where it stands when
// read after it against its own course: expected is where the set put it,
// unmoved where it would stand without the set (the sample run on), both
// carried on by the timer to the reading. A set takes its time, and the
// reading comes after it: a real RTC starts its seconds only on its own
// phase, so its set waits up to a second for the moment that puts them on
// the set time's boundaries; that wait is in the timer's span. A clock
// within a second of neither moved somewhere nobody asked for: a set half
// refused (the time without the date), or another program's.
enum class Verdict : uint8_t { took, unmoved, elsewhere };

Verdict judgeTheSet(calendar::Instant expected, calendar::Instant unmoved, const ClockTime& after) {
  if (after.year == 0) return Verdict::elsewhere;
  const calendar::Instant shown = calendar::instantOf(after);
  const int64_t toExpected = std::abs((shown - expected).hundredths);
  const int64_t toUnmoved = std::abs((shown - unmoved).hundredths);
  constexpr int64_t within = calendar::hundredthsPerSecond;
  if (toExpected < toUnmoved && toExpected < within) return Verdict::took;
  if (toUnmoved <= toExpected && toUnmoved < within) return Verdict::unmoved;
  return Verdict::elsewhere;
}

// The "YYYY-MM-DD hh:mm:ss" of a calendar reading, for a message.
std::string readingText(const ClockTime& t) {
  char text[64];
  std::snprintf(text, sizeof text, "%d-%.2d-%.2d %.2d:%.2d:%.2d", t.year, t.month, t.day, t.hour, t.minute,
                t.second);
  return text;
}

// A timer span in hundredths, bounded by a day: only a timer that went
// backwards gives more, and the bound keeps the sums far from overflow.
calendar::Duration spanOf(uint64_t microseconds) {
  const uint64_t bounded = std::min<uint64_t>(microseconds, uint64_t{calendar::secondsPerDay} * microsPerSecond);
  return calendar::Duration{static_cast<int64_t>(bounded) / microsPerHundredth};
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
    return Result::notPerformed;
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
    return Result::notPerformed;
  }

  // The base is the calendar clock's own reading at its change of second,
  // in every connection mode: the DOS clock may be apart from it (another
  // mode, another zone, a set the restrictions refused), and a correction
  // made from the DOS clock's time would move the calendar clock by that
  // difference too. A clock that is not running is not corrected: its
  // reading would put the correction's seconds on a stopped time.
  ClockTime sample{};
  uint64_t sampledAt = 0;
  if (!clockset::sampleCalendarAtLatestSecondChange(&sample, &sampledAt)) {
    std::printf("Adjustment not performed.\n");
    return Result::notPerformed;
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
  const calendar::Instant base = calendar::instantOf(sample);
  const calendar::Instant target = base + calendar::seconds(seconds);
  // The driver passes a DOS time on as local time plus the zone's offset,
  // so the DOS clock is set to the target less it.
  const calendar::Duration offset = calendar::seconds(offsetInEffect(status));
  const AdjustmentEntry before = *lastRecord;
  const AdjustmentEntry planned{calendar::clockTimeAt(target), static_cast<int16_t>(rest)};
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
  const calendar::Duration toSet = spanOf(setAt - sampledAt);
  const ClockTime moved = calendar::clockTimeAt(target + toSet - offset);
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
  const uint64_t readAt = readFrom + (dos::timerMicroseconds() - readFrom) / 2;
  const calendar::Duration sinceSample = spanOf(readAt - sampledAt);
  const Verdict verdict = judgeTheSet(target + sinceSample, base + sinceSample, after.calendarTime);
  if (verdict != Verdict::took) {
    // Refused, restricted or half made: the correction was not made as
    // due, so nothing is reported as made, and the old record stays, with
    // the correction still due.
    if (verdict == Verdict::unmoved) {
      std::printf("\nCalendar clock not adjusted by %d seconds: the clock did not take the change\n"
                  "(time changes restricted?).  The adjustment is kept for a later run.\n\n",
                  static_cast<int>(seconds));
    } else {
      std::printf("\nCalendar clock not adjusted by %d seconds: the set left it at %s, not %s\n"
                  "(part of the set refused?).  The adjustment is kept for a later run.\n"
                  "Your clock should be reset.\n\n",
                  static_cast<int>(seconds), readingText(after.calendarTime).c_str(),
                  readingText(calendar::clockTimeAt(target + sinceSample)).c_str());
    }
    const bool restored = kept(before, Stage::Settled);
    dos::releaseEndingSignals();
    return restored ? Result::notApplied : Result::notRecorded;
  }
  *lastRecord = AdjustmentEntry{after.calendarTime, static_cast<int16_t>(rest)};
  std::printf("\nCalendar clock adjusted by %d seconds.\n\n", static_cast<int>(seconds));
  // Kept again unmarked, and with the time the clock shows when the planned
  // one was a second off (a slow start).
  const bool confirmed = kept(*lastRecord, Stage::Settled);
  dos::releaseEndingSignals();
  return confirmed ? Result::adjusted : Result::adjustedUnconfirmed;
}

}  // namespace tym::dailycorrection
