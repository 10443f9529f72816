// Helpers of the simulated PC's storage tests: a throw-away machine
// directory, raw file bytes, a child process, states of older formats.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "simpc/machine.h"

namespace simpc::testkit {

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

inline std::vector<uint8_t> readBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}
inline void writeBytes(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

inline ino_t inodeOf(const std::string& path) {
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
inline bool tick() {
  std::string error;
  return updateMachine([](Machine& m, std::vector<std::string>&) { m.virtualNowMicros += 1; }, &error);
}

// A state of an older format: the payload without the fields that later
// formats appended (hardwareFields: the sync flag and the RTC device, from
// format 2 on; the drift block and the log's length, 24 bytes, from format 3
// on; the RTC knowledge, 49 bytes, from format 4 on; the connection mode to
// restore, 1 byte, from format 5 on), with its version,
// length and checksum.
inline std::vector<uint8_t> olderFormat(const Machine& m, uint32_t format) {
  std::vector<uint8_t> bytes = encodeState(m);
  const size_t hardwareFields = 1 + rtcDeviceCapacity;
  const size_t rtcBlock = 6 * 8 + 1;
  const size_t dropped = 1 + (format <= 3 ? rtcBlock : 0) + (format <= 2 ? 16 + 8 : 0) +
                         (format == 1 ? hardwareFields : 0);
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

inline std::vector<std::string> namesIn(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

inline double secondsSince(const std::chrono::steady_clock::time_point& start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// A logged change: Windows on, and one log line.
inline bool loggedChange(std::string* error) {
  return updateMachine([](Machine& m, std::vector<std::string>& log) {
    m.windows = true;
    log.push_back("write 0102 obeyed");
  }, error);
}

}  // namespace simpc::testkit
