#include "simpc/machine_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "simpc/storage.h"
#include "simpc/storage_internal.h"

namespace simpc {

namespace {

// The bytes of a log file of size fileSize that belong to the machine: no
// more than its state vouches for (a file shorter than that lost its lines
// to a clear or a reset whose state was never written).
uint64_t logBytesOf(const Machine& machine, uint64_t fileSize) {
  return machine.logLength < fileSize ? machine.logLength : fileSize;
}

bool sameFile(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// No log in place: a reset took it, or there was none and the state may
// still count lines that went with it. fd is the log printed, if any.
bool clearWithoutLog(int fd, std::string* error) {
  if (fd >= 0 || storedMachine().logLength == 0) return true;
  Machine emptied = storedMachine();
  emptied.logLength = 0;
  return saveLocked(emptied, true, error);
}

// The bytes of the log that fd reads from printed on, all of rest's size.
bool readRest(int fd, off_t printed, std::vector<uint8_t>* rest, std::string* error) {
  for (size_t have = 0; have < rest->size();) {
    const ssize_t got = pread(fd, rest->data() + have, rest->size() - have, printed + static_cast<off_t>(have));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      const std::string path = storageDirectory() + "/log";
      *error = got < 0 ? systemFailure(path) : failure(path, "shorter than its state counts");
      return false;
    }
    have += static_cast<size_t>(got);
  }
  return true;
}

// Makes rest the whole log: no file for no lines, else a temporary renamed
// over the log.
bool replaceLogBy(const std::vector<uint8_t>& rest, std::string* error) {
  if (rest.empty()) {
    if (unlinkat(storageDirectoryFd(), "log", 0) == 0) return true;
    *error = systemFailure(storageDirectory() + "/log");
    return false;
  }
  std::string temp = storageDirectory() + "/" + temporaryPrefixes[1] + std::to_string(getpid()) + ".XXXXXX";
  const int tempFd = mkostemp(temp.data(), O_CLOEXEC);
  if (tempFd < 0) {
    *error = systemFailure(storageDirectory());
    return false;
  }
  const std::string name = temp.substr(storageDirectory().size() + 1);
  const bool written = writeAll(tempFd, rest.data(), rest.size()) && fsync(tempFd) == 0;
  close(tempFd);
  if (!written || renameat(storageDirectoryFd(), name.c_str(), storageDirectoryFd(), "log") != 0) {
    *error = systemFailure(temp);
    unlinkat(storageDirectoryFd(), name.c_str(), 0);
    return false;
  }
  return true;
}

// Removes the first `printed` bytes of the log that fd reads, keeping the
// lines that the state counts beyond them, when the log is still that file.
// The lock must be held.
bool removePrinted(int fd, off_t printed, std::string* error) {
  if (!refreshLocked(error)) return false;
  struct stat inPlace {};
  struct stat streamed {};
  if (fstatat(storageDirectoryFd(), "log", &inPlace, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return clearWithoutLog(fd, error);
    *error = systemFailure(storageDirectory() + "/log");
    return false;
  }
  // A log that is not the one printed came after a reset or another clear.
  if (fd < 0 || fstat(fd, &streamed) != 0 || !sameFile(inPlace, streamed)) return true;
  const off_t counted = static_cast<off_t>(logBytesOf(storedMachine(), static_cast<uint64_t>(inPlace.st_size)));
  // The lines appended since the printing, as the whole new log.
  std::vector<uint8_t> rest(static_cast<size_t>(counted > printed ? counted - printed : 0));
  if (!readRest(fd, printed, &rest, error) || !replaceLogBy(rest, error)) return false;
  Machine emptied = storedMachine();
  emptied.logLength = rest.size();
  bool replaced = false;
  // The log is cleared either way: a state that still counts the old length
  // shows no more than the new log holds.
  return saveLocked(emptied, true, error, &replaced) || replaced;
}

// Opens the log under the lock, with the length of it that the state
// counts: only that, as lines appended since are not yet this reading's,
// however fast others write. *fd is -1 for no log yet (an empty one).
bool openCountedLog(int* fd, off_t* length, std::string* error) {
  if (!openStorage(error) || !lockStorage(error)) return false;
  bool ok = refreshLocked(error);
  if (ok) {
    *fd = openInMachine("log", O_RDONLY, error);
    struct stat st {};
    if (*fd < 0 && errno == ENOENT) {
      error->clear();  // no log yet: an empty one
    } else if (*fd < 0 || fstat(*fd, &st) != 0) {
      ok = false;
    } else {
      *length = static_cast<off_t>(logBytesOf(storedMachine(), static_cast<uint64_t>(st.st_size)));
    }
  }
  unlockStorage();
  return ok;
}

// Hands the first length bytes of the log to sink, block by block; *at
// tells how far they went out.
bool sendLog(int fd, off_t length, const LogSink& sink, off_t* at, std::string* error) {
  static constexpr size_t blockSize = 65536;
  std::vector<char> block(length > 0 ? blockSize : 0);
  while (*at < length) {
    const size_t want = static_cast<size_t>(length - *at < off_t{blockSize} ? length - *at : off_t{blockSize});
    const ssize_t got = pread(fd, block.data(), want, *at);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      if (got < 0) *error = systemFailure(storageDirectory() + "/log");
      return got == 0;  // cut short by a concurrent reset of the machine
    }
    if (!sink(block.data(), static_cast<size_t>(got))) {
      *error = "the log could not be written out: " + std::string(std::strerror(errno));
      return false;
    }
    *at += got;
  }
  return true;
}

}  // namespace

// Appends the log lines and replaces the state by changed, which takes the
// log's new length: the two are kept together. Lines beyond the state's
// length (of a process killed before its state was in place) are cut off
// first; the new lines are written and synced, then the state replaced, and
// when either fails the log is cut back to its old length, so a failed
// change leaves both as they were. The state's rename is the point of no
// return: a failure after it is reported, but the log then keeps its lines,
// as the state keeps the change (*replaced tells). The lock must be held.
bool logAndSaveLocked(const std::vector<std::string>& lines, Machine changed, std::string* error,
                      bool* replaced) {
  *replaced = false;
  std::string text;
  for (const std::string& line : lines) text += line + "\n";
  const std::string path = storageDirectory() + "/log";
  const int fd = openInMachine("log", O_WRONLY | O_CREAT, error);
  if (fd < 0) return false;
  struct stat st {};
  if (fstat(fd, &st) != 0) {
    *error = systemFailure(path);
    close(fd);
    return false;
  }
  const uint64_t kept = logBytesOf(changed, static_cast<uint64_t>(st.st_size));
  const off_t keptSize = static_cast<off_t>(kept);
  bool ok = (keptSize == st.st_size || ftruncate(fd, keptSize) == 0) && lseek(fd, keptSize, SEEK_SET) == keptSize &&
            writeAll(fd, reinterpret_cast<const uint8_t*>(text.data()), text.size()) && fsync(fd) == 0;
  if (!ok) *error = systemFailure(path);
  changed.logLength = kept + text.size();
  if (ok) ok = saveLocked(changed, true, error, replaced);
  if (!ok && !*replaced && ftruncate(fd, keptSize) != 0) {
    *error += "; and its log keeps lines of the failed change beyond those the state counts: " +
              systemFailure(path);
  }
  close(fd);
  return ok;
}

bool streamLog(const LogSink& sink, bool clear, std::string* error) {
  int fd = -1;
  off_t length = 0;
  off_t at = 0;
  bool ok = openCountedLog(&fd, &length, error) && sendLog(fd, length, sink, &at, error);
  // Cleared only once every line went out, so a reader that went away
  // loses none.
  if (ok && clear) {
    ok = lockStorage(error);
    if (ok) {
      ok = removePrinted(fd, at, error);
      unlockStorage();
    }
  }
  if (fd >= 0) close(fd);
  return ok;
}

bool readLog(std::string* text, bool clear, std::string* error) {
  text->clear();
  return streamLog([&](const char* bytes, size_t length) {
    text->append(bytes, length);
    return true;
  }, clear, error);
}

}  // namespace simpc
