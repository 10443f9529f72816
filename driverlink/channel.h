// The control channel to the clock driver: a lazily opened DOS handle on the
// device CLOCK$, an IOCTL read that returns the DriverStatus record, and an
// IOCTL write that carries one command message.
//
// Command message (all words 16-bit little-endian, signed ones two's
// complement; offsets from the start of the message):
//     0  8 bytes   currentPassword, sent with every command, also all zero
//     8  word      command code (CommandCode)
//    10  ...       parameters, laid out as the matching DriverStatus fields:
//   code  command         message bytes  parameters
//     1   SetConnection   12             10 mode
//     2   SetZones        86             10 standard ZoneInfo, 48 daylight ZoneInfo
//     3   SetOptionFlags  12             10 flags word
//     4   SetLimits       22             10 backward h,m,s; 16 forward h,m,s
//     5   SetDisplay      16             10 column, 12 row, 14 attribute
//     6   SetPassword     18             10 new password, 8 bytes
// The IOCTL byte count of a message is 8 plus the command length (the code
// word and the parameters).
//
// Every call that reaches DOS returns a typed result: a DOS error code is
// always the positive code DOS gave (6 invalid handle), never negated. A
// sender's result is [[nodiscard]]: dropping one is a deliberate choice made
// visible at the call. Nothing here prints; callers decide what to report.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "driverlink/status.h"

namespace driverlink {

enum class CommandCode : uint16_t {
  SetConnection = 1,
  SetZones = 2,
  SetOptionFlags = 3,
  SetLimits = 4,
  SetDisplay = 5,
  SetPassword = 6,
};

inline constexpr size_t passwordSize = 8;
// The message buffer: the password field plus at most this many command bytes.
inline constexpr size_t messageBufferSize = 200;
inline constexpr uint16_t maxCommandLength = messageBufferSize - passwordSize;

// DOS error code "invalid data": driverRead and driverWrite give it for a
// length they cannot handle.
inline constexpr uint16_t dosInvalidData = 13;

// The channel's state belongs to this module, one per process: the DOS
// handle of CLOCK$, opened by the first call that needs it, and the password
// field copied to the head of every message, all zero until a password is
// entered (space padded to 8 bytes by the caller). A failed open is never
// retried: every later call fails with the DOS error of that open (2 for a
// missing device), so each report names the true cause.
//
// Lifetime: a program's use of the channel runs from startChannel to
// closeChannel. TYM's run and TYMDEMO's main call them at their start and
// end, whichever way the run ended; a test calls startChannel in its
// fixture. CLOCK$ is opened only by the first call that needs it, so a run
// that sends nothing never opens it.

// Begins a program's use: whatever an earlier use left (an open CLOCK$, the
// error of a failed open, a password) is ended as closeChannel ends it, so
// the channel is closed and its password field all zero.
void startChannel();

// Ends the use: closes CLOCK$ when it is open and wipes the password field
// (all zero bytes, by a write the compiler cannot drop), so that no password
// outlives the run. A later call opens CLOCK$ afresh, also after a failed
// open, as a new run would.
void closeChannel();

// What one IOCTL call came to.
struct IoResult {
  uint16_t count;     // bytes DOS reported; for a write, of the command alone
  uint16_t dosError;  // 0, or the DOS error code of the refused call (count 0)
  bool operator==(const IoResult&) const = default;
};

// IOCTL read of length bytes (at most 32767) into buffer. The count may be
// below length (the driver gave fewer). A longer length fails with
// dosInvalidData and reads nothing. Opens CLOCK$ first when it is not open
// yet.
[[nodiscard]] IoResult driverRead(uint8_t* buffer, uint16_t length);

// IOCTL write of currentPassword followed by the length bytes of command
// (length at most maxCommandLength; a longer one fails with dosInvalidData
// and sends nothing). The count is what DOS reports minus the 8 bytes of the
// password field, 0 when DOS reports fewer (the driver took none of the
// command). Opens CLOCK$ first when it is not open yet.
[[nodiscard]] IoResult driverWrite(const uint8_t* command, uint16_t length);

// driverRead of the 132-byte record, decoded into *status. Only a whole
// read (isWholeStatus) means *status holds the driver's data. Bytes that
// were not read decode as zero, so after a failure or a short read *status
// is all zero past the bytes that came. Not [[nodiscard]]: callers that only
// need the record may use the zeros as they are.
IoResult readStatus(DriverStatus* status);

// True when a readStatus result delivered the whole record.
[[nodiscard]] bool isWholeStatus(const IoResult& result);

// The result of a command sender.
enum class SendOutcome : uint8_t {
  Taken,       // the driver took the whole message
  OutOfRange,  // a parameter is out of range; nothing was sent
  DosError,    // DOS refused the call (dosError says why); nothing arrived
  Refused,     // DOS passed the message on but the driver took less than
               // all of it: it refused the command (a wrong password while
               // protection is on, or a message it does not know)
};
struct [[nodiscard]] SendResult {
  SendOutcome outcome;
  uint16_t dosError;  // the DOS error code when outcome is DosError, else 0
  bool operator==(const SendResult&) const = default;
};

inline bool isTaken(const SendResult& result) { return result.outcome == SendOutcome::Taken; }

// Why a command did not take effect, as a clause for a message, e.g. "the
// driver cannot be reached (DOS error 2)". refusedHint, when not null, is
// added to the clause of a Refused result ("the password may be wrong").
// A Taken result gives an empty text.
[[nodiscard]] std::string notTakenReason(const SendResult& result, const char* refusedHint);

// Command senders. Each fills its command, checks the ranges, sends it with
// driverWrite and maps the result (see SendOutcome).

// Code 1, one of the four Connection modes; any other word (a mode as a
// driver reported it) is out of range.
SendResult setConnection(Connection mode);

// Code 2, both zones whole (offsets as in ZoneInfo, names as given). Out of
// range when in either zone the absolute hours exceed 23 or the absolute
// minutes or seconds exceed 59.
SendResult setZones(const ZoneInfo& standardZone, const ZoneInfo& daylightZone);

// Code 3, the whole flags word (see optionFlags in status.h). No range check.
SendResult setOptionFlags(uint16_t flags);

// Code 4. Each limit is a non-negative interval: hours 0-23, minutes and
// seconds 0-59; anything else is out of range.
SendResult setLimits(int16_t backwardHours, int16_t backwardMinutes,
                     int16_t backwardSeconds, int16_t forwardHours,
                     int16_t forwardMinutes, int16_t forwardSeconds);

// Code 5. column, row and attribute 0-255; out of range otherwise, and when
// the background colour (attribute bits 4-6) equals the text colour (bits
// 0-2); the blink and intensity bits do not count.
SendResult setDisplay(int16_t column, int16_t row, int16_t attribute);

// Code 6, the new password (8 bytes, space padded). When, and only when, the
// driver took it the new password also becomes currentPassword, so later
// commands carry it.
SendResult setPassword(const uint8_t (&newPassword)[passwordSize]);

// Sends nothing: makes password the currentPassword of every later message
// (the run's password dialogue gives the password entered this way), until
// a taken setPassword or closeChannel.
void useCurrentPassword(const uint8_t (&password)[passwordSize]);

}  // namespace driverlink
