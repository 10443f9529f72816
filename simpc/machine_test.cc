#include "simpc/machine.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "simpc/civil.h"
#include "simpc/driver.h"

namespace simpc {
namespace {

// A throw-away machine directory, named by SIMPC_DIR for the test's length.
struct TempMachine {
  std::string dir;
  TempMachine() {
    char pattern[] = "/tmp/simpc_machine_test.XXXXXX";
    dir = std::string(mkdtemp(pattern)) + "/pc";
    setenv("SIMPC_DIR", dir.c_str(), 1);
  }
  ~TempMachine() { std::filesystem::remove_all(std::filesystem::path(dir).parent_path()); }
  std::string state() const { return dir + "/state"; }
};

std::vector<uint8_t> readBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}
void writeBytes(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

TEST(StateFile, RoundTrip) {
  Machine m = newMachine(true, 2500);
  m.virtualNowMicros = -7;
  m.faults = faultShortRead | faultStoppedDos;
  m.windows = true;
  m.driver.daylightZone.offsetSeconds = -59;
  const std::vector<uint8_t> bytes = encodeState(m);
  Machine back{};
  std::string reason;
  ASSERT_TRUE(decodeState(bytes.data(), bytes.size(), &back, &reason)) << reason;
  EXPECT_EQ(encodeState(back), bytes);
  EXPECT_EQ(back.stepMicros, 2500);
  EXPECT_EQ(back.virtualNowMicros, -7);
}

TEST(StateFile, UnreadableStatesNamed) {
  const std::vector<uint8_t> good = encodeState(newMachine(true, 1000));
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    const char* reason;
  };
  std::vector<Case> cases;
  cases.push_back({"empty", {}, "truncated"});
  cases.push_back({"header only", std::vector<uint8_t>(good.begin(), good.begin() + 16), "truncated"});
  cases.push_back({"last byte missing", std::vector<uint8_t>(good.begin(), good.end() - 1), "truncated"});
  std::vector<uint8_t> longer = good;
  longer.push_back(0);
  cases.push_back({"trailing byte", longer, "corrupt"});
  std::vector<uint8_t> flipped = good;
  flipped[100] ^= 0x01;
  cases.push_back({"bit flip", flipped, "checksum"});
  std::vector<uint8_t> newer = good;
  newer[8] = 2;
  cases.push_back({"newer format", newer, "newer format"});
  cases.push_back({"foreign", {'[', 't', 'y', 'm', ']', '\n'}, "foreign"});
  for (const Case& c : cases) {
    Machine m{};
    std::string reason;
    EXPECT_FALSE(decodeState(c.bytes.data(), c.bytes.size(), &m, &reason)) << c.name;
    EXPECT_NE(reason.find(c.reason), std::string::npos) << c.name << ": " << reason;
  }
}

TEST(Storage, CreatedOnFirstUseAndPersistent) {
  TempMachine pc;
  Machine m{};
  std::string error;
  ASSERT_TRUE(loadMachine(&m, &error)) << error;
  EXPECT_FALSE(m.virtualMode);
  EXPECT_EQ(m.driver.connection, 3);
  ASSERT_TRUE(std::filesystem::exists(pc.state()));

  ASSERT_TRUE(replaceMachine(newMachine(true, 1000), &error)) << error;
  ASSERT_TRUE(updateMachine([](Machine& x, std::vector<std::string>& log) {
    x.virtualNowMicros += 42;
    log.push_back("first");
    log.push_back("second");
  }, &error)) << error;
  // Nothing but the three files: no temporary left behind.
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(pc.dir)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"lock", "log", "state"}));

  Machine decoded{};
  const std::vector<uint8_t> bytes = readBytes(pc.state());
  std::string reason;
  ASSERT_TRUE(decodeState(bytes.data(), bytes.size(), &decoded, &reason));
  EXPECT_EQ(decoded.virtualNowMicros, 42);
  std::string log;
  ASSERT_TRUE(readLog(&log, true, &error));
  EXPECT_EQ(log, "first\nsecond\n");
  ASSERT_TRUE(readLog(&log, false, &error));
  EXPECT_EQ(log, "");
}

TEST(Storage, CorruptStateReportedNeverReset) {
  TempMachine pc;
  std::string error;
  ASSERT_TRUE(replaceMachine(newMachine(true, 1000), &error));
  std::vector<uint8_t> bytes = readBytes(pc.state());
  bytes.resize(bytes.size() / 2);
  writeBytes(pc.state(), bytes);
  Machine m{};
  EXPECT_FALSE(loadMachine(&m, &error));
  EXPECT_NE(error.find(pc.state() + ": truncated"), std::string::npos) << error;
  EXPECT_FALSE(updateMachine([](Machine&, std::vector<std::string>&) {}, &error));
  EXPECT_EQ(readBytes(pc.state()), bytes);
}

// A second process's change is seen by a process that holds the record in
// its cache.
TEST(Storage, CacheSeesOtherWriters) {
  TempMachine pc;
  std::string error;
  ASSERT_TRUE(replaceMachine(newMachine(true, 1000), &error));
  Machine m{};
  ASSERT_TRUE(loadMachine(&m, &error));
  EXPECT_FALSE(m.windows);
  const pid_t child = fork();
  if (child == 0) {
    Machine fresh = newMachine(true, 1000);
    fresh.windows = true;
    std::string e;
    _exit(replaceMachine(fresh, &e) ? 0 : 1);
  }
  int status = 0;
  waitpid(child, &status, 0);
  ASSERT_EQ(status, 0);
  ASSERT_TRUE(loadMachine(&m, &error));
  EXPECT_TRUE(m.windows);
}

// Concurrent read-modify-write cycles lose nothing under the lock.
TEST(Storage, ConcurrentUpdatesAreAtomic) {
  TempMachine pc;
  std::string error;
  ASSERT_TRUE(replaceMachine(newMachine(true, 1000), &error));
  const int processes = 4;
  const int rounds = 25;
  std::vector<pid_t> children;
  for (int p = 0; p < processes; ++p) {
    const pid_t child = fork();
    if (child == 0) {
      std::string e;
      for (int i = 0; i < rounds; ++i) {
        if (!updateMachine([](Machine& x, std::vector<std::string>& log) {
              x.virtualNowMicros += 1;
              log.push_back("tick");
            }, &e)) {
          _exit(1);
        }
      }
      _exit(0);
    }
    children.push_back(child);
  }
  for (pid_t child : children) {
    int status = 0;
    waitpid(child, &status, 0);
    EXPECT_EQ(status, 0);
  }
  Machine m{};
  ASSERT_TRUE(loadMachine(&m, &error));
  EXPECT_EQ(m.virtualNowMicros, processes * rounds);
  std::string log;
  ASSERT_TRUE(readLog(&log, false, &error));
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), processes * rounds);
}

TEST(Storage, DirectoryFromEnvironment) {
  const char* saved = std::getenv("SIMPC_DIR");
  const std::string keep = saved != nullptr ? saved : "";
  setenv("SIMPC_DIR", "", 1);
  setenv("XDG_STATE_HOME", "/x/state", 1);
  EXPECT_EQ(machineDirectory(), "/x/state/simpc");
  unsetenv("XDG_STATE_HOME");
  setenv("HOME", "/home/u", 1);
  EXPECT_EQ(machineDirectory(), "/home/u/.local/state/simpc");
  setenv("SIMPC_DIR", "/m", 1);
  EXPECT_EQ(machineDirectory(), "/m");
  setenv("SIMPC_DIR", keep.c_str(), 1);
}

TEST(NewMachine, VirtualDefaults) {
  const Machine m = newMachine(true, 1000);
  uint8_t record[statusRecordSize];
  encodeStatus(m, 0, record);
  const uint8_t zeros[38] = {};
  EXPECT_EQ(std::memcmp(record + 18, zeros, 38), 0);
  EXPECT_EQ(std::memcmp(record + 56, zeros, 38), 0);
  EXPECT_EQ(readDos(m, 0), civilToMicros(CivilTime{1993, 5, 1, 12, 0, 0, 500000}));
  EXPECT_NE(m.driver.driverSegment, 0);
}

TEST(NewMachine, LiveFollowsTheHostZone) {
  setenv("TZ", "EST5EDT,M3.2.0,M11.1.0", 1);
  tzset();
  const Machine m = newMachine(false, 1000);
  const int64_t now = m.calendar.referenceMicros;
  const int64_t offset = readCalendar(m, now) - readDos(m, now);
  const ZoneSetting& z = m.driver.standardZone;
  EXPECT_EQ(offset, (z.offsetHours * 3600 + z.offsetMinutes * 60 + z.offsetSeconds) * microsPerSecond);
  EXPECT_TRUE(z.offsetHours == 5 || z.offsetHours == 4);
  EXPECT_TRUE(std::string(reinterpret_cast<const char*>(z.name), 3) == "EST" ||
              std::string(reinterpret_cast<const char*>(z.name), 3) == "EDT");
  unsetenv("TZ");
  tzset();
}

}  // namespace
}  // namespace simpc
