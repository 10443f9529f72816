// The channel against the simulated PC: every command the programs send must
// be obeyed by the stand-in driver and read back as sent.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <array>
#include <cstring>
#include <filesystem>
#include <string>

#include "driverlink/channel.h"

namespace driverlink {
namespace {

const uint8_t noPassword[8] = {};
const uint8_t secret[8] = {'S', 'E', 'C', 'R', 'E', 'T', ' ', ' '};

class ChannelOnSimulatedPc : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string base = ::testing::TempDir() + "driverlink.XXXXXX";
    ASSERT_NE(mkdtemp(base.data()), nullptr);
    directory_ = base;
    setenv("SIMPC_DIR", (directory_ + "/pc").c_str(), 1);
    ASSERT_EQ(simpc("init --virtual"), 0);
    startChannel();
  }
  void TearDown() override { std::filesystem::remove_all(directory_); }

  static int simpc(const std::string& arguments) {
    return system((std::string(SIMPC_PROGRAM) + " " + arguments + " >/dev/null").c_str());
  }

  std::string directory_;
};

ZoneInfo zone(int16_t hours, int16_t minutes, const char* name) {
  ZoneInfo z{hours, minutes, 0, {}};
  std::memset(z.name, ' ', sizeof z.name);
  std::memcpy(z.name, name, std::strlen(name));
  return z;
}

TEST_F(ChannelOnSimulatedPc, EverySettingIsReadBackAsSent) {
  ZoneInfo standard = zone(-5, -30, "IST");
  ZoneInfo daylight = zone(0, -30, "XDT");
  // 0x0103 are driver bits the programs only pass through.
  uint16_t flags = flagBackwardLimit | flagDisplay | flagDisplay24Hour | 0x0103;
  EXPECT_TRUE(isTaken(setZones(standard, daylight)));
  EXPECT_TRUE(isTaken(setOptionFlags(flags)));
  EXPECT_TRUE(isTaken(setLimits(0, 10, 0, 23, 59, 59)));
  EXPECT_TRUE(isTaken(setDisplay(79, 24, 0x9E)));
  EXPECT_TRUE(isTaken(setConnection(Connection::WritesOnly)));

  DriverStatus s;
  ASSERT_TRUE(isWholeStatus(readStatus(&s)));
  EXPECT_EQ(s.connection, Connection::WritesOnly);
  EXPECT_EQ(s.optionFlags, flags);
  EXPECT_EQ(s.standardZone.offsetHours, -5);
  EXPECT_EQ(s.standardZone.offsetMinutes, -30);
  EXPECT_EQ(0, std::memcmp(s.standardZone.name, standard.name, 32));
  EXPECT_EQ(s.daylightZone.offsetMinutes, -30);
  EXPECT_EQ(0, std::memcmp(s.daylightZone.name, daylight.name, 32));
  EXPECT_EQ((std::array<int16_t, 6>{s.backwardLimit[0], s.backwardLimit[1],
                                    s.backwardLimit[2], s.forwardLimit[0],
                                    s.forwardLimit[1], s.forwardLimit[2]}),
            (std::array<int16_t, 6>{0, 10, 0, 23, 59, 59}));
  EXPECT_EQ(s.displayX, 79);
  EXPECT_EQ(s.displayY, 24);
  EXPECT_EQ(s.displayAttribute, 0x9E);
  EXPECT_EQ(s.calendarTime.year, 1993);
}

TEST_F(ChannelOnSimulatedPc, ProtectedDriverObeysOnlyTheCurrentPassword) {
  EXPECT_TRUE(isTaken(setPassword(secret)));
  EXPECT_TRUE(isTaken(setOptionFlags(flagPassword)));  // carries the new password

  // A run that never entered the password is refused: the driver takes
  // nothing, which is no DOS error.
  useCurrentPassword(noPassword);
  EXPECT_EQ(setConnection(Connection::Disconnected).outcome, SendOutcome::Refused);
  EXPECT_EQ(setPassword(noPassword).outcome, SendOutcome::Refused);
  DriverStatus s;
  readStatus(&s);
  EXPECT_EQ(s.connection, Connection::AllWritesAndReads);

  useCurrentPassword(secret);
  EXPECT_TRUE(isTaken(setConnection(Connection::Disconnected)));
  readStatus(&s);
  EXPECT_EQ(s.connection, Connection::Disconnected);
}

TEST_F(ChannelOnSimulatedPc, MissingDeviceFailsEveryLaterCall) {
  ASSERT_EQ(simpc("fault no-device on"), 0);
  DriverStatus s;
  EXPECT_EQ(readStatus(&s).dosError, 2);
  ASSERT_EQ(simpc("fault no-device off"), 0);
  // A failed open is not retried, and every later call names its cause.
  const SendResult sent = setConnection(Connection::AllWritesAndReads);
  EXPECT_EQ(sent.outcome, SendOutcome::DosError);
  EXPECT_EQ(sent.dosError, 2);
  EXPECT_EQ(readStatus(&s).dosError, 2);
}

}  // namespace
}  // namespace driverlink
