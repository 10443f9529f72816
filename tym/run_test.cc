#include "tym/run.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "files/cmdfile.h"
#include "files/safefile.h"
#include "tym/testkit/fault_injection.h"
#include "tym/testkit/support.h"
#include "tym/testkit/virtual_pc.h"

namespace tym {
namespace {

namespace fs = std::filesystem;
using testkit::contents;
using testkit::writeText;

// Two days at A=+1.00 are due: 201 hundredths split into 2 seconds and +0.01.
const char boot[] = "[tym]\r\nC=A\r\nA=+1.00\r\nL=1993-04-29,12:00:00,+0.00\r\n";
const char adjusted[] = "Calendar clock adjusted by 2 seconds.";
const char recorded[] = "L=1993-05-01,12:00:03,+0.01\r\n";

struct RunTest : testkit::VirtualPcTest {
  void SetUp() override {
    VirtualPcTest::SetUp();
    iniPath = directory + "/TYM.INI";
  }
  void TearDown() override {
    testkit::failAt = 0;
    VirtualPcTest::TearDown();
  }
  // One run of "tym /I" with TYM beside the command file; its output goes
  // to printed.
  int runBoot() {
    unsetenv("TYM_DIR");  // the files go beside the program
    std::string name = directory + "/tym";
    char option[] = "/I";
    char* argv[] = {name.data(), option, nullptr};
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    const int code = tym::runTym(2, argv);
    std::fflush(stdout);
    printed = ::testing::internal::GetCapturedStdout() + ::testing::internal::GetCapturedStderr();
    return code;
  }
  // One run of tym with these arguments, TYM beside the command file.
  int run(std::vector<std::string> arguments) {
    unsetenv("TYM_DIR");
    arguments.insert(arguments.begin(), directory + "/tym");
    std::vector<char*> argv;
    for (std::string& a : arguments) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    const int code = tym::runTym(static_cast<int>(arguments.size()), argv.data());
    std::fflush(stdout);
    printed = ::testing::internal::GetCapturedStdout() + ::testing::internal::GetCapturedStderr();
    return code;
  }
  void freshMachine() {
    std::string error;
    ASSERT_TRUE(simpc::replaceMachine(simpc::newMachine(true, testkit::stepMicros), &error)) << error;
  }
  std::string iniPath;
  std::string printed;
};

// A run that failed after taking its sample leaves the next one a second
// later.
bool correctedTheClock(const std::string& log) {
  return log.find("settime 12:00:03.00 obeyed") != std::string::npos ||
         log.find("settime 12:00:04.00 obeyed") != std::string::npos;
}

// Whichever file operation of a boot run fails, the correction due is made
// exactly once over that run and the next one, only by a run that reports
// it, and the file ends up recording it.
TEST_F(RunTest, ACorrectionIsRecordedOrNotMade) {
  bool completed = false;
  int failAt = 1;
  for (; !completed && failAt < 200; ++failAt) {
    SCOPED_TRACE("failing operation " + std::to_string(failAt));
    freshMachine();
    writeText(iniPath, boot);
    testkit::operations = 0;
    testkit::failAt = failAt;
    int first = 0;
    {
      const testkit::ScopedSafefile scoped(testkit::countedOps);
      first = runBoot();
    }
    completed = testkit::operations < failAt;
    const std::string firstOutput = printed;
    const std::string firstLog = testkit::takeLog();
    const std::string firstFile = contents(iniPath);

    const int second = runBoot();
    const std::string secondOutput = printed;
    const std::string secondLog = testkit::takeLog();

    const bool firstAdjusted = firstOutput.find(adjusted) != std::string::npos;
    const bool secondAdjusted = secondOutput.find(adjusted) != std::string::npos;
    EXPECT_EQ(firstAdjusted, correctedTheClock(firstLog)) << firstOutput << firstLog;
    EXPECT_EQ(secondAdjusted, correctedTheClock(secondLog)) << secondOutput << secondLog;
    EXPECT_NE(firstAdjusted, secondAdjusted) << firstOutput << secondOutput;
    if (first == 0) {
      EXPECT_NE(firstFile.find(recorded), std::string::npos) << firstFile;
    } else {
      EXPECT_EQ(first, exitFailed) << firstOutput;
    }
    EXPECT_TRUE(completed || first != 0 || !firstOutput.empty());
    EXPECT_EQ(second, 0) << secondOutput;
    // The next run takes over the record of the correction made, wherever
    // it was made, and the remainder carried with it.
    const std::string file = contents(iniPath);
    EXPECT_TRUE(file.find(recorded) != std::string::npos || file.find("L=1993-05-01,12:00:") != std::string::npos)
        << file;
    EXPECT_NE(file.find(",+0.01\r\n"), std::string::npos) << file;
    // No single failure leaves the record marked as not yet confirmed: the
    // run's final rewrite writes it plain.
    EXPECT_EQ(file.find("pending"), std::string::npos) << file;
    EXPECT_FALSE(fs::exists(directory + "/TYM.$$$"));
  }
  EXPECT_TRUE(completed);
  EXPECT_GT(failAt, 20);  // the lock, the read and both rewrites were each failed
}

// A run that will rewrite the command file takes its lock before it sends
// anything: when another run keeps the file, it gives up with 3 and the
// driver has not been touched (here C=D would have disconnected it).
TEST_F(RunTest, ARunThatCannotHaveTheFileSendsNothing) {
  writeText(iniPath, boot);
  const int other = open(directory.c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_EQ(flock(other, LOCK_EX | LOCK_NB), 0);
  const testkit::ScopedSafefile quick(safefile::systemOps, {1000, 50});
  const std::vector<std::vector<std::string>> runs = {
      {"C=D", "A=+1.00"}, {"C=D", "W=N0,0"}, {"C=D", "L=1993-04-29,12:00:00,+0.00"}, {"C=D", "M=+1.00"},
      {"C=D", "/I"}};
  for (const std::vector<std::string>& arguments : runs) {
    SCOPED_TRACE(arguments[1]);
    EXPECT_EQ(run(arguments), exitFailed);
    EXPECT_NE(printed.find("Another run of TYM kept it in use"), std::string::npos) << printed;
    EXPECT_EQ(testkit::takeLog(), "");
  }
  close(other);
  EXPECT_EQ(contents(iniPath), boot);
}

}  // namespace
}  // namespace tym
