#include "tym/safefile.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "tym/progpath.h"

namespace safefile {

namespace {

int systemLstat(const char* path, struct stat* st) { return ::lstat(path, st); }
int systemUnlink(const char* path) { return ::unlink(path); }
int systemOpen(const char* path, int flags, mode_t mode) { return ::open(path, flags, mode); }
ssize_t systemWrite(int fd, const void* data, size_t size) { return ::write(fd, data, size); }
int systemFchmod(int fd, mode_t mode) { return ::fchmod(fd, mode); }
int systemFsync(int fd) { return ::fsync(fd); }
int systemClose(int fd) { return ::close(fd); }
int systemRename(const char* from, const char* to) { return ::rename(from, to); }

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

const FileOps systemOps = {systemLstat, systemUnlink, systemOpen,  systemWrite,
                           systemFchmod, systemFsync, systemClose, systemRename};
FileOps ops = systemOps;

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

mode_t newFileMode() {
  const mode_t mask = ::umask(0);
  ::umask(mask);
  return 0666 & ~mask;
}

}  // namespace safefile
