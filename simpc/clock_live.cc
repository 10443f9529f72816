// The live source: anchored clocks that run with the host's real time, also
// between runs. Setting one moves only its anchor, never a host clock.
#include "simpc/clock_source.h"

namespace simpc {

namespace {

int64_t liveNow(const Machine&) { return hostNowMicros(); }

}  // namespace

const ClockSource liveClockSource = {
    "live", liveNow, readAnchoredCalendar, readAnchoredDos, setAnchoredCalendar, setAnchoredDos,
};

}  // namespace simpc
