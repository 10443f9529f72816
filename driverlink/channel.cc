#include "driverlink/channel.h"

#include <array>
#include <cstdint>

#include "dos/dos.h"

namespace driverlink {

int16_t driverHandle = 0;
uint8_t currentPassword[passwordSize] = {};

namespace {

constexpr int16_t dosInvalidData = 13;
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

// Opens CLOCK$ on first use. Returns 0 when driverHandle may be used for the
// call, else the negated DOS error code of this very open. A failed open
// leaves -1 behind, so later calls go to DOS with that handle and fail as
// DOS fails them.
int16_t openOnce() {
  if (driverHandle != 0) return 0;
  int16_t opened = dos::openDevice("CLOCK$");
  if (opened > 0) {
    driverHandle = opened;
    return 0;
  }
  driverHandle = -1;
  return opened < 0 ? opened : -1;
}

// DOS reports at most what was asked (below 32768) or an error code of one
// byte, so clamping only guards against a layer that misbehaves; a clamped
// count still differs from any expected one, and a clamped error can still
// be negated.
int16_t toResult(int32_t dosResult) {
  if (dosResult > INT16_MAX) return INT16_MAX;
  if (dosResult < -INT16_MAX) return -INT16_MAX;
  return static_cast<int16_t>(dosResult);
}

int16_t send(const Command& command) {
  int16_t written = driverWrite(command.bytes.data(), command.length);
  if (written == static_cast<int16_t>(command.length)) return 0;
  if (written < 0) return static_cast<int16_t>(-written);
  return -1;
}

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

int16_t driverRead(uint8_t* buffer, uint16_t length) {
  if (length > maxReadLength) return -dosInvalidData;
  int16_t opened = openOnce();
  if (opened != 0) return opened;
  return toResult(dos::ioctlRead(driverHandle, buffer, length));
}

int16_t driverWrite(const uint8_t* command, uint16_t length) {
  if (length > maxCommandLength) return -dosInvalidData;
  int16_t opened = openOnce();
  if (opened != 0) return opened;
  std::array<uint8_t, messageBufferSize> message{};
  for (size_t i = 0; i < passwordSize; ++i) message[i] = currentPassword[i];
  for (size_t i = 0; i < length; ++i) message[passwordSize + i] = command[i];
  uint16_t messageLength = static_cast<uint16_t>(length + passwordSize);
  int16_t written =
      toResult(dos::ioctlWrite(driverHandle, message.data(), messageLength));
  if (written < 0) return written;
  // A count short of the password field would otherwise come out negative
  // and pass for a DOS error code.
  if (written < static_cast<int16_t>(passwordSize)) return 0;
  return static_cast<int16_t>(written - static_cast<int16_t>(passwordSize));
}

int16_t readStatus(DriverStatus* status) {
  std::array<uint8_t, driverStatusWireSize> bytes{};
  int16_t result = driverRead(bytes.data(), driverStatusWireSize);
  // Only the bytes the driver gave may count as driver data.
  size_t valid = result > 0 ? static_cast<size_t>(result) : 0;
  for (size_t i = valid; i < driverStatusWireSize; ++i) bytes[i] = 0;
  *status = decodeStatus(bytes);
  return result;
}

int16_t setConnection(int16_t mode) {
  if (mode < 0 || mode > 3) return resultOutOfRange;
  Command command = newCommand(CommandCode::SetConnection, connectionLength);
  putSigned(command, 2, mode);
  return send(command);
}

int16_t setZones(const ZoneInfo& standardZone, const ZoneInfo& daylightZone) {
  if (!isZoneInRange(standardZone) || !isZoneInRange(daylightZone)) {
    return resultOutOfRange;
  }
  Command command = newCommand(CommandCode::SetZones, zonesLength);
  std::span<uint8_t, maxCommandLength> bytes(command.bytes);
  encodeZoneInfo(standardZone, bytes.subspan<2, zoneInfoWireSize>());
  encodeZoneInfo(daylightZone, bytes.subspan<40, zoneInfoWireSize>());
  return send(command);
}

int16_t setOptionFlags(uint16_t flags) {
  Command command = newCommand(CommandCode::SetOptionFlags, flagsLength);
  command.bytes[2] = static_cast<uint8_t>(flags & 0xFF);
  command.bytes[3] = static_cast<uint8_t>(flags >> 8);
  return send(command);
}

int16_t setLimits(int16_t backwardHours, int16_t backwardMinutes,
                  int16_t backwardSeconds, int16_t forwardHours,
                  int16_t forwardMinutes, int16_t forwardSeconds) {
  if (!isLimitInRange(backwardHours, backwardMinutes, backwardSeconds) ||
      !isLimitInRange(forwardHours, forwardMinutes, forwardSeconds)) {
    return resultOutOfRange;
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

int16_t setDisplay(int16_t column, int16_t row, int16_t attribute) {
  if (!isByte(column) || !isByte(row) || !isByte(attribute)) {
    return resultOutOfRange;
  }
  // Text in the background colour would be invisible.
  if (((attribute >> 4) & 0x7) == (attribute & 0x7)) return resultOutOfRange;
  Command command = newCommand(CommandCode::SetDisplay, displayLength);
  putSigned(command, 2, column);
  putSigned(command, 4, row);
  putSigned(command, 6, attribute);
  return send(command);
}

int16_t setPassword(const uint8_t (&newPassword)[passwordSize]) {
  Command command = newCommand(CommandCode::SetPassword, passwordLength);
  for (size_t i = 0; i < passwordSize; ++i) command.bytes[2 + i] = newPassword[i];
  int16_t result = send(command);
  if (result == 0) useCurrentPassword(newPassword);
  return result;
}

void useCurrentPassword(const uint8_t (&password)[passwordSize]) {
  for (size_t i = 0; i < passwordSize; ++i) currentPassword[i] = password[i];
}

}  // namespace driverlink
