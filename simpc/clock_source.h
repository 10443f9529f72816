// Where a machine's two clocks come from: one of three sources, chosen by the
// machine's mode, each a plain record of functions.
//
//   virtual   anchored clocks on a stored machine time that moves only with
//             readings and `simpc advance` (clock_virtual.cc);
//   live      anchored clocks on the host's real time (clock_live.cc);
//   hardware  the host PC's own clocks: the calendar clock is the RTC, the
//             DOS clock the system clock seen in the driver's local time
//             (clock_hardware.cc).
//
// Machine time is each source's own time scale, in microseconds: a clock is
// read and set "at machine time now", where now came from the source's now().
// An anchored clock (see ClockAnchor in machine.h) showed its value at a
// moment of machine time and runs at one second per second from there (the
// calendar clock at its drift rate, see Machine::driftPpb), or stands still
// while its fault is on.
#pragma once

#include <cstdint>
#include <string>

#include "simpc/civil.h"
#include "simpc/machine_record.h"

namespace simpc {

struct ClockSource {
  const char* name;  // "virtual", "live", "hardware"
  // Machine time now: the stored counter (virtual), host UTC (live), the
  // host's CLOCK_MONOTONIC (hardware). Reading it never moves virtual time.
  int64_t (*now)(const Machine& machine);
  // Civil microseconds: the calendar clock in UTC, the DOS clock in local time.
  int64_t (*readCalendar)(const Machine& machine, int64_t now);
  int64_t (*readDos)(const Machine& machine, int64_t now);
  // Make the clock show valueMicros at machine time now. False when the host
  // refuses: the clock is then as it was, and *why (when not null) says which
  // clock and why in a sentence for people.
  bool (*setCalendar)(Machine& machine, int64_t now, int64_t valueMicros, std::string* why);
  bool (*setDos)(Machine& machine, int64_t now, int64_t valueMicros, std::string* why);
};

extern const ClockSource virtualClockSource;
extern const ClockSource liveClockSource;
extern const ClockSource hardwareClockSource;  // see clock_hardware.h

const ClockSource& clockSourceOf(const Machine& machine);

// Anchored clocks, shared by the virtual and live sources. They honour the
// stopped-calendar and stopped-dos faults and never fail.
int64_t readAnchoredCalendar(const Machine& machine, int64_t now);
int64_t readAnchoredDos(const Machine& machine, int64_t now);
bool setAnchoredCalendar(Machine& machine, int64_t now, int64_t valueMicros, std::string* why);
bool setAnchoredDos(Machine& machine, int64_t now, int64_t valueMicros, std::string* why);

}  // namespace simpc
