// The hardware source's part in what the driver and simpc do with a
// machine (see ClockSource in clock_source.h): its DOS reading and its
// description. The clocks themselves are clock_hardware.h's.
#pragma once

#include <cstdint>
#include <string>

#include "simpc/machine_record.h"

namespace simpc {

// A DOS read on a real PC (see dosReading in driver.h): mode 3 answers from
// the RTC, unless this run's sync was refused; the other modes from the
// system clock. A read never sets the system clock but for the one sync
// that a command into mode 3 asked for (S=C), within the restrictions.
int64_t hardwareDosReading(Machine& machine, int64_t now, std::string* why, bool* syncRefused);

// "hardware mode (RTC DEVICE)".
std::string describeHardware(const Machine& machine);

}  // namespace simpc
