/*
 * Converts the driver's status record and its parts between the decoded structs and their
 * little-endian wire bytes, and holds the clock-type table and the C= letter lookup. Every decode
 * and encode goes through getWord/getSigned and putWord/putSigned at fixed offsets. As a result,
 * decodeStatus and encodeStatus mirror each other field by field. Both hand the time and zone
 * groups to their own functions through fixed-size subspans.
 */
#include "driverlink/status.h"

namespace driverlink {
namespace {

uint16_t getWord(std::span<const uint8_t> bytes, size_t offset) {
  // Low byte first: bytes 0x34, 0x12 give 0x1234.
  return static_cast<uint16_t>(bytes[offset] | (bytes[offset + 1] << 8));
}

// Two's complement written out, so the result never depends on how the
// compiler narrows an out-of-range value.
int16_t getSigned(std::span<const uint8_t> bytes, size_t offset) {
  int32_t word = getWord(bytes, offset);  // 0-65535
  // 0xFFFF is 65535, and subtracting 0x10000 gives -1; 0x7FFF stays 32767.
  if (word >= 0x8000) word -= 0x10000;    // -32768-32767
  return static_cast<int16_t>(word);
}

void putWord(std::span<uint8_t> bytes, size_t offset, uint16_t value) {
  // Low byte first, matching getWord.
  bytes[offset] = static_cast<uint8_t>(value & 0xFF);
  bytes[offset + 1] = static_cast<uint8_t>(value >> 8);
}

void putSigned(std::span<uint8_t> bytes, size_t offset, int16_t value) {
  int32_t word = value;                // -32768-32767
  // -1 becomes 65535 and is written as FF FF; non-negative values pass through unchanged.
  if (word < 0) word += 0x10000;       // 0-65535
  putWord(bytes, offset, static_cast<uint16_t>(word));
}

}  // namespace

// Row i describes clockType i; its access kind picks which hardware fields the report prints for
// that type.
const ClockTypeInfo clockTypes[clockTypeCount] = {
    {"PC/AT and compatibles", AccessNone},
    {"(M2) Zenith 18x and Supersport 20", AccessNone},
    {"(ZDS) Zenith Data Systems PCs", AccessNone},
    {"Memory mapped: SMT No-Slot", AccessMemoryMapped},
    {"Direct Register I/O Bus: AST, Tandy, Vendex", AccessIoPort},
    {"Mitsubishi 8088 PCs: Sperry, Leading Edge", AccessNone},
    {"Indirect Register I/O Bus: AST", AccessIoPort},
    {"Complex I/O Bus: AST", AccessIoPort},
    {"Generic I/O Bus: Impossible", AccessIoPort},
    {"Quadram QuadCard, Quadboard", AccessIoPort},
    {"AT&T 6300, 6300 PLUS, 6300 WGS", AccessBaseYear},
    {"Hyundai 8088 PC", AccessIoPort},
    {"Multi-I/O Clock", AccessIoPort},
};

std::optional<Connection> connectionForLetter(char letter) {
  // Upper and lower case map to the same mode; any other byte, including NUL, gives no value.
  switch (letter) {
    case 'A': case 'a': return Connection::AllWritesAndReads;
    case 'D': case 'd': return Connection::Disconnected;
    case 'R': case 'r': return Connection::WritesAndPeriodicReads;
    case 'W': case 'w': return Connection::WritesOnly;
    default: return std::nullopt;
  }
}

const ClockTypeInfo* findClockType(int16_t clockType) {
  // Rejecting negatives and values of 13 or more keeps the lookup inside the 13 rows, so -1 and 13
  // both give nullptr.
  if (clockType < 0 || clockType >= clockTypeCount) return nullptr;
  return &clockTypes[clockType];
}

ClockTime decodeClockTime(std::span<const uint8_t, clockTimeWireSize> bytes) {
  ClockTime time;
  // Seven words in declaration order, each signed, at offsets 0 to 12.
  time.year = getSigned(bytes, 0);
  time.month = getSigned(bytes, 2);
  time.day = getSigned(bytes, 4);
  time.hour = getSigned(bytes, 6);
  time.minute = getSigned(bytes, 8);
  time.second = getSigned(bytes, 10);
  time.hundredths = getSigned(bytes, 12);
  return time;
}

void encodeClockTime(const ClockTime& time,
                     std::span<uint8_t, clockTimeWireSize> bytes) {
  putSigned(bytes, 0, time.year);
  putSigned(bytes, 2, time.month);
  putSigned(bytes, 4, time.day);
  putSigned(bytes, 6, time.hour);
  putSigned(bytes, 8, time.minute);
  putSigned(bytes, 10, time.second);
  putSigned(bytes, 12, time.hundredths);
}

ZoneInfo decodeZoneInfo(std::span<const uint8_t, zoneInfoWireSize> bytes) {
  ZoneInfo zone;
  zone.offsetHours = getSigned(bytes, 0);
  zone.offsetMinutes = getSigned(bytes, 2);
  zone.offsetSeconds = getSigned(bytes, 4);
  // The 32 name bytes are copied as they are, padding included, with no terminator added.
  for (size_t i = 0; i < zoneNameSize; ++i) zone.name[i] = bytes[6 + i];
  return zone;
}

void encodeZoneInfo(const ZoneInfo& zone,
                    std::span<uint8_t, zoneInfoWireSize> bytes) {
  putSigned(bytes, 0, zone.offsetHours);
  putSigned(bytes, 2, zone.offsetMinutes);
  putSigned(bytes, 4, zone.offsetSeconds);
  for (size_t i = 0; i < zoneNameSize; ++i) bytes[6 + i] = zone.name[i];
}

DriverStatus decodeStatus(std::span<const uint8_t, driverStatusWireSize> bytes) {
  DriverStatus status;
  // The cast keeps any word, so a mode outside the four survives into the record and back out
  // through encodeStatus.
  status.connection = static_cast<Connection>(getSigned(bytes, 0));
  status.optionFlags = getWord(bytes, 2);
  // Fixed-size subspans at the layout offsets 4, 18 and 56 are checked at compile time to fit
  // inside the 132-byte span.
  status.calendarTime = decodeClockTime(bytes.subspan<4, clockTimeWireSize>());
  status.standardZone = decodeZoneInfo(bytes.subspan<18, zoneInfoWireSize>());
  status.daylightZone = decodeZoneInfo(bytes.subspan<56, zoneInfoWireSize>());
  for (size_t i = 0; i < 3; ++i) {
    // The loop interleaves the two limits, but they sit in two blocks on the wire: backward at 94,
    // 96 and 98, forward at 100, 102 and 104.
    status.backwardLimit[i] = getSigned(bytes, 94 + 2 * i);
    status.forwardLimit[i] = getSigned(bytes, 100 + 2 * i);
  }
  status.displayX = getSigned(bytes, 106);
  status.displayY = getSigned(bytes, 108);
  status.displayAttribute = getSigned(bytes, 110);
  for (size_t i = 0; i < driverVersionSize; ++i) {
    status.driverVersion[i] = bytes[112 + i];
  }
  status.clockType = getSigned(bytes, 118);
  // The hardware and resident-image fields are unsigned words, unlike the signed ones before them.
  status.clockBase = getWord(bytes, 120);
  status.readOffset = getWord(bytes, 122);
  status.write0Offset = getWord(bytes, 124);
  status.write1Offset = getWord(bytes, 126);
  status.driverSegment = getWord(bytes, 128);
  status.driverSize = getWord(bytes, 130);
  return status;
}

void encodeStatus(const DriverStatus& status,
                  std::span<uint8_t, driverStatusWireSize> bytes) {
  // Writes each field at the offset decodeStatus reads it from. The connection goes back through
  // its int16_t value, so an unlisted word is written unchanged.
  putSigned(bytes, 0, static_cast<int16_t>(status.connection));
  putWord(bytes, 2, status.optionFlags);
  encodeClockTime(status.calendarTime, bytes.subspan<4, clockTimeWireSize>());
  encodeZoneInfo(status.standardZone, bytes.subspan<18, zoneInfoWireSize>());
  encodeZoneInfo(status.daylightZone, bytes.subspan<56, zoneInfoWireSize>());
  for (size_t i = 0; i < 3; ++i) {
    putSigned(bytes, 94 + 2 * i, status.backwardLimit[i]);
    putSigned(bytes, 100 + 2 * i, status.forwardLimit[i]);
  }
  putSigned(bytes, 106, status.displayX);
  putSigned(bytes, 108, status.displayY);
  putSigned(bytes, 110, status.displayAttribute);
  for (size_t i = 0; i < driverVersionSize; ++i) {
    bytes[112 + i] = status.driverVersion[i];
  }
  putSigned(bytes, 118, status.clockType);
  putWord(bytes, 120, status.clockBase);
  putWord(bytes, 122, status.readOffset);
  putWord(bytes, 124, status.write0Offset);
  putWord(bytes, 126, status.write1Offset);
  putWord(bytes, 128, status.driverSegment);
  putWord(bytes, 130, status.driverSize);
}

}  // namespace driverlink
