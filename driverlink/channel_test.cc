/*
 * Unit tests of the channel against testkit's FakeDos, which records every open, close, handle and
 * message and can be told what open, read and write return. The fixture's SetUp leaves the channel
 * closed with an all-zero password field and the record empty, and the table-driven tests call
 * SetUp again before each case. Messages are compared as lowercase hex so that a mismatch shows
 * the wire bytes, password field first. The tests cover the wire layout, range checks that stop a
 * command before CLOCK$ is opened, the mapping from DOS counts to results, handle reuse, failed
 * opens and the life of the password field.
 */
#include "driverlink/channel.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <ostream>
#include <string>

#include "driverlink/testkit/fake_dos.h"

namespace driverlink {

// Readable failures in GoogleTest's messages.
void PrintTo(const SendResult& r, std::ostream* out) {
  *out << "outcome " << static_cast<int>(r.outcome) << ", DOS error " << r.dosError;
}
void PrintTo(const IoResult& r, std::ostream* out) {
  *out << "count " << r.count << ", DOS error " << r.dosError;
}

namespace {

// Two lowercase digits per byte, high nibble first, with no separator: the bytes 0x4f 0xff give
// "4fff", so a little-endian word 3 shows as "0300".
std::string hex(const std::vector<uint8_t>& bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string text;
  for (uint8_t b : bytes) {
    text += digits[b >> 4];
    text += digits[b & 0xF];
  }
  return text;
}

// The name parameter is 33 chars so that a 32-character literal fits with its terminating nul;
// only the first 32 bytes are copied, not the nul.
ZoneInfo zone(int16_t hours, int16_t minutes, int16_t seconds,
              const char (&name)[33]) {
  ZoneInfo z{hours, minutes, seconds, {}};
  std::memcpy(z.name, name, 32);
  return z;
}

const uint8_t password[8] = {'S', 'E', 'C', 'R', 'E', 'T', ' ', ' '};
const uint8_t otherPassword[8] = {'O', 'L', 'D', ' ', ' ', ' ', ' ', ' '};

// Calling SetUp inside a test, as the table tests and the handle test do, gives the next step a
// closed channel, a zero password field and a freshly reset FakeDos.
class ChannelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    startChannel();
    testkit::resetFakeDos();
  }
  testkit::FakeDos& dos = testkit::fakeDos;
};

// Expected sender results; dosError(code) builds the one for a call that DOS refused.
constexpr SendResult taken{SendOutcome::Taken, 0};
constexpr SendResult outOfRange{SendOutcome::OutOfRange, 0};
constexpr SendResult refusedByDriver{SendOutcome::Refused, 0};
constexpr SendResult dosError(uint16_t code) { return SendResult{SendOutcome::DosError, code}; }

// Sixteen hex zeros: the 8-byte password field of a run that entered no password.
const char* const zeros = "0000000000000000";
const char* const estName = "EST                             ";
// UTC padded with nul bytes to 32, where estName pads with spaces; its hex is 555443 followed by
// 58 zeros.
const char utcName[33] = "UTC\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0";

// Each expected message is the zero password field, then the command code as a little-endian word,
// then the parameters: setConnection of mode 3 gives 0100 then 0300, and the zone offsets -5 and
// -30 go out in two's complement as fbff and e2ff.
TEST_F(ChannelTest, EachCommandGoesOutInItsWireLayout) {
  struct Case {
    const char* what;
    std::function<SendResult()> send;
    std::string message;  // hex, password field first
  };
  std::string estHex = hex(std::vector<uint8_t>(estName, estName + 32));
  std::string utcHex = "555443" + std::string(58, '0');
  const Case cases[] = {
      {"connection", [] { return setConnection(Connection::AllWritesAndReads); },
       std::string(zeros) + "0100" "0300"},
      {"zones",
       [] { return setZones(zone(-5, -30, 0, "EST                             "),
                            zone(23, 0, 59, utcName)); },
       std::string(zeros) + "0200" "fbff" "e2ff" "0000" + estHex +
           "1700" "0000" "3b00" + utcHex},
      {"option flags", [] { return setOptionFlags(0xA605); },
       std::string(zeros) + "0300" "05a6"},
      {"limits", [] { return setLimits(1, 2, 3, 23, 59, 0); },
       std::string(zeros) + "0400" "0100" "0200" "0300" "1700" "3b00" "0000"},
      {"display", [] { return setDisplay(72, 255, 0x1E); },
       std::string(zeros) + "0500" "4800" "ff00" "1e00"},
      {"password", [] { return setPassword(password); },
       std::string(zeros) + "0600" "5345435245542020"},
  };
  // Whole message sizes in case order: 8 for the password field plus the command length, e.g.
  // zones 8 + 2 + two 38-byte ZoneInfo records = 86.
  const size_t lengths[] = {12, 86, 12, 22, 16, 18};
  for (size_t i = 0; i < std::size(cases); ++i) {
    // Resets the channel and FakeDos so that messages[0] is this case's message alone.
    SetUp();
    EXPECT_EQ(cases[i].send(), taken) << cases[i].what;
    ASSERT_EQ(dos.messages.size(), 1u) << cases[i].what;
    EXPECT_EQ(dos.messages[0].size(), lengths[i]) << cases[i].what;
    EXPECT_EQ(hex(dos.messages[0]), cases[i].message) << cases[i].what;
  }
}

// An out-of-range value gives OutOfRange with no message and no open of CLOCK$, so the checks run
// before the channel is touched. For attributes the text colour is bits 0-2 and the background is
// bits 4-6: 0x1E is 6 on 1 and passes, while 0x19 and 0x91 fail because the intensity bit 3 and
// the blink bit 7 are ignored, which leaves 1 on 1.
TEST_F(ChannelTest, RangeChecksSendNothing) {
  struct Case {
    const char* what;
    std::function<SendResult()> send;
    bool inRange;
  };
  const char (&n)[33] = "EST                             ";
  const Case cases[] = {
      {"mode 0", [] { return setConnection(Connection::Disconnected); }, true},
      {"mode 4", [] { return setConnection(static_cast<Connection>(4)); }, false},
      {"mode -1", [] { return setConnection(static_cast<Connection>(-1)); }, false},
      // Zones: magnitudes up to 23 hours and 59 minutes or seconds, either sign.
      {"zone -23/23", [&] { return setZones(zone(-23, -59, -59, n), zone(23, 59, 59, n)); }, true},
      {"standard hours 24", [&] { return setZones(zone(24, 0, 0, n), zone(0, 0, 0, n)); }, false},
      {"standard hours -24", [&] { return setZones(zone(-24, 0, 0, n), zone(0, 0, 0, n)); }, false},
      {"daylight hours 24", [&] { return setZones(zone(0, 0, 0, n), zone(24, 0, 0, n)); }, false},
      {"daylight hours -24", [&] { return setZones(zone(0, 0, 0, n), zone(-24, 0, 0, n)); }, false},
      {"minutes -60", [&] { return setZones(zone(0, -60, 0, n), zone(0, 0, 0, n)); }, false},
      {"seconds 60", [&] { return setZones(zone(0, 0, 0, n), zone(0, 0, 60, n)); }, false},
      {"hours -32768", [&] { return setZones(zone(-32768, 0, 0, n), zone(0, 0, 0, n)); }, false},
      // Limits are intervals: never negative.
      {"limits 23:59:59", [] { return setLimits(23, 59, 59, 0, 0, 0); }, true},
      {"backward minutes -1", [] { return setLimits(0, -1, 0, 0, 0, 0); }, false},
      {"backward hours 24", [] { return setLimits(24, 0, 0, 0, 0, 0); }, false},
      {"forward seconds 60", [] { return setLimits(0, 0, 0, 0, 0, 60); }, false},
      {"forward hours -1", [] { return setLimits(0, 0, 0, -1, 0, 0); }, false},
      // Display: bytes, and no text in its own background colour.
      {"attribute 0x1E", [] { return setDisplay(0, 0, 0x1E); }, true},
      {"attribute 0x11", [] { return setDisplay(0, 0, 0x11); }, false},
      {"attribute 0x19", [] { return setDisplay(0, 0, 0x19); }, false},
      {"attribute 0x91", [] { return setDisplay(0, 0, 0x91); }, false},
      {"attribute 0x77", [] { return setDisplay(0, 0, 0x77); }, false},
      {"attribute 256", [] { return setDisplay(0, 0, 0x10E); }, false},
      {"column 256", [] { return setDisplay(256, 0, 0x1E); }, false},
      {"row 256", [] { return setDisplay(0, 256, 0x1E); }, false},
      {"column -1", [] { return setDisplay(-1, 0, 0x1E); }, false},
  };
  for (const Case& c : cases) {
    SetUp();
    EXPECT_EQ(c.send(), c.inRange ? taken : outOfRange) << c.what;
    EXPECT_EQ(dos.messages.size(), c.inRange ? 1u : 0u) << c.what;
    if (!c.inRange) {
      EXPECT_EQ(dos.openCalls, 0) << c.what;
    }
  }
}

// dosResult is what the IOCTL write reports. Only a count equal to the whole message is Taken,
// here 12 for the 12-byte connection message; fewer or more is Refused, and a negative count is
// the DOS error of its magnitude. driverWrite's count drops the 8 password bytes: 11 gives 3, 13
// gives 5, and 4 gives 0 rather than a negative number.
TEST_F(ChannelTest, SenderResultFollowsTheCountDosReports) {
  struct Case {
    int32_t dosResult;
    SendResult sender;  // what setConnection returns
    IoResult write;     // what driverWrite returns
  };
  const Case cases[] = {
      {12, taken, {4, 0}},            // whole message taken
      {-5, dosError(5), {0, 5}},      // DOS refused the call
      {0, refusedByDriver, {0, 0}},   // the driver refused the command
      {4, refusedByDriver, {0, 0}},   // not even the password field
      {11, refusedByDriver, {3, 0}},  // short
      {13, refusedByDriver, {5, 0}},  // more than was sent
  };
  const uint8_t command[4] = {1, 0, 3, 0};
  for (const Case& c : cases) {
    SetUp();
    dos.overrideWrite = true;
    dos.writeResult = c.dosResult;
    EXPECT_EQ(setConnection(Connection::AllWritesAndReads), c.sender) << c.dosResult;
    EXPECT_EQ(driverWrite(command, 4), c.write) << c.dosResult;
  }
}

// FakeDos gives handle 5 here; all three IOCTLs reuse it, and closeChannel closes that one handle.
TEST_F(ChannelTest, FirstCallOpensAndLaterCallsReuseTheHandle) {
  DriverStatus status;
  EXPECT_EQ(readStatus(&status), (IoResult{132, 0}));
  EXPECT_EQ(setConnection(Connection::WritesAndPeriodicReads), taken);
  EXPECT_EQ(readStatus(&status), (IoResult{132, 0}));
  EXPECT_EQ(dos.openCalls, 1);
  EXPECT_EQ(dos.handlesUsed, (std::vector<int16_t>{5, 5, 5}));
  closeChannel();
  EXPECT_EQ(dos.closedHandles, (std::vector<int16_t>{5}));

  // SetUp restarts the channel and clears the counters, so a single open after a first write shows
  // that the write opened CLOCK$ itself.
  SetUp();
  EXPECT_EQ(setOptionFlags(0), taken);  // a write may come first too
  EXPECT_EQ(dos.openCalls, 1);
}

// Every later call names the cause, the missing device, not the invalid
// handle that going to DOS with -1 would give.
TEST_F(ChannelTest, FailedOpenIsKeptAndNotRetried) {
  // A negative open result stands for DOS error 2; no IOCTL may go out with it as a handle, which
  // handlesUsed staying empty shows.
  dos.openResult = -2;
  DriverStatus status;
  EXPECT_EQ(readStatus(&status), (IoResult{0, 2}));
  EXPECT_EQ(setConnection(Connection::AllWritesAndReads), dosError(2));
  EXPECT_EQ(readStatus(&status), (IoResult{0, 2}));
  EXPECT_EQ(dos.openCalls, 1);
  EXPECT_TRUE(dos.handlesUsed.empty());
  // A new run tries again; there was nothing to close.
  closeChannel();
  EXPECT_TRUE(dos.closedHandles.empty());
  // No SetUp here, so openCalls keeps counting: the read after closeChannel makes the second open,
  // now giving handle 5.
  dos.openResult = 5;
  EXPECT_EQ(readStatus(&status), (IoResult{132, 0}));
  EXPECT_EQ(dos.openCalls, 2);
}

// A program's start ends whatever an earlier use left open or entered.
TEST_F(ChannelTest, StartEndsAnEarlierUse) {
  // startChannel runs without a reset of FakeDos, so the close of handle 5 and the second open
  // both show in its record, and the password entered before is gone from the next message.
  useCurrentPassword(otherPassword);
  EXPECT_EQ(setConnection(Connection::AllWritesAndReads), taken);
  startChannel();
  EXPECT_EQ(dos.closedHandles, (std::vector<int16_t>{5}));
  EXPECT_EQ(setConnection(Connection::AllWritesAndReads), taken);
  EXPECT_EQ(hex(dos.messages.back()).substr(0, 16), zeros);
  EXPECT_EQ(dos.openCalls, 2);
}

// 192 is maxCommandLength, 200 minus the password field; 193 fails with dosInvalidData 13 before
// CLOCK$ is opened. The accepted write sends 200 bytes and reports 192, the command alone. A read
// longer than 32767 also fails.
TEST_F(ChannelTest, OverlongLengthsAreRefusedBeforeAnythingHappens) {
  uint8_t buffer[200] = {};
  EXPECT_EQ(driverWrite(buffer, 193), (IoResult{0, 13}));
  EXPECT_EQ(dos.openCalls, 0);
  EXPECT_EQ(driverWrite(buffer, 192), (IoResult{192, 0}));
  EXPECT_EQ(dos.messages.back().size(), 200u);
  EXPECT_EQ(driverRead(buffer, 32768), (IoResult{0, 13}));
}

TEST_F(ChannelTest, PasswordFieldCarriesTheEnteredPassword) {
  useCurrentPassword(otherPassword);
  EXPECT_EQ(setConnection(Connection::AllWritesAndReads), taken);
  EXPECT_EQ(hex(dos.messages.back()).substr(0, 16), "4f4c442020202020");

  // A new password that the driver did not take changes nothing.
  for (int32_t refused : {0, 10, -5}) {
    // Three refusals: a DOS count of 0, a count of 10 (short of the 18-byte password message), and
    // -5, a DOS error; none of them may change the password field.
    dos.overrideWrite = true;
    dos.writeResult = refused;
    EXPECT_FALSE(isTaken(setPassword(password))) << refused;
  }
  dos.overrideWrite = false;
  EXPECT_EQ(setConnection(Connection::AllWritesAndReads), taken);
  EXPECT_EQ(hex(dos.messages.back()).substr(0, 16), "4f4c442020202020");
  EXPECT_EQ(setPassword(password), taken);
  // The taken setPassword still carried the old password in its field; only the messages after it
  // carry the new one.
  EXPECT_EQ(hex(dos.messages.back()), "4f4c442020202020" "0600" "5345435245542020");
  EXPECT_EQ(setConnection(Connection::AllWritesAndReads), taken);
  EXPECT_EQ(hex(dos.messages.back()).substr(0, 16), "5345435245542020");

  // No password outlives the run.
  closeChannel();
  // After closeChannel this send opens CLOCK$ again, and its password field is zero once more.
  EXPECT_EQ(setConnection(Connection::AllWritesAndReads), taken);
  EXPECT_EQ(hex(dos.messages.back()).substr(0, 16), zeros);
}

TEST_F(ChannelTest, ReadStatusKeepsOnlyTheBytesThatCame) {
  // Every status byte is 0x11, so any field that was read whole holds a known pattern, e.g.
  // driverSize 0x1111.
  for (size_t i = 0; i < 132; ++i) dos.statusBytes[i] = 0x11;
  DriverStatus status;
  EXPECT_EQ(readStatus(&status), (IoResult{132, 0}));
  EXPECT_EQ(status.driverSize, 0x1111);

  // FakeDos still fills all 132 bytes; the channel must zero everything past the 64 it reported.
  dos.overrideRead = true;
  dos.readResult = 64;
  EXPECT_EQ(readStatus(&status), (IoResult{64, 0}));
  EXPECT_EQ(status.daylightZone.name[1], 0x11);  // byte 63 came
  EXPECT_EQ(status.daylightZone.name[2], 0);     // byte 64 did not
  EXPECT_EQ(status.driverSize, 0);

  // A negative read result is DOS error 1 with count 0, and the whole record is zero, which
  // decodes as Disconnected with no flags.
  dos.readResult = -1;
  EXPECT_EQ(readStatus(&status), (IoResult{0, 1}));
  EXPECT_EQ(status.connection, Connection::Disconnected);
  EXPECT_EQ(status.optionFlags, 0);
}

// The hint is added only to a Refused clause, after a semicolon; Taken gives empty text even with
// a hint, and the DOS error clause ignores the hint.
TEST(ChannelNotTakenReason, NamesTheCauseOfEachOutcome) {
  EXPECT_EQ(notTakenReason(taken, "x"), "");
  EXPECT_EQ(notTakenReason(outOfRange, nullptr), "a value is outside what the driver takes");
  EXPECT_EQ(notTakenReason(dosError(2), "x"), "the driver cannot be reached (DOS error 2)");
  EXPECT_EQ(notTakenReason(refusedByDriver, nullptr), "the driver refused the command");
  EXPECT_EQ(notTakenReason(refusedByDriver, "the password may be wrong"),
            "the driver refused the command; the password may be wrong");
}

}  // namespace
}  // namespace driverlink
