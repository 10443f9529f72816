// The DOS layer: the few DOS services that TYM and TYMDEMO use, named by what
// they do for the caller. On Linux every call is answered by the simulated PC
// (the machine that SIMPC_DIR names); no other code of the programs touches
// the host's clock, the simulated PC or the terminal.
//
// Results follow DOS: a call that DOS could refuse returns 0 on success or a
// positive DOS error code (1 invalid function, 2 file not found, 3 path not
// found, 5 access denied, 6 invalid handle).
//
// A machine that cannot be used (its state unreadable or not written, its
// lock held too long) is reported on standard error ("simulated PC: PATH:
// reason") and the process ends with exitMachineFailure; it is never
// silently reset. Only setDateAndTime returns such a failure to its caller
// instead.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace dos {

// Exit code of a program whose simulated PC cannot be used.
inline constexpr int exitMachineFailure = 4;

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

// setTime and then setDate as one change of the machine: each is judged and
// logged as those calls do ("settime ..." then "setdate ..."; a value out
// of range refused while the other still goes ahead), but the machine and
// its log take both or neither, so no failure or kill leaves the time set
// without the date. Taken: DOS took both values (the restrictions may still
// have stopped a clock). Refused: a value was out of range. MachineFailed:
// the simulated PC could not be used (lock wait given up, state not
// written); said on standard error, nothing changed, and the process goes
// on: the caller decides. In hardware mode the host's clocks are set once,
// to the new time and date together, and are not part of the state: a set
// that moved them counts as made even when the state could not be written
// afterwards (said on standard error all the same).
enum class [[nodiscard]] ClockWrite : uint8_t { Taken, Refused, MachineFailed };
ClockWrite setDateAndTime(const DosDate& date, const DosTime& time);

// Open a device or file by name for reading and writing (INT 21h 3Dh).
// Returns a handle above 0, or the negated DOS error code. "CLOCK$" (any
// case) is the clock driver; any other name fails with 2.
int16_t openDevice(const char* name);

// Close a handle (INT 21h 3Eh). Returns 0, or the negated DOS error code (6
// for a handle that is not open).
int16_t closeHandle(int16_t handle);

// IOCTL read from / write to a character device (INT 21h 4402h/4403h).
// Return the byte count that DOS reports, or the negated DOS error code.
int32_t ioctlRead(int16_t handle, uint8_t* buffer, uint16_t length);
int32_t ioctlWrite(int16_t handle, const uint8_t* buffer, uint16_t length);

// The multiplex query INT 2Fh AX=1700h: returns 0x1700 when Windows is not
// running, another value while it is.
uint16_t windowsQuery();

// Whether the host keeps the calendar clock in step with network time, which
// defeats a record of its drift: true only on a real PC (the simulated PC's
// hardware mode) whose kernel reports its system clock synchronised, as the
// kernel then copies the system time into the RTC every 11 minutes.
bool networkTimeKeepsCalendar();

// The directory of the machine that answers these calls (SIMPC_DIR, or the
// user's default), as an absolute path when the environment gives one; for
// a program that says where its data lies. Touches nothing.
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

// Copies length bytes of conventional memory at segment:offset (linear
// address segment * 16 + offset) into buffer. Memory outside the driver's
// resident image reads as zero bytes.
void readMemory(uint16_t segment, uint16_t offset, uint8_t* buffer, size_t length);

// File attributes (INT 21h 4300h).
inline constexpr uint16_t attrReadOnly = 0x01;
inline constexpr uint16_t attrHidden = 0x02;
inline constexpr uint16_t attrSystem = 0x04;
inline constexpr uint16_t attrVolume = 0x08;
inline constexpr uint16_t attrDirectory = 0x10;
inline constexpr uint16_t attrArchive = 0x20;
// Returns 0 and fills attributes, or a DOS error code. On Linux a file
// reads as attrReadOnly when its owner may not write it, and a directory as
// attrDirectory; the other bits are never set.
int getAttributes(const char* path, uint16_t* attributes);

// One key without echo (INT 21h 08h): a byte 0-255; an extended key is a 0
// followed, on the next call, by its scan code. Returns -1 at the end of
// input.
// The escape sequences of a terminal become the keys DOS gives: the cursor
// and editing keys, F1-F12 (also with Shift, Ctrl or Alt: F1 is 0,59,
// Ctrl-F1 0,94) and Alt with a letter or digit (ESC x is 0,45) arrive as 0
// and the scan code; a keypad in application mode gives its plain keys.
// An ESC that no byte follows within 100 ms (on a terminal), or that starts
// no sequence, is the Esc key, 27. Sequences that no key sends (mouse and
// terminal reports) are skipped. A terminal's Backspace (DEL) gives 8.
// On a terminal the first call switches echo and line editing off (Enter
// gives 13; output is not touched) and the mode stays on between calls, so
// keys typed between two reads are not echoed. It is restored by
// endKeyInput, at exit, and when SIGINT, SIGTERM, SIGQUIT or SIGHUP ends the
// process or SIGTSTP stops it; SIGCONT puts it back. A signal that was
// ignored, or that has a handler of the program, is left alone. Input from a
// pipe or file is read byte by byte with the same translation, without the
// wait.
int readKey();

// Ends key input: gives the terminal its modes from before the first
// readKey back. Call it when a dialogue is over; a no-op when readKey has
// not changed the terminal. The next readKey switches the mode on again.
void endKeyInput();

}  // namespace dos

// ---------------------------------------------------------------------------
// Timer and pause, for waits that must end (added for TYM's clock sampling).
// A real PC offers the same through the BIOS timer tick count, which runs on
// when a clock has stopped.
namespace dos {

// A free-running timer in microseconds from an arbitrary start. Live and
// hardware mode: the host's monotonic clock (in hardware mode the one the
// RTC's phase is carried on, see simpc/clock_hardware.h). Virtual mode: the machine time, which moves
// only with clock readings and `simpc advance`, so a wait bounded by it
// stays deterministic. Reading the timer is not a clock reading: it never
// moves virtual time.
uint64_t timerMicroseconds();

// Gives the processor away for about this many microseconds (live and
// hardware mode; a signal may end it early). Returns at once in virtual mode, where only
// readings move time.
void sleepMicroseconds(uint32_t microseconds);

// The last moments of a wait whose end must be seen at once. beginUrgentWait
// runs the calling thread at the lowest real-time priority (SCHED_FIFO) with
// the process's memory locked, so that other work on a busy machine cannot
// delay it; endUrgentWait gives back the scheduling it had and unlocks the
// memory. Where the process may not (it needs root or CAP_SYS_NICE) and in
// virtual mode, both do nothing. Pairs nest: the outermost end gives the
// scheduling back. Keep the stretch between them short: at real-time
// priority a spin holds its processor.
void beginUrgentWait();
void endUrgentWait();

}  // namespace dos

// ---------------------------------------------------------------------------
// A stretch that a signal must not cut, such as a sequence that switches the
// driver into a temporary connection mode and back.
namespace dos {

// holdEndingSignals keeps SIGINT, SIGTERM, SIGQUIT and SIGHUP pending (they
// are blocked, not lost); releaseEndingSignals lets them act, as they would
// have at their arrival: one that ends the process ends it then (128+n for
// the shell), through the terminal handlers of readKey when those are in
// place. Pairs nest: the outermost release gives the signals back. Keep the
// stretch short and bounded: until the release, Ctrl-C does nothing.
void holdEndingSignals();
void releaseEndingSignals();

}  // namespace dos
