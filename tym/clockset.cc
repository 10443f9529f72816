#include "tym/clockset.h"

#include <cstdio>

#include "dos/dos.h"
#include "driverlink/channel.h"

namespace clockset {

namespace {

using driverlink::ClockTime;
using driverlink::DriverStatus;
using driverlink::ZoneInfo;

// A sleep may overrun a little; waking this long before the earliest possible
// change keeps the change seen within a millisecond.
inline constexpr uint32_t wakeMarginMicros = 2000;
inline constexpr uint32_t microsPerHundredth = 10000;

// Readings in a row during which the timer has not moved. Only a machine
// whose readings fail before they reach the clock (an unreachable driver in
// virtual mode) gets here: a live timer moves between any two readings.
inline constexpr uint32_t stillTimerLimit = 10000;

// Connection modes borrowed for the sequences.
inline constexpr int16_t modeWritesOnly = 1;
inline constexpr int16_t modeAllWritesAndReads = 3;

struct Reading {
  int16_t second;      // of the watched clock, 0-59
  int16_t hundredths;  // 0-99
};

// One reading of the watched clock. A DOS time reading is also left in
// *dosTime, as the one kept when it shows the new second. A failed status
// read gives a zeroed record, which never shows a change.
Reading readWatched(bool watchCalendar, dos::DosTime* dosTime) {
  if (watchCalendar) {
    DriverStatus status{};
    driverlink::readStatus(&status);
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
  const uint32_t remaining = static_cast<uint32_t>(99 - hundredths) * microsPerHundredth;
  return remaining > wakeMarginMicros ? remaining - wakeMarginMicros : 0;
}

// Reads the watched clock until its second differs from the first reading.
// Returns false when the timer ran out first (or stood still, see
// stillTimerLimit); *dosTime then holds the last DOS time reading, if any.
bool waitForNewSecond(bool watchCalendar, dos::DosTime* dosTime) {
  const Reading first = readWatched(watchCalendar, dosTime);
  const uint64_t start = dos::timerMicroseconds();
  uint64_t lastTimer = start;
  uint32_t stillReadings = 0;
  Reading latest = first;
  for (;;) {
    dos::sleepMicroseconds(pauseBeforeChange(latest.hundredths));
    latest = readWatched(watchCalendar, dosTime);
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

}  // namespace

void sampleAtSecondBoundary(bool watchCalendar, ClockTime* result) {
  dos::DosTime time{};
  if (!waitForNewSecond(watchCalendar, &time)) {
    std::fputs(watchCalendar ? calendarStoppedText : dosStoppedText, stdout);
  }
  // The time before the date: a sample at midnight gets the new day.
  if (watchCalendar) time = dos::getTime();
  const dos::DosDate date = dos::getDate();
  result->year = static_cast<int16_t>(date.year);
  result->month = date.month;
  result->day = date.day;
  result->hour = time.hour;
  result->minute = time.minute;
  result->second = time.second;
  result->hundredths = static_cast<int16_t>(time.hundredths + 1);
}

void setBothFromCalendar(DriverStatus& status) {
  const ZoneInfo utc = utcZone();
  driverlink::setZones(utc, utc);
  driverlink::setConnection(modeAllWritesAndReads);
  sampleAtSecondBoundary(true, &status.calendarTime);
  driverlink::setConnection(status.connection);
}

void setBothFromDos(DriverStatus& status) {
  driverlink::setZones(withZeroOffset(status.standardZone), withZeroOffset(status.daylightZone));
  driverlink::setConnection(modeWritesOnly);
  sampleAtSecondBoundary(false, &status.calendarTime);
  const ClockTime& sample = status.calendarTime;
  dos::setTime(dos::DosTime{lowByte(sample.hour), lowByte(sample.minute), lowByte(sample.second),
                            lowByte(sample.hundredths)});
  dos::setDate(dos::DosDate{static_cast<uint16_t>(sample.year), lowByte(sample.month), lowByte(sample.day), 0});
  driverlink::setConnection(status.connection);
}

}  // namespace clockset
