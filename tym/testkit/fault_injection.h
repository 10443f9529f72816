// Test support: a safefile::FileOps table whose file operations are counted
// and of which the one numbered failAt fails, with an errno that fits it.
// Closes close the descriptor before they fail, as a real failed close does.
// A test puts a table in place with ScopedSafefile, which starts safefile's
// use with it and ends that use when it goes out of scope.
#pragma once

#include <sys/stat.h>

#include <cerrno>

#include "files/safefile.h"

namespace tym::testkit {

inline int operations = 0;  // counted since the caller last set it to 0
inline int failAt = 0;      // 0: none fails

inline bool failNow(int error) {
  if (++operations != failAt) return false;
  errno = error;
  return true;
}

inline int fstatat(int directory, const char* name, struct stat* st, int flags) {
  return failNow(EIO) ? -1 : safefile::systemOps.fstatat(directory, name, st, flags);
}
inline int unlinkat(int directory, const char* name, int flags) {
  return failNow(EIO) ? -1 : safefile::systemOps.unlinkat(directory, name, flags);
}
inline int openat(int directory, const char* name, int flags, mode_t mode) {
  return failNow(EACCES) ? -1 : safefile::systemOps.openat(directory, name, flags, mode);
}
inline ssize_t write(int fd, const void* data, size_t size) {
  return failNow(ENOSPC) ? -1 : safefile::systemOps.write(fd, data, size);
}
inline int fchmod(int fd, mode_t mode) { return failNow(EPERM) ? -1 : safefile::systemOps.fchmod(fd, mode); }
inline int fsync(int fd) { return failNow(EIO) ? -1 : safefile::systemOps.fsync(fd); }
inline int close(int fd) {
  const int result = safefile::systemOps.close(fd);
  return failNow(EIO) ? -1 : result;
}
inline int renameat(int fromDirectory, const char* from, int toDirectory, const char* to) {
  return failNow(EXDEV) ? -1 : safefile::systemOps.renameat(fromDirectory, from, toDirectory, to);
}
inline int fstat(int fd, struct stat* st) { return failNow(EIO) ? -1 : safefile::systemOps.fstat(fd, st); }
inline ssize_t read(int fd, void* data, size_t size) {
  return failNow(EIO) ? -1 : safefile::systemOps.read(fd, data, size);
}
inline int flock(int fd, int operation) { return failNow(ENOLCK) ? -1 : safefile::systemOps.flock(fd, operation); }

// Owns safefile's lifetime for its scope (initialise, then finalise); not
// copyable, so the use is ended exactly once.
class ScopedSafefile {
 public:
  explicit ScopedSafefile(const safefile::FileOps& ops,
                          const safefile::LockTiming& timing = safefile::defaultLockTiming) {
    safefile::initialise(ops, timing);
  }
  ~ScopedSafefile() { safefile::finalise(); }
  ScopedSafefile(const ScopedSafefile&) = delete;
  ScopedSafefile& operator=(const ScopedSafefile&) = delete;
};

inline const safefile::FileOps countedOps = {fstatat, unlinkat, openat, write, fchmod, fsync,
                                             close,   renameat, fstat,  read,  flock};

}  // namespace tym::testkit
