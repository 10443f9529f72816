// The hardware clock source: the machine is the host PC. Its calendar clock
// is the RTC (a Linux RTC device kept on UTC, /dev/rtc0 by default), its DOS
// clock the system clock (CLOCK_REALTIME) seen in the driver's local time.
// Machine time is the host's CLOCK_MONOTONIC.
//
// The RTC's path is opened without waiting (O_NONBLOCK, O_NOCTTY) and taken
// only when it is a character device: a FIFO or file given as the RTC is
// refused at once with its path and the reason, never waited on.
//
// Calendar readings: the RTC tells only whole seconds. The source learns the
// RTC's phase once per process, the monotonic moment of one of its second
// changes, by reading RTC_RD_TIME every millisecond, asleep in between, until
// the second changes (the change lies between the start of the last read
// showing the old second and the end of the first showing the new one: a
// read can be held up after the chip answered); a change not pinned to 2 ms
// that way (a late wake-up, a held-up read) is pinned at the next one by
// reading without pause from just before it.
// That takes up to a second, rarely two. Where the machine's fingerprint
// (below) is of this boot and recent enough to foretell the next change
// within 20 ms, the reads are made without pause around that change instead:
// as long, but pinned to the reads' own spacing; a change not there is
// polled for as without it. Not the update interrupt: where the kernel
// emulates it through the HPET it comes up to 16 ms after the change, and
// under emulation a few ms. From then on a reading is that second change
// carried on the monotonic clock, so its hundredths follow the RTC's own.
// Readings at any moment of the process, past ones too, follow from that
// change: a sample at the calendar clock's latest change of second (S=C,
// the daylight switch, the daily correction; calendarPhaseKnown) is taken
// at the change the learning saw, so a run waits for the RTC's second to
// change once. A phase pinned only to the reads' millisecond is pinned
// again by reads without pause when a reading comes within a few ms before
// the change it foretells. An
// RTC that does not change second within 1.5 s is taken as stopped: each
// reading then asks the RTC, with hundredths 0.
//
// Calendar sets: RTC_SET_TIME at the moment that makes the RTC's following
// second changes fall on the set time's second boundaries. Chips differ in
// what a set does to their phase: most start their new second some time
// after it (rtcSetDelayMicros, the MC146818 with its divider restarted; some
// a whole second), and the write is made that long before the wanted change;
// where the kernel does not restart the divider (AMD, Hygon) the changes of
// second keep their place whatever the write's timing, and the write gives
// the RTC the whole second nearest the set time there. Every set is verified
// by watching its first change of second (reads without pause from just
// before it): one that lands more than 2 ms from where it should, because
// the chip does otherwise than assumed (by more than 20 ms), teaches the
// chip's behaviour (the delay from the write to the change, or that the
// change kept its place), kept in the machine's RtcKnowledge so that later
// runs start right, and is made again, up to three writes in all. What is
// left (the chip's own spread of a few ms; for a chip that keeps its phase
// up to half a second) is the machine's offset that every reading adds: the
// calendar clock then reads right to the millisecond though the RTC's own
// changes lie a little elsewhere. A set
// takes up to a second to its write and, for the verification, up to a
// second more; a write from a sample at the learning's change (half a second
// after it, on the MC146818) is verified a second after that change. A write
// held up past its moment (by more than a millisecond, or inside the call)
// is made at the next second's moment, up to twice. The verified change
// serves every reading after it as a learning would. Only years 1980-2099
// are taken, as DOS takes them. A set that would not move the RTC by a
// millisecond is not made.
//
// Another writer: the phase is the fingerprint of the last set or learning
// (kept in the machine by keepHardwareFindings). A learning that finds the
// RTC's changes of second moved from where the fingerprint, carried on the
// monotonic clock, puts them (by more than 5 ms plus 50 ppm of the time
// since, and only within one boot of the host) means that another program
// set the RTC: rtcSetElsewhere tells the process, the machine keeps when it
// was found (until a set made here) and drops its offset, which that set has
// made wrong. Whole seconds are not compared: a jump of seconds is for the
// programs' range check.
//
// DOS sets: clock_settime of the local time turned back to UTC by the
// driver's zone in effect. Both sets need CAP_SYS_TIME; a refusal changes
// nothing and says which clock and why.
#pragma once

#include <cerrno>
#include <cstdint>
#include <string>

#include "simpc/civil.h"
#include "simpc/machine.h"

namespace simpc {

inline constexpr const char* defaultRtcDevice = "/dev/rtc0";

// What the PC's MC146818 (and the kernel's rtc-cmos driver) takes from an
// RTC_SET_TIME call to the RTC's first change of second: the divider chain is
// reset by the set and the first update follows half a second later.
inline constexpr int64_t rtcSetDelayMicros = 500000;

// openRtc's answer for a path that is not a character device: said as
// "PATH: cannot open the RTC: not a character device, refused".
inline constexpr int notCharacterDevice = -ENOTTY;

// The host's clocks as the hardware source uses them: a plain record of
// functions, so that tests run the source on a fake RTC and a fake system
// clock. Calls return 0 or a negated errno.
struct HostClockOps {
  // A descriptor for RTC ioctls and reads; notCharacterDevice for a path
  // that is no character device (a FIFO, a file), which is never waited on.
  int (*openRtc)(const char* path);
  void (*closeRtc)(int fd);
  int (*readRtc)(int fd, CivilTime* time);      // RTC_RD_TIME, seconds only (UTC)
  int (*setRtc)(int fd, const CivilTime& time);  // RTC_SET_TIME, seconds only
  int64_t (*monotonicMicros)();
  void (*sleepUntil)(int64_t monotonicMicros);  // may end a little late, never early
  void (*nap)(int64_t micros);                  // sleeps about that long, without spinning
  int64_t (*realtimeMicros)();                  // microseconds since 1970 UTC
  int (*setRealtime)(int64_t micros);           // clock_settime(CLOCK_REALTIME)
  // 1 when the kernel keeps the system clock synchronised (adjtimex status
  // without STA_UNSYNC), 0 when not, a negated errno when it cannot tell.
  int (*ntpSynchronised)();
  // A number for the host's boot (a hash of the kernel's boot id), 0 when it
  // cannot be told: monotonic moments compare only within one boot.
  uint64_t (*bootId)();
};

// The host's real clocks.
const HostClockOps& realHostClocks();
// The source's state (the open RTC, its learned phase, what this process
// found) lives for one use of the source: from its start, or from the first
// call when nothing started it (a program's process is one use), to its
// finish. startHardwareSource begins a use on ops as the host's clocks (a
// test's fake ones), with nothing learned, as a new process would;
// finishHardwareSource closes the RTC, forgets what was learned and puts the
// host's real clocks back.
void startHardwareSource(const HostClockOps& ops);
void finishHardwareSource();

// A hardware machine on the RTC at device, with the defaults of a new live
// machine. Fails, with a sentence in *error, when the device cannot be
// opened or read.
bool newHardwareMachine(const std::string& device, Machine* machine, std::string* error);

// Learns the RTC's phase when this process has not yet done so. Fails, with
// "DEVICE: reason", when the RTC cannot be opened or read. Readings of the
// calendar clock that come without it read as 1970-01-01.
bool prepareHardwareCalendar(const Machine& machine, std::string* error);

// Keeps in machine (hardware mode) what this process's learning of the phase
// found: the fingerprint and, when the phase had moved, that another writer
// set the RTC. updateMachine calls it with every change (the source's
// keepFindings); it changes nothing
// once kept, or before a learning.
void keepHardwareFindings(Machine& machine);

// Whether this process's readings of the calendar clock are carried on the
// monotonic clock from a change of second it has seen (a learning, or a
// set's verification): the reading at any moment of the process, past ones
// too, is then exact, so a sample at the calendar clock's latest change of
// second needs no wait for the next. False before a learning and while the
// RTC is not running.
bool calendarPhaseKnown();

// Whether this process's learning found the RTC set by another writer since
// the machine's last set or learning (also after a set made since).
bool rtcSetElsewhere();

// Sleeps about that long on the host's clocks in use (a nap of
// HostClockOps), without spinning: the pause of a wait on a hardware machine,
// whose machine time is the monotonic clock of those same clocks.
void hardwarePause(int64_t micros);

// Whether the kernel reports the system clock synchronised (NTP), in which
// case it copies the system time into the RTC every 11 minutes.
bool systemClockSynchronised();

// Whether /etc/adjtime says the RTC is kept in local time (its third line is
// LOCAL), which hardware mode does not support.
bool adjtimeSaysLocal(const char* path = "/etc/adjtime");

}  // namespace simpc
