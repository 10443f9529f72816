/*
 * Tests encodeState and decodeState through the file bytes. One test checks a round trip that must
 * reproduce identical bytes. Another feeds a table of damaged or out-of-range inputs, each of
 * which must be rejected with a reason containing a given phrase. A third checks that states in
 * formats 1 and 2 read back with no drift, an unknown log length and a derived true-time offset.
 */
#include "simpc/state_codec.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "simpc/civil.h"
#include "simpc/machine_record.h"
#include "simpc/testkit/temp_machine.h"

namespace simpc {
namespace {

using namespace simpc::testkit;

TEST(MachineStateFile, RoundTrip) {
  Machine m = newMachine(true, 2500);
  m.virtualNowMicros = -7;
  m.faults = faultShortRead | faultStoppedDos;
  m.windows = true;
  m.driver.daylightZone.offsetSeconds = -59;
  m.driftPpb = -1234567;
  m.trueOffsetMicros = 42;
  m.restoring = true;
  // With restoring set, mode 0 must encode as byte 1, which keeps it distinct from not restoring
  // (byte 0).
  m.connectionToRestore = 0;
  const std::vector<uint8_t> bytes = encodeState(m);
  Machine back{};
  std::string reason;
  ASSERT_TRUE(decodeState(bytes.data(), bytes.size(), &back, &reason)) << reason;
  // Re-encoding the decoded machine must give the very same bytes, checksum included, which covers
  // every field and not only those checked below.
  EXPECT_EQ(encodeState(back), bytes);
  EXPECT_EQ(back.stepMicros, 2500);
  EXPECT_EQ(back.virtualNowMicros, -7);
  EXPECT_EQ(back.driftPpb, -1234567);
  EXPECT_EQ(back.trueOffsetMicros, 42);
  EXPECT_TRUE(back.restoring);
  EXPECT_EQ(back.connectionToRestore, 0);
  // A state of the format before has no mode to restore.
  const std::vector<uint8_t> older = olderFormat(m, 4);
  ASSERT_TRUE(decodeState(older.data(), older.size(), &back, &reason)) << reason;
  EXPECT_FALSE(back.restoring);
  // A format 4 state has no sequence byte, so back has restoring false; with that one field
  // cleared in m, the two machines must encode alike.
  m.restoring = false;
  EXPECT_EQ(encodeState(back), encodeState(m));
}

TEST(MachineStateFile, UnreadableStatesNamed) {
  const std::vector<uint8_t> good = encodeState(newMachine(true, 1000));
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    const char* reason;
  };
  std::vector<Case> cases;
  // Empty input skips the magic comparison and fails the header length. Sixteen bytes pass the
  // header but fall short of header, payload and checksum.
  cases.push_back({"empty", {}, "truncated"});
  cases.push_back({"header only", std::vector<uint8_t>(good.begin(), good.begin() + 16), "truncated"});
  cases.push_back({"last byte missing", std::vector<uint8_t>(good.begin(), good.end() - 1), "truncated"});
  std::vector<uint8_t> longer = good;
  longer.push_back(0);
  cases.push_back({"trailing byte", longer, "corrupt"});
  std::vector<uint8_t> flipped = good;
  // Byte 100 lies inside the payload, which starts at byte 16, so only the checksum comparison
  // catches the flip.
  flipped[100] ^= 0x01;
  cases.push_back({"bit flip", flipped, "checksum"});
  std::vector<uint8_t> newer = good;
  // Makes the format 127, above stateFormat, so the newer-format check fires before any size
  // check.
  newer[8] = 0x7F;
  cases.push_back({"newer format", newer, "newer format"});
  cases.push_back({"foreign", {'[', 't', 'y', 'm', ']', '\n'}, "foreign"});
  Machine fast = newMachine(true, 1000);
  fast.driftPpb = maxDriftPpb + 1;
  cases.push_back({"drift beyond the largest", encodeState(fast), "invalid field"});
  // Huge moments with a valid checksum: every sum of them would overflow.
  const auto withField = [](void (*set)(Machine&)) {
    Machine m = newMachine(true, 1000);
    set(m);
    return encodeState(m);
  };
  cases.push_back({"calendar far back", withField([](Machine& m) { m.calendar.valueMicros = INT64_MIN; }),
                   "a time or the step"});
  cases.push_back({"DOS reference far on", withField([](Machine& m) { m.dos.referenceMicros = INT64_MAX; }),
                   "a time or the step"});
  // timeLineLimitMicros + 1 is the smallest value outside the accepted range, whereas the calendar
  // and DOS cases use the int64 extremes.
  cases.push_back({"machine time past 2200", withField([](Machine& m) { m.virtualNowMicros = timeLineLimitMicros + 1; }),
                   "a time or the step"});
  cases.push_back({"true time's offset", withField([](Machine& m) { m.trueOffsetMicros = -timeLineLimitMicros - 1; }),
                   "a time or the step"});
  cases.push_back({"a huge step", withField([](Machine& m) { m.stepMicros = maxStepMicros + 1; }),
                   "a time or the step"});
  for (const Case& c : cases) {
    Machine m{};
    std::string reason;
    EXPECT_FALSE(decodeState(c.bytes.data(), c.bytes.size(), &m, &reason)) << c.name;
    // Only a phrase of the reason must match, so the byte counts inside truncated messages may
    // vary.
    EXPECT_NE(reason.find(c.reason), std::string::npos) << c.name << ": " << reason;
  }
}

// Older states read as their machine with no drift and the log counted as
// the file stands; in virtual mode true time starts at the calendar clock as
// loaded (here set away from its start).
TEST(MachineStateFile, OlderFormatsReadAsTheirMachine) {
  Machine original = newMachine(true, 2500);
  original.virtualNowMicros = 123456789;
  original.logLength = 42;
  // The calendar is set away from the machine's own time, so the offset derived for older formats
  // is not zero.
  const int64_t calendar = civilToMicros(CivilTime{2001, 2, 3, 4, 5, 6, 70000});
  setCalendar(original, original.virtualNowMicros, calendar);
  for (uint32_t format : {1u, 2u}) {
    const std::vector<uint8_t> bytes = olderFormat(original, format);
    Machine m{};
    std::string reason;
    ASSERT_TRUE(decodeState(bytes.data(), bytes.size(), &m, &reason)) << format << ": " << reason;
    EXPECT_EQ(m.mode, MachineMode::virtualTime) << format;
    EXPECT_EQ(m.virtualNowMicros, 123456789) << format;
    EXPECT_EQ(m.logLength, logLengthUnknown) << format;
    EXPECT_EQ(m.driftPpb, 0) << format;
    EXPECT_EQ(trueTime(m, m.virtualNowMicros), calendar) << format;
    Machine expected = original;
    // decodeState derives the offset as calendar minus 123456789, and the expected machine carries
    // the same value.
    expected.trueOffsetMicros = calendar - original.virtualNowMicros;
    // The older formats cannot hold the log's length, which reads back as logLengthUnknown, so it
    // is copied back before comparing.
    m.logLength = original.logLength;
    EXPECT_EQ(encodeState(m), encodeState(expected)) << format;
  }
  Machine live = newMachine(false, 1000);
  setCalendar(live, hostNowMicros(), calendar);
  // A live machine in format 2 shows that the offset is derived only in virtual mode, so here it
  // stays 0.
  const std::vector<uint8_t> bytes = olderFormat(live, 2);
  Machine m{};
  std::string reason;
  ASSERT_TRUE(decodeState(bytes.data(), bytes.size(), &m, &reason)) << reason;
  EXPECT_EQ(m.trueOffsetMicros, 0);  // live: true time is the host's
}

}  // namespace
}  // namespace simpc
