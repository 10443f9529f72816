#include "dos/clock.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <string>
#include <vector>

#include "dos/machine_access.h"
#include "simpc/civil.h"
#include "simpc/clock_source.h"
#include "simpc/driver.h"
#include "simpc/machine.h"

namespace dos {

namespace {

// The run state of the clock services.
struct ClockState {
  bool systemClockSyncRefused = false;  // see simpc::dosReading
  std::string lastRefusal;              // said once, however often it recurs
};
ClockState state;

// A clock set that the host refused (host clocks) is said on standard
// error: the program's own output has no place for it.
void sayRefusal(const std::string& why) {
  if (why.empty() || why == state.lastRefusal) return;
  state.lastRefusal = why;
  std::fprintf(stderr, "%s: %s\n", program_invocation_short_name, why.c_str());
}

// One DOS clock reading (with the virtual step first), in civil microseconds.
int64_t readDosClock() {
  int64_t local = 0;
  std::string why;
  update([&](simpc::Machine& m, std::vector<std::string>&) {
    local = simpc::dosReading(m, simpc::beginReading(m), &why, &state.systemClockSyncRefused);
  });
  sayRefusal(why);
  return local;
}

// One DOS set date or set time, as a part of a change of the machine: a
// value out of range is refused; a valid one makes the new local time from
// the current DOS reading, under the restrictions; either way one log line.
// An obeyed set on the host's own clocks has moved them.
struct DosSet {
  bool valid;
  std::string logText;  // "settime hh:mm:ss.cc" or "setdate yyyy-mm-dd"
  int64_t (*compose)(int64_t current, const void* value);
  const void* value;
};

const char* outcomeText(simpc::DosWrite result) {
  return result == simpc::DosWrite::obeyed ? " obeyed" : result == simpc::DosWrite::ignored ? " ignored" : " refused";
}

simpc::DosWrite applyDosSet(const DosSet& set, simpc::Machine& m, std::vector<std::string>& log, std::string* why) {
  if (!set.valid) {
    log.push_back(set.logText + " refused");
    return simpc::DosWrite::refused;
  }
  const int64_t now = simpc::machineNow(m);
  const int64_t local = set.compose(simpc::readDos(m, now), set.value);
  why->clear();
  const simpc::DosWrite result = simpc::dosWrite(m, now, local, why);
  log.push_back(set.logText + outcomeText(result));
  return result;
}

// Both sets as the machine makes them together, judged as one move (one
// set of its clocks, so a host clock never shows the time without the
// date): a log line each, with the one outcome. Returns it.
simpc::DosWrite applyDosSets(const DosSet (&sets)[2], simpc::Machine& m, std::vector<std::string>& log,
                             std::string* why) {
  const simpc::DosWriteStep steps[2] = {{sets[0].valid, sets[0].compose, sets[0].value},
                                        {sets[1].valid, sets[1].compose, sets[1].value}};
  why->clear();
  const simpc::DosWrite result = simpc::dosWriteSteps(m, simpc::machineNow(m), steps, 2, why);
  for (const DosSet& set : sets) log.push_back(set.logText + outcomeText(result));
  return result;
}

bool writeDosClock(const DosSet& set) {
  std::string why;
  update([&](simpc::Machine& m, std::vector<std::string>& log) { (void)applyDosSet(set, m, log, &why); });
  sayRefusal(why);
  return set.valid;
}

// The DOS clock's current local time with a set's date, or its time, put in.
int64_t composeDate(int64_t current, const void* value) {
  const DosDate& d = *static_cast<const DosDate*>(value);
  const simpc::CivilTime t = simpc::microsToCivil(current);
  return simpc::civilToMicros({d.year, d.month, d.day, t.hour, t.minute, t.second, t.microsecond});
}

int64_t composeTime(int64_t current, const void* value) {
  const DosTime& d = *static_cast<const DosTime*>(value);
  const simpc::CivilTime t = simpc::microsToCivil(current);
  return simpc::civilToMicros({t.year, t.month, t.day, d.hour, d.minute, d.second, d.hundredths * 10000});
}

DosSet dateSet(const DosDate& date) {
  const bool valid = date.year >= 1980 && date.year <= 2099 && simpc::isValidDate(date.year, date.month, date.day);
  char text[32];
  std::snprintf(text, sizeof text, "setdate %04u-%02u-%02u", unsigned{date.year}, unsigned{date.month},
                unsigned{date.day});
  return DosSet{valid, text, composeDate, &date};
}

DosSet timeSet(const DosTime& time) {
  const bool valid = time.hour <= 23 && time.minute <= 59 && time.second <= 59 && time.hundredths <= 99;
  char text[32];
  std::snprintf(text, sizeof text, "settime %02u:%02u:%02u.%02u", unsigned{time.hour}, unsigned{time.minute},
                unsigned{time.second}, unsigned{time.hundredths});
  return DosSet{valid, text, composeTime, &time};
}

}  // namespace

DosDate getDate() {
  const simpc::CivilTime t = simpc::microsToCivil(readDosClock());
  return DosDate{static_cast<uint16_t>(t.year), static_cast<uint8_t>(t.month), static_cast<uint8_t>(t.day),
                 static_cast<uint8_t>(simpc::dayOfWeek(simpc::civilToMicros(t)))};
}

bool setDate(const DosDate& date) { return writeDosClock(dateSet(date)); }

DosTime getTime() {
  const simpc::CivilTime t = simpc::microsToCivil(readDosClock());
  return DosTime{static_cast<uint8_t>(t.hour), static_cast<uint8_t>(t.minute), static_cast<uint8_t>(t.second),
                 static_cast<uint8_t>(t.microsecond / 10000)};
}

bool setTime(const DosTime& time) { return writeDosClock(timeSet(time)); }

// Both sets in one change: the state and the log take both or neither, and
// the clocks are set once. A source's clocks may lie outside the state (the
// host's own): when a set moved them and the state could not be written
// after all, the clocks tell what happened, so the result is what DOS did
// (the failure is said all the same).
ClockWrite setDateAndTime(const DosDate& date, const DosTime& time) {
  const DosSet sets[2] = {timeSet(time), dateSet(date)};
  std::string why;
  simpc::DosWrite result = simpc::DosWrite::refused;
  bool outside = false;
  std::string error;
  bool kept = false;
  const bool ok = simpc::updateMachine(
      [&](simpc::Machine& m, std::vector<std::string>& log) {
        result = applyDosSets(sets, m, log, &why);
        outside = simpc::clockSourceOf(m).clocksOutsideState;
      },
      &error, simpc::Keep::reading, &kept);
  if (!ok) std::fprintf(stderr, "simulated PC: %s\n", error.c_str());
  const bool hostClockMoved = outside && result == simpc::DosWrite::obeyed;
  if (!ok && !kept && !hostClockMoved) return ClockWrite::MachineFailed;
  sayRefusal(why);
  return result == simpc::DosWrite::refused ? ClockWrite::Refused : ClockWrite::Taken;
}

bool networkTimeKeepsCalendar() {
  const simpc::Machine machine = machineNow();
  return simpc::clockSourceOf(machine).networkTimeKeepsCalendar();
}

std::string machineDirectory() { return simpc::machineDirectory(); }

bool readingsExact() { return simpc::clockSourceOf(machineNow()).exactReadings; }

// How far into the calendar clock's new second the DOS clock is read for a
// sample there: more than the uncertainty of a pinned phase, and well within
// the first hundredth.
constexpr int64_t afterChangeMicros = 2000;

bool readAtLastSecondChange(bool calendar, DosDate* date, DosTime* time, uint64_t* timerAt) {
  const simpc::Machine machine = machineNow();
  const simpc::ClockSource& source = simpc::clockSourceOf(machine);
  std::string error;
  if (source.calendarPhaseKnown == nullptr || !source.prepareCalendar(machine, &error) ||
      !source.calendarPhaseKnown()) {
    return false;
  }
  int64_t local = 0;
  int64_t at = 0;
  std::string why;
  update([&](simpc::Machine& m, std::vector<std::string>&) {
    const int64_t now = simpc::beginReading(m);
    const int64_t dosNow = simpc::dosReading(m, now, &why, &state.systemClockSyncRefused);
    const int64_t watched = calendar ? simpc::readCalendar(m, now) : dosNow;
    at = now - simpc::floorModulo(watched, simpc::microsPerSecond);
    // The DOS clock's own change is its whole second: read back from the
    // system clock it could come out a microsecond short of it. At the
    // calendar clock's change, the DOS clock is read a little after it, so
    // that one running in step with the calendar clock shows the new second
    // however the phase's millisecond fell.
    local = calendar ? simpc::dosReading(m, std::min(at + afterChangeMicros, now), &why, &state.systemClockSyncRefused)
                     : dosNow - (now - at);
  });
  sayRefusal(why);
  const simpc::CivilTime t = simpc::microsToCivil(local);
  *date = DosDate{static_cast<uint16_t>(t.year), static_cast<uint8_t>(t.month), static_cast<uint8_t>(t.day),
                  static_cast<uint8_t>(simpc::dayOfWeek(simpc::civilToMicros(t)))};
  *time = DosTime{static_cast<uint8_t>(t.hour), static_cast<uint8_t>(t.minute), static_cast<uint8_t>(t.second),
                  static_cast<uint8_t>(t.microsecond / 10000)};
  *timerAt = static_cast<uint64_t>(at);
  return true;
}

bool calendarSetElsewhere() {
  const simpc::Machine machine = machineNow();
  std::string error;
  const simpc::ClockSource& source = simpc::clockSourceOf(machine);
  return source.prepareCalendar(machine, &error) && source.calendarSetElsewhere();
}

}  // namespace dos
