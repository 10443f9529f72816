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
// Results are signed 16-bit. Nothing here prints; callers decide what to
// report.
#pragma once

#include <cstddef>
#include <cstdint>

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

// Result of a sender whose parameter is out of range (nothing was sent). It
// is also the DOS error code "invalid data" that driverRead and driverWrite
// return, negated, for a length they cannot handle.
inline constexpr int16_t resultOutOfRange = 13;

// Module state, one instance per program run.
// DOS handle of CLOCK$: 0 not opened yet; above 0 opened; -1 after a failed
// open, which is never retried, so every later call fails with DOS error 6
// (invalid handle).
extern int16_t driverHandle;
// Password field copied to the head of every message. All zero until a
// password is entered (space padded to 8 bytes by the caller).
extern uint8_t currentPassword[passwordSize];

// IOCTL read of length bytes (at most 32767) into buffer. Returns the byte
// count that DOS reports (the driver may give fewer), or the negated DOS error
// code (-13 for a length above 32767; nothing is read then). Opens CLOCK$
// first when it is not open yet.
int16_t driverRead(uint8_t* buffer, uint16_t length);

// IOCTL write of currentPassword followed by the length bytes of command
// (length at most maxCommandLength; a longer one returns -13 and sends
// nothing). Returns the byte count that DOS reports minus 8, 0 when DOS
// reports fewer than 8 bytes (the driver took none of the command), or the
// negated DOS error code. Opens CLOCK$ first when it is not open yet.
int16_t driverWrite(const uint8_t* command, uint16_t length);

// driverRead of the 132-byte record, decoded into *status. Returns what
// driverRead returns; only 132 means *status holds the driver's data. Bytes
// that were not read decode as zero, so after a failure or a short read
// *status is all zero past the bytes that came.
int16_t readStatus(DriverStatus* status);

// Command senders. Each returns:
//   0   the driver took the whole message
//   13  a parameter is out of range; nothing was sent
//   a positive DOS error code when DOS refused the call
//   -1  any other count (for example a command the driver refused).

// Code 1. mode 0 Disconnected, 1 Writes only, 2 Writes and periodic reads,
// 3 All writes and reads; any other mode returns 13.
int16_t setConnection(int16_t mode);

// Code 2, both zones whole (offsets as in ZoneInfo, names as given). Returns
// 13 when in either zone the absolute hours exceed 23 or the absolute minutes
// or seconds exceed 59.
int16_t setZones(const ZoneInfo& standardZone, const ZoneInfo& daylightZone);

// Code 3, the whole flags word (see optionFlags in status.h). No range check.
int16_t setOptionFlags(uint16_t flags);

// Code 4. Each limit is a non-negative interval: hours 0-23, minutes and
// seconds 0-59; anything else returns 13.
int16_t setLimits(int16_t backwardHours, int16_t backwardMinutes,
                  int16_t backwardSeconds, int16_t forwardHours,
                  int16_t forwardMinutes, int16_t forwardSeconds);

// Code 5. column, row and attribute 0-255; returns 13 outside that range or
// when the background colour (attribute bits 4-6) equals the text colour
// (bits 0-2); the blink and intensity bits do not count.
int16_t setDisplay(int16_t column, int16_t row, int16_t attribute);

// Code 6, the new password (8 bytes, space padded). When, and only when, the
// result is 0 the new password also becomes currentPassword, so later
// commands carry it.
int16_t setPassword(const uint8_t (&newPassword)[passwordSize]);

// Sends nothing: makes password the currentPassword of every later message.
void useCurrentPassword(const uint8_t (&password)[passwordSize]);

}  // namespace driverlink
