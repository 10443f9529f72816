#include "simpc/machine.h"

#include <fcntl.h>
#include <pthread.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "simpc/civil.h"
#include "simpc/clock_source.h"
#include "simpc/driver.h"

namespace simpc {

namespace {

inline constexpr uint8_t stateMagic[8] = {'S', 'I', 'M', 'P', 'C', 'S', 'T', '\n'};
inline constexpr uint32_t stateFormat = 1;
inline constexpr size_t stateHeaderSize = 16;
inline constexpr size_t statePayloadSize = 1 + 7 * 8 + 1 + 1 + imageSize;
inline constexpr size_t stateFileSize = stateHeaderSize + statePayloadSize + 4;
// A reading is written over the state in place (see saveLocked), which keeps
// the state whole only while the record fits the file's first page.
static_assert(stateFileSize <= 4096, "the state must fit one page of the smallest page size");

void putU32(std::vector<uint8_t>& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
void putI64(std::vector<uint8_t>& out, int64_t v) {
  const uint64_t u = static_cast<uint64_t>(v);
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<uint8_t>(u >> (8 * i)));
}
uint32_t getU32(const uint8_t* p) {
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}
int64_t getI64(const uint8_t* p) {
  uint64_t u = 0;
  for (int i = 7; i >= 0; --i) u = u << 8 | p[i];
  return static_cast<int64_t>(u);  // two's complement by definition since C++20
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
  int lockFd = -1;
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
    if (mkdir(part.c_str(), at == path.size() ? 0700 : 0755) != 0 && errno != EEXIST) {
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

bool openStorage(std::string* error) {
  const std::string dir = machineDirectory();
  static const bool forkHandled = pthread_atfork(nullptr, nullptr, [] { storage.inherited = true; }) == 0;
  if (dir == storage.dir && storage.lockFd >= 0 && !storage.inherited && forkHandled) return true;
  forgetStorage();
  if (!makeDirectories(dir, error)) return false;
  const std::string lockPath = dir + "/lock";
  const int fd = open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) {
    *error = systemFailure(lockPath);
    return false;
  }
  storage.dir = dir;
  storage.statePath = dir + "/state";
  storage.lockFd = fd;
  return true;
}

bool lockStorage(std::string* error) {
  while (flock(storage.lockFd, LOCK_EX) != 0) {
    if (errno != EINTR) {
      *error = systemFailure(storage.dir + "/lock");
      return false;
    }
  }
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

// Temporary file, every write checked, fsync, rename; the temporary is
// removed on failure. Returns the open descriptor of the new state, or -1.
int writeStateFile(const std::vector<uint8_t>& bytes, std::string* error) {
  const std::string temp = storage.statePath + ".tmp." + std::to_string(getpid());
  const int fd = open(temp.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) {
    *error = systemFailure(temp);
    return -1;
  }
  if (!writeAll(fd, bytes.data(), bytes.size()) || fsync(fd) != 0 ||
      rename(temp.c_str(), storage.statePath.c_str()) != 0) {
    *error = systemFailure(temp);
    close(fd);
    unlink(temp.c_str());
    return -1;
  }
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
bool saveLocked(const Machine& machine, bool durable, std::string* error) {
  std::vector<uint8_t> bytes = encodeState(machine);
  if (!durable && storage.loaded && storage.writable && bytes.size() == storage.encoded.size()) {
    const ssize_t done = pwrite(storage.stateFd, bytes.data(), bytes.size(), 0);
    if (done >= 0 && static_cast<size_t>(done) == bytes.size()) {
      remember(storage.stateFd, true, machine, std::move(bytes));
      return true;
    }
    // Whatever that write left is overwritten whole by the replacement.
  }
  const int fd = writeStateFile(bytes, error);
  if (fd < 0) return false;
  remember(fd, true, machine, std::move(bytes));
  return true;
}

bool readFile(int fd, std::vector<uint8_t>* bytes) {
  uint8_t block[4096];
  for (off_t at = 0;;) {
    const ssize_t got = pread(fd, block, sizeof block, at);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return false;
    if (got == 0) return true;
    bytes->insert(bytes->end(), block, block + got);
    at += got;
  }
}

// Brings the cached record up to the state file, creating a new machine
// when there is none. The lock must be held.
bool refreshLocked(std::string* error) {
  struct stat st {};
  if (stat(storage.statePath.c_str(), &st) != 0) {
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
    fd = open(storage.statePath.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0 && (errno == EACCES || errno == EROFS)) {
      // Still readable; changes then replace it.
      fd = open(storage.statePath.c_str(), O_RDONLY | O_CLOEXEC);
      writable = false;
    }
  }
  std::vector<uint8_t> bytes;
  if (fd < 0 || !readFile(fd, &bytes)) {
    *error = systemFailure(storage.statePath);
    if (fd >= 0 && fd != storage.stateFd) close(fd);
    return false;
  }
  Machine machine{};
  std::string reason;
  if (!decodeState(bytes.data(), bytes.size(), &machine, &reason)) {
    *error = failure(storage.statePath, reason);
    // The cache no longer stands for the file: never use it lock-free again.
    if (fd != storage.stateFd) close(fd);
    storage.loaded = false;
    return false;
  }
  remember(fd, writable, machine, std::move(bytes));
  return true;
}

bool appendLogLocked(const std::vector<std::string>& lines, std::string* error) {
  if (lines.empty()) return true;
  std::string text;
  for (const std::string& line : lines) text += line + "\n";
  const std::string path = storage.dir + "/log";
  const int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  const bool ok = fd >= 0 && writeAll(fd, reinterpret_cast<const uint8_t*>(text.data()), text.size());
  if (!ok) *error = systemFailure(path);
  if (fd >= 0) close(fd);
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
  std::memcpy(s.driverVersion, "3.52", 4);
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
  payload.push_back(m.virtualMode ? 1 : 0);
  for (int64_t v : {m.stepMicros, m.virtualNowMicros, m.calendar.valueMicros, m.calendar.referenceMicros,
                    m.dos.valueMicros, m.dos.referenceMicros, m.lastResetMicros}) {
    putI64(payload, v);
  }
  payload.push_back(m.windows ? 1 : 0);
  payload.push_back(m.faults);
  uint8_t image[imageSize];
  encodeImage(m, image);
  payload.insert(payload.end(), image, image + imageSize);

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
  if (format != stateFormat || getU32(bytes + 12) != statePayloadSize) {
    *reason = "corrupt (unknown format or payload size)";
    return false;
  }
  if (length < stateFileSize) {
    *reason = "truncated (" + std::to_string(length) + " of " + std::to_string(stateFileSize) + " bytes)";
    return false;
  }
  if (length > stateFileSize) {
    *reason = "corrupt (trailing bytes)";
    return false;
  }
  const uint8_t* p = bytes + stateHeaderSize;
  if (fnv1a(p, statePayloadSize) != getU32(p + statePayloadSize)) {
    *reason = "corrupt (checksum mismatch)";
    return false;
  }
  Machine m{};
  m.virtualMode = p[0] == 1;
  m.stepMicros = getI64(p + 1);
  m.virtualNowMicros = getI64(p + 9);
  m.calendar = {getI64(p + 17), getI64(p + 25)};
  m.dos = {getI64(p + 33), getI64(p + 41)};
  m.lastResetMicros = getI64(p + 49);
  m.windows = p[57] == 1;
  m.faults = p[58];
  std::string imageReason;
  if (p[0] > 1 || p[57] > 1 || (m.faults & ~faultMask) != 0 || m.stepMicros < 0 ||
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
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0') {
    const passwd* user = getpwuid(getuid());
    home = user != nullptr ? user->pw_dir : "/";
  }
  return std::string(home) + "/.local/state/simpc";
}

bool loadMachine(Machine* machine, std::string* error) {
  if (!openStorage(error)) return false;
  struct stat st {};
  if (storage.loaded && stat(storage.statePath.c_str(), &st) == 0 && isCachedInode(st) && holdsCachedRecord()) {
    *machine = storage.machine;
    return true;
  }
  if (!lockStorage(error)) return false;
  const bool ok = refreshLocked(error);
  unlockStorage();
  if (ok) *machine = storage.machine;
  return ok;
}

bool updateMachine(const MachineChange& change, std::string* error, Keep keep) {
  if (!openStorage(error) || !lockStorage(error)) return false;
  bool ok = refreshLocked(error);
  if (ok) {
    Machine machine = storage.machine;
    std::vector<std::string> lines;
    change(machine, lines);
    // A change that logs nothing is a program's clock reading: see saveLocked.
    const bool durable = keep == Keep::durable || !lines.empty();
    if (encodeState(machine) != storage.encoded) ok = saveLocked(machine, durable, error);
    ok = ok && appendLogLocked(lines, error);
  }
  unlockStorage();
  return ok;
}

bool replaceMachine(const Machine& machine, std::string* error) {
  if (!openStorage(error) || !lockStorage(error)) return false;
  bool ok = saveLocked(machine, true, error);
  if (ok) {
    const std::string path = storage.dir + "/log";
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) *error = systemFailure(path);
    ok = fd >= 0;
    if (fd >= 0) close(fd);
  }
  unlockStorage();
  return ok;
}

bool readLog(std::string* text, bool clear, std::string* error) {
  if (!openStorage(error) || !lockStorage(error)) return false;
  bool ok = refreshLocked(error);
  const std::string path = storage.dir + "/log";
  if (ok) {
    const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    std::vector<uint8_t> bytes;
    ok = fd >= 0 && readFile(fd, &bytes) && (!clear || ftruncate(fd, 0) == 0);
    if (!ok) *error = systemFailure(path);
    if (fd >= 0) close(fd);
    text->assign(bytes.begin(), bytes.end());
  }
  unlockStorage();
  return ok;
}

}  // namespace simpc
