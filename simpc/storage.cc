#include "simpc/storage.h"

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>

#include "simpc/civil.h"
#include "simpc/clock_source.h"
#include "simpc/state_codec.h"
#include "simpc/storage_internal.h"

namespace simpc {

// A reading is written over the state in place (see saveLocked), which keeps
// the state whole only while the record fits the file's first page.
static_assert(stateFileSize <= 4096, "the state must fit one page of the smallest page size");

namespace {

// The process's one view of its machine: the lock, and the record last read
// or written with the state file it came from. The open state descriptor
// pins that file's inode, so an equal inode number on a later stat means the
// very same file. Whether another process wrote that file in place since is
// told by its bytes, not by its modification time: timestamps tick coarsely
// (a jiffy on ext4), so two same-sized writes within one tick would look
// alike. Comparing the whole record (one pread of ~600 bytes) also needs no
// generation counter in the format, and a byte-equal file is by definition
// the cached record.
// A forked child must not share the lock's open file description, since
// flock would then not keep parent and child apart: a fork handler marks the
// child's copy (asking getpid on every access would cost a system call per
// reading).
struct StorageCache {
  bool inherited = false;
  std::string dir;
  std::string statePath;
  int dirFd = -1;  // every file of the machine is opened relative to this
  int lockFd = -1;
  bool swept = false;  // stale temporaries looked for, once per process
  int stateFd = -1;
  bool writable = false;  // stateFd is open for writing, so a reading can go in place
  dev_t device = 0;
  ino_t inode = 0;
  bool loaded = false;
  Machine machine{};
  std::vector<uint8_t> encoded;
};
StorageCache storage;

bool isCachedInode(const struct stat& st) {
  return storage.loaded && st.st_dev == storage.device && st.st_ino == storage.inode;
}

// The cached file holds exactly the cached record. Lock-free callers may
// race an in-place write and see a mix of old and new bytes: such a mix
// differs from the cache (they then read again under the lock) unless every
// byte is still old, which is the record as it was before that write.
bool holdsCachedRecord() {
  uint8_t bytes[stateFileSize + 1];  // one more, so that a longer file shows
  const ssize_t got = pread(storage.stateFd, bytes, sizeof bytes, 0);
  return got >= 0 && static_cast<size_t>(got) == storage.encoded.size() &&
         std::memcmp(bytes, storage.encoded.data(), storage.encoded.size()) == 0;
}

void forgetStorage() {
  if (storage.dirFd >= 0) close(storage.dirFd);
  if (storage.lockFd >= 0) close(storage.lockFd);
  if (storage.stateFd >= 0) close(storage.stateFd);
  storage = StorageCache{};
}

bool makeDirectories(const std::string& path, std::string* error) {
  for (size_t at = 1; at <= path.size(); ++at) {
    if (at != path.size() && path[at] != '/') continue;
    const std::string part = path.substr(0, at);
    // Every directory made on the way is the user's alone: a 0755
    // ~/.local/state would show others which machines exist and when.
    if (mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) {
      *error = systemFailure(part);
      return false;
    }
  }
  struct stat st {};
  if (stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    *error = failure(path, "not a directory");
    return false;
  }
  return true;
}

// The machine directory must be the user's own and closed to others, as ssh
// insists for a home: whoever may write in it could plant links or files
// that this user's runs would then write through. A link naming it is
// followed only when the link is the user's (or root's) too.
int openMachineDirectory(const std::string& dir, std::string* error) {
  if (!makeDirectories(dir, error)) return -1;
  const uid_t user = geteuid();
  struct stat st {};
  if (lstat(dir.c_str(), &st) != 0) {
    *error = systemFailure(dir);
    return -1;
  }
  if (S_ISLNK(st.st_mode) && st.st_uid != user && st.st_uid != 0) {
    *error = failure(dir, "a link owned by another user (uid " + std::to_string(st.st_uid) +
                              "); the machine directory must be your own");
    return -1;
  }
  const int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0 || fstat(fd, &st) != 0) {
    *error = systemFailure(dir);
    if (fd >= 0) close(fd);
    return -1;
  }
  std::string reason;
  if (st.st_uid != user) {
    reason = "owned by another user (uid " + std::to_string(st.st_uid) + "); the machine directory must be your own";
  } else if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    reason = std::string("writable by group or others (mode ") + mode +
             "); the machine directory must be private (chmod go-w)";
  }
  if (!reason.empty()) {
    *error = failure(dir, reason);
    close(fd);
    return -1;
  }
  return fd;
}

// A temporary found while holding the lock was left by a process killed in
// the middle of a change; it is removed once its process is gone. Looked for
// once per process, so a reading costs no directory scan.
void sweepTemporaries() {
  if (storage.swept) return;
  storage.swept = true;
  const int fd = dup(storage.dirFd);
  DIR* dir = fd >= 0 ? fdopendir(fd) : nullptr;
  if (dir == nullptr) {
    if (fd >= 0) close(fd);
    return;
  }
  while (const dirent* entry = readdir(dir)) {
    for (const char* prefix : temporaryPrefixes) {
      const size_t length = std::strlen(prefix);
      if (std::strncmp(entry->d_name, prefix, length) != 0) continue;
      char* end = nullptr;
      const long pid = std::strtol(entry->d_name + length, &end, 10);
      if (end == entry->d_name + length || (*end != '\0' && *end != '.') || pid <= 0) continue;
      if (kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH) unlinkat(storage.dirFd, entry->d_name, 0);
    }
  }
  closedir(dir);
}

struct LockWait {
  int64_t noticeMicros = 1000000;
  int64_t limitMicros = 30000000;
};
LockWait lockWait;

int64_t monotonicMicros() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t{ts.tv_sec} * microsPerSecond + ts.tv_nsec / 1000;
}

// Who holds the machine's lock, from the kernel's list of locks (flock locks
// carry no owner that fcntl could tell).
std::string lockHolder() {
  struct stat st {};
  if (fstat(storage.lockFd, &st) != 0) return "another process";
  char wanted[64];
  std::snprintf(wanted, sizeof wanted, "%02x:%02x:%llu", major(st.st_dev), minor(st.st_dev),
                static_cast<unsigned long long>(st.st_ino));
  std::ifstream locks("/proc/locks");
  std::string line;
  while (std::getline(locks, line)) {
    std::istringstream fields(line);
    std::string id, kind, advisory, access, pid, where;
    fields >> id >> kind >> advisory >> access >> pid >> where;
    if (kind == "FLOCK" && where == wanted) return "process " + pid;  // waiters show "->" as kind
  }
  return "another process";
}

// A temporary under a name no other process can predict (mkstemp), written
// and synced, renamed over the state, then the directory synced so that the
// rename itself is on the disk. Returns the open descriptor of the new state,
// or -1 when the state is still the old one (the temporary is then removed).
// *renamed tells whether the rename was done: a failure after it (of the
// directory's fsync) leaves the new state in place, and the descriptor is
// returned with the error set.
int writeStateFile(const std::vector<uint8_t>& bytes, std::string* error, bool* renamed) {
  *renamed = false;
  std::string temp = storage.dir + "/" + temporaryPrefixes[0] + std::to_string(getpid()) + ".XXXXXX";
  const int fd = mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) {
    *error = systemFailure(storage.dir);
    return -1;
  }
  const std::string name = temp.substr(storage.dir.size() + 1);
  if (!writeAll(fd, bytes.data(), bytes.size()) || fsync(fd) != 0 ||
      renameat(storage.dirFd, name.c_str(), storage.dirFd, "state") != 0) {
    *error = systemFailure(temp);
    close(fd);
    unlinkat(storage.dirFd, name.c_str(), 0);
    return -1;
  }
  *renamed = true;
  if (fsync(storage.dirFd) != 0) *error = failure(storage.dir, std::string("not synced: ") + std::strerror(errno));
  return fd;
}

void remember(int fd, bool writable, const Machine& machine, std::vector<uint8_t> bytes) {
  if (fd != storage.stateFd) {
    struct stat st {};
    fstat(fd, &st);
    if (storage.stateFd >= 0) close(storage.stateFd);
    storage.stateFd = fd;
    storage.writable = writable;
    storage.device = st.st_dev;
    storage.inode = st.st_ino;
  }
  storage.loaded = true;
  storage.machine = machine;
  storage.encoded = std::move(bytes);
}

// Reads at most limit bytes from the start of the file.
bool readBounded(int fd, size_t limit, std::vector<uint8_t>* bytes) {
  bytes->resize(limit);
  size_t have = 0;
  while (have < limit) {
    const ssize_t got = pread(fd, bytes->data() + have, limit - have, static_cast<off_t>(have));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return false;
    if (got == 0) break;
    have += static_cast<size_t>(got);
  }
  bytes->resize(have);
  return true;
}

}  // namespace

const std::string& storageDirectory() { return storage.dir; }
int storageDirectoryFd() { return storage.dirFd; }
const Machine& storedMachine() { return storage.machine; }

std::string failure(const std::string& path, const std::string& reason) { return path + ": " + reason; }
std::string systemFailure(const std::string& path) { return failure(path, std::strerror(errno)); }

// Opens a file of the machine directory: never through a link, and never a
// FIFO or device (O_NONBLOCK keeps the open itself from waiting for one;
// on a regular file it changes nothing).
int openInMachine(const char* name, int flags, std::string* error) {
  const std::string path = storage.dir + "/" + name;
  const int fd = openat(storage.dirFd, name, flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
  if (fd < 0) {
    if (errno == ELOOP) {
      *error = failure(path, "a symbolic link, refused");
    } else if (errno == ENXIO) {
      *error = failure(path, "not a regular file, refused");
    } else {
      *error = systemFailure(path);
    }
    return -1;
  }
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    *error = failure(path, "not a regular file, refused");
    close(fd);
    return -1;
  }
  return fd;
}

bool openStorage(std::string* error) {
  std::string problem;
  const std::string dir = machineDirectory(&problem);
  if (dir.empty()) {
    forgetStorage();
    *error = problem;
    return false;
  }
  static const bool forkHandled = pthread_atfork(nullptr, nullptr, [] { storage.inherited = true; }) == 0;
  if (dir == storage.dir && storage.lockFd >= 0 && !storage.inherited && forkHandled) return true;
  forgetStorage();
  const int dirFd = openMachineDirectory(dir, error);
  if (dirFd < 0) return false;
  storage.dir = dir;
  storage.statePath = dir + "/state";
  storage.dirFd = dirFd;
  storage.lockFd = openInMachine("lock", O_RDWR | O_CREAT, error);
  if (storage.lockFd < 0) {
    forgetStorage();
    return false;
  }
  return true;
}

// Takes the lock, polling so that a long wait can be told and bounded: the
// holders normally keep it for microseconds, so the first pauses are short.
bool lockStorage(std::string* error) {
  const int64_t start = monotonicMicros();
  int64_t pause = 50;
  bool told = false;
  while (flock(storage.lockFd, LOCK_EX | LOCK_NB) != 0) {
    if (errno != EWOULDBLOCK && errno != EINTR) {
      *error = systemFailure(storage.dir + "/lock");
      return false;
    }
    const int64_t waited = monotonicMicros() - start;
    if (waited >= lockWait.limitMicros) {
      *error = failure(storage.dir + "/lock", "the simulated PC is still held by " + lockHolder() + " after " +
                                                  std::to_string(waited / microsPerSecond) + " seconds; gave up");
      return false;
    }
    if (!told && waited >= lockWait.noticeMicros) {
      std::fprintf(stderr, "%s: waiting for the simulated PC held by %s\n", program_invocation_short_name,
                   lockHolder().c_str());
      told = true;
    }
    const timespec pauseTime{0, static_cast<long>(pause * 1000)};
    nanosleep(&pauseTime, nullptr);
    pause = pause < 5000 ? pause * 2 : 10000;
  }
  sweepTemporaries();
  return true;
}

void unlockStorage() { flock(storage.lockFd, LOCK_UN); }

bool writeAll(int fd, const uint8_t* p, size_t n) {
  while (n > 0) {
    const ssize_t done = write(fd, p, n);
    if (done < 0 && errno == EINTR) continue;
    if (done <= 0) return false;
    p += done;
    n -= static_cast<size_t>(done);
  }
  return true;
}

// Two ways to keep a record, both atomic for a process killed at any moment:
//  - replace: a new file renamed over the state, fsynced first, so that it
//    also survives a crash of the host. For every change that logs and for
//    simpc's own changes.
//  - in place: one pwrite of the whole record at offset 0, no fsync. For the
//    clock readings of a program, up to a thousand per second of a busy wait.
//    A new inode per reading would cost its allocation and, when the old one
//    is closed, the freeing (with online discard, milliseconds each). The
//    record's size never changes and it lies within the file's first page;
//    the kernel checks for a fatal signal only between the pages of a
//    write, so a kill leaves the old record or the new one, never a mix. A
//    host crash might tear the page; the checksum then reports the state.
// The lock must be held and the cache must be the current state file.
// *replaced (when given) tells on failure whether the new record is in
// place nevertheless (see writeStateFile).
bool saveLocked(const Machine& machine, bool durable, std::string* error, bool* replaced) {
  std::vector<uint8_t> bytes = encodeState(machine);
  if (!durable && storage.loaded && storage.writable && bytes.size() == storage.encoded.size()) {
    const ssize_t done = pwrite(storage.stateFd, bytes.data(), bytes.size(), 0);
    if (done >= 0 && static_cast<size_t>(done) == bytes.size()) {
      remember(storage.stateFd, true, machine, std::move(bytes));
      return true;
    }
    // Whatever that write left is overwritten whole by the replacement.
  }
  error->clear();
  bool renamed = false;
  const int fd = writeStateFile(bytes, error, &renamed);
  if (replaced != nullptr) *replaced = renamed;
  if (fd < 0) return false;
  remember(fd, true, machine, std::move(bytes));
  return error->empty();
}

// Brings the cached record up to the state file, creating a new machine
// when there is none. The lock must be held.
bool refreshLocked(std::string* error) {
  struct stat st {};
  if (fstatat(storage.dirFd, "state", &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno != ENOENT) {
      *error = systemFailure(storage.statePath);
      return false;
    }
    return saveLocked(newMachine(false, 1000), true, error);
  }
  int fd = -1;
  bool writable = true;
  if (isCachedInode(st)) {
    if (holdsCachedRecord()) return true;
    fd = storage.stateFd;
    writable = storage.writable;
  } else {
    fd = openInMachine("state", O_RDWR, error);
    if (fd < 0 && (errno == EACCES || errno == EROFS)) {
      // Still readable; changes then replace it.
      fd = openInMachine("state", O_RDONLY, error);
      writable = false;
    }
    if (fd < 0) return false;
  }
  // One byte more than a state can have tells a longer file, however long.
  std::vector<uint8_t> bytes;
  if (!readBounded(fd, stateFileSize + 1, &bytes)) {
    *error = systemFailure(storage.statePath);
    if (fd != storage.stateFd) close(fd);
    return false;
  }
  Machine machine{};
  std::string reason;
  if (bytes.size() > stateFileSize) {
    reason = "corrupt (too large)";
  } else if (decodeState(bytes.data(), bytes.size(), &machine, &reason)) {
    remember(fd, writable, machine, std::move(bytes));
    return true;
  }
  *error = failure(storage.statePath, reason);
  // The cache no longer stands for the file: never use it lock-free again.
  if (fd != storage.stateFd) close(fd);
  storage.loaded = false;
  return false;
}

std::string machineDirectory(std::string* problem) {
  const char* dir = std::getenv("SIMPC_DIR");
  if (dir != nullptr && *dir != '\0') return dir;
  const char* state = std::getenv("XDG_STATE_HOME");
  // A relative XDG_STATE_HOME is invalid and ignored, as the XDG rules say.
  if (state != nullptr && state[0] == '/') return std::string(state) + "/simpc";
  // No user database lookup (a statically linked program would need the
  // very shared libraries that static linking leaves out), and no guess:
  // a machine under "/" or under the current directory is no one's home.
  const char* home = std::getenv("HOME");
  if (home == nullptr || home[0] != '/') {
    if (problem != nullptr) {
      const auto said = [](const char* value) {
        return value == nullptr || *value == '\0' ? std::string("not set")
                                                  : "not an absolute path (\"" + std::string(value) + "\")";
      };
      *problem = "no machine directory: SIMPC_DIR is not set, XDG_STATE_HOME is " + said(state) + ", HOME is " +
                 said(home) + "; set SIMPC_DIR or HOME to an absolute path";
    }
    return "";
  }
  return std::string(home) + (home[std::strlen(home) - 1] == '/' ? "" : "/") + ".local/state/simpc";
}

bool loadMachine(Machine* machine, std::string* error) {
  if (!openStorage(error)) return false;
  struct stat st {};
  if (storage.loaded && fstatat(storage.dirFd, "state", &st, AT_SYMLINK_NOFOLLOW) == 0 && isCachedInode(st) &&
      holdsCachedRecord()) {
    *machine = storage.machine;
    return true;
  }
  if (!lockStorage(error)) return false;
  const bool ok = refreshLocked(error);
  unlockStorage();
  if (ok) *machine = storage.machine;
  return ok;
}

bool updateMachine(const MachineChange& change, std::string* error, Keep keep, bool* kept) {
  if (kept != nullptr) *kept = false;
  if (!openStorage(error) || !lockStorage(error)) return false;
  bool ok = refreshLocked(error);
  bool inPlace = false;
  if (ok) {
    Machine machine = storage.machine;
    std::vector<std::string> lines;
    change(machine, lines);
    if (const auto keepFindings = clockSourceOf(machine).keepFindings) keepFindings(machine);
    machine.logLength = storage.machine.logLength;
    if (!lines.empty()) {
      ok = logAndSaveLocked(lines, machine, error, &inPlace);
      inPlace = inPlace || ok;
    } else if (encodeState(machine) != storage.encoded) {
      // A change that logs nothing is a program's clock reading: see saveLocked.
      ok = saveLocked(machine, keep == Keep::durable, error, &inPlace);
      inPlace = inPlace || ok;
    } else {
      inPlace = true;  // nothing to keep
    }
  }
  unlockStorage();
  if (kept != nullptr) *kept = inPlace;
  return ok;
}

bool replaceMachine(const Machine& machine, std::string* error, ReplacedMachine* replaced) {
  if (!openStorage(error) || !lockStorage(error)) return false;
  if (replaced != nullptr) {
    *replaced = ReplacedMachine{};
    struct stat st {};
    replaced->existed = fstatat(storage.dirFd, "state", &st, AT_SYMLINK_NOFOLLOW) == 0;
    replaced->readable = replaced->existed && refreshLocked(&replaced->problem);
    if (replaced->readable) replaced->machine = storage.machine;
  }
  Machine fresh = machine;
  fresh.logLength = 0;
  bool ok = saveLocked(fresh, true, error);
  // Removed, not truncated: a reader still streaming the old log keeps it whole.
  if (ok && unlinkat(storage.dirFd, "log", 0) != 0 && errno != ENOENT) {
    *error = systemFailure(storage.dir + "/log");
    ok = false;
  }
  unlockStorage();
  return ok;
}

void setLockWait(int64_t noticeAfterMicros, int64_t giveUpAfterMicros) {
  lockWait = {noticeAfterMicros, giveUpAfterMicros};
}

}  // namespace simpc
