// The hardware clock source on a fake RTC and a fake system clock: the host's
// own clocks are never touched.
#include "simpc/clock_hardware.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "simpc/civil.h"
#include "simpc/clock_source.h"
#include "simpc/driver.h"
#include "simpc/testkit/fake_host_clocks.h"

namespace simpc {
namespace {

int64_t at(int32_t y, int32_t mo, int32_t d, int32_t h, int32_t mi, int32_t s, int32_t micros = 0) {
  return civilToMicros(CivilTime{y, mo, d, h, mi, s, micros});
}

using testkit::pc;

int64_t magnitudeOf(int64_t v) { return v < 0 ? -v : v; }

class HardwareClocks : public ::testing::Test {
 protected:
  void SetUp() override {
    pc = testkit::FakePc{};
    // The RTC began 2026-03-29 00:58:07 at a moment 0.3125 s past a whole
    // monotonic second, and the system clock runs 0.2 s ahead of it.
    pc.rtcEdge = pc.mono - 687'500;
    pc.rtcBase = at(2026, 3, 29, 0, 58, 7);
    pc.realtimeOffset = pc.rtcBase - pc.rtcEdge + 200'000;
    startHardwareSource(testkit::fakeHostClocks);
    std::string error;
    ASSERT_TRUE(newHardwareMachine("/dev/rtc0", &machine, &error)) << error;
    startHardwareSource(testkit::fakeHostClocks);  // forget what creating the machine learned
  }
  void TearDown() override { finishHardwareSource(); }

  int64_t readCalendarNow() {
    std::string error;
    EXPECT_TRUE(prepareHardwareCalendar(machine, &error)) << error;
    return readCalendar(machine, machineNow(machine));
  }

  Machine machine{};
};

TEST_F(HardwareClocks, ReadingsFollowTheRtcsOwnSecondChanges) {
  struct Case {
    const char* what;
    int64_t sleepLateness;
    int64_t readCost;
    int64_t tolerance;
    int64_t learning;  // at most
  } cases[] = {
      {.what = "prompt wake-ups", .sleepLateness = 60, .readCost = 20, .tolerance = 600, .learning = 1'100'000},
      {.what = "late wake-ups: pinned at the next change",
       .sleepLateness = 3'000,
       .readCost = 20,
       .tolerance = 100,
       .learning = 2'100'000},
      {.what = "slow reads: the narrowest gap is kept",
       .sleepLateness = 60,
       .readCost = 1'500,
       .tolerance = 1'600,
       .learning = 3'100'000},
  };
  for (const Case& c : cases) {
    SetUp();
    pc.sleepLateness = c.sleepLateness;
    pc.readCost = c.readCost;
    const int64_t start = pc.mono;
    const int64_t reading = readCalendarNow();
    EXPECT_LE(pc.mono - start, c.learning) << c.what;
    EXPECT_NEAR(reading, pc.rtcAt(pc.mono) + (pc.mono - pc.nextEdge(pc.mono - microsPerSecond)), c.tolerance)
        << c.what;
    // Carried on the monotonic clock: half a second later, half a second on.
    pc.mono += 500'000;
    const int64_t later = readCalendar(machine, machineNow(machine));
    EXPECT_EQ(later - reading, 500'000) << c.what;
    EXPECT_EQ(floorDivide(later, microsPerSecond), floorDivide(pc.rtcAt(pc.mono), microsPerSecond)) << c.what;
  }
}

// A phase learned by reads a millisecond apart is pinned again by a reading
// that waits just before the change it foretells, as a sample does.
TEST_F(HardwareClocks, AWaitAtTheChangePinsThePhaseAgain) {
  readCalendarNow();
  const int64_t edge = pc.nextEdge(pc.mono);
  pc.mono = edge - 3'000;
  readCalendar(machine, machineNow(machine));
  pc.mono += 10'000;
  EXPECT_NEAR(readCalendar(machine, machineNow(machine)), pc.rtcExactly(pc.mono), 50);
}

TEST_F(HardwareClocks, AStoppedRtcReadsAsItStands) {
  pc.rtcStopped = true;
  const int64_t reading = readCalendarNow();
  EXPECT_EQ(reading, pc.rtcBase);
  pc.mono += 3'000'000;
  EXPECT_EQ(readCalendar(machine, machineNow(machine)), pc.rtcBase);
}

TEST_F(HardwareClocks, AnRtcThatCannotBeOpenedIsSaid) {
  std::string error;
  Machine other{};
  EXPECT_FALSE(newHardwareMachine("/dev/rtc9", &other, &error));
  EXPECT_NE(error.find("/dev/rtc9"), std::string::npos) << error;
  std::memcpy(machine.rtcDevice, "/dev/rtc9", 10);
  EXPECT_FALSE(prepareHardwareCalendar(machine, &error));
  EXPECT_NE(error.find("cannot open the RTC"), std::string::npos) << error;
}

// A set must leave the RTC's second changes on the set time's second
// boundaries, whichever half of its second the set time lies in.
TEST_F(HardwareClocks, SetsPutTheRtcsSecondChangesOnTheSetTimesBoundaries) {
  for (const int64_t fraction : {0, 10'000, 490'000, 500'000, 510'000, 990'000}) {
    SetUp();
    const int64_t now = machineNow(machine);
    const int64_t value = at(2031, 12, 31, 23, 59, 58, static_cast<int32_t>(fraction));
    std::string why;
    ASSERT_TRUE(setCalendar(machine, now, value, &why)) << why;
    // The phase is learned first (here 0.3 s), the write waits for its
    // moment (up to a second), and its verification for the change it
    // brings (half a second after it).
    EXPECT_LE(pc.mono - now, 1'850'000) << fraction;
    // The set time's second boundaries lie at firstBoundary + j seconds,
    // where it shows floor(value) + 1 + j seconds.
    const int64_t firstBoundary = now + microsPerSecond - fraction;
    const int64_t edge = pc.nextEdge(pc.mono);
    const int64_t j = floorDivide(edge - firstBoundary + microsPerSecond / 2, microsPerSecond);
    EXPECT_NEAR(edge, firstBoundary + j * microsPerSecond, 200) << fraction;
    EXPECT_EQ(pc.rtcAt(edge), value - fraction + (1 + j) * microsPerSecond)
        << fraction << ": " << formatTimeText(pc.rtcAt(edge));
    // The source knows the phase it set.
    EXPECT_NEAR(readCalendar(machine, machineNow(machine)), value + (pc.mono - now), 200) << fraction;
  }
}

// Chips differ in what a set does to their phase. Whatever the chip, a set
// ends with the calendar clock reading the set time to the millisecond; one
// that did not land where it should is learned from and made again, and the
// next run's set, with what was learned, lands at its first write.
TEST_F(HardwareClocks, SetsVerifyThemselvesOnEveryKindOfChip) {
  struct Chip {
    const char* what;
    int64_t setDelay;
    bool keepsPhase;
    int writes;  // in the first run
  } chips[] = {
      {"divider restarted: new second 0.5 s after the write", 500'000, false, 1},
      {"new second 1 s after the write", 1'000'000, false, 2},
      {"phase kept whatever the write's timing", 500'000, true, 2},
  };
  for (const Chip& chip : chips) {
    // Set times whose boundaries lie well away from the RTC's old phase
    // (0.3125 s into the monotonic second): a set planned near it cannot
    // tell a kept phase from the chip's spread, and needs no second write.
    for (const int32_t fraction : {0, 250'000, 500'000}) {
      SetUp();
      pc.setDelay = chip.setDelay;
      pc.keepsPhase = chip.keepsPhase;
      const int64_t oldPhase = floorModulo(pc.rtcEdge, microsPerSecond);
      int64_t now = machineNow(machine);
      int64_t value = at(2031, 6, 30, 12, 0, 0, fraction);
      std::string why;
      for (int run = 1; run <= 2; ++run) {
        SCOPED_TRACE(std::string(chip.what) + ", fraction " + std::to_string(fraction) + ", run " +
                     std::to_string(run));
        pc.rtcSets = 0;
        ASSERT_TRUE(setCalendar(machine, now, value, &why)) << why;
        EXPECT_EQ(pc.rtcSets, run == 1 ? chip.writes : 1);
        EXPECT_EQ(machine.rtc.keepsPhase, chip.keepsPhase);
        const int64_t wanted = value + (pc.mono - now);
        EXPECT_NEAR(readCalendar(machine, machineNow(machine)), wanted, 1'000);
        EXPECT_NEAR(pc.rtcExactly(pc.mono) + machine.rtc.offsetMicros, wanted, 1'000);
        if (chip.keepsPhase) {
          EXPECT_EQ(floorModulo(pc.rtcEdge, microsPerSecond), oldPhase);
          EXPECT_LE(magnitudeOf(machine.rtc.offsetMicros), microsPerSecond / 2);
        } else {
          EXPECT_LE(magnitudeOf(machine.rtc.offsetMicros), 2'000);
          if (chip.writes > 1) {
            EXPECT_NEAR(machine.rtc.setDelayMicros, chip.setDelay, 2'000);
          }
        }
        // The next run: a new process with the machine's state, a set by an
        // odd amount.
        startHardwareSource(testkit::fakeHostClocks);
        pc.mono += 7'654'321;
        now = machineNow(machine);
        value = wanted + 7'654'321 + 3'217'000;
      }
    }
  }
}

// A write held up past its moment takes the next second's moment, up to
// twice, then is made late rather than not at all.
TEST_F(HardwareClocks, ASetDelayedByTheSchedulerIsMadeAgain) {
  pc.sleepLateness = 3'000;  // every sleep ends 3 ms late: beyond what is taken
  readCalendarNow();
  const int64_t now = machineNow(machine);
  std::string why;
  ASSERT_TRUE(setCalendar(machine, now, at(2030, 1, 1, 0, 0, 0, 250'000), &why)) << why;
  EXPECT_EQ(pc.rtcSets, 1) << "a late moment is passed by, not written";
  // Three moments a second apart, the first within a second, and the
  // change the write brings half a second after it.
  EXPECT_LE(pc.mono - now, 3'600'000);
}

// Within the boot of the machine's fingerprint, a learning reads without
// pause around the change it foretells: one change, pinned to the reads,
// where polling a millisecond apart with late wake-ups needs a second one.
TEST_F(HardwareClocks, AFingerprintOfThisBootPinsTheNextChange) {
  readCalendarNow();
  keepHardwareFindings(machine);
  startHardwareSource(testkit::fakeHostClocks);  // a later run
  pc.mono += 10'000'000;
  pc.sleepLateness = 3'000;
  const int64_t start = pc.mono;
  const int64_t reading = readCalendarNow();
  EXPECT_NEAR(reading, pc.rtcExactly(pc.mono), 50);
  EXPECT_LE(pc.mono - start, 1'000'000);
  EXPECT_FALSE(rtcSetElsewhere());
}

TEST_F(HardwareClocks, RefusedSetsChangeNothingAndSayWhich) {
  const int64_t rtcBefore = pc.rtcBase;
  std::string why;
  pc.setRtcError = EACCES;
  EXPECT_FALSE(setCalendar(machine, machineNow(machine), at(2030, 1, 1, 0, 0, 0), &why));
  EXPECT_NE(why.find("calendar clock (RTC)"), std::string::npos) << why;
  EXPECT_NE(why.find("CAP_SYS_TIME"), std::string::npos) << why;
  EXPECT_EQ(pc.rtcBase, rtcBefore);

  pc.setRtcError = 0;
  EXPECT_FALSE(setCalendar(machine, machineNow(machine), at(2100, 1, 1, 0, 0, 0), &why));
  EXPECT_NE(why.find("1980-2099"), std::string::npos) << why;
  EXPECT_FALSE(setCalendar(machine, machineNow(machine), at(1979, 12, 31, 23, 59, 59), &why));
  EXPECT_EQ(pc.rtcSets, 0);

  pc.setRealtimeError = EPERM;
  EXPECT_FALSE(setDos(machine, machineNow(machine), at(2030, 1, 1, 0, 0, 0), &why));
  EXPECT_NE(why.find("DOS clock (system clock)"), std::string::npos) << why;
  EXPECT_EQ(pc.realtimeSets, 0);
}

// The DOS clock is the system clock in the driver's zone, not the host's.
TEST_F(HardwareClocks, TheDosClockIsTheSystemClockInTheDriversZone) {
  machine.driver.optionFlags = optionDaylight;
  machine.driver.daylightZone.offsetHours = -2;  // UTC = local - 2 h
  const int64_t now = machineNow(machine);
  EXPECT_EQ(readDos(machine, now), pc.mono + pc.realtimeOffset + 2 * 3600 * microsPerSecond);
  std::string why;
  ASSERT_TRUE(setDos(machine, now, at(2027, 6, 1, 14, 0, 0), &why)) << why;
  EXPECT_EQ(pc.mono + pc.realtimeOffset, at(2027, 6, 1, 12, 0, 0) + (pc.mono - now));
}

// A DOS write that the host half refuses is no write at all.
TEST_F(HardwareClocks, ADosWriteWhoseRtcSetIsRefusedLeavesTheSystemClock) {
  machine.driver.connection = 1;
  const int64_t systemBefore = pc.realtimeOffset;
  pc.setRtcError = EACCES;
  std::string why;
  EXPECT_EQ(dosWrite(machine, machineNow(machine), at(2030, 5, 5, 5, 5, 5), &why), DosWrite::refused);
  EXPECT_NE(why.find("RTC"), std::string::npos) << why;
  EXPECT_NEAR(pc.realtimeOffset, systemBefore, 100);

  machine.driver.optionFlags = optionNoTimeChanges;
  pc.setRtcError = 0;
  EXPECT_EQ(dosWrite(machine, machineNow(machine), at(2030, 5, 5, 5, 5, 5), &why), DosWrite::ignored);
  EXPECT_EQ(pc.rtcSets, 0);
}

// A DOS read never sets the system clock, except the one read after a
// command into mode 3 (the S=C sequence), which sets it from the RTC. Mode 3
// answers from the RTC (the samples of S=C and the daily correction are the
// RTC's time), the other modes from the system clock.
TEST_F(HardwareClocks, OnlyAReadAfterACommandIntoModeThreeSetsTheSystemClock) {
  machine.driver.connection = 1;
  int64_t now = machineNow(machine);
  EXPECT_EQ(dosReading(machine, now), readDos(machine, now));
  machine.driver.connection = 3;
  now = machineNow(machine);
  EXPECT_EQ(dosReading(machine, now), readCalendar(machine, now));
  EXPECT_EQ(pc.realtimeSets, 0);

  std::vector<uint8_t> command(12, 0);
  command[8] = 1;
  command[10] = 3;
  ASSERT_TRUE(obeyCommand(machine, machineNow(machine), command.data(), command.size()));
  now = machineNow(machine);
  std::string why;
  const int64_t local = dosReading(machine, now, &why);
  EXPECT_EQ(pc.realtimeSets, 1) << why;
  const int64_t rtc = readCalendar(machine, now);
  EXPECT_EQ(local, rtc);  // zero offsets
  EXPECT_NEAR(pc.mono + pc.realtimeOffset, rtc + (pc.mono - now), 5);
  (void)dosReading(machine, machineNow(machine));
  EXPECT_EQ(pc.realtimeSets, 1);
}

// A refused sync shows in the run that asked for it: its mode-3 reads then
// tell the system clock's time, until a sync is made. Other runs still read
// the RTC in mode 3.
TEST_F(HardwareClocks, ARefusedSyncShowsInTheRunThatAskedForIt) {
  std::vector<uint8_t> command(12, 0);
  command[8] = 1;
  command[10] = 3;
  const auto intoModeThree = [&] { ASSERT_TRUE(obeyCommand(machine, machineNow(machine), command.data(), 12)); };
  const struct {
    const char* what;
    int setError;
    uint16_t options;
  } refusals[] = {
      {.what = "no CAP_SYS_TIME", .setError = EPERM, .options = 0},
      {.what = "no time changes", .setError = 0, .options = optionNoTimeChanges},
  };
  for (const auto& r : refusals) {
    SCOPED_TRACE(r.what);
    pc.setRealtimeError = r.setError;
    machine.driver.optionFlags = r.options;
    intoModeThree();
    bool refused = false;
    std::string why;
    int64_t now = machineNow(machine);
    EXPECT_EQ(dosReading(machine, now, &why, &refused), readDos(machine, now));
    EXPECT_TRUE(refused);
    EXPECT_EQ(why.empty(), r.setError == 0) << why;
    now = machineNow(machine);
    EXPECT_EQ(dosReading(machine, now, nullptr, &refused), readDos(machine, now));
    bool otherRun = false;
    now = machineNow(machine);
    EXPECT_EQ(dosReading(machine, now, nullptr, &otherRun), readCalendar(machine, now));

    // Allowed again, the next sync is made and the run reads the RTC again.
    pc.setRealtimeError = 0;
    machine.driver.optionFlags = 0;
    intoModeThree();
    now = machineNow(machine);
    EXPECT_EQ(dosReading(machine, now, nullptr, &refused), readCalendar(machine, now));
    EXPECT_FALSE(refused);
    // Put the system clock off the RTC again for the next case.
    pc.realtimeOffset += 1'500'000;
  }
  EXPECT_EQ(pc.realtimeSets, 2);
}

// The RTC's phase is the fingerprint of the last set or learning: a later
// learning that finds it moved by more than a few ms (a whole second
// aside) says that another program set the RTC, and the offset that set made
// wrong is dropped. Only within one boot.
TEST_F(HardwareClocks, AnotherWritersSetIsFoundByThePhase) {
  struct Case {
    const char* what;
    int64_t moved;
    uint64_t boot;
    bool found;
  } cases[] = {
      {"untouched", 0, 1, false},
      {"within the learning's uncertainty", 3'000, 1, false},
      {"set 40 ms later in its second", 40'000, 1, true},
      {"set 300 ms earlier", -300'000, 1, true},
      {"a whole second: for the range check", 1'000'000, 1, false},
      {"after a reboot: cannot be told", 40'000, 2, false},
  };
  for (const Case& c : cases) {
    SetUp();
    machine.rtc.offsetMicros = 123'000;
    readCalendarNow();
    keepHardwareFindings(machine);
    EXPECT_FALSE(rtcSetElsewhere()) << c.what;
    EXPECT_NEAR(machine.rtc.edgeMonotonic, pc.nextEdge(pc.mono) - microsPerSecond, 1'000) << c.what;
    // A later run, ten seconds on.
    startHardwareSource(testkit::fakeHostClocks);
    pc.mono += 10'000'000;
    pc.rtcEdge += c.moved;
    pc.bootId = c.boot;
    const int64_t reading = readCalendarNow();
    EXPECT_EQ(rtcSetElsewhere(), c.found) << c.what;
    EXPECT_NEAR(reading, pc.rtcExactly(pc.mono) + (c.found ? 0 : 123'000), 1'000) << c.what;
    keepHardwareFindings(machine);
    EXPECT_EQ(machine.rtc.otherWriterFoundMicros != 0, c.found) << c.what;
    EXPECT_EQ(machine.rtc.offsetMicros, c.found ? 0 : 123'000) << c.what;
    // A set made here clears the finding.
    std::string why;
    ASSERT_TRUE(setCalendar(machine, machineNow(machine), at(2030, 1, 1, 0, 0, 0), &why)) << why;
    EXPECT_EQ(machine.rtc.otherWriterFoundMicros, 0) << c.what;
  }
}

TEST_F(HardwareClocks, NtpStateAsTheKernelTellsIt) {
  for (const int state : {1, 0, -EPERM}) {
    pc.ntp = state;
    EXPECT_EQ(systemClockSynchronised(), state == 1) << state;
  }
}

TEST(HardwareState, AHardwareMachineSurvivesItsState) {
  Machine m = newMachine(false, 1000);
  m.mode = MachineMode::hardware;
  m.systemClockSyncPending = true;
  std::memcpy(m.rtcDevice, "/dev/rtc1", 10);
  const std::vector<uint8_t> bytes = encodeState(m);
  Machine back{};
  std::string reason;
  ASSERT_TRUE(decodeState(bytes.data(), bytes.size(), &back, &reason)) << reason;
  EXPECT_EQ(back.mode, MachineMode::hardware);
  EXPECT_TRUE(back.systemClockSyncPending);
  EXPECT_STREQ(back.rtcDevice, "/dev/rtc1");
}

// What a set learned of the chip is in the state, so the next run starts
// right; a state of format 3 reads with nothing learned.
TEST(HardwareState, WhatWasLearnedOfTheRtcSurvivesItsState) {
  Machine m = newMachine(false, 1000);
  m.mode = MachineMode::hardware;
  std::memcpy(m.rtcDevice, "/dev/rtc0", 10);
  m.rtc = RtcKnowledge{998'000, true, -312'345, 0xFEDCBA9876543210u, 5'000'123'456, 1'000'000'000, 77};
  std::vector<uint8_t> bytes = encodeState(m);
  Machine back{};
  std::string reason;
  ASSERT_TRUE(decodeState(bytes.data(), bytes.size(), &back, &reason)) << reason;
  EXPECT_EQ(back.rtc.setDelayMicros, 998'000);
  EXPECT_TRUE(back.rtc.keepsPhase);
  EXPECT_EQ(back.rtc.offsetMicros, -312'345);
  EXPECT_EQ(back.rtc.bootId, 0xFEDCBA9876543210u);
  EXPECT_EQ(back.rtc.edgeMonotonic, 5'000'123'456);
  EXPECT_EQ(back.rtc.edgeValue, 1'000'000'000);
  EXPECT_EQ(back.rtc.otherWriterFoundMicros, 77);

  // The same machine as format 3 wrote it: the RTC block (and the later
  // sequence byte) cut off.
  const size_t v3Payload = bytes.size() - 16 - 4 - 49 - 1;
  std::vector<uint8_t> v3(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(16 + v3Payload));
  v3[8] = 3;
  for (int i = 0; i < 4; ++i) v3[12 + i] = static_cast<uint8_t>(v3Payload >> (8 * i));
  uint32_t hash = 2166136261u;
  for (size_t i = 16; i < v3.size(); ++i) hash = (hash ^ v3[i]) * 16777619u;
  for (int i = 0; i < 4; ++i) v3.push_back(static_cast<uint8_t>(hash >> (8 * i)));
  ASSERT_TRUE(decodeState(v3.data(), v3.size(), &back, &reason)) << reason;
  EXPECT_EQ(back.rtc.setDelayMicros, 0);
  EXPECT_FALSE(back.rtc.keepsPhase);
  EXPECT_EQ(back.rtc.offsetMicros, 0);
  EXPECT_STREQ(back.rtcDevice, "/dev/rtc0");

  m.rtc.offsetMicros = 1'000'000;  // a whole second is never an offset
  bytes = encodeState(m);
  EXPECT_FALSE(decodeState(bytes.data(), bytes.size(), &back, &reason));
}

}  // namespace
}  // namespace simpc

namespace simpc {
namespace {

// The host's own open of the RTC: only a character device is taken, and
// nothing that is not one is waited on (a FIFO without a writer would hold
// a plain open for reading forever).
TEST(HostRtcOpen, OnlyACharacterDeviceIsTaken) {
  char pattern[] = "/tmp/rtc_open_test.XXXXXX";
  const std::string dir = mkdtemp(pattern);
  const std::string fifo = dir + "/fifo";
  const std::string file = dir + "/file";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  std::FILE* f = std::fopen(file.c_str(), "w");
  ASSERT_NE(f, nullptr);
  std::fclose(f);
  const HostClockOps& host = realHostClocks();
  for (const std::string& path : {fifo, file, dir}) EXPECT_EQ(host.openRtc(path.c_str()), notCharacterDevice) << path;
  EXPECT_EQ(host.openRtc((dir + "/missing").c_str()), -ENOENT);
  const int fd = host.openRtc("/dev/null");
  EXPECT_GE(fd, 0);
  if (fd >= 0) host.closeRtc(fd);
  std::remove(fifo.c_str());
  std::remove(file.c_str());
  rmdir(dir.c_str());
}

}  // namespace
}  // namespace simpc
