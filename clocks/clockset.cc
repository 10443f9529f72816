#include "clocks/clockset.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "dos/dos.h"
#include "driverlink/channel.h"
#include "time/calendar.h"

namespace tym::clockset {

namespace {

using driverlink::ClockTime;
using driverlink::DriverStatus;
using driverlink::ZoneInfo;

// A sleep may overrun a little; waking this long before the earliest possible
// change keeps the change seen within a millisecond.
inline constexpr uint32_t wakeMarginMicros = 2000;

// Readings in a row during which the timer has not moved. Only a machine
// whose readings fail before they reach the clock (an unreachable driver in
// virtual mode) gets here: a live timer moves between any two readings.
inline constexpr uint32_t stillTimerLimit = 10000;

struct Reading {
  int16_t second;      // of the watched clock, 0-59
  int16_t hundredths;  // 0-99
};

// One reading of the watched clock. A DOS time reading is also left in
// *dosTime, and a calendar reading in *calendarTime (when given), as the one
// kept when it shows the new second. A failed status read gives a zeroed
// record, which never shows a change.
Reading readWatched(bool watchCalendar, dos::DosTime* dosTime, ClockTime* calendarTime = nullptr) {
  if (watchCalendar) {
    DriverStatus status{};
    driverlink::readStatus(&status);
    if (calendarTime != nullptr) *calendarTime = status.calendarTime;
    return Reading{status.calendarTime.second, status.calendarTime.hundredths};
  }
  *dosTime = dos::getTime();
  return Reading{dosTime->second, dosTime->hundredths};
}

// How long to sleep after a reading of hundredths h: the clock stood in
// [h, h + 1) hundredths, so at least (99 - h) hundredths of the second remain.
// From the last hundredth on, the wait reads without delay.
uint32_t pauseBeforeChange(int16_t hundredths) {
  if (hundredths < 0 || hundredths >= 99) return 0;
  const uint32_t remaining = static_cast<uint32_t>((99 - hundredths) * calendar::microsPerHundredth);
  return remaining > wakeMarginMicros ? remaining - wakeMarginMicros : 0;
}

// Reads the watched clock until its second differs from the first reading.
// Returns false when the timer ran out first (or stood still, see
// stillTimerLimit); *dosTime then holds the last DOS time reading, if any,
// and *calendarTime (when given) the last calendar reading.
bool waitForNewSecond(bool watchCalendar, dos::DosTime* dosTime, ClockTime* calendarTime = nullptr) {
  const Reading first = readWatched(watchCalendar, dosTime, calendarTime);
  const uint64_t start = dos::timerMicroseconds();
  uint64_t lastTimer = start;
  uint32_t stillReadings = 0;
  Reading latest = first;
  for (;;) {
    dos::sleepMicroseconds(pauseBeforeChange(latest.hundredths));
    latest = readWatched(watchCalendar, dosTime, calendarTime);
    if (latest.second != first.second) return true;
    const uint64_t timer = dos::timerMicroseconds();
    // Unsigned difference: a timer that went backwards also ends the wait.
    if (timer - start >= waitLimitMicros) return false;
    if (timer != lastTimer) {
      lastTimer = timer;
      stillReadings = 0;
    } else if (++stillReadings >= stillTimerLimit) {
      return false;
    }
  }
}

uint8_t lowByte(int16_t word) { return static_cast<uint8_t>(static_cast<uint16_t>(word) & 0xFFu); }

ZoneInfo utcZone() {
  ZoneInfo zone{0, 0, 0, {}};  // name NUL-filled after the three letters
  zone.name[0] = 'U';
  zone.name[1] = 'T';
  zone.name[2] = 'C';
  return zone;
}

ZoneInfo withZeroOffset(const ZoneInfo& zone) {
  ZoneInfo result = zone;
  result.offsetHours = 0;
  result.offsetMinutes = 0;
  result.offsetSeconds = 0;
  return result;
}

// The DOS clock as one instant: the date is read on both sides of the time,
// so a reading across midnight does not name the wrong day.
calendar::Instant dosClockNow() {
  const dos::DosDate date = dos::getDate();
  dos::DosTime time = dos::getTime();
  const dos::DosDate after = dos::getDate();
  if (after.year != date.year || after.month != date.month || after.day != date.day) time = dos::getTime();
  const ClockTime reading{static_cast<int16_t>(after.year), after.month, after.day, time.hour,
                          time.minute, time.second, time.hundredths};
  return calendar::instantOf(reading);
}

// Hundredths a timer span in microseconds holds.
calendar::Duration timerSpan(uint64_t microseconds) {
  return calendar::Duration{static_cast<int64_t>(microseconds) / calendar::microsPerHundredth};
}

// Readings compare on the time line, across midnight and the turn of a
// year; fields of a record that holds no reading give a time far away.
bool within(calendar::Instant t, calendar::Instant earliest, calendar::Instant latest) {
  constexpr calendar::Duration agreement{agreementHundredths};
  return t >= earliest - agreement && t <= latest + agreement;
}

SetResult notTaken(const driverlink::SendResult& sent) { return SetResult{SetOutcome::CommandNotTaken, sent}; }

constexpr driverlink::SendResult allCommandsTaken{driverlink::SendOutcome::Taken, 0};

SetResult outcome(bool clockMoved) {
  return SetResult{clockMoved ? SetOutcome::Done : SetOutcome::ClockNotMoved, allCommandsTaken};
}

// True when the calendar clock shows time, taken when the machine's timer
// read sampledAt, plus the time that has passed since, within
// agreementHundredths. The timer is read on both sides of the status read.
bool calendarRunsOnFrom(const ClockTime& time, uint64_t sampledAt) {
  const uint64_t before = dos::timerMicroseconds();
  DriverStatus status{};
  if (!driverlink::isWholeStatus(driverlink::readStatus(&status))) return false;
  const uint64_t after = dos::timerMicroseconds();
  // Unsigned differences: a timer that went backwards gives a huge span,
  // and the check fails rather than pass by accident.
  const calendar::Instant start = calendar::instantOf(time);
  return within(calendar::instantOf(status.calendarTime), start + timerSpan(before - sampledAt),
                start + timerSpan(after - sampledAt));
}

// The sample record of a DOS date and time read at a change of second. The
// hundredth of allowance is for a clock read a tick late; a real PC's
// reading at the change is exact, and the allowance would put a clock set
// from the sample that much ahead.
void fillSample(const dos::DosDate& date, const dos::DosTime& time, bool exact, ClockTime* result) {
  result->year = static_cast<int16_t>(date.year);
  result->month = date.month;
  result->day = date.day;
  result->hour = time.hour;
  result->minute = time.minute;
  result->second = time.second;
  result->hundredths = static_cast<int16_t>(time.hundredths + (exact ? 0 : 1));
}

}  // namespace

bool sampleAtSecondBoundary(bool watchCalendar, ClockTime* result) {
  dos::DosTime time{};
  // At real-time priority where the process may: the wait sleeps until just
  // before the change, and a busy machine must not delay its wake-up and last
  // readings. It uses the processor only for those.
  dos::beginUrgentWait();
  const bool running = waitForNewSecond(watchCalendar, &time);
  if (!running) std::fputs(watchCalendar ? calendarStoppedText : dosStoppedText, stdout);
  // The time before the date: a sample at midnight gets the new day.
  if (watchCalendar) time = dos::getTime();
  const dos::DosDate date = dos::getDate();
  dos::endUrgentWait();
  fillSample(date, time, dos::readingsExact(), result);
  return running;
}

bool sampleAtLatestSecondChange(bool watchCalendar, ClockTime* result, uint64_t* sampledAt) {
  dos::DosDate date{};
  dos::DosTime time{};
  uint64_t at = 0;
  if (dos::readAtLastSecondChange(watchCalendar, &date, &time, &at)) {
    fillSample(date, time, true, result);
    *sampledAt = at;
    return true;
  }
  const bool running = sampleAtSecondBoundary(watchCalendar, result);
  *sampledAt = dos::timerMicroseconds();
  return running;
}

bool sampleCalendarAtLatestSecondChange(ClockTime* result, uint64_t* sampledAt) {
  dos::DosDate date{};
  dos::DosTime time{};
  uint64_t at = 0;
  if (dos::readAtLastSecondChange(true, &date, &time, &at)) {
    // The change is known on the timer; the calendar clock's second then is
    // the one read now less the whole seconds since. The reading is exact
    // but cut to hundredths, so the seconds back are the timer's span less
    // those hundredths, rounded: no cut can then name the wrong second.
    DriverStatus status{};
    const uint64_t before = dos::timerMicroseconds();
    if (!driverlink::isWholeStatus(driverlink::readStatus(&status)) || status.calendarTime.year == 0) {
      std::fputs(calendarStoppedText, stdout);
      return false;
    }
    const uint64_t after = dos::timerMicroseconds();
    const uint64_t readAt = before + (after - before) / 2;
    // Bounded, so that a timer that went backwards cannot overflow the sums.
    constexpr uint64_t spanLimit = 10 * calendar::microsPerSecond;
    const int64_t span = readAt > at ? static_cast<int64_t>(std::min<uint64_t>(readAt - at, spanLimit)) : 0;
    const int64_t hundredthsBack = span / calendar::microsPerHundredth - status.calendarTime.hundredths;
    const int64_t secondsBack = (hundredthsBack + 50) / 100;
    *result = calendar::clockTimeAt(calendar::secondOf(status.calendarTime) - calendar::seconds(secondsBack));
    *sampledAt = at;
    return true;
  }
  dos::beginUrgentWait();
  ClockTime reading{};
  const bool changed = waitForNewSecond(true, &time, &reading);
  *sampledAt = dos::timerMicroseconds();
  dos::endUrgentWait();
  if (!changed || reading.year == 0) {
    std::fputs(calendarStoppedText, stdout);
    return false;
  }
  *result = reading;
  return true;
}

bool dosShowsCalendarTime(int32_t offsetSeconds) {
  const calendar::Instant before = dosClockNow();
  DriverStatus status{};
  if (!driverlink::isWholeStatus(driverlink::readStatus(&status))) return false;
  const calendar::Instant after = dosClockNow();
  return within(calendar::instantOf(status.calendarTime) - calendar::seconds(offsetSeconds), before, after);
}

DosClockSet setDosClock(const ClockTime& t) {
  const dos::DosTime time{lowByte(t.hour), lowByte(t.minute), lowByte(t.second), lowByte(t.hundredths)};
  const dos::DosDate date{static_cast<uint16_t>(t.year), lowByte(t.month), lowByte(t.day), 0};
  // On a real PC the calendar clock's set writes the RTC at a planned moment
  // and watches the change it brings: a busy machine must not delay either.
  dos::beginUrgentWait();
  const dos::ClockWrite written = dos::setDateAndTime(date, time);
  dos::endUrgentWait();
  switch (written) {
    case dos::ClockWrite::Taken: return DosClockSet::Taken;
    case dos::ClockWrite::Refused: return DosClockSet::Refused;
    case dos::ClockWrite::MachineFailed: break;
  }
  return DosClockSet::MachineFailed;
}

SetResult setBothFromCalendar(DriverStatus& status) {
  const ZoneInfo utc = utcZone();
  driverlink::SendResult sent = driverlink::setZones(utc, utc);
  if (!driverlink::isTaken(sent)) return notTaken(sent);
  // A signal that comes while the driver is in mode 3 acts once the mode
  // is back; the wait between is bounded. Only a kill cannot wait: the
  // machine keeps the mode to return to, for the next run to put back.
  dos::holdEndingSignals();
  dos::keepConnectionToRestore(static_cast<int16_t>(status.connection));
  sent = driverlink::setConnection(driverlink::Connection::AllWritesAndReads);
  bool running = true;
  if (driverlink::isTaken(sent)) {
    // The DOS read in mode 3 takes the calendar clock's time, to the
    // microsecond on a real PC: the sample need not be a fresh change.
    uint64_t sampledAt = 0;
    running = sampleAtLatestSecondChange(true, &status.calendarTime, &sampledAt);
    sent = driverlink::setConnection(status.connection);
  }
  dos::forgetConnectionToRestore();
  dos::releaseEndingSignals();
  if (!driverlink::isTaken(sent)) return notTaken(sent);
  // Clocks that agree on a stopped clock's time are not set right.
  if (!running) return SetResult{SetOutcome::SourceStopped, allCommandsTaken};
  return outcome(dosShowsCalendarTime(0));  // both zones are on zero offsets now
}

SetResult setBothFromDos(DriverStatus& status) {
  driverlink::SendResult sent =
      driverlink::setZones(withZeroOffset(status.standardZone), withZeroOffset(status.daylightZone));
  if (!driverlink::isTaken(sent)) return notTaken(sent);
  // A signal that comes while the driver is in mode 1 acts once the mode
  // is back.
  dos::holdEndingSignals();
  dos::keepConnectionToRestore(static_cast<int16_t>(status.connection));
  sent = driverlink::setConnection(driverlink::Connection::WritesOnly);
  uint64_t sampledAt = 0;
  DosClockSet set = DosClockSet::Taken;
  bool running = true;
  if (driverlink::isTaken(sent)) {
    running = sampleAtSecondBoundary(false, &status.calendarTime);
    sampledAt = dos::timerMicroseconds();
    // A stopped DOS clock's time would set the calendar clock back by all
    // the time it stood: the calendar clock is left alone. A value DOS
    // refuses shows in the clocks afterwards; the mode must be restored
    // either way.
    if (running) set = setDosClock(status.calendarTime);
    sent = driverlink::setConnection(status.connection);
  }
  dos::forgetConnectionToRestore();
  dos::releaseEndingSignals();
  // A machine that failed the set changed nothing; the run cannot go on
  // without it, and ends as any DOS call on it would (the mode is back
  // first, where the machine still takes it).
  if (set == DosClockSet::MachineFailed) std::exit(dos::exitMachineFailure);
  if (!driverlink::isTaken(sent)) return notTaken(sent);
  if (!running) return SetResult{SetOutcome::SourceStopped, allCommandsTaken};
  const ClockTime& sample = status.calendarTime;
  // Not "do the clocks agree": in mode 3 the DOS clock shows the calendar
  // clock whatever happened. The calendar clock must have taken the sample
  // (on zero offsets) and run on from it.
  return outcome(calendarRunsOnFrom(sample, sampledAt));
}

}  // namespace tym::clockset
