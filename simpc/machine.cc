#include "simpc/machine.h"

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
#include "simpc/clock_hardware.h"
#include "simpc/clock_source.h"
#include "simpc/driver.h"
#include "project_version.h"

namespace simpc {

namespace {

inline constexpr uint8_t stateMagic[8] = {'S', 'I', 'M', 'P', 'C', 'S', 'T', '\n'};
inline constexpr uint32_t stateFormat = 4;
inline constexpr size_t stateHeaderSize = 16;
// Format 1 ends after the image; format 2 adds the sync flag and the RTC
// device; format 3 the drift block (drift rate, true time's offset) and the
// log's length; format 4 the RTC knowledge of hardware mode.
inline constexpr size_t statePayloadSizeV1 = 1 + 7 * 8 + 1 + 1 + imageSize;
inline constexpr size_t statePayloadSizeV2 = statePayloadSizeV1 + 1 + rtcDeviceCapacity;
inline constexpr size_t stateDriftBlockSize = 2 * 8;
inline constexpr size_t statePayloadSizeV3 = statePayloadSizeV2 + stateDriftBlockSize + 8;
inline constexpr size_t stateRtcBlockSize = 6 * 8 + 1;
inline constexpr size_t statePayloadSize = statePayloadSizeV3 + stateRtcBlockSize;
// The first payload byte: the mode.
inline constexpr uint8_t stateModeLive = 0;
inline constexpr uint8_t stateModeVirtual = 1;
inline constexpr uint8_t stateModeHardware = 2;
inline constexpr size_t stateFileSize = stateHeaderSize + statePayloadSize + 4;
// A reading is written over the state in place (see saveLocked), which keeps
// the state whole only while the record fits the file's first page.
static_assert(stateFileSize <= 4096, "the state must fit one page of the smallest page size");

void putU32(std::vector<uint8_t>& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
void putU64(std::vector<uint8_t>& out, uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
void putI64(std::vector<uint8_t>& out, int64_t v) { putU64(out, static_cast<uint64_t>(v)); }
uint32_t getU32(const uint8_t* p) {
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}
uint64_t getU64(const uint8_t* p) {
  uint64_t u = 0;
  for (int i = 7; i >= 0; --i) u = u << 8 | p[i];
  return u;
}
int64_t getI64(const uint8_t* p) {
  return static_cast<int64_t>(getU64(p));  // two's complement by definition since C++20
}

uint32_t fnv1a(const uint8_t* p, size_t n) {
  uint32_t h = 2166136261u;
  for (size_t i = 0; i < n; ++i) h = (h ^ p[i]) * 16777619u;
  return h;
}

// Hours, minutes, seconds of a signed count of seconds, each carrying the sign.
void splitOffset(int64_t seconds, ZoneSetting* zone) {
  zone->offsetHours = static_cast<int16_t>(seconds / 3600);
  zone->offsetMinutes = static_cast<int16_t>(seconds % 3600 / 60);
  zone->offsetSeconds = static_cast<int16_t>(seconds % 60);
}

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

std::string failure(const std::string& path, const std::string& reason) { return path + ": " + reason; }
std::string systemFailure(const std::string& path) { return failure(path, std::strerror(errno)); }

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
  const std::string dir = machineDirectory();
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

// Names of the files that a change makes beside the state and renames or
// removes before it lets the lock go, each followed by the maker's pid.
inline constexpr const char* temporaryPrefixes[] = {"state.tmp.", "log.cleared."};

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
bool saveLocked(const Machine& machine, bool durable, std::string* error, bool* replaced = nullptr) {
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

// The bytes of a log file of size fileSize that belong to the machine: no
// more than its state vouches for (a file shorter than that lost its lines
// to a clear or a reset whose state was never written).
uint64_t logBytesOf(const Machine& machine, uint64_t fileSize) {
  return machine.logLength < fileSize ? machine.logLength : fileSize;
}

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
  const std::string path = storage.dir + "/log";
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

}  // namespace

int64_t hostNowMicros() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return int64_t{ts.tv_sec} * microsPerSecond + ts.tv_nsec / 1000;
}

int64_t machineNow(const Machine& machine) { return clockSourceOf(machine).now(machine); }

int64_t beginReading(Machine& machine) {
  if (machine.virtualMode) machine.virtualNowMicros += machine.stepMicros;
  return machineNow(machine);
}

int64_t readClock(const ClockAnchor& clock, bool stopped, int64_t now) {
  return stopped ? clock.valueMicros : clock.valueMicros + (now - clock.referenceMicros);
}

int64_t trueTime(const Machine& machine, int64_t now) { return now + machine.trueOffsetMicros; }

// Split at 1e9 so that neither product can overflow: |quotient| < 9.3e9 and
// |remainder| < 1e9, each times at most 1e8.
int64_t driftMicros(int64_t elapsedMicros, int64_t ppb) {
  constexpr int64_t billion = 1000000000;
  return elapsedMicros / billion * ppb + elapsedMicros % billion * ppb / billion;
}

void setDrift(Machine& machine, int64_t now, int64_t ppb) {
  const int64_t shown = readAnchoredCalendar(machine, now);
  machine.driftPpb = ppb;
  setAnchoredCalendar(machine, now, shown, nullptr);
}

int64_t readCalendar(const Machine& machine, int64_t now) { return clockSourceOf(machine).readCalendar(machine, now); }

int64_t readDos(const Machine& machine, int64_t now) { return clockSourceOf(machine).readDos(machine, now); }

bool setCalendar(Machine& machine, int64_t now, int64_t valueMicros, std::string* why) {
  return clockSourceOf(machine).setCalendar(machine, now, valueMicros, why);
}

bool setDos(Machine& machine, int64_t now, int64_t valueMicros, std::string* why) {
  return clockSourceOf(machine).setDos(machine, now, valueMicros, why);
}

// Stopping is a property of the anchored clocks: the host's own clocks
// cannot be stopped, and their anchors are never read.
void setFault(Machine& machine, uint8_t fault, bool on, int64_t now) {
  const int64_t calendar = readAnchoredCalendar(machine, now);
  const int64_t dos = readAnchoredDos(machine, now);
  machine.faults = static_cast<uint8_t>(on ? machine.faults | fault : machine.faults & ~fault);
  setAnchoredCalendar(machine, now, calendar, nullptr);
  setAnchoredDos(machine, now, dos, nullptr);
}

DriverSettings defaultDriverSettings() {
  DriverSettings s{};
  s.connection = 3;
  s.optionFlags = optionDisplay24Hour;
  s.displayX = 72;
  s.displayY = 0;
  s.displayAttribute = 0x1F;
  static_assert(sizeof projectVersion <= sizeof s.driverVersion, "the driver's version field holds 6 bytes");
  std::memcpy(s.driverVersion, projectVersion, sizeof projectVersion);
  s.driverSegment = 0x0A2E;
  s.driverSize = static_cast<uint16_t>(imageSize);
  return s;
}

Machine newMachine(bool virtualMode, int64_t stepMicros) {
  Machine m{};
  m.virtualMode = virtualMode;
  m.stepMicros = stepMicros;
  m.driver = defaultDriverSettings();
  if (virtualMode) {
    const int64_t start = civilToMicros(CivilTime{1993, 5, 1, 12, 0, 0, 500000});
    m.calendar = {start, 0};
    m.dos = {start, 0};
    m.trueOffsetMicros = start;
    return m;
  }
  const int64_t now = hostNowMicros();
  const time_t seconds = static_cast<time_t>(floorDivide(now, microsPerSecond));
  tm local{};
  localtime_r(&seconds, &local);
  splitOffset(-int64_t{local.tm_gmtoff}, &m.driver.standardZone);
  if (local.tm_zone != nullptr) {
    const size_t length = strnlen(local.tm_zone, sizeof m.driver.standardZone.name);
    std::memcpy(m.driver.standardZone.name, local.tm_zone, length);
  }
  m.calendar = {now, now};
  m.dos = {now + int64_t{local.tm_gmtoff} * microsPerSecond, now};
  m.lastResetMicros = now;
  return m;
}

std::vector<uint8_t> encodeState(const Machine& m) {
  std::vector<uint8_t> payload;
  payload.push_back(m.hardwareMode ? stateModeHardware : m.virtualMode ? stateModeVirtual : stateModeLive);
  for (int64_t v : {m.stepMicros, m.virtualNowMicros, m.calendar.valueMicros, m.calendar.referenceMicros,
                    m.dos.valueMicros, m.dos.referenceMicros, m.lastResetMicros}) {
    putI64(payload, v);
  }
  payload.push_back(m.windows ? 1 : 0);
  payload.push_back(m.faults);
  uint8_t image[imageSize];
  encodeImage(m, image);
  payload.insert(payload.end(), image, image + imageSize);
  payload.push_back(m.systemClockSyncPending ? 1 : 0);
  payload.insert(payload.end(), m.rtcDevice, m.rtcDevice + rtcDeviceCapacity);
  putI64(payload, m.driftPpb);
  putI64(payload, m.trueOffsetMicros);
  // The log's length.
  putU64(payload, m.logLength);
  putI64(payload, m.rtc.setDelayMicros);
  payload.push_back(m.rtc.keepsPhase ? 1 : 0);
  putI64(payload, m.rtc.offsetMicros);
  putU64(payload, m.rtc.bootId);
  putI64(payload, m.rtc.edgeMonotonic);
  putI64(payload, m.rtc.edgeValue);
  putI64(payload, m.rtc.otherWriterFoundMicros);

  std::vector<uint8_t> out(stateMagic, stateMagic + sizeof stateMagic);
  putU32(out, stateFormat);
  putU32(out, static_cast<uint32_t>(payload.size()));
  out.insert(out.end(), payload.begin(), payload.end());
  putU32(out, fnv1a(payload.data(), payload.size()));
  return out;
}

bool decodeState(const uint8_t* bytes, size_t length, Machine* machine, std::string* reason) {
  const size_t magicSeen = length < sizeof stateMagic ? length : sizeof stateMagic;
  if (magicSeen > 0 && std::memcmp(bytes, stateMagic, magicSeen) != 0) {
    *reason = "not a simulated PC state (foreign file)";
    return false;
  }
  if (length < stateHeaderSize) {
    *reason = "truncated (" + std::to_string(length) + " bytes)";
    return false;
  }
  const uint32_t format = getU32(bytes + 8);
  if (format > stateFormat) {
    *reason = "written in a newer format (" + std::to_string(format) + ") than this simpc reads (" +
              std::to_string(stateFormat) + ")";
    return false;
  }
  const size_t payloadSize = format == 1   ? statePayloadSizeV1
                             : format == 2 ? statePayloadSizeV2
                             : format == 3 ? statePayloadSizeV3
                                           : statePayloadSize;
  const size_t fileSize = stateHeaderSize + payloadSize + 4;
  if (format < 1 || getU32(bytes + 12) != payloadSize) {
    *reason = "corrupt (unknown format or payload size)";
    return false;
  }
  if (length < fileSize) {
    *reason = "truncated (" + std::to_string(length) + " of " + std::to_string(fileSize) + " bytes)";
    return false;
  }
  if (length > fileSize) {
    *reason = "corrupt (trailing bytes)";
    return false;
  }
  const uint8_t* p = bytes + stateHeaderSize;
  if (fnv1a(p, payloadSize) != getU32(p + payloadSize)) {
    *reason = "corrupt (checksum mismatch)";
    return false;
  }
  Machine m{};
  m.virtualMode = p[0] == stateModeVirtual;
  m.hardwareMode = p[0] == stateModeHardware;
  m.stepMicros = getI64(p + 1);
  m.virtualNowMicros = getI64(p + 9);
  m.calendar = {getI64(p + 17), getI64(p + 25)};
  m.dos = {getI64(p + 33), getI64(p + 41)};
  m.lastResetMicros = getI64(p + 49);
  m.windows = p[57] == 1;
  m.faults = p[58];
  std::string imageReason;
  bool fieldsValid = format == 1 ? p[0] <= stateModeVirtual : p[0] <= stateModeHardware;
  if (format >= 2) {
    const uint8_t* hardware = p + statePayloadSizeV1;
    m.systemClockSyncPending = hardware[0] == 1;
    std::memcpy(m.rtcDevice, hardware + 1, rtcDeviceCapacity);
    const bool terminated = std::memchr(m.rtcDevice, 0, rtcDeviceCapacity) != nullptr;
    fieldsValid = fieldsValid && hardware[0] <= 1 && terminated && (m.rtcDevice[0] != '\0') == m.hardwareMode;
  }
  if (format >= 3) {
    const uint8_t* drift = p + statePayloadSizeV2;
    m.driftPpb = getI64(drift);
    m.trueOffsetMicros = getI64(drift + 8);
    m.logLength = getU64(drift + stateDriftBlockSize);
    fieldsValid = fieldsValid && m.driftPpb >= -maxDriftPpb && m.driftPpb <= maxDriftPpb &&
                  (!m.hardwareMode || (m.driftPpb == 0 && m.trueOffsetMicros == 0));
  } else {
    m.logLength = logLengthUnknown;
  }
  if (format >= 4) {
    const uint8_t* known = p + statePayloadSizeV3;
    m.rtc.setDelayMicros = getI64(known);
    m.rtc.keepsPhase = known[8] == 1;
    m.rtc.offsetMicros = getI64(known + 9);
    m.rtc.bootId = getU64(known + 17);
    m.rtc.edgeMonotonic = getI64(known + 25);
    m.rtc.edgeValue = getI64(known + 33);
    m.rtc.otherWriterFoundMicros = getI64(known + 41);
    fieldsValid = fieldsValid && known[8] <= 1 && m.rtc.setDelayMicros >= 0 && m.rtc.setDelayMicros <= 2000000 &&
                  m.rtc.offsetMicros > -1000000 && m.rtc.offsetMicros < 1000000;
  }
  if (format < 3 && m.virtualMode) {
    // Nothing better is known of true time than the clock itself.
    m.trueOffsetMicros = readClock(m.calendar, (m.faults & faultStoppedCalendar) != 0, m.virtualNowMicros) -
                         m.virtualNowMicros;
  }
  if (!fieldsValid || p[57] > 1 || (m.faults & ~faultMask) != 0 || m.stepMicros < 0 ||
      !decodeImage(p + 59, imageSize, &m.driver, m.passwordHash, &imageReason)) {
    *reason = "corrupt (invalid field" + (imageReason.empty() ? std::string() : ": " + imageReason) + ")";
    return false;
  }
  *machine = m;
  return true;
}

std::string machineDirectory() {
  const char* dir = std::getenv("SIMPC_DIR");
  if (dir != nullptr && *dir != '\0') return dir;
  const char* state = std::getenv("XDG_STATE_HOME");
  // A relative XDG_STATE_HOME is invalid and ignored, as the XDG rules say.
  if (state != nullptr && state[0] == '/') return std::string(state) + "/simpc";
  // Without HOME, "/" as tym does for its configuration: a user database
  // lookup in a statically linked program would need the very shared
  // libraries that static linking leaves out.
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0') home = "/";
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
    keepHardwareFindings(machine);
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

namespace {

bool sameFile(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// Removes the first `printed` bytes of the log that fd reads, keeping the
// lines that the state counts beyond them, when the log is still that file.
// The lock must be held.
bool removePrinted(int fd, off_t printed, std::string* error) {
  const std::string path = storage.dir + "/log";
  if (!refreshLocked(error)) return false;
  struct stat inPlace {};
  struct stat streamed {};
  if (fstatat(storage.dirFd, "log", &inPlace, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno != ENOENT) {
      *error = systemFailure(path);
      return false;
    }
    // No log now: a reset took it, or there was none and the state may
    // still count lines that went with it.
    if (fd >= 0 || storage.machine.logLength == 0) return true;
    Machine emptied = storage.machine;
    emptied.logLength = 0;
    return saveLocked(emptied, true, error);
  }
  // A log that is not the one printed came after a reset or another clear.
  if (fd < 0 || fstat(fd, &streamed) != 0 || !sameFile(inPlace, streamed)) return true;
  const off_t counted = static_cast<off_t>(logBytesOf(storage.machine, static_cast<uint64_t>(inPlace.st_size)));
  std::vector<uint8_t> rest(static_cast<size_t>(counted > printed ? counted - printed : 0));
  for (size_t have = 0; have < rest.size();) {
    const ssize_t got = pread(fd, rest.data() + have, rest.size() - have, printed + static_cast<off_t>(have));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      *error = got < 0 ? systemFailure(path) : failure(path, "shorter than its state counts");
      return false;
    }
    have += static_cast<size_t>(got);
  }
  if (rest.empty()) {
    if (unlinkat(storage.dirFd, "log", 0) != 0) {
      *error = systemFailure(path);
      return false;
    }
  } else {
    // The lines appended since the printing, as the whole new log.
    std::string temp = storage.dir + "/" + temporaryPrefixes[1] + std::to_string(getpid()) + ".XXXXXX";
    const int tempFd = mkostemp(temp.data(), O_CLOEXEC);
    if (tempFd < 0) {
      *error = systemFailure(storage.dir);
      return false;
    }
    const std::string name = temp.substr(storage.dir.size() + 1);
    const bool written = writeAll(tempFd, rest.data(), rest.size()) && fsync(tempFd) == 0;
    close(tempFd);
    if (!written || renameat(storage.dirFd, name.c_str(), storage.dirFd, "log") != 0) {
      *error = systemFailure(temp);
      unlinkat(storage.dirFd, name.c_str(), 0);
      return false;
    }
  }
  Machine emptied = storage.machine;
  emptied.logLength = rest.size();
  bool replaced = false;
  // The log is cleared either way: a state that still counts the old length
  // shows no more than the new log holds.
  return saveLocked(emptied, true, error, &replaced) || replaced;
}

}  // namespace

bool streamLog(const LogSink& sink, bool clear, std::string* error) {
  if (!openStorage(error) || !lockStorage(error)) return false;
  const std::string path = storage.dir + "/log";
  bool ok = refreshLocked(error);
  int fd = -1;
  off_t length = 0;
  if (ok) {
    fd = openInMachine("log", O_RDONLY, error);
    struct stat st {};
    if (fd < 0 && errno == ENOENT) {
      error->clear();  // no log yet: an empty one
    } else if (fd < 0 || fstat(fd, &st) != 0) {
      ok = false;
    } else {
      length = static_cast<off_t>(logBytesOf(storage.machine, static_cast<uint64_t>(st.st_size)));
    }
  }
  unlockStorage();
  // Only the length seen under the lock: lines appended since are not yet
  // this reading's, however fast others write.
  static constexpr size_t blockSize = 65536;
  std::vector<char> block(ok && length > 0 ? blockSize : 0);
  off_t at = 0;
  while (ok && at < length) {
    const size_t want = static_cast<size_t>(length - at < off_t{blockSize} ? length - at : off_t{blockSize});
    const ssize_t got = pread(fd, block.data(), want, at);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      if (got < 0) *error = systemFailure(path);
      ok = got == 0;  // cut short by a concurrent reset of the machine
      break;
    }
    if (!sink(block.data(), static_cast<size_t>(got))) {
      *error = "the log could not be written out: " + std::string(std::strerror(errno));
      ok = false;
    }
    at += got;
  }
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

void setLockWait(int64_t noticeAfterMicros, int64_t giveUpAfterMicros) {
  lockWait = {noticeAfterMicros, giveUpAfterMicros};
}

}  // namespace simpc
