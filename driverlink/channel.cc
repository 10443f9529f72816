#include "driverlink/channel.h"

#include <string.h>  // explicit_bzero

#include <algorithm>
#include <array>
#include <cstdint>
#include <string>

#include "dos/dos.h"

namespace driverlink {

namespace {

// What lives from startChannel to closeChannel; all zero at rest.
struct Channel {
  // DOS handle of CLOCK$: 0 not opened yet; above 0 opened; -1 after a
  // failed open.
  int16_t handle;
  // The DOS error of the failed open, while handle is -1.
  uint16_t openError;
  uint8_t password[passwordSize];
};
Channel channel{};

constexpr uint16_t maxReadLength = 32767;  // larger counts do not fit a result

// Command lengths: the code word plus the parameters.
constexpr uint16_t connectionLength = 4;
constexpr uint16_t zonesLength = 2 + 2 * zoneInfoWireSize;  // 78
constexpr uint16_t flagsLength = 4;
constexpr uint16_t limitsLength = 14;
constexpr uint16_t displayLength = 8;
constexpr uint16_t passwordLength = 2 + passwordSize;  // 10
static_assert(zonesLength == 78);

// A command under construction; offsets are relative to the command, i.e.
// 8 less than in the message.
struct Command {
  std::array<uint8_t, maxCommandLength> bytes;
  uint16_t length;
};

Command newCommand(CommandCode code, uint16_t length) {
  Command command{};
  command.length = length;
  uint16_t word = static_cast<uint16_t>(code);
  command.bytes[0] = static_cast<uint8_t>(word & 0xFF);
  command.bytes[1] = static_cast<uint8_t>(word >> 8);
  return command;
}

void putSigned(Command& command, size_t offset, int16_t value) {
  int32_t word = value;           // -32768-32767
  if (word < 0) word += 0x10000;  // 0-65535
  command.bytes[offset] = static_cast<uint8_t>(word & 0xFF);
  command.bytes[offset + 1] = static_cast<uint8_t>(word >> 8);
}

// Opens CLOCK$ on first use. Returns 0 when channel.handle may be used for the
// call, else the DOS error code that the call fails with: that of this open,
// or of the earlier one that failed (never retried, and never handed to DOS
// as handle -1, which would only give "invalid handle" and hide the cause).
uint16_t openOnce() {
  if (channel.handle > 0) return 0;
  if (channel.handle < 0) return channel.openError;
  const int16_t opened = dos::openDevice("CLOCK$");
  if (opened > 0) {
    channel.handle = opened;
    return 0;
  }
  channel.handle = -1;
  // A layer that fails without a code is taken as "file not found".
  channel.openError = opened < 0 ? static_cast<uint16_t>(-int32_t{opened}) : 2;
  return channel.openError;
}

// DOS reports at most what was asked (below 32768) or an error code of one
// byte; clamping only guards against a layer that misbehaves, and a clamped
// count still differs from any expected one.
IoResult toResult(int32_t dosResult) {
  if (dosResult < 0) {
    const int32_t code = dosResult < -0xFFFF ? 0xFFFF : -dosResult;
    return IoResult{0, static_cast<uint16_t>(code)};
  }
  return IoResult{static_cast<uint16_t>(dosResult > 0xFFFF ? 0xFFFF : dosResult), 0};
}

SendResult send(const Command& command) {
  const IoResult written = driverWrite(command.bytes.data(), command.length);
  if (written.dosError != 0) return SendResult{SendOutcome::DosError, written.dosError};
  if (written.count == command.length) return SendResult{SendOutcome::Taken, 0};
  return SendResult{SendOutcome::Refused, 0};
}

constexpr SendResult outOfRange{SendOutcome::OutOfRange, 0};

bool isMagnitudeAbove(int16_t value, int16_t limit) {
  return value > limit || value < -limit;
}

bool isZoneInRange(const ZoneInfo& zone) {
  return !isMagnitudeAbove(zone.offsetHours, 23) &&
         !isMagnitudeAbove(zone.offsetMinutes, 59) &&
         !isMagnitudeAbove(zone.offsetSeconds, 59);
}

bool isLimitInRange(int16_t hours, int16_t minutes, int16_t seconds) {
  return hours >= 0 && hours <= 23 && minutes >= 0 && minutes <= 59 &&
         seconds >= 0 && seconds <= 59;
}

bool isByte(int16_t value) { return value >= 0 && value <= 255; }

}  // namespace

IoResult driverRead(uint8_t* buffer, uint16_t length) {
  if (length > maxReadLength) return IoResult{0, dosInvalidData};
  const uint16_t openFailure = openOnce();
  if (openFailure != 0) return IoResult{0, openFailure};
  return toResult(dos::ioctlRead(channel.handle, buffer, length));
}

IoResult driverWrite(const uint8_t* command, uint16_t length) {
  if (length > maxCommandLength) return IoResult{0, dosInvalidData};
  const uint16_t openFailure = openOnce();
  if (openFailure != 0) return IoResult{0, openFailure};
  std::array<uint8_t, messageBufferSize> message{};
  for (size_t i = 0; i < passwordSize; ++i) message[i] = channel.password[i];
  for (size_t i = 0; i < length; ++i) message[passwordSize + i] = command[i];
  const uint16_t messageLength = static_cast<uint16_t>(length + passwordSize);
  IoResult written = toResult(dos::ioctlWrite(channel.handle, message.data(), messageLength));
  if (written.dosError != 0) return written;
  written.count = written.count < passwordSize ? 0 : static_cast<uint16_t>(written.count - passwordSize);
  return written;
}

IoResult readStatus(DriverStatus* status) {
  std::array<uint8_t, driverStatusWireSize> bytes{};
  const IoResult result = driverRead(bytes.data(), driverStatusWireSize);
  // Only the bytes the driver gave may count as driver data.
  const size_t valid = result.dosError == 0 ? std::min<size_t>(result.count, driverStatusWireSize) : 0;
  for (size_t i = valid; i < driverStatusWireSize; ++i) bytes[i] = 0;
  *status = decodeStatus(bytes);
  return result;
}

bool isWholeStatus(const IoResult& result) {
  return result.dosError == 0 && result.count == driverStatusWireSize;
}

std::string notTakenReason(const SendResult& result, const char* refusedHint) {
  switch (result.outcome) {
    case SendOutcome::Taken:
      return "";
    case SendOutcome::OutOfRange:
      return "a value is outside what the driver takes";
    case SendOutcome::DosError:
      return "the driver cannot be reached (DOS error " + std::to_string(result.dosError) + ")";
    case SendOutcome::Refused:
      break;
  }
  std::string reason = "the driver refused the command";
  if (refusedHint != nullptr) reason = reason + "; " + refusedHint;
  return reason;
}

SendResult setConnection(Connection mode) {
  const int16_t word = static_cast<int16_t>(mode);
  if (word < static_cast<int16_t>(Connection::Disconnected) ||
      word > static_cast<int16_t>(Connection::AllWritesAndReads)) {
    return outOfRange;
  }
  Command command = newCommand(CommandCode::SetConnection, connectionLength);
  putSigned(command, 2, word);
  return send(command);
}

SendResult setZones(const ZoneInfo& standardZone, const ZoneInfo& daylightZone) {
  if (!isZoneInRange(standardZone) || !isZoneInRange(daylightZone)) {
    return outOfRange;
  }
  Command command = newCommand(CommandCode::SetZones, zonesLength);
  std::span<uint8_t, maxCommandLength> bytes(command.bytes);
  encodeZoneInfo(standardZone, bytes.subspan<2, zoneInfoWireSize>());
  encodeZoneInfo(daylightZone, bytes.subspan<40, zoneInfoWireSize>());
  return send(command);
}

SendResult setOptionFlags(uint16_t flags) {
  Command command = newCommand(CommandCode::SetOptionFlags, flagsLength);
  command.bytes[2] = static_cast<uint8_t>(flags & 0xFF);
  command.bytes[3] = static_cast<uint8_t>(flags >> 8);
  return send(command);
}

SendResult setLimits(int16_t backwardHours, int16_t backwardMinutes,
                     int16_t backwardSeconds, int16_t forwardHours,
                     int16_t forwardMinutes, int16_t forwardSeconds) {
  if (!isLimitInRange(backwardHours, backwardMinutes, backwardSeconds) ||
      !isLimitInRange(forwardHours, forwardMinutes, forwardSeconds)) {
    return outOfRange;
  }
  Command command = newCommand(CommandCode::SetLimits, limitsLength);
  putSigned(command, 2, backwardHours);
  putSigned(command, 4, backwardMinutes);
  putSigned(command, 6, backwardSeconds);
  putSigned(command, 8, forwardHours);
  putSigned(command, 10, forwardMinutes);
  putSigned(command, 12, forwardSeconds);
  return send(command);
}

SendResult setDisplay(int16_t column, int16_t row, int16_t attribute) {
  if (!isByte(column) || !isByte(row) || !isByte(attribute)) {
    return outOfRange;
  }
  // Text in the background colour would be invisible.
  if (((attribute >> 4) & 0x7) == (attribute & 0x7)) return outOfRange;
  Command command = newCommand(CommandCode::SetDisplay, displayLength);
  putSigned(command, 2, column);
  putSigned(command, 4, row);
  putSigned(command, 6, attribute);
  return send(command);
}

SendResult setPassword(const uint8_t (&newPassword)[passwordSize]) {
  Command command = newCommand(CommandCode::SetPassword, passwordLength);
  for (size_t i = 0; i < passwordSize; ++i) command.bytes[2 + i] = newPassword[i];
  const SendResult result = send(command);
  if (isTaken(result)) useCurrentPassword(newPassword);
  return result;
}

void useCurrentPassword(const uint8_t (&password)[passwordSize]) {
  for (size_t i = 0; i < passwordSize; ++i) channel.password[i] = password[i];
}

void startChannel() { closeChannel(); }

void closeChannel() {
  // A close that fails leaves nothing to do: the handle is forgotten either way.
  if (channel.handle > 0) static_cast<void>(dos::closeHandle(channel.handle));
  channel.handle = 0;
  channel.openError = 0;
  explicit_bzero(channel.password, sizeof channel.password);
}

}  // namespace driverlink
