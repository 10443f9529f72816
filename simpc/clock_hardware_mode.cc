#include "simpc/clock_hardware_mode.h"

#include "simpc/clock_hardware.h"
#include "simpc/driver.h"

namespace simpc {

// Hardware mode: a DOS read never sets the system clock, except the one sync
// that a command into mode 3 asked for (S=C): the system clock then takes
// the RTC's time, within the restrictions. In mode 3 a read is answered from
// the RTC, as the samples at a calendar second expect (S=C, the daily
// correction), unless the run's sync was refused (see dosReading); in the
// other modes from the system clock.
int64_t hardwareDosReading(Machine& machine, int64_t now, std::string* why, bool* syncRefused) {
  if (machine.driver.connection != 3) return readDos(machine, now);
  std::string error;
  const bool pending = machine.systemClockSyncPending;
  machine.systemClockSyncPending = false;
  bool refused = syncRefused != nullptr && *syncRefused;
  if (!prepareHardwareCalendar(machine, &error)) {
    if (why != nullptr) *why = "the calendar clock (RTC) cannot be read: " + error;
    if (pending && syncRefused != nullptr) *syncRefused = true;
    return readDos(machine, now);
  }
  const int64_t fromCalendar = readCalendar(machine, now) - zoneOffsetMicros(machine.driver);
  if (pending) {
    // Clocks that agree within the reading's own uncertainty need no step.
    const int64_t gap = fromCalendar - readDos(machine, now);
    refused = (gap <= -1000 || gap >= 1000) &&
              !(restrictionsAllowFrom(machine, readDos(machine, now), fromCalendar) && setDos(machine, now, fromCalendar, why));
    if (syncRefused != nullptr) *syncRefused = refused;
  }
  return refused ? readDos(machine, now) : fromCalendar;
}

std::string describeHardware(const Machine& machine) {
  return "hardware mode (RTC " + std::string(machine.rtcDevice) + ")";
}

}  // namespace simpc
