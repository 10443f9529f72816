// Test support for the clock-setting modules: a throw-away simulated PC in a
// temporary SIMPC_DIR (never the user's machine), direct access to its
// clocks and log, and the log lines that driver commands leave.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>

#include "driverlink/channel.h"
#include "driverlink/status.h"
#include "simpc/civil.h"
#include "simpc/machine.h"

namespace tym::testkit {

// Microseconds of a "YYYY-MM-DD hh:mm:ss[.cc]" text; fails the test on a typo.
inline int64_t at(const char* text) {
  int64_t micros = 0;
  EXPECT_TRUE(simpc::parseTimeText(text, &micros)) << text;
  return micros;
}

inline simpc::Machine machine() {
  simpc::Machine m{};
  std::string error;
  EXPECT_TRUE(simpc::loadMachine(&m, &error)) << error;
  return m;
}

inline void change(const std::function<void(simpc::Machine&)>& edit) {
  std::string error;
  ASSERT_TRUE(simpc::updateMachine([&](simpc::Machine& m, std::vector<std::string>&) { edit(m); }, &error))
      << error;
}

// Virtual time added before every clock reading. Ten times the simpc
// default: each reading rewrites the machine's state, and a wait takes 100
// readings instead of 1000.
inline constexpr int64_t stepMicros = 10000;

// A new virtual machine (stepMicros per reading) in a fresh temporary
// directory, which the caller removes with destroy(). The driver channel's
// use starts afresh, usable after a test that broke it and with no password.
inline std::string create() {
  std::string base = ::testing::TempDir() + "tymclock.XXXXXX";
  EXPECT_NE(mkdtemp(base.data()), nullptr);
  setenv("SIMPC_DIR", (base + "/pc").c_str(), 1);
  std::string error;
  EXPECT_TRUE(simpc::replaceMachine(simpc::newMachine(true, stepMicros), &error)) << error;
  driverlink::startChannel();
  return base;
}

inline void setClocks(const char* calendar, const char* dos) {
  const int64_t calendarMicros = at(calendar);
  const int64_t dosMicros = at(dos);
  change([&](simpc::Machine& m) {
    simpc::setCalendar(m, simpc::machineNow(m), calendarMicros);
    simpc::setDos(m, simpc::machineNow(m), dosMicros);
  });
}

// The clocks as "YYYY-MM-DD hh:mm:ss.cc", read without moving virtual time.
inline std::string calendarText() {
  const simpc::Machine m = machine();
  return simpc::formatTimeText(simpc::readCalendar(m, simpc::machineNow(m)));
}
inline std::string dosText() {
  const simpc::Machine m = machine();
  return simpc::formatTimeText(simpc::readDos(m, simpc::machineNow(m)));
}

// The ClockTime of a "YYYY-MM-DD hh:mm:ss" text, hundredths 0; fails the
// test on a typo.
inline driverlink::ClockTime clockTime(const char* text) {
  driverlink::ClockTime t{};
  EXPECT_EQ(std::sscanf(text, "%hd-%hd-%hd %hd:%hd:%hd", &t.year, &t.month, &t.day, &t.hour, &t.minute, &t.second),
            6)
      << text;
  return t;
}

inline std::string format(const driverlink::ClockTime& t) {
  char text[64];  // room for any seven 16-bit fields
  std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d.%02d", t.year, t.month, t.day, t.hour,
                t.minute, t.second, t.hundredths);
  return text;
}

// The log so far, which is then emptied.
inline std::string takeLog() {
  std::string text;
  std::string error;
  EXPECT_TRUE(simpc::readLog(&text, true, &error)) << error;
  return text;
}

inline driverlink::ZoneInfo zone(int16_t hours, int16_t minutes, const char* name, uint8_t fill = ' ') {
  driverlink::ZoneInfo z{hours, minutes, 0, {}};
  std::memset(z.name, fill, sizeof z.name);
  std::memcpy(z.name, name, std::strlen(name));
  return z;
}

inline simpc::ZoneSetting setting(const driverlink::ZoneInfo& z) {
  simpc::ZoneSetting s{z.offsetHours, z.offsetMinutes, z.offsetSeconds, {}};
  std::memcpy(s.name, z.name, sizeof s.name);
  return s;
}

inline std::string hex(const uint8_t* bytes, size_t count) {
  static const char digits[] = "0123456789abcdef";
  std::string text;
  for (size_t i = 0; i < count; ++i) {
    text += digits[bytes[i] >> 4];
    text += digits[bytes[i] & 0x0F];
  }
  return text;
}

inline std::string word(int32_t value) {
  const uint8_t bytes[2] = {static_cast<uint8_t>(value & 0xFF), static_cast<uint8_t>((value >> 8) & 0xFF)};
  return hex(bytes, 2);
}

// Log lines of obeyed commands sent without a password.
inline std::string commandLine(int code, const std::string& parameters) {
  return "write 0000000000000000" + word(code) + parameters + " obeyed\n";
}
inline std::string connectionLine(int mode) { return commandLine(1, word(mode)); }
inline std::string flagsLine(uint16_t flags) { return commandLine(3, word(flags)); }
inline std::string zonesLine(const driverlink::ZoneInfo& standard, const driverlink::ZoneInfo& daylight) {
  uint8_t bytes[2 * driverlink::zoneInfoWireSize];
  driverlink::encodeZoneInfo(standard, std::span<uint8_t, driverlink::zoneInfoWireSize>(bytes, 38));
  driverlink::encodeZoneInfo(daylight, std::span<uint8_t, driverlink::zoneInfoWireSize>(bytes + 38, 38));
  return commandLine(2, hex(bytes, sizeof bytes));
}

// Removes a machine made by create() and gives SIMPC_DIR back its earlier
// value, so that later tests of the same process never touch this one.
inline void destroy(const std::string& directory, const char* savedSimpcDir, bool hadSimpcDir) {
  if (hadSimpcDir) {
    setenv("SIMPC_DIR", savedSimpcDir, 1);
  } else {
    unsetenv("SIMPC_DIR");
  }
  std::filesystem::remove_all(directory);
}

// The fixture of the machine tests: a fresh virtual machine, removed
// afterwards.
struct VirtualPcTest : ::testing::Test {
  void SetUp() override {
    const char* value = std::getenv("SIMPC_DIR");
    hadSimpcDir = value != nullptr;
    if (hadSimpcDir) savedSimpcDir = value;
    directory = create();
  }
  void TearDown() override { destroy(directory, savedSimpcDir.c_str(), hadSimpcDir); }
  std::string directory;
  std::string savedSimpcDir;
  bool hadSimpcDir = false;
};

}  // namespace tym::testkit
