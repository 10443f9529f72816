#include "files/safefile.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "files/progpath.h"

namespace tym::safefile {

namespace {

int systemLstat(const char* path, struct stat* st) { return ::lstat(path, st); }
int systemUnlink(const char* path) { return ::unlink(path); }
int systemOpen(const char* path, int flags, mode_t mode) { return ::open(path, flags, mode); }
ssize_t systemWrite(int fd, const void* data, size_t size) { return ::write(fd, data, size); }
int systemFchmod(int fd, mode_t mode) { return ::fchmod(fd, mode); }
int systemFsync(int fd) { return ::fsync(fd); }
int systemClose(int fd) { return ::close(fd); }
int systemRename(const char* from, const char* to) { return ::rename(from, to); }
int systemStat(const char* path, struct stat* st) { return ::stat(path, st); }
int systemFstat(int fd, struct stat* st) { return ::fstat(fd, st); }
ssize_t systemRead(int fd, void* data, size_t size) { return ::read(fd, data, size); }
int systemFlock(int fd, int operation) { return ::flock(fd, operation); }

}  // namespace

const FileOps systemOps = {systemLstat, systemUnlink, systemOpen, systemWrite, systemFchmod, systemFsync,
                           systemClose, systemRename, systemStat,  systemFstat, systemRead,   systemFlock};

namespace {

// A directory lock this process holds; a token is an index into the table.
struct HeldLock {
  int fd;
  dev_t device;
  ino_t inode;
  int holds;  // 0: free slot
};

// What lives from initialise to finalise; at rest, the host's calls.
struct State {
  FileOps ops;
  LockTiming timing;
  std::vector<HeldLock> heldLocks;
};
State state{systemOps, defaultLockTiming, {}};
const FileOps& ops = state.ops;

bool isMissing(int error) { return error == ENOENT || error == ENOTDIR; }

// Makes room for a new temporary: a leftover regular file from an earlier,
// interrupted run goes; a link or anything else stays and blocks, so the
// update never writes where a link points.
bool clearStaleTemporary(const std::string& path, int* error) {
  struct stat st {};
  if (ops.lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return true;
    *error = errno;
    return false;
  }
  if (!S_ISREG(st.st_mode)) {
    *error = EEXIST;
    return false;
  }
  if (ops.unlink(path.c_str()) != 0) {
    *error = errno;
    return false;
  }
  return true;
}

bool writeAll(int fd, std::string_view content, int* error) {
  while (!content.empty()) {
    const ssize_t written = ops.write(fd, content.data(), content.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      *error = errno;
      return false;
    }
    if (written == 0) {
      *error = ENOSPC;
      return false;
    }
    content.remove_prefix(static_cast<size_t>(written));
  }
  return true;
}

// Fills the open temporary and closes it; the descriptor is closed in every
// case.
bool completeTemporary(int fd, std::string_view content, mode_t mode, int* error) {
  bool ok = writeAll(fd, content, error);
  if (ok && ops.fchmod(fd, mode & 07777) != 0) {
    *error = errno;
    ok = false;
  }
  if (ok && ops.fsync(fd) != 0) {
    *error = errno;
    ok = false;
  }
  if (ops.close(fd) != 0 && ok) {
    *error = errno;
    ok = false;
  }
  return ok;
}

// Flushes the directory entry that the rename made.
bool syncDirectory(const std::string& path, int* error) {
  const int fd = ops.open(progpath::hostDirectory(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
  if (fd < 0) {
    *error = errno;
    return false;
  }
  bool ok = ops.fsync(fd) == 0;
  if (!ok) *error = errno;
  if (ops.close(fd) != 0 && ok) {
    *error = errno;
    ok = false;
  }
  return ok;
}

}  // namespace

Result replaceFile(const std::string& targetPath, const std::string& temporaryPath, std::string_view content,
                   mode_t mode) {
  int error = 0;
  if (temporaryPath == targetPath) return {Outcome::createFailed, EEXIST};
  if (!clearStaleTemporary(temporaryPath, &error)) return {Outcome::createFailed, error};
  // Private while incomplete; the final bits are set once the content is in.
  const int fd = ops.open(temporaryPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return {Outcome::createFailed, errno};
  if (!completeTemporary(fd, content, mode, &error)) {
    ops.unlink(temporaryPath.c_str());
    return {Outcome::writeFailed, error};
  }
  if (ops.rename(temporaryPath.c_str(), targetPath.c_str()) != 0) {
    error = errno;
    ops.unlink(temporaryPath.c_str());
    return {Outcome::renameFailed, error};
  }
  if (!syncDirectory(targetPath, &error)) return {Outcome::directoryNotSynced, error};
  return {Outcome::replaced, 0};
}

int removeStaleTemporary(const std::string& temporaryPath) {
  struct stat st {};
  if (ops.lstat(temporaryPath.c_str(), &st) != 0) return errno == ENOENT ? 0 : errno;
  if (!S_ISREG(st.st_mode)) return 0;
  return ops.unlink(temporaryPath.c_str()) == 0 ? 0 : errno;
}

namespace {

std::string modeText(mode_t mode) {
  char text[8];
  std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
  return text;
}

bool trustedOwner(uid_t owner) { return owner == ::geteuid() || owner == 0; }

// The reason the directory is not the user's own, or empty. One that
// cannot be looked at is not taken on trust.
std::string directoryRefusal(const std::string& directory) {
  const std::string own = "; TYM uses only a directory of your own";
  struct stat st {};
  if (ops.lstat(directory.c_str(), &st) != 0) return isMissing(errno) ? "" : std::strerror(errno);
  const bool isLink = S_ISLNK(st.st_mode);
  if (isLink && !trustedOwner(st.st_uid)) {
    return "a link owned by another user (uid " + std::to_string(st.st_uid) + ")" + own;
  }
  if (ops.stat(directory.c_str(), &st) != 0) return isMissing(errno) ? "" : std::strerror(errno);
  if (!S_ISDIR(st.st_mode)) return "";  // no directory: nothing to read, and no write gets through
  // The directory judged is the one the link leads to: name it.
  std::string reached;
  if (char* resolved = isLink ? ::realpath(directory.c_str(), nullptr) : nullptr; resolved != nullptr) {
    reached = std::string("leads to ") + resolved + ", ";
    std::free(resolved);
  }
  if (!trustedOwner(st.st_uid)) {
    return reached + "owned by another user (uid " + std::to_string(st.st_uid) + ")" + own;
  }
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return reached + "writable by group or others (mode " + modeText(st.st_mode) +
           "); TYM uses only a directory closed to others (chmod go-w)";
  }
  return "";
}

PlaceCheck refusedAt(const std::string& directory, const std::string& reason) {
  return {PlaceOutcome::refused, progpath::fullPath(directory) + ": " + reason};
}

}  // namespace

PlaceCheck checkPlace(const std::string& path) {
  const std::string directory = progpath::hostDirectory(path);
  if (const std::string reason = directoryRefusal(directory); !reason.empty()) return refusedAt(directory, reason);
  struct stat st {};
  if (ops.lstat(path.c_str(), &st) != 0) {
    if (isMissing(errno)) return {PlaceOutcome::own, ""};
    return {PlaceOutcome::refused, progpath::fullPath(path) + ": " + std::strerror(errno)};
  }
  if (!S_ISLNK(st.st_mode)) return {PlaceOutcome::own, ""};
  // A link in the user's own directory may still lead into another's.
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (resolved == nullptr) return {PlaceOutcome::own, ""};  // leads nowhere: nothing read through it
  const std::string target = progpath::hostDirectory(resolved);
  std::free(resolved);
  if (const std::string reason = directoryRefusal(target); !reason.empty()) return refusedAt(target, reason);
  return {PlaceOutcome::own, ""};
}

mode_t newFileMode() {
  const mode_t mask = ::umask(0);
  ::umask(mask);
  return 0666 & ~mask;
}

namespace {

// Reads up to limit + 1 bytes, so that a file grown past the limit since its
// size was looked at is still caught.
ReadResult readOpenFile(int fd, size_t limit, std::string* bytes) {
  char buffer[65536];
  for (;;) {
    const ssize_t got = ops.read(fd, buffer, sizeof buffer);
    if (got < 0) {
      if (errno == EINTR) continue;
      return {ReadOutcome::failed, errno};
    }
    if (got == 0) return {ReadOutcome::read, 0};
    bytes->append(buffer, static_cast<size_t>(got));
    if (bytes->size() > limit) return {ReadOutcome::tooLarge, 0};
  }
}

}  // namespace

ReadResult readRegularFile(const std::string& path, size_t limit, std::string* bytes) {
  bytes->clear();
  struct stat before {};
  if (ops.stat(path.c_str(), &before) != 0) {
    return {isMissing(errno) ? ReadOutcome::missing : ReadOutcome::failed, errno};
  }
  if (!S_ISREG(before.st_mode)) return {ReadOutcome::notRegular, 0};
  if (static_cast<uint64_t>(before.st_size) > limit) return {ReadOutcome::tooLarge, 0};
  // Non-blocking, in case something else was put at the name since the look.
  const int fd = ops.open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0);
  if (fd < 0) return {isMissing(errno) ? ReadOutcome::missing : ReadOutcome::failed, errno};
  struct stat opened {};
  ReadResult result{ReadOutcome::read, 0};
  if (ops.fstat(fd, &opened) != 0) {
    result = {ReadOutcome::failed, errno};
  } else if (!S_ISREG(opened.st_mode)) {
    result = {ReadOutcome::notRegular, 0};
  } else {
    result = readOpenFile(fd, limit, bytes);
  }
  ::close(fd);  // read only: nothing to lose when the close fails
  if (result.outcome != ReadOutcome::read) bytes->clear();
  return result;
}

namespace {

int registerLock(int fd, const struct stat& st) {
  std::vector<HeldLock>& heldLocks = state.heldLocks;
  for (size_t i = 0; i < heldLocks.size(); ++i) {
    if (heldLocks[i].holds == 0) {
      heldLocks[i] = HeldLock{fd, st.st_dev, st.st_ino, 1};
      return static_cast<int>(i);
    }
  }
  heldLocks.push_back(HeldLock{fd, st.st_dev, st.st_ino, 1});
  return static_cast<int>(heldLocks.size() - 1);
}

int findHeld(const struct stat& st) {
  const std::vector<HeldLock>& heldLocks = state.heldLocks;
  for (size_t i = 0; i < heldLocks.size(); ++i) {
    if (heldLocks[i].holds > 0 && heldLocks[i].device == st.st_dev && heldLocks[i].inode == st.st_ino) {
      return static_cast<int>(i);
    }
  }
  return -1;
}

// Closing the only descriptor of the open directory releases the lock.
void release(HeldLock& held) {
  held.holds = 0;
  ::close(held.fd);
}

}  // namespace

void initialise(const FileOps& replacement, const LockTiming& timing) {
  finalise();
  state.ops = replacement;
  state.timing = timing;
}

void finalise() {
  for (HeldLock& held : state.heldLocks) {
    if (held.holds > 0) release(held);
  }
  state = State{systemOps, defaultLockTiming, {}};
}

LockTiming lockTiming() { return state.timing; }

Lock lockDirectoryOf(const std::string& path, const std::string& subject, const LockTiming& timing) {
  const std::string directory = progpath::hostDirectory(path);
  const int fd = ops.open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
  if (fd < 0) return {LockOutcome::unavailable, errno, -1};
  struct stat st {};
  // The directory is only read: its closes cannot lose anything, so they
  // are not checked.
  if (ops.fstat(fd, &st) != 0) {
    const int error = errno;
    ::close(fd);
    return {LockOutcome::unavailable, error, -1};
  }
  if (const int token = findHeld(st); token >= 0) {
    ::close(fd);
    ++state.heldLocks[static_cast<size_t>(token)].holds;
    return {LockOutcome::held, 0, token};
  }
  using clock = std::chrono::steady_clock;
  const clock::time_point start = clock::now();
  bool noticed = false;
  for (;;) {
    if (ops.flock(fd, LOCK_EX | LOCK_NB) == 0) return {LockOutcome::held, 0, registerLock(fd, st)};
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) {
      const int error = errno;
      ::close(fd);
      return {LockOutcome::unavailable, error, -1};
    }
    const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(clock::now() - start).count();
    if (waited >= timing.limitMillis) {
      ::close(fd);
      return {LockOutcome::timedOut, EWOULDBLOCK, -1};
    }
    if (!noticed && waited >= timing.noticeMillis) {
      std::fflush(stdout);
      std::fprintf(stderr, "Waiting for another run of TYM to finish with %s...\n", subject.c_str());
      noticed = true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

void unlock(int token) {
  if (token < 0 || static_cast<size_t>(token) >= state.heldLocks.size()) return;
  HeldLock& held = state.heldLocks[static_cast<size_t>(token)];
  if (held.holds == 0) return;
  if (held.holds > 1) {
    --held.holds;
    return;
  }
  release(held);
}

}  // namespace tym::safefile
