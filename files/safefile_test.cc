/*
 * Tests the safefile module, which replaces a file through an open directory descriptor by way of
 * a temporary name, reads only regular files up to a size limit, judges a file's or directory's
 * permissions and ownership, and locks a directory with flock so that one run works in it at a
 * time. Each test gets a fresh mkdtemp directory, held open as the descriptor that the calls take,
 * and all names given to safefile are resolved against it. Writes go through a safefile::FileOps
 * table, which a test can give to testkit::ScopedSafefile to shorten each write. The lock tests
 * take a conflicting flock on a second open of the same directory, which stands for another
 * process.
 */
#include "files/safefile.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <thread>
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

// Every test starts in an empty directory of its own, removed with everything in it at the end, so
// that leftovers from one test cannot change another's outcome.
class SafefileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the trailing XXXXXX in place, which is why the pattern lives in a writable
    // std::string and root is copied from it only afterwards.
    std::string pattern = ::testing::TempDir() + "safefile.XXXXXX";
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    root = pattern;
    target = root + "/TYM.INI";
    temporary = root + "/TYM.$$$";
    // The descriptor that safefile resolves names against: target and temporary are its entries,
    // spelled as full paths only for the test's own checks.
    directory = open(root.c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(directory, 0);
  }
  void TearDown() override {
    close(directory);
    fs::remove_all(root);
  }
  std::string root;
  int directory = -1;  // root, open
  std::string target;
  std::string temporary;
};

TEST_F(SafefileTest, ReplacesWithModeAndRemovesAStaleTemporary) {
  writeText(target, "old");
  writeText(temporary, "left by an interrupted run");
  // The stale temporary must be cleared before the new one is created, and the mode is applied
  // even though 0440 leaves the owner no write permission.
  const safefile::Result r = safefile::replaceFile(directory, "TYM.INI", "TYM.$$$", "new\r\n", 0440);
  EXPECT_EQ(r.outcome, safefile::Outcome::replaced);
  EXPECT_EQ(contents(target), "new\r\n");
  EXPECT_EQ(modeOf(target), 0440u);
  EXPECT_FALSE(fs::exists(temporary));
}

// A symbolic link at the temporary name must make creation fail rather than be followed, so the
// file it points to keeps its bytes and the link itself stays.
TEST_F(SafefileTest, NeverWritesThroughALinkAtTheTemporaryName) {
  const std::string victim = root + "/victim";
  writeText(victim, "precious");
  writeText(target, "old");
  ASSERT_EQ(symlink(victim.c_str(), temporary.c_str()), 0);
  EXPECT_EQ(safefile::replaceFile(directory, "TYM.INI", "TYM.$$$", "new", 0644).outcome,
            safefile::Outcome::createFailed);
  EXPECT_EQ(contents(victim), "precious");
  EXPECT_EQ(contents(target), "old");
  EXPECT_TRUE(fs::is_symlink(temporary));

  // With the temporary name equal to the target's, an entry already stands at that name, so
  // creation fails just as it did with the link and the old content survives.
  EXPECT_EQ(safefile::replaceFile(directory, "TYM.INI", "TYM.INI", "new", 0644).outcome,
            safefile::Outcome::createFailed);
  EXPECT_EQ(contents(target), "old");
}

// Passes at most one byte per call, which turns each write of n bytes into n short writes;
// replaceFile has to keep writing from where the last call stopped.
ssize_t oneByteAtATime(int fd, const void* data, size_t size) {
  return safefile::systemOps.write(fd, data, size > 0 ? 1 : 0);
}

TEST_F(SafefileTest, ShortWritesAreContinued) {
  safefile::FileOps ops = safefile::systemOps;
  ops.write = oneByteAtATime;
  const testkit::ScopedSafefile scoped(ops);
  EXPECT_EQ(safefile::replaceFile(directory, "TYM.INI", "TYM.$$$", "abcdef", 0644).outcome,
            safefile::Outcome::replaced);
  EXPECT_EQ(contents(target), "abcdef");
}

TEST_F(SafefileTest, ReadsOnlyRegularFilesUpToTheLimit) {
  writeText(target, "[tym]\r\n");
  const std::string fifo = root + "/fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);  // no writer: an open would block
  // A link to a character device that never ends; it must count as notRegular rather than be read
  // up to the limit.
  ASSERT_EQ(symlink("/dev/zero", (root + "/zero").c_str()), 0);
  // Links: into a directory of the user's own, read; into one that others
  // may write, refused by the opened directory's own status; to nothing,
  // missing.
  const std::string open = root + "/open";
  fs::create_directory(open);
  chmod(open.c_str(), 0777);
  // A file planted inside a directory that anyone may write, reached below only through the
  // OPEN.INI link.
  writeText(open + "/PLANTED.INI", "[tym]\nC=D\n");
  ASSERT_EQ(symlink("TYM.INI", (root + "/SAME.INI").c_str()), 0);
  ASSERT_EQ(symlink("open/PLANTED.INI", (root + "/OPEN.INI").c_str()), 0);
  ASSERT_EQ(symlink("none", (root + "/DANGLE.INI").c_str()), 0);
  const struct {
    std::string name;
    size_t limit;
    safefile::ReadOutcome outcome;
    std::string bytes;
  } cases[] = {
      {"TYM.INI", 7, safefile::ReadOutcome::read, "[tym]\r\n"},
      {"TYM.INI", 6, safefile::ReadOutcome::tooLarge, ""},
      {"missing", 100, safefile::ReadOutcome::missing, ""},
      {"fifo", 100, safefile::ReadOutcome::notRegular, ""},
      {"zero", 100, safefile::ReadOutcome::notRegular, ""},
      {".", 100, safefile::ReadOutcome::notRegular, ""},
      {"SAME.INI", 100, safefile::ReadOutcome::read, "[tym]\r\n"},
      {"OPEN.INI", 100, safefile::ReadOutcome::refused, ""},
      {"DANGLE.INI", 100, safefile::ReadOutcome::missing, ""},
  };
  for (const auto& c : cases) {
    // Starting from "stale" shows that every outcome other than read leaves the output empty
    // rather than keeping what was there.
    std::string bytes = "stale";
    const safefile::ReadResult result = safefile::readRegularFile(directory, c.name, c.limit, &bytes);
    EXPECT_EQ(result.outcome, c.outcome) << c.name;
    EXPECT_EQ(bytes, c.bytes) << c.name;
  }
  std::string bytes;
  chmod(target.c_str(), 0640);
  // The result also carries the stat of the file it read, so the caller learns the mode without a
  // second lookup.
  EXPECT_EQ(safefile::readRegularFile(directory, "TYM.INI", 100, &bytes).st.st_mode & 07777, 0640u);
  // The refusal names the canonical path of the directory the link leads into, not the link's own
  // name.
  EXPECT_EQ(safefile::readRegularFile(directory, "OPEN.INI", 100, &bytes).problem,
            fs::canonical(open).string() +
                ": writable by group or others (mode 0777); TYM uses only a directory closed to others (chmod go-w)");
}

// A file that group or others may write could be planted with functions; one
// closed to them is the user's.
TEST_F(SafefileTest, OnlyAFileClosedToOthers) {
  // The mode is set before each case and stat is taken again, so each row is judged on its own
  // mode.
  writeText(target, "[tym]\n");
  const struct {
    mode_t mode;
    std::string refusal;
  } cases[] = {
      {0600, ""},
      {0644, ""},
      {0444, ""},
      {0664, "writable by group or others (mode 0664); TYM uses only a file closed to others (chmod go-w)"},
      {0666, "writable by group or others (mode 0666); TYM uses only a file closed to others (chmod go-w)"},
  };
  for (const auto& c : cases) {
    chmod(target.c_str(), c.mode);
    struct stat st {};
    ASSERT_EQ(stat(target.c_str(), &st), 0);
    // Only the group and other write bits refuse: 0444 and 0644 pass, while 0664 and 0666 are
    // refused with the mode printed in four octal digits.
    EXPECT_EQ(safefile::fileRefusal(st), c.refusal) << c.mode;
    // With true, checkPlace judges the file as well as its directory, and a refusal is prefixed
    // with the file's path.
    EXPECT_EQ(safefile::checkPlace(target, true).problem, c.refusal.empty() ? "" : target + ": " + c.refusal);
    EXPECT_EQ(safefile::checkPlace(target).problem, "");  // the directory alone
  }
}

// Another process's lock, as a second open of the directory holds it.
int lockFromElsewhere(const std::string& directory) {
  // flock locks belong to an open file description, so this second open conflicts with safefile's
  // own opens even inside the same process.
  const int fd = open(directory.c_str(), O_RDONLY | O_DIRECTORY);
  EXPECT_EQ(flock(fd, LOCK_EX | LOCK_NB), 0);
  return fd;
}

TEST_F(SafefileTest, OneRunAtATimeWithABoundedWait) {
  // Short timings, so the refused wait below ends quickly.
  const safefile::LockTiming quick{20, 150};
  const int other = lockFromElsewhere(root);
  ::testing::internal::CaptureStderr();
  const safefile::Lock refused = safefile::lockDirectoryOf(target, "TYM.INI", quick);
  // The waiting message is written once to standard error, naming the file the caller gave.
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "Waiting for another run of TYM to finish with TYM.INI...\n");
  EXPECT_EQ(refused.outcome, safefile::LockOutcome::timedOut);
  close(other);

  // Within one process the lock is shared, and it goes with the last hold.
  const safefile::Lock first = safefile::lockDirectoryOf(target, "TYM.INI", quick);
  // A second file in the same directory: both calls succeed because one process shares a single
  // hold on the directory.
  const safefile::Lock second = safefile::lockDirectoryOf(root + "/CLOCK.NEW", "CLOCK.NEW", quick);
  ASSERT_EQ(first.outcome, safefile::LockOutcome::held);
  ASSERT_EQ(second.outcome, safefile::LockOutcome::held);
  const int probe = open(root.c_str(), O_RDONLY | O_DIRECTORY);
  safefile::unlock(first.token);
  // After one of the two unlocks the directory is still held, so the probe's non-blocking flock
  // fails.
  EXPECT_NE(flock(probe, LOCK_EX | LOCK_NB), 0);
  safefile::unlock(second.token);
  // Only the last unlock gives the directory back; the probe then locks it and at once lets go
  // again.
  EXPECT_EQ(flock(probe, LOCK_EX | LOCK_NB), 0);
  ASSERT_EQ(flock(probe, LOCK_UN), 0);

  // The module's end gives back what is still held, every hold of it.
  safefile::initialise(safefile::systemOps, quick);
  EXPECT_EQ(safefile::lockTiming().limitMillis, quick.limitMillis);
  ASSERT_EQ(safefile::lockDirectoryOf(target, "TYM.INI", quick).outcome, safefile::LockOutcome::held);
  ASSERT_EQ(safefile::lockDirectoryOf(target, "TYM.INI", quick).outcome, safefile::LockOutcome::held);
  safefile::finalise();
  EXPECT_EQ(flock(probe, LOCK_EX | LOCK_NB), 0);
  EXPECT_EQ(safefile::lockTiming().limitMillis, safefile::defaultLockTiming.limitMillis);
  close(probe);

  // A directory that does not exist cannot be opened to lock, which is unavailable rather than
  // refused.
  EXPECT_EQ(safefile::lockDirectoryOf(root + "/none/TYM.INI", "x", quick).outcome,
            safefile::LockOutcome::unavailable);
}

// While a run waits for the lock, its directory is moved away and a link to
// a directory open to anyone put at its name: once held, the lock is given
// up and the swap refused, and nothing is read from either.
TEST_F(SafefileTest, ADirectorySwappedDuringTheWaitIsRefused) {
  const std::string dir = root + "/t";
  const std::string open = root + "/open";
  fs::create_directory(dir);
  chmod(dir.c_str(), 0700);
  fs::create_directory(open);
  chmod(open.c_str(), 0777);
  const int other = lockFromElsewhere(dir);
  // The waiter gets long timings, so it is still waiting when the directory is swapped.
  std::future<safefile::Lock> waiting = std::async(std::launch::async, [&] {
    return safefile::lockDirectoryOf(dir + "/TYM.INI", "TYM.INI", safefile::LockTiming{5000, 5000});
  });
  // Swapped once the waiter has the directory open beside this lock's own.
  const auto opened = [&] {
    // Counts this process's descriptors whose /proc link names dir: this test's own lock and, once
    // it has opened the directory, the waiter's.
    int count = 0;
    for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
      std::error_code error;
      if (fs::read_symlink(entry.path(), error) == fs::path(dir)) ++count;
    }
    return count;
  };
  // Polls for up to about two seconds, so the swap happens only after the waiter has opened the
  // original directory.
  for (int i = 0; i < 2000 && opened() < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  fs::rename(dir, root + "/old");
  ASSERT_EQ(symlink(open.c_str(), dir.c_str()), 0);
  // Releasing the other lock lets the waiter take it, and only then can it compare what it opened
  // with what now stands at the path.
  close(other);
  const safefile::Lock lock = waiting.get();
  EXPECT_EQ(lock.outcome, safefile::LockOutcome::refused);
  // A refused lock carries no token, so nothing has to be unlocked.
  EXPECT_EQ(lock.token, -1);
  EXPECT_EQ(lock.problem, dir + ": replaced while TYM waited for it; TYM uses only the directory it checked");

  // Unswapped, the locked directory's descriptor is what the files go through.
  const safefile::Lock held = safefile::lockDirectoryOf(root + "/TYM.INI", "TYM.INI", safefile::defaultLockTiming);
  ASSERT_EQ(held.outcome, safefile::LockOutcome::held);
  // The token maps back to the locked directory's descriptor, and that descriptor can be handed
  // straight to replaceFile.
  EXPECT_EQ(safefile::lockedDirectory(held.token), held.directory);
  EXPECT_EQ(safefile::replaceFile(held.directory, "TYM.INI", "TYM.$$$", "x", 0600).outcome,
            safefile::Outcome::replaced);
  EXPECT_EQ(contents(target), "x");
  safefile::unlock(held.token);
  // After unlock the token no longer maps to a descriptor.
  EXPECT_EQ(safefile::lockedDirectory(held.token), -1);
}

// A leftover temporary goes; a link or a directory at its name stays.
TEST_F(SafefileTest, StaleTemporariesAreRemoved) {
  // With no temporary present the call still returns 0.
  EXPECT_EQ(safefile::removeStaleTemporary(directory, "TYM.$$$"), 0);
  writeText(temporary, "left by a killed run");
  EXPECT_EQ(safefile::removeStaleTemporary(directory, "TYM.$$$"), 0);
  EXPECT_FALSE(fs::exists(temporary));
  ASSERT_EQ(symlink(target.c_str(), temporary.c_str()), 0);
  // The link at the temporary name is not removed, and the call still reports 0.
  EXPECT_EQ(safefile::removeStaleTemporary(directory, "TYM.$$$"), 0);
  EXPECT_TRUE(fs::is_symlink(temporary));
}

// Files are used only in a directory of the user's own: not writable by
// group or others, not another user's, not reached through a link into
// such a directory.
TEST_F(SafefileTest, OnlyADirectoryOfTheUsersOwn) {
  const std::string open = root + "/open";
  fs::create_directory(open);
  // The sticky bit (1777) does not make a world-writable directory acceptable.
  chmod(open.c_str(), 01777);
  const std::string group = root + "/group";
  fs::create_directory(group);
  // Group write alone is enough to refuse.
  chmod(group.c_str(), 0770);
  const std::string own = root + "/own";
  fs::create_directory(own);
  chmod(own.c_str(), 0700);
  writeText(open + "/TYM.INI", "[tym]\nC=D\n");
  ASSERT_EQ(symlink(open.c_str(), (root + "/link").c_str()), 0);
  ASSERT_EQ(symlink((open + "/TYM.INI").c_str(), (own + "/TYM.INI").c_str()), 0);
  ASSERT_EQ(symlink((own + "/none").c_str(), (own + "/DANGLE.INI").c_str()), 0);
  const std::string closed = "); TYM uses only a directory closed to others (chmod go-w)";
  const struct {
    std::string path;
    std::string problem;  // empty: accepted
  } cases[] = {
      {root + "/TYM.INI", ""},
      {root + "/missing/TYM.INI", ""},
      {own + "/DANGLE.INI", ""},
      {"/etc/TYM.INI", ""},  // root's
      {open + "/TYM.INI", open + ": writable by group or others (mode 1777" + closed},
      {group + "/CLOCK.NEW", group + ": writable by group or others (mode 0770" + closed},
      {root + "/link/TYM.INI", root + "/link: leads to " + fs::canonical(open).string() +
                                   ", writable by group or others (mode 1777" + closed},
      {own + "/TYM.INI", fs::canonical(open).string() + ": writable by group or others (mode 1777" + closed},
  };
  for (const auto& c : cases) {
    const safefile::PlaceCheck place = safefile::checkPlace(c.path);
    EXPECT_EQ(place.outcome, c.problem.empty() ? safefile::PlaceOutcome::own : safefile::PlaceOutcome::refused)
        << c.path;
    EXPECT_EQ(place.problem, c.problem) << c.path;
  }
  // Making a directory owned by another uid needs chown, which only root may do.
  if (geteuid() != 0) GTEST_SKIP() << "another user's directory needs root to make";
  const std::string theirs = root + "/theirs";
  fs::create_directory(theirs);
  chmod(theirs.c_str(), 0755);
  ASSERT_EQ(chown(theirs.c_str(), 65534, 65534), 0);
  EXPECT_EQ(safefile::checkPlace(theirs + "/TYM.INI").problem,
            theirs + ": owned by another user (uid 65534); TYM uses only a directory of your own");
  ASSERT_EQ(symlink(theirs.c_str(), (root + "/theirlink").c_str()), 0);
  // lchown changes the link itself rather than its target, so the link's own owner is what gets
  // refused.
  ASSERT_EQ(lchown((root + "/theirlink").c_str(), 65534, 65534), 0);
  EXPECT_EQ(safefile::checkPlace(root + "/theirlink/TYM.INI").problem,
            root + "/theirlink: a link owned by another user (uid 65534); TYM uses only a directory of your own");
}

}  // namespace
}  // namespace tym
