/*
 * Keeps the simulated PC's clocks. Machine time comes from the clock source for the machine's
 * mode. Reads and sets of the calendar and DOS clocks go through that source, and readings are
 * clamped to the clocks' range. setDrift and setFault read the anchored clocks first, change the
 * rate or fault bits, and then re-anchor at the same values, so no clock jumps. newMachine builds
 * a record with a fixed start in virtual mode, or from the host's time and zone in live mode.
 */
#include "simpc/machine_record.h"

#include <cstring>
#include <ctime>

#include "simpc/civil.h"
#include "simpc/clock_source.h"
#include "simpc/driver.h"
#include "project_version.h"

namespace simpc {

namespace {

// Hours, minutes, seconds of a signed count of seconds, each carrying the sign.
void splitOffset(int64_t seconds, ZoneSetting* zone) {
  // Division truncates toward zero, so each part keeps the sign: -5430 s gives -1 h, -30 min, -30
  // s.
  zone->offsetHours = static_cast<int16_t>(seconds / 3600);
  zone->offsetMinutes = static_cast<int16_t>(seconds % 3600 / 60);
  zone->offsetSeconds = static_cast<int16_t>(seconds % 60);
}

}  // namespace

int64_t hostNowMicros() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  // tv_sec is widened before the multiply, and nanoseconds below a microsecond are dropped.
  return int64_t{ts.tv_sec} * microsPerSecond + ts.tv_nsec / 1000;
}

int64_t machineNow(const Machine& machine) { return clockSourceOf(machine).now(machine); }

int64_t beginReading(Machine& machine) {
  // The step is compared with the room left below the limit, so the sum cannot overflow; a step
  // that would pass the limit leaves time where it stands.
  if (machine.mode == MachineMode::virtualTime && machine.stepMicros <= timeLineLimitMicros - machine.virtualNowMicros) {
    machine.virtualNowMicros += machine.stepMicros;
  }
  return machineNow(machine);
}

int64_t readClock(const ClockAnchor& clock, bool stopped, int64_t now) {
  // Example: value 5e6 anchored at 1e6 and read at 3e6 gives 7e6 running, and 5e6 stopped.
  return stopped ? clock.valueMicros : clock.valueMicros + (now - clock.referenceMicros);
}

int64_t trueTime(const Machine& machine, int64_t now) { return now + machine.trueOffsetMicros; }

// Split at 1e9 so that neither product can overflow: |quotient| < 9.3e9 and
// |remainder| < 1e9, each times at most 1e8.
int64_t driftMicros(int64_t elapsedMicros, int64_t ppb) {
  constexpr int64_t billion = 1000000000;
  // Example: 2.5e9 µs at 1e8 ppb gives 2 * 1e8 + 5e8 * 1e8 / 1e9 = 2.5e8, a tenth of the elapsed
  // time.
  return elapsedMicros / billion * ppb + elapsedMicros % billion * ppb / billion;
}

void setDrift(Machine& machine, int64_t now, int64_t ppb) {
  // The value is read at the old rate, so re-anchoring it keeps the clock where it stood.
  const int64_t shown = clampToClockRange(readAnchoredCalendar(machine, now));
  machine.driftPpb = ppb;
  setAnchoredCalendar(machine, now, shown, nullptr);
}

// A clock that reached an end of its range stands there: nothing carries it
// past (a reading's step, an advance, its drift).
int64_t readCalendar(const Machine& machine, int64_t now) {
  return clampToClockRange(clockSourceOf(machine).readCalendar(machine, now));
}

int64_t readDos(const Machine& machine, int64_t now) {
  return clampToClockRange(clockSourceOf(machine).readDos(machine, now));
}

bool setCalendar(Machine& machine, int64_t now, int64_t valueMicros, std::string* why) {
  return clockSourceOf(machine).setCalendar(machine, now, valueMicros, why);
}

bool setDos(Machine& machine, int64_t now, int64_t valueMicros, std::string* why) {
  return clockSourceOf(machine).setDos(machine, now, valueMicros, why);
}

// Stopping is a property of the anchored clocks: the host's own clocks
// cannot be stopped, and their anchors are never read.
void setFault(Machine& machine, uint8_t fault, bool on, int64_t now) {
  // Both clocks are read under the old fault bits, then re-anchored under the new ones.
  const int64_t calendar = clampToClockRange(readAnchoredCalendar(machine, now));
  const int64_t dos = clampToClockRange(readAnchoredDos(machine, now));
  machine.faults = static_cast<uint8_t>(on ? machine.faults | fault : machine.faults & ~fault);
  setAnchoredCalendar(machine, now, calendar, nullptr);
  setAnchoredDos(machine, now, dos, nullptr);
}

DriverSettings defaultDriverSettings() {
  DriverSettings s{};
  s.connection = 3;
  s.optionFlags = optionDisplay24Hour;
  s.displayX = 72;
  s.displayY = 0;
  s.displayAttribute = 0x1F;
  static_assert(sizeof projectVersion <= sizeof s.driverVersion, "the driver's version field holds 6 bytes");
  std::memcpy(s.driverVersion, projectVersion, sizeof projectVersion);
  s.driverSegment = 0x0A2E;
  s.driverSize = static_cast<uint16_t>(imageSize);
  return s;
}

Machine newMachine(bool virtualMode, int64_t stepMicros) {
  Machine m{};
  m.mode = virtualMode ? MachineMode::virtualTime : MachineMode::live;
  m.stepMicros = stepMicros;
  m.driver = defaultDriverSettings();
  if (virtualMode) {
    const int64_t start = civilToMicros(CivilTime{1993, 5, 1, 12, 0, 0, 500000});
    m.calendar = {start, 0};
    m.dos = {start, 0};
    // True time at machine time 0 equals the calendar's start, so with no drift the two agree.
    m.trueOffsetMicros = start;
    return m;
  }
  const int64_t now = hostNowMicros();
  // Flooring keeps a time before 1970 inside the second it belongs to.
  const time_t seconds = static_cast<time_t>(floorDivide(now, microsPerSecond));
  tm local{};
  localtime_r(&seconds, &local);
  // tm_gmtoff is local minus UTC, while the zone holds UTC minus local, hence the negation.
  splitOffset(-int64_t{local.tm_gmtoff}, &m.driver.standardZone);
  if (local.tm_zone != nullptr) {
    // At most 32 bytes with no terminator; the rest stays zero from m{}.
    const size_t length = strnlen(local.tm_zone, sizeof m.driver.standardZone.name);
    std::memcpy(m.driver.standardZone.name, local.tm_zone, length);
  }
  m.calendar = {now, now};
  // The DOS clock shows local time: UTC plus the host's current offset.
  m.dos = {now + int64_t{local.tm_gmtoff} * microsPerSecond, now};
  m.lastResetMicros = now;
  return m;
}

}  // namespace simpc
