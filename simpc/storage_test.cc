#include "simpc/storage.h"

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
#include <string>
#include <thread>
#include <vector>

#include "simpc/civil.h"
#include "simpc/driver.h"
#include "simpc/machine.h"
#include "simpc/testkit/temp_machine.h"

namespace simpc {
namespace {

using namespace simpc::testkit;

TEST(MachineStorage, CreatedOnFirstUseAndPersistent) {
  TempMachine pc;
  Machine m{};
  std::string error;
  ASSERT_TRUE(loadMachine(&m, &error)) << error;
  EXPECT_EQ(m.mode, MachineMode::live);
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
  // No user database lookup, and no guess: without an absolute HOME there
  // is no machine, and the reason names HOME.
  for (const char* home : {static_cast<const char*>(nullptr), "", "rel/home"}) {
    if (home == nullptr) {
      unsetenv("HOME");
    } else {
      setenv("HOME", home, 1);
    }
    std::string problem;
    EXPECT_EQ(machineDirectory(&problem), "") << (home ? home : "unset");
    EXPECT_NE(problem.find("HOME is"), std::string::npos) << problem;
    Machine m{};
    std::string error;
    EXPECT_FALSE(loadMachine(&m, &error));
    EXPECT_EQ(error, problem);
  }
  setenv("SIMPC_DIR", "/m", 1);
  EXPECT_EQ(machineDirectory(), "/m");
  setenv("SIMPC_DIR", keep.c_str(), 1);
  setenv("HOME", keepHome.c_str(), 1);
}

}  // namespace
}  // namespace simpc
