#include "simpc/clock_source.h"

namespace simpc {

const ClockSource& clockSourceOf(const Machine& machine) {
  if (machine.hardwareMode) return hardwareClockSource;
  return machine.virtualMode ? virtualClockSource : liveClockSource;
}

}  // namespace simpc
