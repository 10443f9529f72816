/*
 * Checks the fixed-size status record that a driver sends: decodeStatus must read every field at
 * its offset, encodeStatus must give back the same bytes, and findClockType and
 * connectionForLetter must handle both table rows and bounds. One hand-made record feeds both wire
 * tests, so decoding and encoding are checked against the same bytes.
 */
#include "driverlink/status.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <optional>
#include <string>
#include <utility>

namespace driverlink {
namespace {

// A record as a driver would send it, written out by hand, with a distinct
// value in every field and both signs and both byte orders exercised.
std::array<uint8_t, driverStatusWireSize> handMadeRecord() {
  std::array<uint8_t, driverStatusWireSize> b{};
  // Stores a 16-bit word low byte first; for example, word(2, 0x05, 0xA6) puts 0xA605 at offsets 2
  // and 3.
  auto word = [&b](size_t offset, uint8_t low, uint8_t high) {
    b[offset] = low;
    b[offset + 1] = high;
  };
  word(0, 0x03, 0x00);                        // connection 3
  word(2, 0x05, 0xA6);                        // flags 0xA605
  word(4, 0xC9, 0x07);                        // 1993
  word(6, 0x0C, 0x00);                        // month 12
  word(8, 0x1F, 0x00);                        // day 31
  word(10, 0x17, 0x00);                       // hour 23
  word(12, 0x3B, 0x00);                       // minute 59
  word(14, 0x3A, 0x00);                       // second 58
  word(16, 0x63, 0x00);                       // hundredths 99
  word(18, 0xFB, 0xFF);                       // standard -5
  // 0xFFE2 read as signed is -30, so the decoder must sign-extend the standard zone offsets.
  word(20, 0xE2, 0xFF);                       // -30
  // 0x8000 is the most negative 16-bit value, -32768, which checks the far end of the signed
  // range.
  word(22, 0x00, 0x80);                       // -32768
  // Copies exactly 32 bytes and leaves out the literal's terminating NUL, so the name field has no
  // terminator.
  std::memcpy(&b[24], "EST                             ", 32);
  word(56, 0x17, 0x00);                       // daylight 23
  word(58, 0x3B, 0x00);                       // 59
  word(60, 0x01, 0x00);                       // 1
  std::memcpy(&b[62], "ABCDEFGHIJKLMNOPQRSTUVWXYZ012345", 32);
  // Writes six words holding 1 to 6 at offsets 94 to 104; the test reads the first three as
  // backwardLimit and the last three as forwardLimit.
  for (size_t i = 0; i < 6; ++i) word(94 + 2 * i, uint8_t(i + 1), 0x00);
  word(106, 0x48, 0x00);                      // x 72
  word(108, 0x18, 0x00);                      // y 24
  word(110, 0x1E, 0x00);                      // attribute 0x1E
  std::memcpy(&b[112], "3.52xy", 6);
  // 0x7FFF, or 32767, is the largest positive 16-bit value.
  word(118, 0xFF, 0x7F);                      // clock type 32767
  word(120, 0x34, 0x12);                      // 0x1234
  // The test expects 0xFFFF and 0x8000 as positive values, so these offsets must decode unsigned,
  // unlike the zone offsets.
  word(122, 0xFF, 0xFF);                      // 0xFFFF
  word(124, 0x00, 0x80);                      // 0x8000
  word(126, 0x01, 0x00);                      // 1
  word(128, 0x00, 0xC8);                      // 0xC800
  // 0x2710 is 10000; this word fills bytes 130 and 131, the end of the written record.
  word(130, 0x10, 0x27);                      // 10000
  return b;
}

TEST(StatusWire, DecodesEveryFieldAtItsOffset) {
  std::array<uint8_t, driverStatusWireSize> bytes = handMadeRecord();
  DriverStatus s = decodeStatus(bytes);

  // Byte value 3 must map to AllWritesAndReads.
  EXPECT_EQ(s.connection, Connection::AllWritesAndReads);
  EXPECT_EQ(s.optionFlags, 0xA605);
  const ClockTime& t = s.calendarTime;
  // All seven parts are compared as one array, so a failure shows the whole time at once.
  EXPECT_EQ((std::array<int16_t, 7>{t.year, t.month, t.day, t.hour, t.minute,
                                    t.second, t.hundredths}),
            (std::array<int16_t, 7>{1993, 12, 31, 23, 59, 58, 99}));
  EXPECT_EQ(s.standardZone.offsetHours, -5);
  EXPECT_EQ(s.standardZone.offsetMinutes, -30);
  EXPECT_EQ(s.standardZone.offsetSeconds, -32768);
  // The std::string is built with an explicit length of 32 because the name has no terminator; the
  // trailing blanks must survive decoding.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(s.standardZone.name), 32),
            "EST                             ");
  EXPECT_EQ(s.daylightZone.offsetHours, 23);
  EXPECT_EQ(s.daylightZone.offsetMinutes, 59);
  EXPECT_EQ(s.daylightZone.offsetSeconds, 1);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(s.daylightZone.name), 32),
            "ABCDEFGHIJKLMNOPQRSTUVWXYZ012345");
  EXPECT_EQ((std::array<int16_t, 3>{s.backwardLimit[0], s.backwardLimit[1],
                                    s.backwardLimit[2]}),
            (std::array<int16_t, 3>{1, 2, 3}));
  EXPECT_EQ((std::array<int16_t, 3>{s.forwardLimit[0], s.forwardLimit[1],
                                    s.forwardLimit[2]}),
            (std::array<int16_t, 3>{4, 5, 6}));
  EXPECT_EQ(s.displayX, 72);
  EXPECT_EQ(s.displayY, 24);
  EXPECT_EQ(s.displayAttribute, 0x1E);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(s.driverVersion), 6),
            "3.52xy");
  EXPECT_EQ(s.clockType, 32767);
  EXPECT_EQ(s.clockBase, 0x1234);
  EXPECT_EQ(s.readOffset, 0xFFFF);
  EXPECT_EQ(s.write0Offset, 0x8000);
  EXPECT_EQ(s.write1Offset, 1);
  EXPECT_EQ(s.driverSegment, 0xC800);
  EXPECT_EQ(s.driverSize, 10000);
}

TEST(StatusWire, EncodeGivesBackTheSameBytes) {
  std::array<uint8_t, driverStatusWireSize> bytes = handMadeRecord();
  std::array<uint8_t, driverStatusWireSize> again{};
  // Encodes into a zeroed buffer; the words and names written cover offsets 0 to 131 with no gaps,
  // so equality shows every byte was written back.
  encodeStatus(decodeStatus(bytes), again);
  EXPECT_EQ(again, bytes);
}

TEST(StatusClockTypeTable, RowsAndBounds) {
  struct Row {
    int16_t index;
    const char* name;
    ClockAccess access;
  };
  const Row rows[] = {
      {0, "PC/AT and compatibles", AccessNone},
      {3, "Memory mapped: SMT No-Slot", AccessMemoryMapped},
      {4, "Direct Register I/O Bus: AST, Tandy, Vendex", AccessIoPort},
      {5, "Mitsubishi 8088 PCs: Sperry, Leading Edge", AccessNone},
      {10, "AT&T 6300, 6300 PLUS, 6300 WGS", AccessBaseYear},
      {12, "Multi-I/O Clock", AccessIoPort},
  };
  for (const Row& row : rows) {
    const ClockTypeInfo* type = findClockType(row.index);
    ASSERT_NE(type, nullptr) << row.index;
    EXPECT_STREQ(type->name, row.name) << row.index;
    EXPECT_EQ(type->access, row.access) << row.index;
  }
  // -1 and 13 lie just outside the indexes tested in the table, and -32768 is the lowest int16_t;
  // each must give null, not a row.
  for (int16_t outside : {int16_t{-1}, int16_t{13}, int16_t{-32768}}) {
    EXPECT_EQ(findClockType(outside), nullptr) << outside;
  }
}

TEST(StatusConnection, Letters) {
  const std::pair<char, std::optional<Connection>> cases[] = {
      {'A', Connection::AllWritesAndReads}, {'d', Connection::Disconnected},
      {'R', Connection::WritesAndPeriodicReads}, {'w', Connection::WritesOnly},
      {'C', std::nullopt}, {'\0', std::nullopt}, {'\xe1', std::nullopt}};
  // Letters are accepted in either case; other letters, NUL, and the high byte 0xE1 must give
  // nullopt.
  for (const auto& [letter, mode] : cases) EXPECT_EQ(connectionForLetter(letter), mode) << letter;
}

}  // namespace
}  // namespace driverlink
