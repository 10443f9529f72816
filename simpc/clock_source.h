// Where a machine's two clocks come from: one of three sources, chosen by the
// machine's mode (Machine::mode), each a plain record of functions and of
// what the mode needs and allows beyond its clocks, so that the driver and
// DOS ask the source instead of the mode.
//
//   virtual   anchored clocks on a stored machine time that moves only with
//             readings and `simpc advance` (clock_virtual.cc);
//   live      anchored clocks on the host's real time (clock_live.cc);
//   hardware  the host PC's own clocks: the calendar clock is the RTC, the
//             DOS clock the system clock seen in the driver's local time
//             (clock_hardware.cc, clock_hardware_mode.cc).
//
// Machine time is each source's own time scale, in microseconds: a clock is
// read and set "at machine time now", where now came from the source's now().
// An anchored clock (see ClockAnchor in machine_record.h) showed its value at a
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

  // --- what the mode needs and allows beyond reading and setting ---
  // Readies the calendar clock for this process's readings (the RTC's phase,
  // learned once); fails with "DEVICE: reason".
  bool (*prepareCalendar)(const Machine& machine, std::string* error);
  // A DOS reading with the connection mode applied, in place of the
  // driver's own (dosReading in driver.h, which tells what both do); null
  // where the driver's holds.
  int64_t (*dosReading)(Machine& machine, int64_t now, std::string* why, bool* syncRefused);
  // Whether this process found the calendar clock set by another program
  // since the machine last set or looked at it.
  bool (*calendarSetElsewhere)();
  // Whether this process knows the moment of the calendar clock's latest
  // change of second without waiting for another (the RTC's phase, once
  // learned); null where no phase is learned, so that preparing the
  // calendar never watches for a change.
  bool (*calendarPhaseKnown)();
  // Keeps in the machine what this process found of its clocks, with every
  // change of the machine (updateMachine); null where nothing is found.
  void (*keepFindings)(Machine& machine);
  // Whether the host keeps the calendar clock in step with network time,
  // which defeats a record of its drift.
  bool (*networkTimeKeepsCalendar)();
  // A free-running count of microseconds for bounding waits; null where
  // now() is one.
  int64_t (*timer)();
  // Gives the processor away for about micros; null where time moves only
  // with readings, so that a wait costs no time at all.
  void (*pause)(int64_t micros);
  // A command into connection mode 3 asks dosReading for one sync of the DOS
  // clock from the calendar clock (Machine::systemClockSyncPending).
  bool syncOnModeThree;
  // A reading is exact to the millisecond but for its cut to hundredths, so
  // a DOS set to the hundredth that the DOS clock already shows leaves that
  // clock running instead of setting it back to the hundredth's start.
  bool exactReadings;
  // The clocks lie outside the machine's state: a set moves them whether or
  // not the state is written afterwards.
  bool clocksOutsideState;
  // The stopped-calendar and stopped-dos faults stop the clocks.
  bool clocksStop;
  // A drift rate and true time of the source's own (simpc drift, truth).
  bool keepsDrift;
  // `simpc advance` moves machine time on.
  bool advances;
  // The mode in words, as simpc names it: "virtual mode", "live mode",
  // "hardware mode (RTC DEVICE)".
  std::string (*describe)(const Machine& machine);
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
// Their calendar clock needs no preparation; no other program sets it and no
// network time keeps it.
bool prepareAnchoredCalendar(const Machine& machine, std::string* error);
bool anchoredNever();

}  // namespace simpc
