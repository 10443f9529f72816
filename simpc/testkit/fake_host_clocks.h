// Test support: a PC's RTC and system clock as plain values, for the hardware
// clock source (startHardwareSource(testkit::fakeHostClocks), and
// finishHardwareSource after). The host's own clocks are never touched.
//
// Time is the fake monotonic clock, in microseconds: it moves only when the
// fake is used (a read of the RTC, a sleep, a nap and, when monotonicCost is
// set, every reading of the monotonic clock), so a test runs as fast as the
// code lets it and the same way every time. The RTC begins a second at
// rtcEdge + k seconds, showing rtcBase + k seconds; a set of X at moment W
// makes it show X until W + setDelay and X + 1 from then on, as the MC146818
// does with its divider restarted (setDelay half a second; some chips take a
// whole one); with keepsPhase it shows X until its next change of second, at
// the old place, as where the kernel leaves the divider running. The system
// clock is the monotonic clock plus realtimeOffset.
#pragma once

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "simpc/civil.h"
#include "simpc/clock_hardware.h"

namespace simpc::testkit {

struct FakePc {
  int64_t mono = 5'000'000'000;
  int64_t rtcEdge = 0;
  int64_t rtcBase = 0;
  bool rtcStopped = false;
  int64_t readCost = 20;  // each RTC_RD_TIME takes this long
  int64_t monotonicCost = 0;  // each reading of the monotonic clock takes this long
  int64_t sleepLateness = 60;
  int64_t setDelay = rtcSetDelayMicros;
  bool keepsPhase = false;
  uint64_t bootId = 1;
  int setRtcError = 0;
  int setRealtimeError = 0;
  int rtcSets = 0;
  int64_t realtimeOffset = 0;  // system clock = mono + this
  int realtimeSets = 0;
  int ntp = 0;

  int64_t rtcAt(int64_t when) const {
    if (rtcStopped) return rtcBase;
    return rtcBase + floorDivide(when - rtcEdge, microsPerSecond) * microsPerSecond;
  }
  // The next moment after `when` at which the RTC begins a second.
  int64_t nextEdge(int64_t when) const {
    return rtcEdge + (floorDivide(when - rtcEdge, microsPerSecond) + 1) * microsPerSecond;
  }
  // What the RTC would show at `when` with its fraction of a second: the
  // time since its last second change added to the second it shows.
  int64_t rtcExactly(int64_t when) const { return rtcAt(when) + (when - nextEdge(when - microsPerSecond)); }
};
inline FakePc pc;

inline int fakeOpen(const char* path) { return std::strcmp(path, "/dev/rtc0") == 0 ? 3 : -ENOENT; }
inline void fakeClose(int) {}
inline int fakeRead(int, CivilTime* time) {
  pc.mono += pc.readCost;
  *time = microsToCivil(pc.rtcAt(pc.mono));
  return 0;
}
inline int fakeSet(int, const CivilTime& time) {
  if (pc.setRtcError != 0) return -pc.setRtcError;
  ++pc.rtcSets;
  pc.rtcEdge = pc.keepsPhase && !pc.rtcStopped ? pc.nextEdge(pc.mono) : pc.mono + pc.setDelay;
  pc.rtcBase = civilToMicros(time) + microsPerSecond;
  return 0;
}
inline int64_t fakeMonotonic() {
  pc.mono += pc.monotonicCost;
  return pc.mono;
}
inline void fakeSleepUntil(int64_t when) {
  if (when > pc.mono) pc.mono = when;
  pc.mono += pc.sleepLateness;
}
inline void fakeNap(int64_t micros) { pc.mono += micros + pc.sleepLateness; }
inline int64_t fakeRealtime() { return pc.mono + pc.realtimeOffset; }
inline int fakeSetRealtime(int64_t micros) {
  if (pc.setRealtimeError != 0) return -pc.setRealtimeError;
  ++pc.realtimeSets;
  pc.realtimeOffset = micros - pc.mono;
  return 0;
}
inline int fakeNtp() { return pc.ntp; }
inline uint64_t fakeBootId() { return pc.bootId; }

inline const HostClockOps fakeHostClocks = {fakeOpen,        fakeClose, fakeRead,     fakeSet,
                                            fakeMonotonic,   fakeSleepUntil, fakeNap, fakeRealtime,
                                            fakeSetRealtime, fakeNtp,   fakeBootId};

}  // namespace simpc::testkit
