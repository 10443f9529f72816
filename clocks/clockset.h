// Clock sampling and setting: a reading taken at the instant a new second
// begins, the DOS clock set, and the two S= sequences that make both clocks
// show one time.
//
// TYM never writes the calendar clock itself. It borrows the driver's
// connection modes: in mode 3 a DOS time or date read is answered from the
// calendar clock (and the DOS clock takes that value); in mode 1 a DOS time or
// date write is passed on to the calendar clock. Each sequence switches the
// driver into the mode it needs, reads or writes once through DOS, and
// switches it back. In between, the signals that end a run (SIGINT, SIGTERM,
// SIGQUIT, SIGHUP) are held (dos::holdEndingSignals): one that comes then
// ends the run once the mode is back, so no interrupted run leaves the
// driver in the sequence's mode. A kill cannot be held: before the switch
// the machine keeps the mode to return to (dos::keepConnectionToRestore),
// forgotten once the mode is back, so the next run puts it back and says so.
//
// Waits are bounded: when the watched clock's second has not changed within
// waitLimitMicros of the machine's timer (dos::timerMicroseconds), the wait
// ends, one line names the clock that is not running, and the sample is taken
// from the readings at hand. No run can hang on a stopped clock or on a
// driver that cannot be read.
#pragma once

#include <cstdint>

#include "driverlink/channel.h"
#include "driverlink/status.h"

namespace tym::clockset {

// Longest wait for a new second, microseconds of the machine's timer.
inline constexpr uint64_t waitLimitMicros = 2000000;

// Printed when a wait ends without a new second.
inline constexpr const char* calendarStoppedText = "\nThe calendar clock is not running.\n";
inline constexpr const char* dosStoppedText = "\nThe DOS clock is not running.\n";

// Waits for the second of the watched clock to change and fills *result with
// the DOS date and time taken at the start of the new second:
//   watchCalendar true:  driver status reads until calendarTime.second
//                        changes, then one DOS time read;
//   watchCalendar false: DOS time reads until the second changes, the reading
//                        showing the new second being kept.
// The DOS date is read after the time, so a sample taken as the DOS clock
// passes midnight carries the new day. result->hundredths is the hundredths
// read plus 1, never carried into the second (it may be 100).
// On a real PC (dos::readingsExact) the reading at the change is exact,
// and the sample is the hundredths read, without the hundredth of allowance
// that would set a clock that much ahead.
// In live mode the wait sleeps until shortly before the expected change and
// then reads without delay; in virtual mode it only reads.
// Returns false when the watched clock did not change its second within the
// wait (the stopped line was printed): the sample is then a stopped clock's.
bool sampleAtSecondBoundary(bool watchCalendar, driverlink::ClockTime* result);

// The same sample, taken at the watched clock's latest change of second
// where the machine knows that moment without a wait (a real PC whose RTC's
// phase this run knows, see dos::readAtLastSecondChange), else as
// sampleAtSecondBoundary takes it. *sampledAt is the sample's moment on
// dos::timerMicroseconds: up to a second back, so a caller that sets a
// clock from the sample adds the time since. A run thus waits for no second
// change beyond the one its learning of the RTC's phase saw.
// Returns false as sampleAtSecondBoundary does.
bool sampleAtLatestSecondChange(bool watchCalendar, driverlink::ClockTime* result, uint64_t* sampledAt);

// The calendar clock's own reading (UTC, with its hundredths) at its latest
// change of second, and that moment on dos::timerMicroseconds in
// *sampledAt: on a real PC whose RTC's phase this run knows, the change
// just past, carried back from a reading now; elsewhere the first status
// reading that shows a new second (its hundredths are what that reading
// found). No DOS clock is read for it beyond what
// dos::readAtLastSecondChange reads, so the sample is the calendar clock's
// in every connection mode. Returns false, having printed
// calendarStoppedText, when the calendar clock did not change its second
// within waitLimitMicros (it is not running, or the driver cannot be read).
[[nodiscard]] bool sampleCalendarAtLatestSecondChange(driverlink::ClockTime* result, uint64_t* sampledAt);

// What became of a set of the DOS clock.
enum class [[nodiscard]] DosClockSet : uint8_t {
  Taken,          // DOS took the time and the date
  Refused,        // refused whole, neither clock moved: a value out of
                  // range, a move past 1980 or 2099, or the host refused
  MachineFailed,  // the machine could not be used: nothing changed, and the
                  // caller ends the run (said on standard error already)
};

// Sets the DOS clock to t: the time first, then the date, through DOS as one
// change judged as one move (so in a connection mode that passes writes on,
// the calendar clock takes them too, and nothing leaves the time set without
// the date). A set that the driver's restrictions ignore, whole, is still
// taken, so a caller that must know whether a clock moved reads it
// afterwards.
DosClockSet setDosClock(const driverlink::ClockTime& t);

// What became of an S= sequence, and of any other change that moves a clock.
enum class SetOutcome : uint8_t {
  Done,             // the clocks show what they were set to
  CommandNotTaken,  // a driver command was not taken (command says why); the
                    // sequence stopped there
  ClockNotMoved,    // every command was taken, yet a clock does not show the
                    // time it was set to: the restrictions on time changes,
                    // or a set refused by DOS or the system, left it as it was
  SourceStopped,    // the clock to set from did not run: its time is no
                    // time to set by (S=D then sets nothing; in S=C the mode
                    // 3 read has given the DOS clock the stopped time)
};
struct [[nodiscard]] SetResult {
  SetOutcome outcome;
  driverlink::SendResult command;  // the command not taken, else Taken
};

// Largest difference between two clocks that still counts as one time, in
// hundredths. The sequences set a clock within a few hundredths of its aim;
// more than this means the set did not happen.
inline constexpr int64_t agreementHundredths = 50;

// True when the DOS clock shows the calendar clock's time less
// offsetSeconds (UTC minus local time, as in ZoneInfo), within
// agreementHundredths. The DOS clock is read just before and just after the
// driver status, so time that passes between the readings does not count.
// False when the status cannot be read whole.
[[nodiscard]] bool dosShowsCalendarTime(int32_t offsetSeconds);

// S=C, "Set both clocks to time in calendar clock": sends both zones as
// 0:00:00 "UTC", connection mode 3, samples at the calendar clock's latest
// change of second (sampleAtLatestSecondChange) into status.calendarTime
// (the DOS read in mode 3 sets the DOS clock from the calendar clock), then
// restores status.connection. The zones in status are
// not updated. Stops at the first command not taken (the driver cannot take
// the rest either, and a wait on a clock it cannot show would be wasted);
// at the end, the clocks must agree.
SetResult setBothFromCalendar(driverlink::DriverStatus& status);

// S=D, "Set both clocks to time in DOS clock": sends both zones with offset
// 0:00:00 and the names held in status, connection mode 1, samples watching
// the DOS clock into status.calendarTime, sets the DOS time and then the DOS
// date to the sample (passed on to the calendar clock), then restores
// status.connection. Stops at the first command not taken; at the end, the
// clocks must agree (a set the restrictions ignored leaves the calendar
// clock where it was). When the machine cannot be used for the set, the
// connection mode is put back and the process ends with
// dos::exitMachineFailure, as any other DOS call on that machine would.
SetResult setBothFromDos(driverlink::DriverStatus& status);

}  // namespace tym::clockset
