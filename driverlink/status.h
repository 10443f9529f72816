// The driver's status record and the records it shares with the programs.
//
// DriverStatus is what an IOCTL read of CLOCK$ returns: 132 bytes, 16-bit
// little-endian words, signed words two's complement. Its groups are also the
// parameter layouts of the driver commands (see channel.h).
#pragma once

#include <cstddef>
#include <cstdint>

namespace driverlink {

// A date and time; with year 0 it carries an interval.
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
// Greenwich is positive. A negative offset carries its sign in every
// component that is not zero.
struct ZoneInfo {
  int16_t offsetHours;
  int16_t offsetMinutes;
  int16_t offsetSeconds;
  uint8_t name[32];  // space padded or ended by NUL; no terminator of its own
};
inline constexpr size_t zoneInfoWireSize = 38;

// One drift record of TYM: the L= record or an M= entry.
struct AdjustmentEntry {
  ClockTime time;
  int16_t correction;  // hundredths of a second
};

// optionFlags bits.
inline constexpr uint16_t flagBackwardLimit = 0x8000;
inline constexpr uint16_t flagForwardLimit = 0x4000;
inline constexpr uint16_t flagNoTimeChanges = 0x2000;
inline constexpr uint16_t flagPassword = 0x1000;
inline constexpr uint16_t flagDisplay = 0x0800;
inline constexpr uint16_t flagDisplay24Hour = 0x0400;
inline constexpr uint16_t flagDaylight = 0x0200;

struct DriverStatus {
  int16_t connection;         // 0 Disconnected .. 3 All writes and reads
  uint16_t optionFlags;       // bits above; others go back unchanged
  ClockTime calendarTime;     // the calendar clock, UTC
  ZoneInfo standardZone;
  ZoneInfo daylightZone;      // in effect while flagDaylight is set
  int16_t backwardLimit[3];   // hours, minutes, seconds
  int16_t forwardLimit[3];    // hours, minutes, seconds
  int16_t displayX;           // column, first = 0
  int16_t displayY;           // line, top = 0
  int16_t displayAttribute;   // background in bits 4-7, text in bits 0-3
  uint8_t driverVersion[6];   // not NUL-terminated when 6 characters long
  int16_t clockType;          // index into the clock-type table
  uint16_t clockBase;         // base I/O address, memory segment or base year
  uint16_t readOffset;
  uint16_t write0Offset;
  uint16_t write1Offset;
  uint16_t driverSegment;     // where the resident image begins
  uint16_t driverSize;        // bytes of the resident image
};
inline constexpr size_t driverStatusWireSize = 132;

}  // namespace driverlink
