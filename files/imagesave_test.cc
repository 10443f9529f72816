/*
 * Exercises the /S save on a virtual PC: resolveSaveName is checked against a table of option
 * texts, and saveDriverImage against the resident driver's memory. The fixture resolves the save
 * name once in SetUp, as the checking pass does, and then every save goes through save(), which
 * captures standard output into printed. The tests check the bytes written, that the saved
 * settings decode again, the messages for a missing driver image, and that every failure leaves an
 * older file unchanged with no temporary left behind.
 */
#include "files/imagesave.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "dos/dos.h"
#include "simpc/driver.h"
#include "files/progpath.h"
#include "files/safefile.h"
#include "tym/testkit/fault_injection.h"
#include "tym/testkit/virtual_pc.h"

namespace tym {
namespace {

namespace fs = std::filesystem;

// Read in binary so that the FF link bytes and any zero bytes of the image survive the comparison.
std::string contents(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Only programPath is set and fileDirectory stays empty, so a name without a directory lands
// beside the program. "-s" passes because only two characters are skipped, whatever they are;
// ".SYS" alone has an empty name and so takes both defaults; "B:" keeps an empty directory.
TEST(ImagesaveTest, SaveNames) {
  progpath::ProgramPaths paths;
  paths.programPath = "/opt/tym/tym";
  const struct {
    const char* argument;
    const char* path;
  } cases[] = {
      {"/S", "/opt/tym/CLOCK.NEW"},
      {"-s", "/opt/tym/CLOCK.NEW"},
      {"/SB:", "B:CLOCK.NEW"},
      {"/SNEW.SYS", "/opt/tym/NEW.SYS"},
      {"/S/tmp/x/", "/tmp/x/CLOCK.NEW"},
      {"/S.SYS", "/opt/tym/CLOCK.NEW"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(imagesave::resolveSaveName(paths, c.argument), c.path) << c.argument;
  }
}

struct ImagesavePcTest : testkit::VirtualPcTest {
  void SetUp() override {
    VirtualPcTest::SetUp();
    // With fileDirectory empty, the default name resolves into the fixture's directory, which
    // makes target below the file that every save aims at.
    paths.programPath = directory + "/tym";
    savePath = imagesave::resolveSaveName(paths, "/S");
    target = directory + "/CLOCK.NEW";
  }
  imagesave::Result save(uint16_t segment, uint16_t size) {
    ::testing::internal::CaptureStdout();
    const imagesave::Result result = imagesave::saveDriverImage(paths, savePath, segment, size);
    // Flushed before the capture ends, so the text that printf buffered is counted in printed.
    std::fflush(stdout);
    printed = ::testing::internal::GetCapturedStdout();
    return result;
  }
  progpath::ProgramPaths paths;
  std::string savePath;  // as the checking pass resolved it
  std::string target;
  std::string printed;
};

TEST_F(ImagesavePcTest, SavesTheResidentImageWithItsSettings) {
  // The settings changed here are the ones read back from the saved file at the end.
  testkit::change([](simpc::Machine& m) {
    m.driver.connection = 1;
    m.driver.optionFlags = 0x8400;
    m.driver.backwardLimit[0] = 2;
  });
  const simpc::Machine machine = testkit::machine();
  const uint16_t segment = machine.driver.driverSegment;
  const uint16_t size = machine.driver.driverSize;
  // An existing file forces the save through the replace path, not a first creation.
  std::ofstream(target) << "an older image";

  ASSERT_EQ(save(segment, size), imagesave::Result::Saved);
  EXPECT_EQ(printed, "");
  const std::string saved = contents(target);
  ASSERT_EQ(saved.size(), size);
  std::vector<uint8_t> memory(size);
  dos::readMemory(segment, 0, memory.data(), memory.size());
  // The link bytes are FF in the file, whatever DOS put in memory; every byte after them must
  // match memory exactly.
  EXPECT_EQ(saved.substr(0, 4), "\xFF\xFF\xFF\xFF");
  EXPECT_EQ(saved.substr(4), std::string(memory.begin() + 4, memory.end()));
  // The ".$$$" temporary must be gone after the rename.
  EXPECT_FALSE(fs::exists(target + ".$$$"));

  // Installed again, the copy restores the settings it was saved with.
  simpc::DriverSettings settings{};
  char hash[simpc::passwordHashCapacity];
  std::string reason;
  // Decoding the saved bytes as a driver image shows that the copy carries the settings it held at
  // the moment it was saved.
  ASSERT_TRUE(simpc::decodeImage(reinterpret_cast<const uint8_t*>(saved.data()), saved.size(), &settings, hash,
                                 &reason))
      << reason;
  EXPECT_EQ(settings.connection, 1);
  EXPECT_EQ(settings.optionFlags, 0x8400);
  EXPECT_EQ(settings.backwardLimit[0], 2);
}

TEST_F(ImagesavePcTest, NoDriverImageThere) {
  const simpc::Machine machine = testkit::machine();
  const struct {
    uint16_t segment, size;
  } cases[] = {
      {0, 0},  // the status of an unreachable driver is all zero
      {static_cast<uint16_t>(machine.driver.driverSegment + 0x1000), machine.driver.driverSize},
      {machine.driver.driverSegment, imagesave::minimumImageSize - 1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(save(c.segment, c.size), imagesave::Result::Failed);
    EXPECT_EQ(printed, "\nCannot find ZEDAR.OZI to save.\n\n");
    EXPECT_FALSE(fs::exists(target));
  }
}

// Stands in for write in the safefile operations, failing as a full disk would.
ssize_t diskFull(int, const void*, size_t) {
  errno = ENOSPC;
  return -1;
}

TEST_F(ImagesavePcTest, FailuresLeaveAnOlderFileAlone) {
  const simpc::Machine machine = testkit::machine();
  const uint16_t segment = machine.driver.driverSegment;
  const uint16_t size = machine.driver.driverSize;
  std::ofstream(target) << "an older image";

  {
    safefile::FileOps ops = safefile::systemOps;
    ops.write = diskFull;
    // The replaced operations hold only for this scope; the later saves use the system's.
    const testkit::ScopedSafefile scoped(ops);
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(save(segment, size), imagesave::Result::Failed);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "/S error: " + std::string(std::strerror(ENOSPC)) + "\n");
    EXPECT_EQ(printed, "\nUnable to correctly write file " + target + "\n\n");
    EXPECT_EQ(contents(target), "an older image");
    EXPECT_FALSE(fs::exists(target + ".$$$"));
  }

  // With the target read-only, the save stops at the attribute check, before any lock or
  // temporary.
  chmod(target.c_str(), 0444);  // DOS does not create over a read-only file
  EXPECT_EQ(save(segment, size), imagesave::Result::Failed);
  EXPECT_EQ(printed, "\nUnable to create file " + target + "\n\n");
  EXPECT_EQ(contents(target), "an older image");

  // paths.createFileDirectory is false here, so nothing makes the missing directory, and the save
  // fails with the create message.
  savePath = directory + "/missing/CLOCK.NEW";
  EXPECT_EQ(save(segment, size), imagesave::Result::Failed);
  EXPECT_EQ(printed, "\nUnable to create file " + directory + "/missing/CLOCK.NEW\n\n");
}

}  // namespace
}  // namespace tym
