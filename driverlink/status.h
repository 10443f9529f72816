// The driver's status record and the records it shares with the programs.
//
// DriverStatus is what an IOCTL read of CLOCK$ returns: 132 bytes, 16-bit
// little-endian words, signed words two's complement. Its groups are also the
// parameter layouts of the driver commands (see channel.h). The records here
// are the decoded, host-side form; the wire form is produced and consumed only
// by the encode/decode functions below, byte by byte, so struct layout and
// padding never matter.
//
// Wire layout of DriverStatus (byte offsets):
//     0 connection        2 optionFlags        4 calendarTime (14)
//    18 standardZone (38) 56 daylightZone (38) 94 backwardLimit h,m,s
//   100 forwardLimit h,m,s                    106 displayX  108 displayY
//   110 displayAttribute 112 driverVersion (6) 118 clockType 120 clockBase
//   122 readOffset 124 write0Offset 126 write1Offset 128 driverSegment
//   130 driverSize
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace driverlink {

// A date and time; with year 0 it carries an interval.
// Wire form: the seven words in declaration order, 14 bytes.
struct ClockTime {
  int16_t year;        // full year, 1980-2099 for clock times; 0 for an interval
  int16_t month;       // 1-12
  int16_t day;         // 1-31
  int16_t hour;        // 0-23
  int16_t minute;      // 0-59
  int16_t second;      // 0-59
  int16_t hundredths;  // 0-99 (a sampled DOS time may carry 100)
};
inline constexpr size_t clockTimeWireSize = 14;

// A zone's offset from UTC: UTC = local time + offset, so a zone west of
// Greenwich is positive (EST 5:00:00) and one east of it negative. A negative
// offset carries its sign in every component that is not zero (-5:30 is
// hours -5, minutes -30), so the offset in seconds is always
// hours * 3600 + minutes * 60 + seconds.
// Wire form: the three words, then the 32 name bytes; 38 bytes.
struct ZoneInfo {
  int16_t offsetHours;
  int16_t offsetMinutes;
  int16_t offsetSeconds;
  uint8_t name[32];  // space padded or ended by NUL; no terminator of its own
};
inline constexpr size_t zoneNameSize = 32;
inline constexpr size_t zoneInfoWireSize = 38;

// How the driver couples the DOS clock to the calendar clock. The values are
// the wire words. A driver may report a word outside the four (the record
// keeps it as it came); the setConnection command takes only these.
enum class Connection : int16_t {
  Disconnected = 0,            // only the DOS clock changes
  WritesOnly = 1,              // DOS writes go on to the calendar clock
  WritesAndPeriodicReads = 2,  // ... and the calendar clock is read now and then
  AllWritesAndReads = 3,       // every DOS read and write uses the calendar clock
};

// The mode that the letter of a C= argument selects: A, D, R or W in either
// case; nothing for any other byte.
[[nodiscard]] std::optional<Connection> connectionForLetter(char letter);

// optionFlags bits. Bits 0x0001-0x0100 belong to the driver: the programs
// never interpret them and always send them back unchanged.
inline constexpr uint16_t flagBackwardLimit = 0x8000;
inline constexpr uint16_t flagForwardLimit = 0x4000;
inline constexpr uint16_t flagNoTimeChanges = 0x2000;
inline constexpr uint16_t flagPassword = 0x1000;
inline constexpr uint16_t flagDisplay = 0x0800;
inline constexpr uint16_t flagDisplay24Hour = 0x0400;
inline constexpr uint16_t flagDaylight = 0x0200;

inline constexpr size_t driverVersionSize = 6;

struct DriverStatus {
  Connection connection;      // as the driver reported it, possibly none of the four
  uint16_t optionFlags;       // bits above
  ClockTime calendarTime;     // the calendar clock, UTC
  ZoneInfo standardZone;
  ZoneInfo daylightZone;      // in effect while flagDaylight is set
  int16_t backwardLimit[3];   // hours 0-23, minutes 0-59, seconds 0-59
  int16_t forwardLimit[3];    // hours 0-23, minutes 0-59, seconds 0-59
  int16_t displayX;           // column, first = 0
  int16_t displayY;           // line, top = 0
  int16_t displayAttribute;   // background in bits 4-7, text in bits 0-3
  uint8_t driverVersion[driverVersionSize];  // not NUL-terminated when 6 long
  int16_t clockType;          // index into clockTypes; may lie outside it
  uint16_t clockBase;         // base I/O address, memory segment or base year
  uint16_t readOffset;        // memory-mapped clocks only
  uint16_t write0Offset;      // memory-mapped clocks only
  uint16_t write1Offset;      // memory-mapped clocks only
  uint16_t driverSegment;     // where the resident image begins
  uint16_t driverSize;        // bytes of the resident image
};
inline constexpr size_t driverStatusWireSize = 132;

static_assert(clockTimeWireSize == 7 * 2);
static_assert(zoneInfoWireSize == 3 * 2 + zoneNameSize);
static_assert(driverStatusWireSize ==
              2 + 2 + clockTimeWireSize + 2 * zoneInfoWireSize + 6 * 2 +
                  3 * 2 + driverVersionSize + 7 * 2);

// Byte-by-byte conversion between the records and their wire forms.
ClockTime decodeClockTime(std::span<const uint8_t, clockTimeWireSize> bytes);
void encodeClockTime(const ClockTime& time,
                     std::span<uint8_t, clockTimeWireSize> bytes);
ZoneInfo decodeZoneInfo(std::span<const uint8_t, zoneInfoWireSize> bytes);
void encodeZoneInfo(const ZoneInfo& zone,
                    std::span<uint8_t, zoneInfoWireSize> bytes);
DriverStatus decodeStatus(std::span<const uint8_t, driverStatusWireSize> bytes);
void encodeStatus(const DriverStatus& status,
                  std::span<uint8_t, driverStatusWireSize> bytes);

// How the report shows a clock type's hardware fields.
enum ClockAccess : uint8_t {
  AccessNone = 0,          // no hardware fields
  AccessIoPort = 1,        // clockBase is the base I/O address
  AccessMemoryMapped = 2,  // clockBase is the base memory segment, with
                           // readOffset, write0Offset and write1Offset
  AccessBaseYear = 3,      // clockBase is the base year
};

struct ClockTypeInfo {
  const char* name;
  ClockAccess access;
};

// The clock-type table, indexed by DriverStatus::clockType (0-12).
inline constexpr int16_t clockTypeCount = 13;
extern const ClockTypeInfo clockTypes[clockTypeCount];

// The table row of clockType, or nullptr when clockType lies outside 0-12
// (a driver may report any value; the table is never indexed past its end).
[[nodiscard]] const ClockTypeInfo* findClockType(int16_t clockType);

}  // namespace driverlink
