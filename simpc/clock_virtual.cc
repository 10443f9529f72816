// The virtual source: anchored clocks on a machine time that only readings
// (beginReading) and `simpc advance` move, so that a run is a pure function
// of the machine and its input.
#include "simpc/clock_source.h"

namespace simpc {

namespace {

int64_t virtualNow(const Machine& machine) { return machine.virtualNowMicros; }

}  // namespace

int64_t readAnchoredCalendar(const Machine& machine, int64_t now) {
  const bool stopped = (machine.faults & faultStoppedCalendar) != 0;
  const int64_t drift = stopped ? 0 : driftMicros(now - machine.calendar.referenceMicros, machine.driftPpb);
  return readClock(machine.calendar, stopped, now) + drift;
}

int64_t readAnchoredDos(const Machine& machine, int64_t now) {
  return readClock(machine.dos, (machine.faults & faultStoppedDos) != 0, now);
}

bool setAnchoredCalendar(Machine& machine, int64_t now, int64_t valueMicros, std::string*) {
  machine.calendar = {valueMicros, now};
  return true;
}

bool setAnchoredDos(Machine& machine, int64_t now, int64_t valueMicros, std::string*) {
  machine.dos = {valueMicros, now};
  return true;
}

bool prepareAnchoredCalendar(const Machine&, std::string*) { return true; }

bool anchoredNever() { return false; }

namespace {

std::string describeVirtual(const Machine&) { return "virtual mode"; }

}  // namespace

const ClockSource virtualClockSource = {
    "virtual", virtualNow, readAnchoredCalendar, readAnchoredDos, setAnchoredCalendar, setAnchoredDos,
    prepareAnchoredCalendar, nullptr, anchoredNever, nullptr, nullptr, anchoredNever, nullptr, nullptr,
    false, false, false, true, true, true, describeVirtual,
};

}  // namespace simpc
