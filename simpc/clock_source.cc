/*
 * Returns the clock source for the machine's mode; any mode but virtual time or hardware gets the
 * live source.
 */
#include "simpc/clock_source.h"

namespace simpc {

const ClockSource& clockSourceOf(const Machine& machine) {
  switch (machine.mode) {
    case MachineMode::virtualTime: return virtualClockSource;
    case MachineMode::hardware: return hardwareClockSource;
    default: return liveClockSource;
  }
}

}  // namespace simpc
