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

int systemFstatat(int directory, const char* name, struct stat* st, int flags) {
  return ::fstatat(directory, name, st, flags);
}
int systemUnlinkat(int directory, const char* name, int flags) { return ::unlinkat(directory, name, flags); }
int systemOpenat(int directory, const char* name, int flags, mode_t mode) {
  return ::openat(directory, name, flags, mode);
}
ssize_t systemWrite(int fd, const void* data, size_t size) { return ::write(fd, data, size); }
int systemFchmod(int fd, mode_t mode) { return ::fchmod(fd, mode); }
int systemFsync(int fd) { return ::fsync(fd); }
int systemClose(int fd) { return ::close(fd); }
int systemRenameat(int fromDirectory, const char* from, int toDirectory, const char* to) {
  return ::renameat(fromDirectory, from, toDirectory, to);
}
int systemFstat(int fd, struct stat* st) { return ::fstat(fd, st); }
ssize_t systemRead(int fd, void* data, size_t size) { return ::read(fd, data, size); }
int systemFlock(int fd, int operation) { return ::flock(fd, operation); }

}  // namespace

const FileOps systemOps = {systemFstatat, systemUnlinkat, systemOpenat, systemWrite,
                           systemFchmod,  systemFsync,    systemClose,  systemRenameat,
                           systemFstat,   systemRead,     systemFlock};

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
bool clearStaleTemporary(int directory, const std::string& name, int* error) {
  struct stat st {};
  if (ops.fstatat(directory, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return true;
    *error = errno;
    return false;
  }
  if (!S_ISREG(st.st_mode)) {
    *error = EEXIST;
    return false;
  }
  if (ops.unlinkat(directory, name.c_str(), 0) != 0) {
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

}  // namespace

Result replaceFile(int directory, const std::string& targetName, const std::string& temporaryName,
                   std::string_view content, mode_t mode) {
  int error = 0;
  if (temporaryName == targetName) return {Outcome::createFailed, EEXIST};
  if (!clearStaleTemporary(directory, temporaryName, &error)) return {Outcome::createFailed, error};
  // Private while incomplete; the final bits are set once the content is in.
  const int fd = ops.openat(directory, temporaryName.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                            0600);
  if (fd < 0) return {Outcome::createFailed, errno};
  if (!completeTemporary(fd, content, mode, &error)) {
    ops.unlinkat(directory, temporaryName.c_str(), 0);
    return {Outcome::writeFailed, error};
  }
  if (ops.renameat(directory, temporaryName.c_str(), directory, targetName.c_str()) != 0) {
    error = errno;
    ops.unlinkat(directory, temporaryName.c_str(), 0);
    return {Outcome::renameFailed, error};
  }
  // Flushes the directory entry that the rename made.
  if (ops.fsync(directory) != 0) return {Outcome::directoryNotSynced, errno};
  return {Outcome::replaced, 0};
}

int removeStaleTemporary(int directory, const std::string& name) {
  struct stat st {};
  if (ops.fstatat(directory, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT ? 0 : errno;
  if (!S_ISREG(st.st_mode)) return 0;
  return ops.unlinkat(directory, name.c_str(), 0) == 0 ? 0 : errno;
}

namespace {

std::string modeText(mode_t mode) {
  char text[8];
  std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
  return text;
}

bool trustedOwner(uid_t owner) { return owner == ::geteuid() || owner == 0; }

const char ownDirectory[] = "; TYM uses only a directory of your own";

// The reason a directory with this status is not the user's own, or empty.
std::string statusRefusal(const struct stat& st) {
  if (!trustedOwner(st.st_uid)) return "owned by another user (uid " + std::to_string(st.st_uid) + ")" + ownDirectory;
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return "writable by group or others (mode " + modeText(st.st_mode) +
           "); TYM uses only a directory closed to others (chmod go-w)";
  }
  return "";
}

// The reason a directory named so is not the user's own, or empty. One that
// cannot be looked at is not taken on trust.
std::string directoryRefusal(const std::string& directory) {
  struct stat st {};
  if (ops.fstatat(AT_FDCWD, directory.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return isMissing(errno) ? "" : std::strerror(errno);
  }
  const bool isLink = S_ISLNK(st.st_mode);
  if (isLink && !trustedOwner(st.st_uid)) {
    return "a link owned by another user (uid " + std::to_string(st.st_uid) + ")" + ownDirectory;
  }
  if (ops.fstatat(AT_FDCWD, directory.c_str(), &st, 0) != 0) return isMissing(errno) ? "" : std::strerror(errno);
  if (!S_ISDIR(st.st_mode)) return "";  // no directory: nothing to read, and no write gets through
  // The directory judged is the one the link leads to: name it.
  std::string reached;
  if (char* resolved = isLink ? ::realpath(directory.c_str(), nullptr) : nullptr; resolved != nullptr) {
    reached = std::string("leads to ") + resolved + ", ";
    std::free(resolved);
  }
  if (const std::string reason = statusRefusal(st); !reason.empty()) return reached + reason;
  return "";
}

PlaceCheck refusedAt(const std::string& directory, const std::string& reason) {
  return {PlaceOutcome::refused, progpath::fullPath(directory) + ": " + reason};
}

}  // namespace

std::string fileRefusal(const struct stat& st) {
  if (!trustedOwner(st.st_uid)) {
    return "owned by another user (uid " + std::to_string(st.st_uid) + "); TYM uses only a file of your own";
  }
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return "writable by group or others (mode " + modeText(st.st_mode) +
           "); TYM uses only a file closed to others (chmod go-w)";
  }
  return "";
}

PlaceCheck checkPlace(const std::string& path, bool fileToo) {
  const std::string directory = progpath::hostDirectory(path);
  if (const std::string reason = directoryRefusal(directory); !reason.empty()) return refusedAt(directory, reason);
  struct stat st {};
  if (ops.fstatat(AT_FDCWD, path.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (isMissing(errno)) return {PlaceOutcome::own, ""};
    return {PlaceOutcome::refused, progpath::fullPath(path) + ": " + std::strerror(errno)};
  }
  if (S_ISLNK(st.st_mode)) {
    // A link in the user's own directory may still lead into another's.
    char* resolved = ::realpath(path.c_str(), nullptr);
    if (resolved == nullptr) return {PlaceOutcome::own, ""};  // leads nowhere: nothing read through it
    const std::string target = progpath::hostDirectory(resolved);
    std::free(resolved);
    if (const std::string reason = directoryRefusal(target); !reason.empty()) return refusedAt(target, reason);
    if (ops.fstatat(AT_FDCWD, path.c_str(), &st, 0) != 0) return {PlaceOutcome::own, ""};
  }
  if (fileToo && S_ISREG(st.st_mode)) {
    if (const std::string reason = fileRefusal(st); !reason.empty()) {
      return {PlaceOutcome::refused, progpath::fullPath(path) + ": " + reason};
    }
  }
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

ReadResult missingOrFailed(int error) {
  return {isMissing(error) ? ReadOutcome::missing : ReadOutcome::failed, error};
}

// Reads entry name of the open directory, which is no link (O_NOFOLLOW).
ReadResult readEntry(int directory, const std::string& name, size_t limit, std::string* bytes) {
  struct stat before {};
  if (ops.fstatat(directory, name.c_str(), &before, AT_SYMLINK_NOFOLLOW) != 0) return missingOrFailed(errno);
  if (!S_ISREG(before.st_mode)) return {ReadOutcome::notRegular, 0};
  if (static_cast<uint64_t>(before.st_size) > limit) return {ReadOutcome::tooLarge, 0, before};
  // Non-blocking, in case something else was put at the name since the look.
  const int fd =
      ops.openat(directory, name.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW | O_CLOEXEC, 0);
  if (fd < 0) return errno == ELOOP ? ReadResult{ReadOutcome::notRegular, 0} : missingOrFailed(errno);
  struct stat opened {};
  ReadResult result{ReadOutcome::read, 0};
  if (ops.fstat(fd, &opened) != 0) {
    result = {ReadOutcome::failed, errno};
  } else if (!S_ISREG(opened.st_mode)) {
    result = {ReadOutcome::notRegular, 0};
  } else {
    result = readOpenFile(fd, limit, bytes);
    result.st = opened;
  }
  ::close(fd);  // read only: nothing to lose when the close fails
  return result;
}

// Reads the file that the link at entry name of the open directory leads
// to, from its own directory, opened and checked by its descriptor.
ReadResult readThroughLink(int directory, const std::string& name, size_t limit, std::string* bytes) {
  // The kernel's view of the link from the locked directory itself, not from
  // a name that may lead elsewhere by now.
  const std::string viaDescriptor = "/proc/self/fd/" + std::to_string(directory) + "/" + name;
  char* resolved = ::realpath(viaDescriptor.c_str(), nullptr);
  if (resolved == nullptr) return missingOrFailed(errno);
  const std::string target = resolved;
  std::free(resolved);
  const std::string targetDirectory = progpath::hostDirectory(target);
  const int fd = ops.openat(AT_FDCWD, targetDirectory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
  if (fd < 0) return missingOrFailed(errno);
  struct stat st {};
  ReadResult result{ReadOutcome::read, 0};
  if (ops.fstat(fd, &st) != 0) {
    result = {ReadOutcome::failed, errno};
  } else if (const std::string reason = statusRefusal(st); !reason.empty()) {
    result = {ReadOutcome::refused, 0, {}, targetDirectory + ": " + reason};
  } else {
    result = readEntry(fd, target.substr(target.find_last_of('/') + 1), limit, bytes);
  }
  ::close(fd);
  return result;
}

}  // namespace

ReadResult readRegularFile(int directory, const std::string& name, size_t limit, std::string* bytes) {
  bytes->clear();
  struct stat st {};
  ReadResult result{ReadOutcome::read, 0};
  if (ops.fstatat(directory, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    result = missingOrFailed(errno);
  } else if (S_ISLNK(st.st_mode)) {
    result = readThroughLink(directory, name, limit, bytes);
  } else {
    result = readEntry(directory, name, limit, bytes);
  }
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

// Why the directory just locked (st, its descriptor's status) is not to be
// used, or empty: it must be the user's own, and its name, as checked before
// the wait, must still lead to it and to nothing else.
std::string lockedRefusal(const std::string& directory, const struct stat& st) {
  if (const std::string reason = statusRefusal(st); !reason.empty()) return reason;
  struct stat named {};
  if (ops.fstatat(AT_FDCWD, directory.c_str(), &named, 0) != 0 || named.st_dev != st.st_dev ||
      named.st_ino != st.st_ino) {
    return "replaced while TYM waited for it; TYM uses only the directory it checked";
  }
  return directoryRefusal(directory);  // a link of another user's put in its place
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
  const int fd = ops.openat(AT_FDCWD, directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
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
    return {LockOutcome::held, 0, token, state.heldLocks[static_cast<size_t>(token)].fd};
  }
  using clock = std::chrono::steady_clock;
  const clock::time_point start = clock::now();
  bool noticed = false;
  for (;;) {
    if (ops.flock(fd, LOCK_EX | LOCK_NB) == 0) break;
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
  // Judged now that no other run can change it: what the wait let happen
  // to the directory or its name counts.
  if (ops.fstat(fd, &st) != 0) {
    const int error = errno;
    ::close(fd);
    return {LockOutcome::unavailable, error, -1};
  }
  if (const std::string reason = lockedRefusal(directory, st); !reason.empty()) {
    ::close(fd);
    return {LockOutcome::refused, 0, -1, -1, progpath::fullPath(directory) + ": " + reason};
  }
  return {LockOutcome::held, 0, registerLock(fd, st), fd};
}

int lockedDirectory(int token) {
  if (token < 0 || static_cast<size_t>(token) >= state.heldLocks.size()) return -1;
  const HeldLock& held = state.heldLocks[static_cast<size_t>(token)];
  return held.holds > 0 ? held.fd : -1;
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
