#include "simpc/clock_source.h"

namespace simpc {

const ClockSource& clockSourceOf(const Machine& machine) {
  return machine.virtualMode ? virtualClockSource : liveClockSource;
}

}  // namespace simpc
