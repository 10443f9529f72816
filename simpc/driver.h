// The simulated clock driver: its wire formats (status record, resident
// image), its commands, the DOS clock services it takes part in, its
// password and its log lines.
//
// Status record: 132 bytes, 16-bit little-endian words, signed words two's
// complement: 0 connection, 2 optionFlags, 4 calendar time (year, month, day,
// hour, minute, second, hundredths), 18 standard zone (hours, minutes,
// seconds, 32-byte name), 56 daylight zone, 94 backward limit (h, m, s),
// 100 forward limit, 106 displayX, 108 displayY, 110 displayAttribute,
// 112 version (6 bytes), 118 clockType, 120 clockBase, 122 readOffset,
// 124 write0Offset, 126 write1Offset, 128 driverSegment, 130 driverSize.
//
// Command message: 8-byte password field, code word at 8, parameters from
// 10 laid out as the matching status fields. Lengths by code 1-6: 12, 86, 12,
// 22, 16, 18 bytes.
//
// Resident image (imageSize bytes at driverSegment:0): the DOS device header
// (0 link, 4 attribute 0x8008, 6 strategy offset, 8 interrupt offset,
// 10 "CLOCK$  "), 18 image layout version (u16), 32 the settings as a status
// record with a zero calendar time, 164 password-set byte (0 or 1),
// 165 password hash (NUL filled, passwordHashCapacity bytes).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "simpc/machine_record.h"

namespace simpc {

inline constexpr size_t statusRecordSize = 132;
inline constexpr size_t shortReadSize = 64;
inline constexpr size_t imageSize = 512;
inline constexpr size_t passwordSize = 8;

// The record a status read returns at machine time now.
void encodeStatus(const Machine& machine, int64_t now, uint8_t out[statusRecordSize]);
// The settings and the calendar time (hundredths included) of a record.
// Fails when the calendar fields are no valid date and time (year 1000-9999).
bool decodeStatus(const uint8_t in[statusRecordSize], DriverSettings* settings, int64_t* calendarMicros,
                  std::string* reason);

// Message length of a command code, 0 for an unknown code.
size_t commandLength(uint16_t code);
// Obeys one IOCTL write. Returns false, with nothing changed, for a message
// whose length is not its code's, for a parameter outside what the driver
// can hold (connection 0-3; zone components |h| <= 23, |m|, |s| <= 59;
// limits h 0-23, m and s 0-59), and when password protection refuses it.
bool obeyCommand(Machine& machine, int64_t now, const uint8_t* message, size_t length);
// "write <hex> obeyed|refused" with the password field and the new password
// of code 6 masked as sixteen '*' unless all zero or all blanks.
std::string writeLogLine(const uint8_t* message, size_t length, bool obeyed);

// A "write" line of the log (as writeLogLine makes it) in words: the
// command's name and fields, the password field and the outcome, e.g.
//   "set connection: mode 1 (writes only); no password given; obeyed"
// Masked bytes stay unknown: a password given is "password given (masked)".
// A message of no known code or of the wrong length is said as such. Empty
// for any other line.
std::string describeLogLine(const std::string& line);

// Stores a salted hash of the 8 password bytes. Fails only when the system's
// hashing does.
bool setPassword(Machine& machine, const uint8_t password[passwordSize], std::string* error);
// Whether the 8 bytes are the password last set. With no password set,
// protection has nothing to compare with and every field passes.
bool passwordMatches(const Machine& machine, const uint8_t password[passwordSize]);

// Whether the restrictions let a DOS write move the DOS clock from
// fromMicros to localMicros. The move is taken as DOS shows it: from the
// reading in hundredths to the new value.
bool restrictionsAllowFrom(const Machine& machine, int64_t fromMicros, int64_t localMicros);

// UTC - local time of the zone in effect, in microseconds.
int64_t zoneOffsetMicros(const DriverSettings& settings);

// A DOS date or time reading at machine time now, with the connection mode
// applied (mode 3: from the calendar clock; mode 2: reset after 60 s). In
// mode 3 the DOS clock takes the calendar clock's time as a DOS write would
// set it: when the restrictions forbid that move (dosWrite's rule; a
// difference within the hundredth shown is no move) the DOS clock keeps
// its time and the read answers from it, so that a program sees the clocks
// apart, as in hardware mode. Local time from a calendar clock near an end
// of the clocks' range (civil.h) that a zone offset would carry past it
// stands at that end.
// A clock source may answer in its own way (ClockSource::dosReading).
// Hardware mode: mode 3 answers from the RTC, the other modes from the
// system clock; a read never sets the system clock, except that the first
// read after a command into mode 3 sets it once from the RTC (within the
// restrictions). *why (when not null) says what the host refused.
// *syncRefused belongs to the program's run: it is set when that sync was
// refused (by the restrictions or the host) and cleared when one is made.
// While it is set, the run's mode-3 reads are answered from the system clock,
// which is then the truth of the DOS clock: the program sees that the clocks
// were not set, and other runs (a daily correction at the next boot) still
// take the RTC's time.
int64_t dosReading(Machine& machine, int64_t now, std::string* why = nullptr, bool* syncRefused = nullptr);

enum class DosWrite { obeyed, ignored, refused };
// A DOS date or time write of a valid local time: refused, with both clocks
// as they were, when it would take the DOS clock or, in modes 1-3, the
// calendar clock (UTC) outside the clocks' range (civil.h); ignored when the
// restrictions forbid it; else it sets the DOS clock and, in modes 1-3, the
// calendar clock (converted to UTC). Refused, with both clocks as they were,
// when the host refuses a set (hardware mode). *why (when not null) says
// which clock and why for a refusal of the range or the host. In hardware
// mode a system clock that already shows the written hundredth is left
// running, not set back to its start, and the RTC takes the system clock's
// time.
DosWrite dosWrite(Machine& machine, int64_t now, int64_t localMicros, std::string* why = nullptr);

// Several DOS writes made as one change (DOS's set time and then set date),
// judged as one move: each step composes its local time from where the
// steps before it would leave the DOS clock, and the move from where the
// DOS clock was to where the last step leaves it is judged once, as
// dosWrite judges a write (range, restrictions, host). Returns the one
// outcome of every step: refused when a step is not valid (nothing moves),
// else what dosWrite would make of the whole move. The clocks are set once,
// so a host clock (hardware mode) never shows the time without the date.
struct DosWriteStep {
  bool valid;
  int64_t (*compose)(int64_t currentLocal, const void* value);
  const void* value;
};
DosWrite dosWriteSteps(Machine& machine, int64_t now, const DosWriteStep* steps, size_t count,
                       std::string* why = nullptr);

// A sequence that puts the driver into a temporary connection mode keeps
// in the machine the mode it will return to (Machine::restoring), and clears
// it once the mode is back. The next program run puts back a mode that a
// killed sequence left: the machine sets its own connection, not through a
// command, so password protection does not stand in the way (a command into
// mode 3 asks for a sync as obeyCommand's does). The note is cleared either
// way. Returns true, with *leftIn the mode the driver was left in and
// *logLine the log's line ("restore connection N (an interrupted run left
// mode M)"), when the mode differed and was put back.
void keepConnectionToRestore(Machine& machine, int16_t mode);
void forgetConnectionToRestore(Machine& machine);
bool restoreInterruptedConnection(Machine& machine, int16_t* leftIn, std::string* logLine);

// The resident image of the machine.
void encodeImage(const Machine& machine, uint8_t out[imageSize]);
// Reads a saved image (any link): settings and password hash. Fails, with a
// reason, for a wrong size, device header or layout.
bool decodeImage(const uint8_t* bytes, size_t length, DriverSettings* settings,
                 char passwordHash[passwordHashCapacity], std::string* reason);

}  // namespace simpc
