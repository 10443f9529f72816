/*
 * Exercises safefile's replacement, reading and directory locking, each test in a fresh directory
 * from mkdtemp. The fixture names the target and its temporary there and removes the whole
 * directory afterwards. A failing or short call is injected by putting a changed copy of systemOps
 * in place through testkit::ScopedFileOps. A lock held by another process is imitated by a second
 * open of the directory holding an exclusive flock, which contends with the code's own lock.
 */
#include "tym/safefile.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "tym/testkit/fault_injection.h"
#include "tym/testkit/support.h"

namespace tym {
namespace {

namespace fs = std::filesystem;
using testkit::contents;
using testkit::modeOf;
using testkit::writeText;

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
    // Also takes away the links, fifo and leftover temporaries a test leaves behind.
    fs::remove_all(root);
  }
  std::string root;
  std::string target;
  std::string temporary;
};

// The temporary is created 0600, so the target's 0440 shows the requested mode was applied before
// the rename; the old temporary's content never reaches the target.
TEST_F(SafefileTest, ReplacesWithModeAndRemovesAStaleTemporary) {
  writeText(target, "old");
  writeText(temporary, "left by an interrupted run");
  const safefile::Result r = safefile::replaceFile(target, temporary, "new\r\n", 0440);
  EXPECT_EQ(r.outcome, safefile::Outcome::replaced);
  EXPECT_EQ(contents(target), "new\r\n");
  EXPECT_EQ(modeOf(target), 0440u);
  EXPECT_FALSE(fs::exists(temporary));
}

// The link's file and the target both stay as they were, and the link itself is not removed.
// Passing the target as its own temporary is refused as createFailed before anything is touched.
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

// Passes at most one byte to the real write, so "abcdef" takes six calls and only writeAll's loop
// completes it.
ssize_t oneByteAtATime(int fd, const void* data, size_t size) {
  return safefile::systemOps.write(fd, data, size > 0 ? 1 : 0);
}

TEST_F(SafefileTest, ShortWritesAreContinued) {
  safefile::FileOps ops = safefile::systemOps;
  ops.write = oneByteAtATime;
  const testkit::ScopedFileOps scoped(ops);
  EXPECT_EQ(safefile::replaceFile(target, temporary, "abcdef", 0644).outcome, safefile::Outcome::replaced);
  EXPECT_EQ(contents(target), "abcdef");
}

TEST_F(SafefileTest, ReadsOnlyRegularFilesUpToTheLimit) {
  writeText(target, "[tym]\r\n");
  const std::string fifo = root + "/fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);  // no writer: an open would block
  ASSERT_EQ(symlink("/dev/zero", (root + "/zero").c_str()), 0);
  const struct {
    std::string path;
    size_t limit;
    safefile::ReadOutcome outcome;
    std::string bytes;
  } cases[] = {
      {target, 7, safefile::ReadOutcome::read, "[tym]\r\n"},
      {target, 6, safefile::ReadOutcome::tooLarge, ""},
      {root + "/missing", 100, safefile::ReadOutcome::missing, ""},
      {fifo, 100, safefile::ReadOutcome::notRegular, ""},
      {root + "/zero", 100, safefile::ReadOutcome::notRegular, ""},
      {root, 100, safefile::ReadOutcome::notRegular, ""},
  };
  for (const auto& c : cases) {
    // Starts non-empty so each case shows readRegularFile clears the output: on tooLarge, missing
    // and notRegular it comes back empty.
    std::string bytes = "stale";
    EXPECT_EQ(safefile::readRegularFile(c.path, c.limit, &bytes).outcome, c.outcome) << c.path;
    EXPECT_EQ(bytes, c.bytes) << c.path;
  }
}

// Another process's lock, as a second open of the directory holds it.
int lockFromElsewhere(const std::string& directory) {
  const int fd = open(directory.c_str(), O_RDONLY | O_DIRECTORY);
  EXPECT_EQ(flock(fd, LOCK_EX | LOCK_NB), 0);
  return fd;
}

// With the directory held elsewhere, the attempt prints one waiting line to stderr and then gives
// timedOut.
TEST_F(SafefileTest, OneRunAtATimeWithABoundedWait) {
  const safefile::LockTiming quick{20, 150};
  const int other = lockFromElsewhere(root);
  ::testing::internal::CaptureStderr();
  const safefile::Lock refused = safefile::lockDirectoryOf(target, "TYM.INI", quick);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "Waiting for another run of TYM to finish with TYM.INI...\n");
  EXPECT_EQ(refused.outcome, safefile::LockOutcome::timedOut);
  close(other);

  // Within one process the lock is shared, and it goes with the last hold.
  const safefile::Lock first = safefile::lockDirectoryOf(target, "TYM.INI", quick);
  const safefile::Lock second = safefile::lockDirectoryOf(root + "/CLOCK.NEW", "CLOCK.NEW", quick);
  ASSERT_EQ(first.outcome, safefile::LockOutcome::held);
  ASSERT_EQ(second.outcome, safefile::LockOutcome::held);
  // A separate open of the directory, so its flock fails while either hold remains and succeeds
  // only after both are released.
  const int probe = open(root.c_str(), O_RDONLY | O_DIRECTORY);
  safefile::unlock(first.token);
  EXPECT_NE(flock(probe, LOCK_EX | LOCK_NB), 0);
  safefile::unlock(second.token);
  EXPECT_EQ(flock(probe, LOCK_EX | LOCK_NB), 0);
  close(probe);

  // A directory that does not exist gives unavailable.
  EXPECT_EQ(safefile::lockDirectoryOf(root + "/none/TYM.INI", "x", quick).outcome,
            safefile::LockOutcome::unavailable);
}

}  // namespace
}  // namespace tym
