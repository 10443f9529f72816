// The live source: anchored clocks that run with the host's real time, also
// between runs. Setting one moves only its anchor, never a host clock.
#include "simpc/clock_source.h"

#include <ctime>

namespace simpc {

namespace {

int64_t liveNow(const Machine&) { return hostNowMicros(); }

// Waits are bounded on the monotonic clock, which a set of the host's own
// clock does not move.
int64_t liveTimer() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t{ts.tv_sec} * 1000000 + ts.tv_nsec / 1000;
}

void livePause(int64_t micros) {
  timespec ts{static_cast<time_t>(micros / 1000000), static_cast<long>(micros % 1000000) * 1000};
  nanosleep(&ts, nullptr);
}

std::string describeLive(const Machine&) { return "live mode"; }

}  // namespace

const ClockSource liveClockSource = {
    "live", liveNow, readAnchoredCalendar, readAnchoredDos, setAnchoredCalendar, setAnchoredDos,
    prepareAnchoredCalendar, nullptr, anchoredNever, nullptr, nullptr, anchoredNever, liveTimer, livePause,
    false, false, false, true, true, false, describeLive,
};

}  // namespace simpc
