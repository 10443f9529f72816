// The DOS clock services: the date and the time (INT 21h 2Ah-2Dh) and what
// a program may ask about the clocks that answer them. On Linux every call
// is answered by the simulated PC (the machine that SIMPC_DIR names); a
// machine that cannot be used ends the process (failure.h), except in
// setDateAndTime.
#pragma once

#include <cstdint>
#include <string>

#include "dos/failure.h"

namespace dos {

struct DosDate {
  uint16_t year;      // 1980-2099
  uint8_t month;      // 1-12
  uint8_t day;        // 1-31
  uint8_t dayOfWeek;  // 0 = Sunday; ignored by setDate
};

struct DosTime {
  uint8_t hour;        // 0-23
  uint8_t minute;      // 0-59
  uint8_t second;      // 0-59
  uint8_t hundredths;  // 0-99
};

// Get and set the DOS date and time (INT 21h 2Ah-2Dh). Each get is one
// reading of the DOS clock (the driver's connection mode decides what answers
// it). A set returns true when DOS took the value; a value out of range is
// refused and changes nothing. A set that the driver's restrictions forbid is
// still taken by DOS (true) but moves neither clock.
DosDate getDate();
bool setDate(const DosDate& date);
DosTime getTime();
bool setTime(const DosTime& time);

// setTime and then setDate as one change of the machine, judged as one
// move from where the DOS clock was to where both leave it: made whole,
// ignored whole (the restrictions) or refused whole, never half. Both lines
// are logged ("settime ..." then "setdate ...") with the one outcome, and
// the machine and its log take both or neither, so no failure or kill
// leaves the time set without the date. Taken: the machine took the set
// (the restrictions may still have stopped both clocks; read them to know).
// Refused: nothing moved, because a value was out of range, the move would
// carry a clock outside 1980-01-01 to 2099-12-31 23:59:59.99 (the DOS clock
// in local time, the calendar clock in UTC where the set passes on to it),
// or the host refused it (said on standard error). MachineFailed:
// the simulated PC could not be used (lock wait given up, state not
// written); said on standard error, nothing changed, and the process goes
// on: the caller decides. In hardware mode the host's clocks are set once,
// to the new time and date together, and are not part of the state: a set
// that moved them counts as made even when the state could not be written
// afterwards (said on standard error all the same).
enum class [[nodiscard]] ClockWrite : uint8_t { Taken, Refused, MachineFailed };
ClockWrite setDateAndTime(const DosDate& date, const DosTime& time);

// Whether the host keeps the calendar clock in step with network time, which
// defeats a record of its drift: true only on a real PC (the simulated PC's
// hardware mode) whose kernel reports its system clock synchronised, as the
// kernel then copies the system time into the RTC every 11 minutes.
bool networkTimeKeepsCalendar();

// The directory of the machine that answers these calls (SIMPC_DIR, or the
// user's default), as an absolute path when the environment gives one; for
// a program that says where its data lies; empty when the environment names
// none (HOME unset, empty or relative), where every call fails. Touches
// nothing.
std::string machineDirectory();

// Whether a DOS time reading is exact to the millisecond but for its cut to
// hundredths: true on a real PC (hardware mode), whose calendar clock is
// read from the RTC's learned phase and whose DOS clock is the system clock;
// false on the simulated PC's anchored clocks, as on DOS, where a reading can
// lag its clock by a tick.
bool readingsExact();

// The DOS date and time as they read at the latest change of second of the
// calendar clock (calendar true) or of the DOS clock, and that moment on
// timerMicroseconds, where the machine knows it without waiting for the
// next change: on a real PC whose RTC's phase this run has learned (or seen
// at a set), whose readings at any moment of the run are exact. At the
// calendar clock's change the DOS clock is read 2 ms into the new second, so
// that one running in step shows it whatever the phase's millisecond. It is
// one DOS read, made now and carried back to that moment, so the first read
// after a command into mode 3 sets the DOS clock as any read would. False
// elsewhere (the simulated PC, an RTC that is not running or cannot be
// read), having read nothing: the caller waits for a new second.
bool readAtLastSecondChange(bool calendar, DosDate* date, DosTime* time, uint64_t* timerAt);

// Whether this run found that another program set the calendar clock since
// it was last set or looked at: true only on a real PC, whose RTC's phase of
// its second changes is the fingerprint of the last set (see
// simpc/clock_hardware.h).
bool calendarSetElsewhere();

}  // namespace dos
