#include "simpc/machine.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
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

ino_t inodeOf(const std::string& path) {
  struct stat st {};
  stat(path.c_str(), &st);
  return st.st_ino;
}

// Runs what in a forked child (which has its own view of the machine) and
// returns its exit status.
template <typename F>
int inChild(F what) {
  const pid_t child = fork();
  if (child == 0) _exit(what() ? 0 : 1);
  int status = 0;
  waitpid(child, &status, 0);
  return status;
}

// Runs what, then puts the file's modification time back: two writes within
// one tick of a coarse file system clock look just like this.
template <typename F>
void withinOneTick(const std::string& path, F what) {
  struct stat before {};
  ASSERT_EQ(stat(path.c_str(), &before), 0);
  what();
  const timespec times[2] = {before.st_atim, before.st_mtim};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

// One program clock reading: moves virtual time on and logs nothing.
bool tick() {
  std::string error;
  return updateMachine([](Machine& m, std::vector<std::string>&) { m.virtualNowMicros += 1; }, &error);
}

TEST(MachineStateFile, RoundTrip) {
  Machine m = newMachine(true, 2500);
  m.virtualNowMicros = -7;
  m.faults = faultShortRead | faultStoppedDos;
  m.windows = true;
  m.driver.daylightZone.offsetSeconds = -59;
  m.driftPpb = -1234567;
  m.trueOffsetMicros = 42;
  const std::vector<uint8_t> bytes = encodeState(m);
  Machine back{};
  std::string reason;
  ASSERT_TRUE(decodeState(bytes.data(), bytes.size(), &back, &reason)) << reason;
  EXPECT_EQ(encodeState(back), bytes);
  EXPECT_EQ(back.stepMicros, 2500);
  EXPECT_EQ(back.virtualNowMicros, -7);
  EXPECT_EQ(back.driftPpb, -1234567);
  EXPECT_EQ(back.trueOffsetMicros, 42);
}

TEST(MachineStateFile, UnreadableStatesNamed) {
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
  newer[8] = 0x7F;
  cases.push_back({"newer format", newer, "newer format"});
  cases.push_back({"foreign", {'[', 't', 'y', 'm', ']', '\n'}, "foreign"});
  Machine fast = newMachine(true, 1000);
  fast.driftPpb = maxDriftPpb + 1;
  cases.push_back({"drift beyond the largest", encodeState(fast), "invalid field"});
  for (const Case& c : cases) {
    Machine m{};
    std::string reason;
    EXPECT_FALSE(decodeState(c.bytes.data(), c.bytes.size(), &m, &reason)) << c.name;
    EXPECT_NE(reason.find(c.reason), std::string::npos) << c.name << ": " << reason;
  }
}

// A state of an older format: the payload without the fields that later
// formats appended (hardwareFields: the sync flag and the RTC device, from
// format 2 on; the drift block and the log's length, 24 bytes, from format 3
// on; the RTC knowledge, 49 bytes, from format 4 on), with its version,
// length and checksum.
std::vector<uint8_t> olderFormat(const Machine& m, uint32_t format) {
  std::vector<uint8_t> bytes = encodeState(m);
  const size_t hardwareFields = 1 + rtcDeviceCapacity;
  const size_t rtcBlock = 6 * 8 + 1;
  const size_t dropped = rtcBlock + (format <= 2 ? 16 + 8 : 0) + (format == 1 ? hardwareFields : 0);
  bytes.erase(bytes.end() - 4 - static_cast<std::ptrdiff_t>(dropped), bytes.end() - 4);
  const uint32_t payload = static_cast<uint32_t>(bytes.size() - 16 - 4);
  uint32_t hash = 2166136261u;
  for (size_t i = 16; i < 16 + payload; ++i) hash = (hash ^ bytes[i]) * 16777619u;
  for (int i = 0; i < 4; ++i) {
    bytes[8 + i] = static_cast<uint8_t>(format >> (8 * i));
    bytes[12 + i] = static_cast<uint8_t>(payload >> (8 * i));
    bytes[bytes.size() - 4 + i] = static_cast<uint8_t>(hash >> (8 * i));
  }
  return bytes;
}

// Older states read as their machine with no drift and the log counted as
// the file stands; in virtual mode true time starts at the calendar clock as
// loaded (here set away from its start).
TEST(MachineStateFile, OlderFormatsReadAsTheirMachine) {
  Machine original = newMachine(true, 2500);
  original.virtualNowMicros = 123456789;
  original.logLength = 42;
  const int64_t calendar = civilToMicros(CivilTime{2001, 2, 3, 4, 5, 6, 70000});
  setCalendar(original, original.virtualNowMicros, calendar);
  for (uint32_t format : {1u, 2u}) {
    const std::vector<uint8_t> bytes = olderFormat(original, format);
    Machine m{};
    std::string reason;
    ASSERT_TRUE(decodeState(bytes.data(), bytes.size(), &m, &reason)) << format << ": " << reason;
    EXPECT_TRUE(m.virtualMode) << format;
    EXPECT_FALSE(m.hardwareMode) << format;
    EXPECT_EQ(m.virtualNowMicros, 123456789) << format;
    EXPECT_EQ(m.logLength, logLengthUnknown) << format;
    EXPECT_EQ(m.driftPpb, 0) << format;
    EXPECT_EQ(trueTime(m, m.virtualNowMicros), calendar) << format;
    Machine expected = original;
    expected.trueOffsetMicros = calendar - original.virtualNowMicros;
    m.logLength = original.logLength;
    EXPECT_EQ(encodeState(m), encodeState(expected)) << format;
  }
  Machine live = newMachine(false, 1000);
  setCalendar(live, hostNowMicros(), calendar);
  const std::vector<uint8_t> bytes = olderFormat(live, 2);
  Machine m{};
  std::string reason;
  ASSERT_TRUE(decodeState(bytes.data(), bytes.size(), &m, &reason)) << reason;
  EXPECT_EQ(m.trueOffsetMicros, 0);  // live: true time is the host's
}

// The calendar clock gains exactly PPM * 1e-6 of the time advanced, however
// long, and true time moves with machine time alone.
TEST(MachineDrift, GainsItsRateOfTheTimeAdvanced) {
  struct Case {
    int64_t ppb;
    int64_t advancedMicros;
    int64_t gainMicros;
  };
  const int64_t day = microsPerDay;
  const Case cases[] = {
      {10000, day, 864000},                                     // +10 ppm: 0.864 s a day
      {-11574, day, -999993},                                   // about -1 s a day, truncated
      {1, microsPerSecond, 0},                                  // 1 ppb of a second: below a microsecond
      {maxDriftPpb, 36500 * day, 36500 * day / 10},             // a century at the largest rate
      {-maxDriftPpb, 36500 * day + 999999, -(36500 * day + 999999) / 10},
  };
  for (const Case& c : cases) {
    Machine m = newMachine(true, 1000);
    setDrift(m, m.virtualNowMicros, c.ppb);
    const int64_t calendarBefore = readCalendar(m, m.virtualNowMicros);
    const int64_t truthBefore = trueTime(m, m.virtualNowMicros);
    m.virtualNowMicros += c.advancedMicros;
    const int64_t now = m.virtualNowMicros;
    EXPECT_EQ(trueTime(m, now) - truthBefore, c.advancedMicros) << c.ppb;
    EXPECT_EQ(readCalendar(m, now) - calendarBefore - c.advancedMicros, c.gainMicros) << c.ppb;
  }
}

// A set gives the calendar clock a value, not a rate, and does not move true
// time; a new rate keeps the error gathered so far; a stopped clock gains
// nothing.
TEST(MachineDrift, SetsKeepTheRateAndNewRatesTheError) {
  Machine m = newMachine(true, 1000);
  const int64_t start = readCalendar(m, 0);
  setDrift(m, 0, 10000);
  m.virtualNowMicros = microsPerDay;
  const int64_t set = civilToMicros(CivilTime{1995, 1, 1, 0, 0, 0, 0});
  setCalendar(m, m.virtualNowMicros, set);
  EXPECT_EQ(trueTime(m, m.virtualNowMicros), start + microsPerDay);
  m.virtualNowMicros += microsPerDay;
  EXPECT_EQ(readCalendar(m, m.virtualNowMicros), set + microsPerDay + 864000);

  Machine e = newMachine(true, 1000);
  setDrift(e, 0, 10000);
  e.virtualNowMicros = microsPerDay;
  const auto error = [&] { return readCalendar(e, e.virtualNowMicros) - trueTime(e, e.virtualNowMicros); };
  EXPECT_EQ(error(), 864000);
  setDrift(e, e.virtualNowMicros, -10000);
  EXPECT_EQ(error(), 864000);
  e.virtualNowMicros += microsPerDay;
  EXPECT_EQ(error(), 0);
  setFault(e, faultStoppedCalendar, true, e.virtualNowMicros);
  e.virtualNowMicros += microsPerDay;
  EXPECT_EQ(error(), -microsPerDay);
}

TEST(MachineStorage, CreatedOnFirstUseAndPersistent) {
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

// Damage written over the state in place, even of the same size and within
// one timestamp tick, is reported by a process that holds the old record in
// its cache, and is left as it is.
TEST(MachineStorage, CorruptStateReportedNeverReset) {
  struct Case {
    const char* name;
    void (*damage)(std::vector<uint8_t>& bytes);
    const char* reason;
  };
  const Case cases[] = {
      {"truncated", [](std::vector<uint8_t>& b) { b.resize(b.size() / 2); }, ": truncated"},
      {"bit flip", [](std::vector<uint8_t>& b) { b[40] ^= 0x04; }, ": corrupt (checksum"},
  };
  for (const Case& c : cases) {
    TempMachine pc;
    std::string error;
    ASSERT_TRUE(replaceMachine(newMachine(true, 1000), &error));
    Machine m{};
    ASSERT_TRUE(loadMachine(&m, &error)) << error;
    std::vector<uint8_t> bytes = readBytes(pc.state());
    c.damage(bytes);
    withinOneTick(pc.state(), [&] { writeBytes(pc.state(), bytes); });
    EXPECT_FALSE(loadMachine(&m, &error)) << c.name;
    EXPECT_NE(error.find(pc.state() + c.reason), std::string::npos) << c.name << ": " << error;
    EXPECT_FALSE(updateMachine([](Machine& x, std::vector<std::string>&) { x.windows = true; }, &error)) << c.name;
    EXPECT_FALSE(tick()) << c.name;
    EXPECT_EQ(readBytes(pc.state()), bytes) << c.name;
  }
}

// A reading is written over the state file (no new file per reading, which
// the host pays for dearly at a thousand readings a second); whatever logs,
// and simpc's own changes, replace the file.
TEST(MachineStorage, OnlyReadingsAreWrittenInPlace) {
  struct Case {
    const char* name;
    bool logs;
    Keep keep;
    bool inPlace;
  };
  const Case cases[] = {
      {"reading", false, Keep::reading, true},
      {"logged change", true, Keep::reading, false},
      {"simpc's change", false, Keep::durable, false},
  };
  for (const Case& c : cases) {
    TempMachine pc;
    std::string error;
    ASSERT_TRUE(replaceMachine(newMachine(true, 1000), &error));
    const ino_t before = inodeOf(pc.state());
    ASSERT_TRUE(updateMachine([&](Machine& m, std::vector<std::string>& log) {
      m.virtualNowMicros = 77;
      if (c.logs) log.push_back("line");
    }, &error, c.keep)) << error;
    EXPECT_EQ(inodeOf(pc.state()) == before, c.inPlace) << c.name;
    const std::vector<uint8_t> bytes = readBytes(pc.state());
    Machine m{};
    std::string reason;
    ASSERT_TRUE(decodeState(bytes.data(), bytes.size(), &m, &reason)) << c.name << ": " << reason;
    EXPECT_EQ(m.virtualNowMicros, 77) << c.name;
  }
}

// A second process's change is seen by a process that holds the record in
// its cache.
TEST(MachineStorage, CacheSeesOtherWriters) {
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

// A reading that another process writes in place is seen by a process that
// holds the record in its cache, even when the state keeps its inode, size
// and modification time.
TEST(MachineStorage, CacheSeesOtherWritersInPlace) {
  TempMachine pc;
  std::string error;
  ASSERT_TRUE(replaceMachine(newMachine(true, 1000), &error));
  const ino_t inode = inodeOf(pc.state());
  for (int64_t expected = 1; expected <= 3; ++expected) {
    Machine m{};
    ASSERT_TRUE(loadMachine(&m, &error)) << error;
    ASSERT_EQ(m.virtualNowMicros, expected - 1);
    withinOneTick(pc.state(), [] { ASSERT_EQ(inChild(tick), 0); });
    ASSERT_EQ(inodeOf(pc.state()), inode);
    ASSERT_TRUE(loadMachine(&m, &error)) << error;
    EXPECT_EQ(m.virtualNowMicros, expected);
  }
}

// Lock-free cached reads racing a stream of in-place writes see each record
// whole: never a mix that fails its checksum, never time running backwards.
TEST(MachineStorage, LockFreeReadsNeverSeeHalfAWrite) {
  TempMachine pc;
  std::string error;
  ASSERT_TRUE(replaceMachine(newMachine(true, 1000), &error));
  const int writes = 20000;
  const pid_t child = fork();
  if (child == 0) {
    for (int i = 0; i < writes; ++i) {
      if (!tick()) _exit(1);
    }
    _exit(0);
  }
  int64_t last = 0;
  int status = 0;
  int failures = 0;
  while (waitpid(child, &status, WNOHANG) == 0) {
    Machine m{};
    if (!loadMachine(&m, &error)) {
      ++failures;
      ADD_FAILURE() << error;
      if (failures > 3) break;
      continue;
    }
    EXPECT_GE(m.virtualNowMicros, last);
    last = m.virtualNowMicros;
  }
  if (failures > 3) waitpid(child, &status, 0);
  EXPECT_EQ(status, 0);
  Machine m{};
  ASSERT_TRUE(loadMachine(&m, &error)) << error;
  EXPECT_EQ(m.virtualNowMicros, writes);
}

// A writer killed at any moment, in place or mid-replacement, leaves a state
// that the next process reads whole. Each kill lands while the writer is
// busy, at a different point of its cycle.
TEST(MachineStorage, KilledWriterLeavesAWholeState) {
  TempMachine pc;
  std::string error;
  ASSERT_TRUE(replaceMachine(newMachine(true, 1000), &error));
  for (int round = 0; round < 100; ++round) {
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    const pid_t child = fork();
    if (child == 0) {
      std::string e;
      for (int i = 0;; ++i) {
        updateMachine([&](Machine& m, std::vector<std::string>& log) {
          m.virtualNowMicros += 1;
          if (i % 64 == 63) log.push_back("tick");
        }, &e);
        if (i == 0 && write(ready[1], "", 1) != 1) _exit(1);
      }
    }
    char byte = 0;
    ASSERT_EQ(read(ready[0], &byte, 1), 1);
    close(ready[0]);
    close(ready[1]);
    usleep(static_cast<useconds_t>(round * 37 % 400));
    kill(child, SIGKILL);
    int status = 0;
    waitpid(child, &status, 0);
    Machine m{};
    ASSERT_TRUE(loadMachine(&m, &error)) << "round " << round << ": " << error;
  }
}

// Concurrent read-modify-write cycles lose nothing under the lock, whether
// each is written in place or replaces the file under the others' caches.
TEST(MachineStorage, ConcurrentUpdatesAreAtomic) {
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
        if (!updateMachine([&](Machine& x, std::vector<std::string>& log) {
              x.virtualNowMicros += 1;
              if ((p + i) % 2 == 0) log.push_back("tick");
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
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), processes * rounds / 2);
}

std::vector<std::string> namesIn(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

double secondsSince(const std::chrono::steady_clock::time_point& start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// A logged change: Windows on, and one log line.
bool loggedChange(std::string* error) {
  return updateMachine([](Machine& m, std::vector<std::string>& log) {
    m.windows = true;
    log.push_back("write 0102 obeyed");
  }, error);
}

// Whoever else may write in the machine directory could plant links in it,
// so a directory open to others or someone else's is refused before any file
// in it is made; one that simpc makes is the user's alone.
TEST(MachineStorage, MachineDirectoryMustBeTheUsersOwn) {
  {
    TempMachine pc;
    std::string error;
    ASSERT_TRUE(loggedChange(&error)) << error;
    struct stat st {};
    ASSERT_EQ(stat(pc.dir.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    for (const std::string& name : namesIn(pc.dir)) {
      ASSERT_EQ(stat((pc.dir + "/" + name).c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 07777, 0600u) << name;
    }
  }
  const bool root = geteuid() == 0;  // only root can give a directory or link away
  struct Case {
    const char* name;
    bool possible;
    void (*prepare)(const std::string& dir);  // dir exists, 0700, empty
    const char* reason;                       // empty: accepted
  };
  const Case cases[] = {
      {"group-writable", true, [](const std::string& d) { chmod(d.c_str(), 0770); },
       ": writable by group or others (mode 0770)"},
      {"writable by others", true, [](const std::string& d) { chmod(d.c_str(), 0703); },
       ": writable by group or others (mode 0703)"},
      {"another user's", root, [](const std::string& d) { ASSERT_EQ(chown(d.c_str(), 65534, 65534), 0); },
       ": owned by another user (uid 65534)"},
      {"named by the user's own link", true,
       [](const std::string& d) {
         std::filesystem::rename(d, d + ".real");
         std::filesystem::create_directory_symlink(d + ".real", d);
       },
       ""},
      {"named by another user's link", root,
       [](const std::string& d) {
         std::filesystem::rename(d, d + ".real");
         std::filesystem::create_directory_symlink(d + ".real", d);
         ASSERT_EQ(lchown(d.c_str(), 65534, 65534), 0);
       },
       ": a link owned by another user (uid 65534)"},
  };
  for (const Case& c : cases) {
    if (!c.possible) continue;
    TempMachine pc;
    ASSERT_EQ(mkdir(pc.dir.c_str(), 0700), 0);
    c.prepare(pc.dir);
    std::string error;
    const bool accepted = loggedChange(&error);
    if (*c.reason == '\0') {
      EXPECT_TRUE(accepted) << c.name << ": " << error;
      continue;
    }
    EXPECT_FALSE(accepted) << c.name;
    EXPECT_NE(error.find(pc.dir + c.reason), std::string::npos) << c.name << ": " << error;
    EXPECT_TRUE(namesIn(pc.dir).empty()) << c.name;
  }
}

// Links, FIFOs and huge files planted in the machine directory are refused
// at once: never followed, never waited for, never read whole. The change
// that met them is not made and the victim is untouched.
TEST(MachineStorage, PlantedFilesRefusedAtOnce) {
  struct Case {
    const char* name;
    const char* file;
    void (*plant)(const std::string& path, const std::string& victim);
    const char* reason;
  };
  const Case cases[] = {
      {"state linked to /dev/zero", "state", [](const std::string& p, const std::string&) { symlink("/dev/zero", p.c_str()); },
       ": a symbolic link, refused"},
      {"state a FIFO", "state", [](const std::string& p, const std::string&) { mkfifo(p.c_str(), 0600); },
       ": not a regular file, refused"},
      {"state of 2 GB", "state", [](const std::string& p, const std::string&) {
         writeBytes(p, {});
         ASSERT_EQ(truncate(p.c_str(), int64_t{2} << 30), 0);  // sparse: no disk needed
       },
       ": corrupt (too large)"},
      {"state one byte too long", "state",
       [](const std::string& p, const std::string&) {
         std::vector<uint8_t> bytes = encodeState(newMachine(true, 1000));
         bytes.push_back('\n');
         writeBytes(p, bytes);
       },
       ": corrupt (too large)"},
      {"log linked to a victim", "log", [](const std::string& p, const std::string& v) { symlink(v.c_str(), p.c_str()); },
       ": a symbolic link, refused"},
      {"log a FIFO", "log", [](const std::string& p, const std::string&) { mkfifo(p.c_str(), 0600); },
       ": not a regular file, refused"},
      {"lock linked to a victim", "lock", [](const std::string& p, const std::string& v) { symlink(v.c_str(), p.c_str()); },
       ": a symbolic link, refused"},
  };
  for (const Case& c : cases) {
    TempMachine pc;
    const std::string victim = std::filesystem::path(pc.dir).parent_path() / "victim";
    writeBytes(victim, {'v', '\n'});
    ASSERT_EQ(mkdir(pc.dir.c_str(), 0700), 0);
    const std::vector<uint8_t> good = encodeState(newMachine(true, 1000));
    if (std::string(c.file) != "state") writeBytes(pc.state(), good);
    const std::string path = pc.dir + "/" + c.file;
    c.plant(path, victim);
    std::string error;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(loggedChange(&error)) << c.name;
    EXPECT_LT(secondsSince(start), 1.0) << c.name;
    EXPECT_NE(error.find(path + c.reason), std::string::npos) << c.name << ": " << error;
    EXPECT_EQ(readBytes(victim), (std::vector<uint8_t>{'v', '\n'})) << c.name;
    if (std::string(c.file) != "state") {
      EXPECT_EQ(readBytes(pc.state()), good) << c.name;
    }
  }
}

// The log line and the change it records are kept together: when either
// cannot be written whole, the other is undone. A file size limit cuts the
// log's append short (the log being the longer file), or fails the state's
// replacement after the log took its line.
TEST(MachineStorage, LogAndStateKeptTogether) {
  struct Case {
    const char* name;
    size_t logBefore;
    rlim_t sizeLimit;
  };
  const Case cases[] = {
      {"log append cut short", 10000, 10005},
      {"state not replaced", 0, 100},
  };
  for (const Case& c : cases) {
    TempMachine pc;
    std::string error;
    ASSERT_TRUE(replaceMachine(newMachine(true, 1000), &error)) << error;
    if (c.logBefore > 0) {
      ASSERT_TRUE(updateMachine([&](Machine&, std::vector<std::string>& lines) {
        lines.push_back(std::string(c.logBefore - 1, 'x'));
      }, &error)) << error;
    }
    const std::vector<uint8_t> state = readBytes(pc.state());
    const std::vector<uint8_t> log = readBytes(pc.dir + "/log");
    ASSERT_EQ(log.size(), c.logBefore) << c.name;
    const int status = inChild([&] {
      signal(SIGXFSZ, SIG_IGN);
      const rlimit limit{c.sizeLimit, c.sizeLimit};
      std::string e;
      return setrlimit(RLIMIT_FSIZE, &limit) == 0 && !loggedChange(&e) && e.find("File too large") != std::string::npos;
    });
    EXPECT_EQ(status, 0) << c.name;
    EXPECT_EQ(readBytes(pc.dir + "/log"), log) << c.name;
    EXPECT_EQ(readBytes(pc.state()), state) << c.name;
    EXPECT_EQ(namesIn(pc.dir), (std::vector<std::string>{"lock", "log", "state"})) << c.name;
  }
}

// The log holds what the state holds: lines beyond the state's count (a
// process killed after its lines were appended, before its state was in
// place) are not shown, are cut off by the next change, and go with a clear.
// A state of a format before the count takes the log as it stands.
TEST(MachineStorage, LogShowsOnlyTheLinesTheStateCounts) {
  TempMachine pc;
  std::string error;
  ASSERT_TRUE(replaceMachine(newMachine(true, 1000), &error)) << error;
  const auto logged = [&](const char* line) {
    return updateMachine([&](Machine&, std::vector<std::string>& lines) { lines.push_back(line); }, &error);
  };
  const auto shown = [&] {
    std::string text;
    EXPECT_TRUE(readLog(&text, false, &error)) << error;
    return text;
  };
  const auto strayLine = [&] { std::ofstream(pc.dir + "/log", std::ios::app) << "settime 01:02:03.04 obeyed\n"; };
  ASSERT_TRUE(logged("first")) << error;
  strayLine();
  EXPECT_EQ(shown(), "first\n");
  ASSERT_TRUE(logged("second")) << error;
  EXPECT_EQ(shown(), "first\nsecond\n");
  const std::vector<uint8_t> file = readBytes(pc.dir + "/log");
  EXPECT_EQ(std::string(file.begin(), file.end()), "first\nsecond\n");

  strayLine();
  std::string cleared;
  ASSERT_TRUE(readLog(&cleared, true, &error)) << error;
  EXPECT_EQ(cleared, "first\nsecond\n");
  strayLine();  // as if a clear was killed before its state was in place
  EXPECT_EQ(shown(), "");
  ASSERT_TRUE(logged("third")) << error;
  EXPECT_EQ(shown(), "third\n");

  Machine m{};
  ASSERT_TRUE(loadMachine(&m, &error)) << error;
  writeBytes(pc.state(), olderFormat(m, 2));
  strayLine();
  EXPECT_EQ(shown(), "third\nsettime 01:02:03.04 obeyed\n");
}

// A clear removes only what went out: nothing when the reader failed, and
// never the lines that a change appended while the log was being printed.
TEST(MachineStorage, ClearRemovesOnlyTheLinesPrinted) {
  TempMachine pc;
  std::string error;
  ASSERT_TRUE(replaceMachine(newMachine(true, 1000), &error)) << error;
  const auto logged = [&](const char* line) {
    return updateMachine([&](Machine&, std::vector<std::string>& lines) { lines.push_back(line); }, &error);
  };
  ASSERT_TRUE(logged("first")) << error;
  ASSERT_TRUE(logged("second")) << error;
  EXPECT_FALSE(streamLog([](const char*, size_t) { return false; }, true, &error));
  std::string text;
  ASSERT_TRUE(readLog(&text, false, &error)) << error;
  EXPECT_EQ(text, "first\nsecond\n");

  std::string printed;
  ASSERT_TRUE(streamLog([&](const char* bytes, size_t length) {
    printed.append(bytes, length);
    return logged("during");  // another process's change, while this one prints
  }, true, &error)) << error;
  EXPECT_EQ(printed, "first\nsecond\n");
  ASSERT_TRUE(readLog(&text, false, &error)) << error;
  EXPECT_EQ(text, "during\n");
  ASSERT_TRUE(logged("after")) << error;
  ASSERT_TRUE(readLog(&text, false, &error)) << error;
  EXPECT_EQ(text, "during\nafter\n");
  EXPECT_EQ(namesIn(pc.dir), (std::vector<std::string>{"lock", "log", "state"}));

  // A reset while the log is printed: the new machine's log is not touched.
  ASSERT_TRUE(streamLog([&](const char*, size_t) {
    return replaceMachine(newMachine(true, 1000), &error) && logged("new");
  }, true, &error)) << error;
  ASSERT_TRUE(readLog(&text, false, &error)) << error;
  EXPECT_EQ(text, "new\n");
}

// Every directory that simpc makes on the way to the machine is the user's
// alone, not only the last.
TEST(MachineStorage, DirectoriesMadeOnTheWayArePrivate) {
  TempMachine pc;
  const std::string top = std::filesystem::path(pc.dir).parent_path().string() + "/home";
  setenv("SIMPC_DIR", (top + "/.local/state/simpc").c_str(), 1);
  const mode_t mask = umask(022);
  Machine m{};
  std::string error;
  EXPECT_TRUE(loadMachine(&m, &error)) << error;
  umask(mask);
  for (const std::string& dir : {top, top + "/.local", top + "/.local/state", top + "/.local/state/simpc"}) {
    struct stat st {};
    ASSERT_EQ(stat(dir.c_str(), &st), 0) << dir;
    EXPECT_EQ(st.st_mode & 07777, 0700u) << dir;
  }
  setenv("SIMPC_DIR", pc.dir.c_str(), 1);
}

// Temporaries are made and gone under the lock, so one found there is a
// killed process's; it is removed once that process is gone, and anything
// else is left alone.
TEST(MachineStorage, StaleTemporariesOfDeadProcessesRemoved) {
  TempMachine pc;
  std::string error;
  ASSERT_TRUE(replaceMachine(newMachine(true, 1000), &error)) << error;
  const pid_t gone = fork();
  if (gone == 0) _exit(0);
  waitpid(gone, nullptr, 0);
  const std::string dead = std::to_string(gone);
  const std::string alive = std::to_string(getpid());
  for (const std::string& name : std::vector<std::string>{"state.tmp." + dead + ".Ab3xYz", "state.tmp." + dead, "log.cleared." + dead,
                                  "state.tmp." + alive + ".Ab3xYz", "state.tmp.notes"}) {
    writeBytes(pc.dir + "/" + name, {'t'});
  }
  ASSERT_EQ(inChild(tick), 0);
  EXPECT_EQ(namesIn(pc.dir),
            (std::vector<std::string>{"lock", "state", "state.tmp." + alive + ".Ab3xYz", "state.tmp.notes"}));
}

// A wait for the machine says so after the notice time, naming the holder,
// and gives up at the limit; a lock let go in time is taken.
TEST(MachineStorage, LockWaitIsToldAndBounded) {
  TempMachine pc;
  std::string error;
  ASSERT_TRUE(replaceMachine(newMachine(true, 1000), &error)) << error;
  const int holder = open((pc.dir + "/lock").c_str(), O_RDWR);
  ASSERT_EQ(flock(holder, LOCK_EX), 0);
  setLockWait(100000, 400000);
  ::testing::internal::CaptureStderr();
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(loggedChange(&error));
  const double waited = secondsSince(start);
  const std::string told = ::testing::internal::GetCapturedStderr();
  EXPECT_GE(waited, 0.4);
  EXPECT_LT(waited, 2.0);
  EXPECT_NE(told.find("waiting for the simulated PC held by process " + std::to_string(getpid()) + "\n"),
            std::string::npos) << told;
  EXPECT_NE(error.find(pc.dir + "/lock: the simulated PC is still held by process "), std::string::npos) << error;

  setLockWait(100000, 10000000);
  std::thread release([&] {
    usleep(300000);
    flock(holder, LOCK_UN);
  });
  ::testing::internal::CaptureStderr();
  start = std::chrono::steady_clock::now();
  EXPECT_TRUE(loggedChange(&error)) << error;
  EXPECT_LT(secondsSince(start), 5.0);
  ::testing::internal::GetCapturedStderr();
  release.join();
  setLockWait(1000000, 30000000);
  close(holder);
}

TEST(MachineStorage, DirectoryFromEnvironment) {
  const char* saved = std::getenv("SIMPC_DIR");
  const std::string keep = saved != nullptr ? saved : "";
  const char* savedHome = std::getenv("HOME");
  const std::string keepHome = savedHome != nullptr ? savedHome : "";
  setenv("SIMPC_DIR", "", 1);
  setenv("XDG_STATE_HOME", "/x/state", 1);
  EXPECT_EQ(machineDirectory(), "/x/state/simpc");
  unsetenv("XDG_STATE_HOME");
  setenv("HOME", "/home/u", 1);
  EXPECT_EQ(machineDirectory(), "/home/u/.local/state/simpc");
  setenv("XDG_STATE_HOME", "x/state", 1);  // relative: ignored
  EXPECT_EQ(machineDirectory(), "/home/u/.local/state/simpc");
  unsetenv("XDG_STATE_HOME");
  setenv("HOME", "/root/", 1);
  EXPECT_EQ(machineDirectory(), "/root/.local/state/simpc");
  unsetenv("HOME");  // no user database lookup: the root directory stands in
  EXPECT_EQ(machineDirectory(), "/.local/state/simpc");
  setenv("HOME", "", 1);
  EXPECT_EQ(machineDirectory(), "/.local/state/simpc");
  setenv("SIMPC_DIR", "/m", 1);
  EXPECT_EQ(machineDirectory(), "/m");
  setenv("SIMPC_DIR", keep.c_str(), 1);
  setenv("HOME", keepHome.c_str(), 1);
}

TEST(MachineNew, VirtualDefaults) {
  const Machine m = newMachine(true, 1000);
  uint8_t record[statusRecordSize];
  encodeStatus(m, 0, record);
  const uint8_t zeros[38] = {};
  EXPECT_EQ(std::memcmp(record + 18, zeros, 38), 0);
  EXPECT_EQ(std::memcmp(record + 56, zeros, 38), 0);
  EXPECT_EQ(readDos(m, 0), civilToMicros(CivilTime{1993, 5, 1, 12, 0, 0, 500000}));
  EXPECT_NE(m.driver.driverSegment, 0);
}

TEST(MachineNew, LiveFollowsTheHostZone) {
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
