#include "tym/safefile.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "tym/test_support.h"

namespace {

namespace fs = std::filesystem;
using testsupport::contents;
using testsupport::modeOf;
using testsupport::writeText;

class SafefileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = ::testing::TempDir() + "safefile.XXXXXX";
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    root = pattern;
    target = root + "/TYM.INI";
    temporary = root + "/TYM.$$$";
  }
  void TearDown() override {
    safefile::ops = safefile::systemOps;
    fs::remove_all(root);
  }
  std::string root;
  std::string target;
  std::string temporary;
};

TEST_F(SafefileTest, ReplacesWithModeAndRemovesAStaleTemporary) {
  writeText(target, "old");
  writeText(temporary, "left by an interrupted run");
  const safefile::Result r = safefile::replaceFile(target, temporary, "new\r\n", 0440);
  EXPECT_EQ(r.outcome, safefile::Outcome::replaced);
  EXPECT_EQ(contents(target), "new\r\n");
  EXPECT_EQ(modeOf(target), 0440u);
  EXPECT_FALSE(fs::exists(temporary));
}

TEST_F(SafefileTest, NeverWritesThroughALinkAtTheTemporaryName) {
  const std::string victim = root + "/victim";
  writeText(victim, "precious");
  writeText(target, "old");
  ASSERT_EQ(symlink(victim.c_str(), temporary.c_str()), 0);
  EXPECT_EQ(safefile::replaceFile(target, temporary, "new", 0644).outcome, safefile::Outcome::createFailed);
  EXPECT_EQ(contents(victim), "precious");
  EXPECT_EQ(contents(target), "old");
  EXPECT_TRUE(fs::is_symlink(temporary));

  EXPECT_EQ(safefile::replaceFile(target, target, "new", 0644).outcome, safefile::Outcome::createFailed);
  EXPECT_EQ(contents(target), "old");
}

ssize_t oneByteAtATime(int fd, const void* data, size_t size) {
  return safefile::systemOps.write(fd, data, size > 0 ? 1 : 0);
}

TEST_F(SafefileTest, ShortWritesAreContinued) {
  safefile::ops.write = oneByteAtATime;
  EXPECT_EQ(safefile::replaceFile(target, temporary, "abcdef", 0644).outcome, safefile::Outcome::replaced);
  EXPECT_EQ(contents(target), "abcdef");
}

}  // namespace
