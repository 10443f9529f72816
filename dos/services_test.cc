#include "dos/services.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "dos/testkit/virtual_machine.h"
#include "simpc/driver.h"
#include "simpc/machine.h"

namespace {

using dos_testkit::DosTest;

TEST_F(DosTest, OpenDevice) {
  const int16_t handle = dos::openDevice("CLOCK$");
  EXPECT_GT(handle, 0);
  EXPECT_GT(dos::openDevice("clock$"), 0);
  EXPECT_NE(dos::openDevice("Clock$"), handle);
  EXPECT_EQ(dos::openDevice("CLOCK"), -2);
  EXPECT_EQ(dos::openDevice("CLOCK$ "), -2);
  EXPECT_EQ(dos::openDevice("NUL"), -2);
  uint8_t record[132];
  EXPECT_EQ(dos::ioctlRead(0, record, 132), -6);
  EXPECT_EQ(dos::ioctlRead(42, record, 132), -6);
  EXPECT_EQ(dos::ioctlWrite(3, record, 12), -6);
  // A closed handle is no longer usable.
  EXPECT_EQ(dos::closeHandle(handle), 0);
  EXPECT_EQ(dos::ioctlRead(handle, record, 132), -6);
  EXPECT_EQ(dos::closeHandle(handle), -6);
  change([](simpc::Machine& m) { m.faults = simpc::faultNoDevice; });
  EXPECT_EQ(dos::openDevice("CLOCK$"), -2);
}

TEST_F(DosTest, StatusReadsAdvanceVirtualTime) {
  const int16_t handle = dos::openDevice("CLOCK$");
  uint8_t record[140];
  std::memset(record, 0xEE, sizeof record);
  EXPECT_EQ(dos::ioctlRead(handle, record, 140), 132);
  EXPECT_EQ(record[132], 0xEE);
  EXPECT_EQ(record[16], 50);  // 12:00:00.50 + 1 ms still shows .50
  uint8_t small[10];
  EXPECT_EQ(dos::ioctlRead(handle, small, 10), 10);
  EXPECT_EQ(machine().virtualNowMicros, 2000);
  // A wait for the next second ends within 1000 readings.
  int readings = 0;
  while (record[14] == 0 && readings < 1000) {
    dos::ioctlRead(handle, record, 132);
    ++readings;
  }
  EXPECT_EQ(record[14], 1);
  EXPECT_LE(readings, 1000);
  EXPECT_EQ(log(), "");  // reads are not logged
}

TEST_F(DosTest, IoctlFaults) {
  const int16_t handle = dos::openDevice("CLOCK$");
  uint8_t record[132];
  change([](simpc::Machine& m) { m.faults = simpc::faultShortRead; });
  EXPECT_EQ(dos::ioctlRead(handle, record, 132), 64);
  EXPECT_EQ(dos::ioctlRead(handle, record, 20), 20);
  change([](simpc::Machine& m) { m.faults = simpc::faultNoIoctl; });
  EXPECT_EQ(dos::ioctlRead(handle, record, 132), -1);
  const uint8_t command[12] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0};
  EXPECT_EQ(dos::ioctlWrite(handle, command, 12), -1);
  EXPECT_EQ(machine().driver.connection, 3);
}

TEST_F(DosTest, CommandsObeyedOrRefusedAndLogged) {
  const int16_t handle = dos::openDevice("CLOCK$");
  const uint8_t mode1[12] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 1, 0};
  EXPECT_EQ(dos::ioctlWrite(handle, mode1, 12), 12);
  EXPECT_EQ(machine().driver.connection, 1);
  const uint8_t mode9[12] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 9, 0};
  EXPECT_EQ(dos::ioctlWrite(handle, mode9, 12), 0);
  EXPECT_EQ(dos::ioctlWrite(handle, mode1, 11), 0);
  EXPECT_EQ(machine().driver.connection, 1);
  EXPECT_EQ(log(),
            "write 000000000000000001000100 obeyed\n"
            "write 000000000000000001000900 refused\n"
            "write 0000000000000000010001 refused\n");
}

// An RTC path that is no character device ends a program's first calendar
// reading at once, naming it, instead of waiting on it.
TEST_F(DosTest, HardwareRtcThatIsAFifoEndsTheProgram) {
  const std::string fifo = root + "/rtc";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  change([](simpc::Machine& m) { m.mode = simpc::MachineMode::hardware; });
  std::string error;
  ASSERT_TRUE(simpc::updateMachine([&](simpc::Machine& m, std::vector<std::string>&) {
    m.trueOffsetMicros = 0;  // a hardware machine keeps no true time of its own
    fifo.copy(m.rtcDevice, sizeof m.rtcDevice - 1);
  }, &error)) << error;
  const int16_t handle = dos::openDevice("CLOCK$");
  uint8_t record[132];
  EXPECT_EXIT(dos::ioctlRead(handle, record, sizeof record), ::testing::ExitedWithCode(dos::exitMachineFailure),
              "simulated PC: " + fifo + ": cannot open the RTC: not a character device, refused");
}

TEST_F(DosTest, MemoryHoldsTheImageOnly) {
  const simpc::Machine m = machine();
  const uint16_t segment = m.driver.driverSegment;
  std::vector<uint8_t> image(simpc::imageSize + 32, 0xAA);
  dos::readMemory(static_cast<uint16_t>(segment - 1), 0, image.data(), image.size());
  EXPECT_EQ(image[15], 0);
  EXPECT_EQ(std::memcmp(&image[16 + 10], "CLOCK$  ", 8), 0);
  EXPECT_EQ(image[16 + simpc::imageSize], 0);
  uint8_t far[4] = {1, 1, 1, 1};
  dos::readMemory(0xFFFF, 0xFFFF, far, 4);
  EXPECT_EQ(far[0] | far[1] | far[2] | far[3], 0);
}

TEST_F(DosTest, WindowsQuery) {
  EXPECT_EQ(dos::windowsQuery(), 0x1700);
  change([](simpc::Machine& m) { m.windows = true; });
  EXPECT_NE(dos::windowsQuery(), 0x1700);
}

TEST_F(DosTest, FileAttributes) {
  const std::string file = root + "/TYM.INI";
  std::ofstream(file) << "[tym]\n";
  uint16_t attributes = 0xFFFF;
  EXPECT_EQ(dos::getAttributes(file.c_str(), &attributes), 0);
  EXPECT_EQ(attributes, 0);
  EXPECT_EQ(dos::getAttributes(root.c_str(), &attributes), 0);
  EXPECT_EQ(attributes, dos::attrDirectory);
  EXPECT_EQ(dos::getAttributes((root + "/none").c_str(), &attributes), 2);
  EXPECT_EQ(dos::getAttributes((root + "/none/x").c_str(), &attributes), 3);

  ASSERT_EQ(chmod(file.c_str(), 0444), 0);  // the owner may not write it
  EXPECT_EQ(dos::getAttributes(file.c_str(), &attributes), 0);
  EXPECT_EQ(attributes, dos::attrReadOnly);
}

}  // namespace

namespace {

// A run killed while its sequence had the driver in a temporary connection
// mode leaves the mode to return to in the machine; the next run puts it
// back although password protection is on (no command is sent), logs it,
// and finds nothing the time after. A sequence that ends forgets its note.
TEST_F(DosTest, ATemporaryModeOfAKilledRunIsPutBack) {
  std::string error;
  change([](simpc::Machine& m) { m.driver.connection = 3; });
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    dos::keepConnectionToRestore(3);
    const int16_t handle = dos::openDevice("CLOCK$");
    uint8_t modeOne[12] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 1, 0};
    dos::ioctlWrite(handle, modeOne, sizeof modeOne);
    raise(SIGKILL);
    _exit(1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(machine().driver.connection, 1);
  change([](simpc::Machine& m) {
    const uint8_t password[8] = {'s', 'e', 'c', 'r', 'e', 't', ' ', ' '};
    std::string why;
    ASSERT_TRUE(simpc::setPassword(m, password, &why));
    m.driver.optionFlags |= simpc::optionPassword;
  });
  int16_t restored = -1;
  int16_t leftIn = -1;
  EXPECT_TRUE(dos::restoreInterruptedConnection(&restored, &leftIn));
  EXPECT_EQ(restored, 3);
  EXPECT_EQ(leftIn, 1);
  EXPECT_EQ(machine().driver.connection, 3);
  EXPECT_NE(log().find("restore connection 3 (an interrupted run left mode 1)\n"), std::string::npos) << log();
  EXPECT_FALSE(dos::restoreInterruptedConnection(&restored, &leftIn));

  // A sequence that ended, or a kill after the mode was back: nothing to say.
  dos::keepConnectionToRestore(3);
  dos::forgetConnectionToRestore();
  EXPECT_FALSE(dos::restoreInterruptedConnection(&restored, &leftIn));
  dos::keepConnectionToRestore(3);
  EXPECT_FALSE(dos::restoreInterruptedConnection(&restored, &leftIn));
  EXPECT_FALSE(machine().restoring);
}

}  // namespace
