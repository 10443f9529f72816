/*
 * Tests for the simulated clock driver: the status record, the length and range checks of IOCTL
 * commands, password protection, log lines, connection-mode reads and writes, the restrictions,
 * range clamping, stopped clocks and the resident image. Each test starts from a fresh machine
 * made by virtualMachine, sets driver fields or clocks directly, calls one driver function and
 * compares the result with civil times built by at. Many refusal cases compare encodeState before
 * and after the call, which shows that a refused operation moved nothing. message and putWord
 * build command bytes in the little-endian layout that driver.h gives.
 */
#include "simpc/driver.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "simpc/civil.h"
#include "simpc/state_codec.h"

namespace simpc {
namespace {

// Machine microseconds of a civil time; the last CivilTime field takes hs * 10000, so hs = 50
// gives 500000.
int64_t at(int32_t y, int32_t mo, int32_t d, int32_t h, int32_t mi, int32_t s, int32_t hs = 0) {
  return civilToMicros(CivilTime{y, mo, d, h, mi, s, hs * 10000});
}

// Little-endian 16-bit read, kept unsigned, so a signed field compares as its two's complement:
// bytes FB FF give 0xFFFB for -5.
uint16_t word(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }

// A command message: password field, code, parameter words / bytes.
std::vector<uint8_t> message(uint16_t code, size_t length, const char* password = nullptr) {
  // Zero-filled, so a call without a password gives an all-zero password field. The copy always
  // takes 8 bytes, so a password needs a length of at least 8.
  std::vector<uint8_t> m(length, 0);
  if (password != nullptr) std::memcpy(m.data(), password, 8);
  // The code word sits at 8-9 only when the message is long enough to hold it; shorter messages
  // stay all password bytes.
  if (length >= 10) {
    m[8] = static_cast<uint8_t>(code);
    m[9] = static_cast<uint8_t>(code >> 8);
  }
  return m;
}
// Writes the low 16 bits little-endian, so negative values go in as two's complement: -23 becomes
// E9 FF.
void putWord(std::vector<uint8_t>& m, size_t offset, int value) {
  m[offset] = static_cast<uint8_t>(value & 0xFF);
  m[offset + 1] = static_cast<uint8_t>((value >> 8) & 0xFF);
}

// The defaults that encodeStatus shows below: connection 3, option flags 0x0400, calendar
// 1993-05-01 12:00:00.50 at time 0, displayX 72, attribute 0x1F, version "3.52".
Machine virtualMachine() { return newMachine(true, 1000); }

TEST(DriverStatusRecord, FieldsAtTheirOffsets) {
  Machine m = virtualMachine();
  m.driver.standardZone.offsetHours = -5;
  m.driver.standardZone.offsetMinutes = -30;
  std::memcpy(m.driver.daylightZone.name, "EDT", 3);
  m.driver.forwardLimit[2] = 59;
  m.driver.driverSegment = 0xBEEF;
  uint8_t r[statusRecordSize];
  encodeStatus(m, 0, r);
  EXPECT_EQ(word(r + 0), 3);
  EXPECT_EQ(word(r + 2), 0x0400);
  const int calendar[7] = {1993, 5, 1, 12, 0, 0, 50};
  for (int i = 0; i < 7; ++i) EXPECT_EQ(word(r + 4 + 2 * i), calendar[i]) << "calendar word " << i;
  EXPECT_EQ(word(r + 18), 0xFFFB);  // -5
  EXPECT_EQ(word(r + 20), 0xFFE2);  // -30
  // The daylight zone starts at 56; its name follows its three words, at 62.
  EXPECT_EQ(std::memcmp(r + 62, "EDT\0", 4), 0);
  // The forward limit starts at 100, so its seconds word is at 104.
  EXPECT_EQ(word(r + 104), 59);
  EXPECT_EQ(word(r + 106), 72);
  EXPECT_EQ(word(r + 110), 0x1F);
  EXPECT_EQ(std::memcmp(r + 112, "3.52\0\0", 6), 0);
  EXPECT_EQ(word(r + 128), 0xBEEF);
  EXPECT_EQ(word(r + 130), imageSize);

  DriverSettings back{};
  int64_t calendarBack = 0;
  std::string reason;
  ASSERT_TRUE(decodeStatus(r, &back, &calendarBack, &reason));
  EXPECT_EQ(std::memcmp(&back.standardZone, &m.driver.standardZone, sizeof back.standardZone), 0);
  EXPECT_EQ(back.driverSegment, 0xBEEF);
  EXPECT_EQ(calendarBack, at(1993, 5, 1, 12, 0, 0, 50));

  // Month is the second calendar word, at offset 6; 13 is no valid date, so the decode fails.
  r[6] = 13;  // month 13
  EXPECT_FALSE(decodeStatus(r, &back, &calendarBack, &reason));
}

TEST(DriverCommands, ExactLengthsOnly) {
  const size_t lengths[7] = {0, 12, 86, 12, 22, 16, 18};
  for (uint16_t code = 1; code <= 6; ++code) {
    // One byte short and one byte long of the code's length, e.g. 11 and 13 for code 1, must both
    // be refused with the state unchanged.
    for (size_t length : {lengths[code] - 1, lengths[code] + 1}) {
      Machine m = virtualMachine();
      const Machine before = m;
      std::vector<uint8_t> msg = message(code, length);
      EXPECT_FALSE(obeyCommand(m, 0, msg.data(), msg.size())) << "code " << code << " length " << length;
      EXPECT_EQ(encodeState(m), encodeState(before));
    }
  }
  // 0x0101 has low byte 1, so its refusal shows that the whole code word is compared, not just its
  // low byte.
  for (uint16_t code : {0, 7, 0x0101}) {
    Machine m = virtualMachine();
    std::vector<uint8_t> msg = message(code, 12);
    EXPECT_FALSE(obeyCommand(m, 0, msg.data(), msg.size())) << "code " << code;
  }
  Machine m = virtualMachine();
  EXPECT_FALSE(obeyCommand(m, 0, nullptr, 0));
}

// Command parameters start at 10 in the order of the matching status fields: the standard zone at
// 10 (name at 16), the daylight zone at 48 (name at 54), the limits as backward h, m, s at 10-14
// and forward at 16-20, the display as x, y, attribute at 10-14.
TEST(DriverCommands, EachSettingTakesWhatWasSent) {
  Machine m = virtualMachine();
  std::vector<uint8_t> c1 = message(1, 12);
  putWord(c1, 10, 1);
  ASSERT_TRUE(obeyCommand(m, 0, c1.data(), c1.size()));
  EXPECT_EQ(m.driver.connection, 1);

  std::vector<uint8_t> c2 = message(2, 86);
  // -23 and -59 are the extremes that the zone range allows; they must be accepted.
  putWord(c2, 10, -23);
  putWord(c2, 12, -59);
  std::memcpy(&c2[16], "EST                             ", 32);
  putWord(c2, 48, 23);
  putWord(c2, 52, 59);
  std::memcpy(&c2[54], "EDT", 3);
  ASSERT_TRUE(obeyCommand(m, 0, c2.data(), c2.size()));
  EXPECT_EQ(m.driver.standardZone.offsetHours, -23);
  EXPECT_EQ(m.driver.standardZone.offsetMinutes, -59);
  EXPECT_EQ(std::memcmp(m.driver.standardZone.name, &c2[16], 32), 0);
  EXPECT_EQ(m.driver.daylightZone.offsetSeconds, 59);
  EXPECT_EQ(std::memcmp(m.driver.daylightZone.name, &c2[54], 32), 0);

  std::vector<uint8_t> c3 = message(3, 12);
  // No range check shows for option flags: 0xC1FF is stored as sent.
  putWord(c3, 10, 0xC1FF);
  ASSERT_TRUE(obeyCommand(m, 0, c3.data(), c3.size()));
  EXPECT_EQ(m.driver.optionFlags, 0xC1FF);

  std::vector<uint8_t> c4 = message(4, 22);
  putWord(c4, 10, 1);
  putWord(c4, 20, 59);
  ASSERT_TRUE(obeyCommand(m, 0, c4.data(), c4.size()));
  EXPECT_EQ(m.driver.backwardLimit[0], 1);
  EXPECT_EQ(m.driver.forwardLimit[2], 59);

  std::vector<uint8_t> c5 = message(5, 16);
  putWord(c5, 10, 10);
  putWord(c5, 12, 24);
  putWord(c5, 14, 0x1E);
  ASSERT_TRUE(obeyCommand(m, 0, c5.data(), c5.size()));
  EXPECT_EQ(m.driver.displayX, 10);
  EXPECT_EQ(m.driver.displayY, 24);
  EXPECT_EQ(m.driver.displayAttribute, 0x1E);
}

// Values the driver could not work with are refused whole.
TEST(DriverCommands, OutOfRangeParametersRefused) {
  struct Case {
    uint16_t code;
    size_t length;
    size_t offset;
    int value;
  };
  // Each case puts a single word just past its allowed range: connection 4 and -1, zone hours ±24,
  // zone minutes 60, daylight seconds -60, limit hours -1 and 24, backward minutes -1, forward
  // seconds 60.
  const Case cases[] = {
      {1, 12, 10, 4},  {1, 12, 10, -1},  {2, 86, 10, 24}, {2, 86, 48, -24},
      {2, 86, 12, 60}, {2, 86, 52, -60}, {4, 22, 10, -1}, {4, 22, 12, -1},
      {4, 22, 16, 24}, {4, 22, 20, 60},
  };
  for (const Case& c : cases) {
    Machine m = virtualMachine();
    const std::vector<uint8_t> before = encodeState(m);
    std::vector<uint8_t> msg = message(c.code, c.length);
    putWord(msg, c.offset, c.value);
    EXPECT_FALSE(obeyCommand(m, 0, msg.data(), msg.size())) << c.code << "@" << c.offset << "=" << c.value;
    EXPECT_EQ(encodeState(m), before);
  }
}

TEST(DriverPassword, ProtectionChecksTheField) {
  Machine m = virtualMachine();
  // Protection off: command 6 with an all-zero field sets the password.
  std::vector<uint8_t> set = message(6, 18);
  std::memcpy(&set[10], "secret  ", 8);
  ASSERT_TRUE(obeyCommand(m, 0, set.data(), set.size()));
  // The stored form must not contain the plain text; the test only checks that it starts with '$'.
  EXPECT_EQ(std::string(m.passwordHash).find("secret"), std::string::npos);
  EXPECT_EQ(m.passwordHash[0], '$');

  std::vector<uint8_t> flags = message(3, 12);
  // This command itself is obeyed with a zero field because protection is still off; from now on,
  // every command's field is checked.
  putWord(flags, 10, optionPassword | optionDisplay24Hour);
  ASSERT_TRUE(obeyCommand(m, 0, flags.data(), flags.size()));

  std::vector<uint8_t> mode = message(1, 12);  // zero field
  putWord(mode, 10, 0);
  // A zero field is no exemption once protection is on and a password is set.
  EXPECT_FALSE(obeyCommand(m, 0, mode.data(), mode.size()));
  std::memcpy(mode.data(), "Secret  ", 8);  // case counts
  EXPECT_FALSE(obeyCommand(m, 0, mode.data(), mode.size()));
  std::memcpy(mode.data(), "secret  ", 8);
  EXPECT_TRUE(obeyCommand(m, 0, mode.data(), mode.size()));
  EXPECT_EQ(m.driver.connection, 0);

  // Command 6 needs the current password too; then the new one counts.
  std::vector<uint8_t> change = message(6, 18, "wrong   ");
  std::memcpy(&change[10], "next    ", 8);
  EXPECT_FALSE(obeyCommand(m, 0, change.data(), change.size()));
  std::memcpy(change.data(), "secret  ", 8);
  EXPECT_TRUE(obeyCommand(m, 0, change.data(), change.size()));
  // After the change, the old password no longer passes.
  EXPECT_FALSE(obeyCommand(m, 0, mode.data(), mode.size()));
  std::memcpy(mode.data(), "next    ", 8);
  EXPECT_TRUE(obeyCommand(m, 0, mode.data(), mode.size()));
}

// All eight bytes are compared, including those after a NUL: 'a',0,…,'b' differs from 'a',0,…,'c'.
// An all-zero password is stored and matches, and it is not the same as blanks.
TEST(DriverPassword, BytesBeyondTextTakePart) {
  Machine m = virtualMachine();
  const uint8_t zero[8] = {0, 0, 0, 0, 0, 0, 0, 0};
  const uint8_t blanks[8] = {' ', ' ', ' ', ' ', ' ', ' ', ' ', ' '};
  const uint8_t ab[8] = {'a', 0, 0, 0, 0, 0, 0, 'b'};
  const uint8_t ac[8] = {'a', 0, 0, 0, 0, 0, 0, 'c'};
  std::string error;
  ASSERT_TRUE(setPassword(m, ab, &error));
  EXPECT_TRUE(passwordMatches(m, ab));
  EXPECT_FALSE(passwordMatches(m, ac));
  ASSERT_TRUE(setPassword(m, zero, &error));
  EXPECT_TRUE(passwordMatches(m, zero));
  EXPECT_FALSE(passwordMatches(m, blanks));
}

TEST(DriverLog, PasswordFieldsMasked) {
  struct Case {
    std::vector<uint8_t> msg;
    const char* expected;
  };
  // The log shows every byte in hex. The password field becomes sixteen '*' unless it is all zero
  // or all blanks, and code 6's new password at 10-17 is masked the same way.
  std::vector<uint8_t> plain = message(1, 12);
  putWord(plain, 10, 3);
  std::vector<uint8_t> blank = message(1, 12, "        ");
  std::vector<uint8_t> secret = message(3, 12, "pw      ");
  std::vector<uint8_t> six = message(6, 18, "old     ");
  std::memcpy(&six[10], "new     ", 8);
  std::vector<uint8_t> sixBlank = message(6, 18);
  std::memcpy(&sixBlank[10], "        ", 8);
  // Code 6 with 20 bytes is refused for its length, yet its new-password bytes are still masked
  // while the two extra bytes stay visible.
  std::vector<uint8_t> sixLong = message(6, 20);
  std::memcpy(&sixLong[10], "new12345", 8);
  const Case cases[] = {
      {plain, "write 000000000000000001000300 obeyed"},
      {blank, "write 202020202020202001000000 obeyed"},
      {secret, "write ****************03000000 obeyed"},
      {six, "write ****************0600**************** obeyed"},
      {sixBlank, "write 000000000000000006002020202020202020 obeyed"},
      {sixLong, "write 00000000000000000600****************0000 refused"},
      {{'x', 'y'}, "write **** refused"},
  };
  for (const Case& c : cases) {
    // The obeyed flag passed to writeLogLine is read from the expected line's ending, so each case
    // logs the outcome it expects.
    const bool obeyed = std::string(c.expected).ends_with("obeyed");
    EXPECT_EQ(writeLogLine(c.msg.data(), c.msg.size(), obeyed), c.expected);
  }
}

// simpc log --decoded: each driver command in words, masked bytes unknown.
TEST(DriverLog, WriteLinesInWords) {
  const struct {
    const char* line;
    const char* words;
  } cases[] = {
      {"write 000000000000000001000100 obeyed",
       "set connection: mode 1 (writes only); password field none (zeros); obeyed"},
      {"write ****************030000e4 refused",
       "set option flags: E400 (all time changes restricted, backward limit, forward limit, 24-hour display); "
       "password field given (masked); refused"},
      {"write 2020202020202020040001000200030000000a000000 obeyed",
       "set limits: backward 01:02:03, forward 00:10:00; password field none (blanks); obeyed"},
      {"write 0000000000000000020005000000000045535420202020202020202020202020202020202020202020202020202020200400"
       "000000004544540000000000000000000000000000000000000000000000000000000000 obeyed",
       "set zones: standard \"EST\" offset 05:00:00, daylight \"EDT\" offset 04:00:00; password field none "
       "(zeros); obeyed"},
      {"write 00000000000000000500010002001e00 obeyed",
       "set display: column 1, row 2, attribute 1E; password field none (zeros); obeyed"},
      {"write ****************0600**************** obeyed",
       "set password: new password given (masked); password field given (masked); obeyed"},
      {"write 0000000000000000010001 refused",
       "command 1 of 11 bytes, not 12; password field none (zeros); refused"},
      {"write 0000000000000000090000 refused", "unknown command 9, 11 bytes; password field none (zeros); refused"},
      {"settime 12:00:00.00 obeyed", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(describeLogLine(c.line), c.words) << c.line;
}

// Both clocks are set at time 0 to different times on 2000-01-01 (calendar 12:00, DOS 09:00), so a
// reading shows which clock it came from. Local time is the calendar time minus zoneHours.
struct DosMachine {
  Machine m = virtualMachine();
  DosMachine(int16_t mode, int zoneHours) {
    m.driver.connection = mode;
    m.driver.standardZone.offsetHours = static_cast<int16_t>(zoneHours);
    setCalendar(m, 0, at(2000, 1, 1, 12, 0, 0));
    setDos(m, 0, at(2000, 1, 1, 9, 0, 0));
  }
};

TEST(DriverConnectionModes, Reads) {
  // Mode 3: the calendar clock converted to local time, and DOS takes it.
  DosMachine three(3, 5);
  // 12:00 UTC minus 5 h is 07:00; readDos then shows that the DOS clock took that time.
  EXPECT_EQ(dosReading(three.m, 0), at(2000, 1, 1, 7, 0, 0));
  EXPECT_EQ(readDos(three.m, 0), at(2000, 1, 1, 7, 0, 0));
  three.m.driver.optionFlags |= optionDaylight;
  three.m.driver.daylightZone.offsetHours = 4;
  // With the daylight flag on, the daylight offset of 4 h applies: 12:00 - 4 h = 08:00.
  EXPECT_EQ(dosReading(three.m, 0), at(2000, 1, 1, 8, 0, 0));

  DosMachine zero(0, 5);
  EXPECT_EQ(dosReading(zero.m, 0), at(2000, 1, 1, 9, 0, 0));
  DosMachine one(1, 5);
  EXPECT_EQ(dosReading(one.m, 0), at(2000, 1, 1, 9, 0, 0));

  // Mode 2: reset only when the last one is more than 60 s back.
  DosMachine two(2, 5);
  const int64_t minute = 60 * microsPerSecond;
  // At exactly 60 s there is no reset, so the DOS clock has just run from 09:00 to 09:01. One
  // microsecond later the calendar clock (12:01:00.000001 UTC) is converted, giving 07:01 plus 1
  // µs, and the reset time is recorded.
  EXPECT_EQ(dosReading(two.m, minute), at(2000, 1, 1, 9, 1, 0));
  EXPECT_EQ(dosReading(two.m, minute + 1), at(2000, 1, 1, 7, 1, 0, 0) + 1);
  EXPECT_EQ(two.m.lastResetMicros, minute + 1);
}

// Mode 3's reading moves the DOS clock as a write would, so the restrictions
// judge it: a forbidden move leaves the DOS clock, and the read tells the DOS
// clock's own time; an allowed one is taken. Clocks that show the same
// hundredth need no move, also under R=A.
TEST(DriverConnectionModes, ModeThreeReadsUnderTheRestrictions) {
  // Reads happen at now = one hour, so each expected time is the shown time plus one hour; both
  // clocks run. Limits are one hour each way. zoneHours 5 makes the calendar read 07:00 local (2 h
  // back), 4 makes 08:00 (exactly the limit), 1 makes 11:00 (2 h forward), and 3 makes 09:00 (no
  // move at all).
  const int64_t hour = 3600 * microsPerSecond;
  const struct {
    uint16_t flags;
    int zoneHours;  // the calendar's 12:00 is 12 - zoneHours local; DOS shows 9:00
    int64_t shown;
  } cases[] = {
      {optionNoTimeChanges, 5, at(2000, 1, 1, 9, 0, 0)},
      {optionNoTimeChanges, 3, at(2000, 1, 1, 9, 0, 0)},
      {optionBackwardLimit, 5, at(2000, 1, 1, 9, 0, 0)},   // 2 h back, limit 1 h
      {optionBackwardLimit, 4, at(2000, 1, 1, 8, 0, 0)},   // exactly the limit
      {optionForwardLimit, 1, at(2000, 1, 1, 9, 0, 0)},    // 2 h forward
      {optionForwardLimit, 5, at(2000, 1, 1, 7, 0, 0)},
      {0, 1, at(2000, 1, 1, 11, 0, 0)},
  };
  for (const auto& c : cases) {
    DosMachine d(3, c.zoneHours);
    d.m.driver.optionFlags = c.flags;
    d.m.driver.backwardLimit[0] = 1;
    d.m.driver.forwardLimit[0] = 1;
    EXPECT_EQ(dosReading(d.m, hour), c.shown + hour) << "flags " << c.flags << " zone " << c.zoneHours;
    EXPECT_EQ(readDos(d.m, hour), c.shown + hour) << "flags " << c.flags << " zone " << c.zoneHours;
  }
  DosMachine same(3, 3);
  same.m.driver.optionFlags = optionNoTimeChanges;
  // The DOS clock is half a hundredth past 09:00 and the calendar is exactly 09:00 local. The move
  // is judged from the DOS reading in hundredths (09:00:00.00), so there is nothing to move and
  // the all-restricted flag does not block the read.
  setDos(same.m, 0, at(2000, 1, 1, 9, 0, 0) + microsPerHundredth / 2);
  EXPECT_EQ(dosReading(same.m, 0), at(2000, 1, 1, 9, 0, 0));
}

TEST(DriverConnectionModes, Writes) {
  for (int16_t mode : {0, 1, 2, 3}) {
    // With zone -2, writing local 10:00 sets the calendar to 08:00 UTC in modes 1-3. Mode 0 leaves
    // the calendar at its 12:00.
    DosMachine d(mode, -2);  // UTC = local - 2 h
    EXPECT_EQ(dosWrite(d.m, 0, at(2001, 6, 1, 10, 0, 0)), DosWrite::obeyed);
    EXPECT_EQ(readDos(d.m, 0), at(2001, 6, 1, 10, 0, 0)) << "mode " << mode;
    EXPECT_EQ(readCalendar(d.m, 0), mode == 0 ? at(2000, 1, 1, 12, 0, 0) : at(2001, 6, 1, 8, 0, 0))
        << "mode " << mode;
  }
}

TEST(DriverRestrictions, LimitsAndAll) {
  struct Case {
    uint16_t flags;
    int64_t to;  // the write, relative to the DOS clock's 09:00:00.00
    bool obeyed;
  };
  const int64_t hour = 3600 * microsPerSecond;
  const int64_t cs = microsPerHundredth;
  // Moves are relative to DOS 09:00 with one-hour limits. Under all-restricted, even a write of
  // the time already shown is not obeyed. Each limit allows exactly one hour but not one hundredth
  // more, and it leaves the other direction unlimited.
  const Case cases[] = {
      {optionNoTimeChanges, 0, false},
      {optionNoTimeChanges, cs, false},
      {optionBackwardLimit, -hour, true},
      {optionBackwardLimit, -hour - cs, false},
      {optionBackwardLimit, 5 * hour, true},
      {optionForwardLimit, hour, true},
      {optionForwardLimit, hour + cs, false},
      {optionForwardLimit, -5 * hour, true},
      {optionBackwardLimit | optionForwardLimit, -hour - cs, false},
      {0, 20 * hour, true},
  };
  for (const Case& c : cases) {
    DosMachine d(1, 0);
    d.m.driver.optionFlags = c.flags;
    d.m.driver.backwardLimit[0] = 1;
    d.m.driver.forwardLimit[0] = 1;
    const Machine before = d.m;
    const DosWrite result = dosWrite(d.m, 0, at(2000, 1, 1, 9, 0, 0) + c.to);
    EXPECT_EQ(result == DosWrite::obeyed, c.obeyed) << "flags " << c.flags << " move " << c.to;
    if (!c.obeyed) {
      // Not obeyed here means ignored by the restrictions, and the whole encoded state must match:
      // neither clock moved.
      EXPECT_EQ(encodeState(d.m), encodeState(before)) << "neither clock moves";
    }
  }
}

// The time and the date written as one are judged as one move, from where
// the DOS clock was to where both steps leave it: obeyed whole, ignored
// whole or refused whole, never half (a daily correction across midnight
// under a limit would otherwise set the date without the time: a day off).
TEST(DriverRestrictions, StepsMadeTogetherAreOneMove) {
  // Keeps the day of the current local time and adds the value, a time on 1970-01-01, as the new
  // time of day.
  const auto setTimeOfDay = [](int64_t current, const void* value) {
    return current - floorModulo(current, microsPerDay) + *static_cast<const int64_t*>(value);
  };
  // Keeps the current time of day and puts it on the value's day.
  const auto setDate = [](int64_t current, const void* value) {
    return *static_cast<const int64_t*>(value) + floorModulo(current, microsPerDay);
  };
  const int64_t minute = 60 * microsPerSecond;
  struct Case {
    const char* name;
    int16_t mode;
    int zoneHours;      // UTC = local + zoneHours
    uint16_t flags;     // limits of ten minutes each way
    int64_t dosBefore;
    int64_t timeOfDay;  // the first step
    int64_t day;        // the second step: the date, at its midnight
    DosWrite outcome;
  };
  // Trace of the first case: from 05-11 00:00:30, the time step alone would reach 05-11 23:58:52,
  // almost a day forward, beyond the 10-minute forward limit. The date step then brings it to
  // 05-10 23:58:52, which is 98 s back, so the single judged move is obeyed.
  const Case cases[] = {
      {"back across midnight within R=F", 1, 0, optionForwardLimit, at(1993, 5, 11, 0, 0, 30), at(1970, 1, 1, 23, 58, 52),
       at(1993, 5, 10, 0, 0, 0), DosWrite::obeyed},
      {"back across midnight within R=B", 1, 0, optionBackwardLimit, at(1993, 5, 11, 0, 0, 30),
       at(1970, 1, 1, 23, 58, 52), at(1993, 5, 10, 0, 0, 0), DosWrite::obeyed},
      {"forward across midnight within R=B", 1, 0, optionBackwardLimit, at(1993, 5, 10, 23, 59, 30),
       at(1970, 1, 1, 0, 1, 9), at(1993, 5, 11, 0, 0, 0), DosWrite::obeyed},
      {"a day back beyond R=B", 1, 0, optionBackwardLimit, at(1993, 5, 11, 0, 0, 30), at(1970, 1, 1, 0, 0, 30),
       at(1993, 5, 10, 0, 0, 0), DosWrite::ignored},
      {"R=A", 1, 0, optionNoTimeChanges, at(1993, 5, 11, 0, 0, 30), at(1970, 1, 1, 0, 0, 31),
       at(1993, 5, 11, 0, 0, 0), DosWrite::ignored},
      {"the last day of 2099, forward", 0, 0, 0, at(2099, 12, 31, 23, 59, 50), at(1970, 1, 1, 0, 1, 29),
       at(2100, 1, 1, 0, 0, 0), DosWrite::refused},
      {"the first day of 1980, back", 0, 0, 0, at(1980, 1, 1, 0, 0, 30), at(1970, 1, 1, 23, 58, 51),
       at(1979, 12, 31, 0, 0, 0), DosWrite::refused},
      {"the calendar clock past 2099 in UTC", 1, 5, 0, at(2099, 12, 31, 12, 0, 0), at(1970, 1, 1, 20, 0, 0),
       at(2099, 12, 31, 0, 0, 0), DosWrite::refused},
      {"the calendar clock before 1980 in UTC", 2, -1, 0, at(1980, 1, 1, 12, 0, 0), at(1970, 1, 1, 0, 30, 0),
       at(1980, 1, 1, 0, 0, 0), DosWrite::refused},
      {"the DOS clock alone may show local 2099 late", 0, 5, 0, at(2099, 12, 31, 12, 0, 0),
       at(1970, 1, 1, 20, 0, 0), at(2099, 12, 31, 0, 0, 0), DosWrite::obeyed},
  };
  for (const Case& c : cases) {
    DosMachine d(c.mode, c.zoneHours);
    d.m.driver.optionFlags = c.flags;
    d.m.driver.backwardLimit[1] = 10;
    d.m.driver.forwardLimit[1] = 10;
    setDos(d.m, 0, c.dosBefore);
    // The calendar gets the UTC of the DOS time, so the clocks agree before the write, and each
    // case's outcome depends only on the move.
    setCalendar(d.m, 0, c.dosBefore + c.zoneHours * 60 * minute);
    const Machine before = d.m;
    // What the two steps would be alone: only the dates outside the range
    // are not valid.
    const bool dayValid = isInClockRange(c.day);
    const DosWriteStep steps[2] = {{true, setTimeOfDay, &c.timeOfDay}, {dayValid, setDate, &c.day}};
    std::string why;
    EXPECT_EQ(dosWriteSteps(d.m, 0, steps, 2, &why), c.outcome) << c.name;
    // The local time both steps leave: the day's midnight plus the time of day less the epoch.
    const int64_t aim = c.day + c.timeOfDay - at(1970, 1, 1, 0, 0, 0);
    if (c.outcome == DosWrite::obeyed) {
      EXPECT_EQ(readDos(d.m, 0), aim) << c.name;
      // Mode 0 leaves the calendar as it was; the other modes set it to the aim converted to UTC.
      EXPECT_EQ(readCalendar(d.m, 0), c.mode == 0 ? before.calendar.valueMicros : aim + c.zoneHours * 60 * minute)
          << c.name;
    } else {
      EXPECT_EQ(encodeState(d.m), encodeState(before)) << c.name << ": neither clock moves";
    }
    // When every step is valid, a refusal can only come from the range (there is no host in
    // virtual mode), and why must name it.
    if (c.outcome == DosWrite::refused && dayValid) {
      EXPECT_NE(why.find("outside 1980-01-01"), std::string::npos) << c.name << ": " << why;
    }
  }
}

// A mode-3 read whose zone offset would carry local time past an end of the
// range shows the end; a clock that ran past it stands there.
TEST(DriverRange, ReadingsStayInRange) {
  DosMachine late(3, -1);  // local = UTC + 1 h
  // 23:30 UTC plus 1 h would be 00:30 in 2100, so the reading stands at the last instant of the
  // range.
  setCalendar(late.m, 0, at(2099, 12, 31, 23, 30, 0));
  EXPECT_EQ(dosReading(late.m, 0), lastClockMicros);
  DosMachine early(3, 5);  // local = UTC - 5 h
  // 02:00 UTC minus 5 h would fall in 1979, so the reading stands at the first instant.
  setCalendar(early.m, 0, at(1980, 1, 1, 2, 0, 0));
  EXPECT_EQ(dosReading(early.m, 0), firstClockMicros);
  setCalendar(early.m, 0, at(2099, 12, 31, 23, 59, 59));
  // A calendar clock that runs past the end stands there, also at the largest drift an hour later.
  EXPECT_EQ(readCalendar(early.m, 5 * microsPerSecond), lastClockMicros);
  early.m.driftPpb = maxDriftPpb;
  EXPECT_EQ(readCalendar(early.m, 3600 * microsPerSecond), lastClockMicros);
  // The DOS clock took the clamped reading made above.
  EXPECT_EQ(readDos(early.m, 0), firstClockMicros + 0);
}

TEST(DriverFaults, StoppedClocksStandStill) {
  Machine m = virtualMachine();
  setFault(m, faultStoppedCalendar, true, 0);
  // The stopped calendar holds 12:00:00.50 while the DOS clock runs on 5 s.
  EXPECT_EQ(readCalendar(m, 5 * microsPerSecond), at(1993, 5, 1, 12, 0, 0, 50));
  EXPECT_EQ(readDos(m, 5 * microsPerSecond), at(1993, 5, 1, 12, 0, 5, 50));
  setFault(m, faultStoppedCalendar, false, 5 * microsPerSecond);
  setFault(m, faultStoppedDos, true, 5 * microsPerSecond);
  // The calendar resumes from where it stood, so 2 s after the restart it shows 12:00:02.50, while
  // the stopped DOS clock holds 12:00:05.50.
  EXPECT_EQ(readCalendar(m, 7 * microsPerSecond), at(1993, 5, 1, 12, 0, 2, 50));
  EXPECT_EQ(readDos(m, 7 * microsPerSecond), at(1993, 5, 1, 12, 0, 5, 50));
}

TEST(DriverImage, HeaderSettingsAndSavedCopy) {
  Machine m = virtualMachine();
  m.driver.optionFlags = 0x9C01;
  m.driver.clockType = 12;
  std::string error;
  const uint8_t pw[8] = {'p', 'w', ' ', ' ', ' ', ' ', ' ', ' '};
  ASSERT_TRUE(setPassword(m, pw, &error));
  uint8_t image[imageSize];
  encodeImage(m, image);
  EXPECT_EQ(std::memcmp(image + 10, "CLOCK$  ", 8), 0);
  EXPECT_EQ(word(image + 4), 0x8008);

  // The link field is overwritten; decodeImage accepts any link.
  std::memset(image, 0xFF, 4);  // as TYM saves it
  DriverSettings settings{};
  char hash[passwordHashCapacity];
  ASSERT_TRUE(decodeImage(image, imageSize, &settings, hash, &error)) << error;
  EXPECT_EQ(settings.optionFlags, 0x9C01);
  EXPECT_EQ(settings.clockType, 12);
  EXPECT_STREQ(hash, m.passwordHash);

  EXPECT_FALSE(decodeImage(image, imageSize - 1, &settings, hash, &error));
  // Offset 15 lies inside the device name "CLOCK$  " (10-17), so the header check fails.
  image[15] = '#';
  EXPECT_FALSE(decodeImage(image, imageSize, &settings, hash, &error));
}

}  // namespace
}  // namespace simpc
