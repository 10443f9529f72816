#include "dos/dos.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "simpc/civil.h"
#include "simpc/driver.h"
#include "simpc/machine.h"

namespace dos {

namespace {

// DOS gives a process handles 5 to 19 after the five standard ones.
inline constexpr int16_t firstHandle = 5;
inline constexpr int16_t lastHandle = 19;

// The run state of this layer: open CLOCK$ handles and a pending scan code.
struct DosState {
  uint32_t openHandles = 0;  // bit n: handle n is an open CLOCK$ handle
  int pendingScan = -1;      // second byte of an extended key, or -1
  int pendingByte = -1;      // a byte read after a lone ESC, still to be a key
};
DosState state;

[[noreturn]] void machineFailure(const std::string& error) {
  std::fprintf(stderr, "simulated PC: %s\n", error.c_str());
  std::exit(exitMachineFailure);
}

simpc::Machine machineNow() {
  simpc::Machine machine{};
  std::string error;
  if (!simpc::loadMachine(&machine, &error)) machineFailure(error);
  return machine;
}

void update(const simpc::MachineChange& change) {
  std::string error;
  if (!simpc::updateMachine(change, &error)) machineFailure(error);
}

bool isClockHandle(int16_t handle) {
  return handle >= firstHandle && handle <= lastHandle && (state.openHandles >> handle & 1u) != 0;
}

// One DOS clock reading (with the virtual step first), in civil microseconds.
int64_t readDosClock() {
  int64_t local = 0;
  update([&](simpc::Machine& m, std::vector<std::string>&) { local = simpc::dosReading(m, simpc::beginReading(m)); });
  return local;
}

// Shared part of set date and set time: the new local time from the current
// DOS reading, the restrictions, and the log line.
bool writeDosClock(bool valid, const std::string& logText,
                   int64_t (*compose)(int64_t current, const void* value), const void* value) {
  update([&](simpc::Machine& m, std::vector<std::string>& log) {
    if (!valid) {
      log.push_back(logText + " refused");
      return;
    }
    const int64_t now = simpc::machineNow(m);
    const int64_t local = compose(simpc::readDos(m, now), value);
    const bool obeyed = simpc::dosWrite(m, now, local) == simpc::DosWrite::obeyed;
    log.push_back(logText + (obeyed ? " obeyed" : " ignored"));
  });
  return valid;
}

int64_t composeDate(int64_t current, const void* value) {
  const DosDate& d = *static_cast<const DosDate*>(value);
  simpc::CivilTime t = simpc::microsToCivil(current);
  t.year = d.year;
  t.month = d.month;
  t.day = d.day;
  return simpc::civilToMicros(t);
}

int64_t composeTime(int64_t current, const void* value) {
  const DosTime& d = *static_cast<const DosTime*>(value);
  simpc::CivilTime t = simpc::microsToCivil(current);
  t.hour = d.hour;
  t.minute = d.minute;
  t.second = d.second;
  t.microsecond = d.hundredths * 10000;
  return simpc::civilToMicros(t);
}

bool isClockName(const char* name) {
  static const char clock[] = "CLOCK$";
  for (size_t i = 0; i < sizeof clock; ++i) {
    const char c = name[i];
    const char upper = c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
    if (upper != clock[i]) return false;
  }
  return true;
}

// DOS error of a failed host file call: 2 when only the last component is
// missing, 3 when the directory part is, 5 for everything refused.
int fileError(const char* path, int error) {
  if (error == ENOTDIR || error == ENAMETOOLONG) return 3;
  if (error != ENOENT) return 5;
  std::string dir = path;
  const size_t slash = dir.find_last_of('/');
  if (slash == std::string::npos) return 2;
  dir.resize(slash == 0 ? 1 : slash);
  struct stat st {};
  return stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) ? 2 : 3;
}

// --- keys ---

// Key mode of a terminal: no echo, no line editing, Enter as 13. It stays on
// from the first readKey until endKeyInput or the end of the process, so keys
// typed between two reads are never echoed. Only ECHO, ICANON and ICRNL change;
// output processing (OPOST) and signal keys (ISIG) stay as they were.
//
// The signal handlers read this state, so it changes only with those signals
// blocked.
struct TerminalState {
  bool wanted = false;                // a dialogue holds key mode
  volatile sig_atomic_t applied = 0;  // the terminal is in key mode now
  termios saved{};
  termios raw{};
  bool exitHookSet = false;
};
TerminalState terminal;

// Signals that would leave the terminal in key mode: the first four end the
// process, SIGTSTP stops it and SIGCONT resumes it.
constexpr int keySignals[] = {SIGINT, SIGTERM, SIGQUIT, SIGHUP, SIGTSTP, SIGCONT};
constexpr size_t keySignalCount = sizeof keySignals / sizeof keySignals[0];
struct sigaction previousAction[keySignalCount];
bool handled[keySignalCount] = {};

void restoreTerminal() {
  if (terminal.applied == 0) return;
  tcsetattr(STDIN_FILENO, TCSANOW, &terminal.saved);
  terminal.applied = 0;
}

// From the background tcsetattr would stop the process (SIGTTOU) and take
// the terminal from the foreground job; the read stops the process anyway,
// and the SIGCONT of the next `fg` applies the mode then.
void applyKeyMode() {
  if (tcgetpgrp(STDIN_FILENO) != getpgrp()) {
    terminal.applied = 0;
    return;
  }
  if (tcsetattr(STDIN_FILENO, TCSANOW, &terminal.raw) == 0) terminal.applied = 1;
}

void setAction(int signal, void (*handler)(int)) {
  struct sigaction action {};
  action.sa_handler = handler;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  sigaction(signal, &action, nullptr);
}

void onEndingSignal(int signal) {
  restoreTerminal();
  setAction(signal, SIG_DFL);
  raise(signal);  // delivered with the default action when the handler returns
}

void onContinue(int) {
  const int savedErrno = errno;
  // The shell may have reset the terminal while the process was stopped.
  if (terminal.wanted) applyKeyMode();
  errno = savedErrno;
}

void onStop(int) {
  const int savedErrno = errno;
  restoreTerminal();
  setAction(SIGTSTP, SIG_DFL);
  raise(SIGTSTP);
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTSTP);
  sigprocmask(SIG_UNBLOCK, &stop, nullptr);  // the process stops here
  sigprocmask(SIG_BLOCK, &stop, nullptr);
  setAction(SIGTSTP, onStop);
  if (terminal.wanted && terminal.applied == 0) applyKeyMode();
  errno = savedErrno;
}

// Blocks the key signals while the state changes.
class SignalGuard {
 public:
  SignalGuard() {
    sigset_t block;
    sigemptyset(&block);
    for (const int s : keySignals) sigaddset(&block, s);
    sigprocmask(SIG_BLOCK, &block, &old_);
  }
  ~SignalGuard() { sigprocmask(SIG_SETMASK, &old_, nullptr); }
  SignalGuard(const SignalGuard&) = delete;
  SignalGuard& operator=(const SignalGuard&) = delete;

 private:
  sigset_t old_{};
};

void leaveKeyMode() {
  const SignalGuard guard;
  if (!terminal.wanted) return;
  restoreTerminal();
  for (size_t i = 0; i < keySignalCount; ++i) {
    if (handled[i]) sigaction(keySignals[i], &previousAction[i], nullptr);
    handled[i] = false;
  }
  terminal.wanted = false;
}

void leaveKeyModeAtExit() { leaveKeyMode(); }

void enterKeyMode() {
  if (terminal.wanted || isatty(STDIN_FILENO) == 0) return;
  const SignalGuard guard;
  if (tcgetattr(STDIN_FILENO, &terminal.saved) != 0) return;
  terminal.raw = terminal.saved;
  terminal.raw.c_lflag &= static_cast<tcflag_t>(~(ECHO | ICANON));
  terminal.raw.c_iflag &= static_cast<tcflag_t>(~ICRNL);  // Enter gives 13, as on DOS
  terminal.raw.c_cc[VMIN] = 1;
  terminal.raw.c_cc[VTIME] = 0;
  if (!terminal.exitHookSet) terminal.exitHookSet = std::atexit(leaveKeyModeAtExit) == 0;
  for (size_t i = 0; i < keySignalCount; ++i) {
    const int s = keySignals[i];
    sigaction(s, nullptr, &previousAction[i]);
    // An ignored signal (nohup) stays ignored; a handler of the program is
    // left alone, and exit() still restores the terminal.
    const bool isDefault =
        (previousAction[i].sa_flags & SA_SIGINFO) == 0 && previousAction[i].sa_handler == SIG_DFL;
    handled[i] = isDefault;
    if (!isDefault) continue;
    setAction(s, s == SIGTSTP ? onStop : s == SIGCONT ? onContinue : onEndingSignal);
  }
  terminal.wanted = true;
  applyKeyMode();
}

// One byte of input, -1 at its end. With waitMillis >= 0 on a terminal, -2
// when nothing comes in that time (a lone ESC).
int readByte(int waitMillis) {
  if (state.pendingByte >= 0) {
    const int c = state.pendingByte;
    state.pendingByte = -1;
    return c;
  }
  if (waitMillis >= 0 && terminal.wanted) {
    pollfd p{STDIN_FILENO, POLLIN, 0};
    if (poll(&p, 1, waitMillis) == 0) return -2;
  }
  unsigned char c = 0;
  for (;;) {
    const ssize_t got = read(STDIN_FILENO, &c, 1);
    if (got == 1) return c;
    if (got < 0 && errno == EINTR) continue;
    return -1;
  }
}

// DOS scan code of an ANSI cursor or editing key: the final byte of
// "ESC [ params final" or "ESC O final"; 0 when unknown.
int scanCode(const std::string& params, int final) {
  switch (final) {
    case 'A': return params.empty() ? 72 : 0;
    case 'B': return params.empty() ? 80 : 0;
    case 'C': return params.empty() ? 77 : 0;
    case 'D': return params.empty() ? 75 : 0;
    case 'H': return params.empty() ? 71 : 0;
    case 'F': return params.empty() ? 79 : 0;
    case '~': break;
    default: return 0;
  }
  if (params == "1" || params == "7") return 71;
  if (params == "4" || params == "8") return 79;
  if (params == "2") return 82;
  if (params == "3") return 83;
  if (params == "5") return 73;
  if (params == "6") return 81;
  return 0;
}

// After ESC: the scan code of the sequence, 0 for one to skip, -1 at the
// end of input.
int readEscape() {
  const int kind = readByte(50);
  if (kind == -1) return -1;
  if (kind != '[' && kind != 'O') {
    // A lone ESC is skipped; the key after it (Enter, say) still counts.
    if (kind >= 0) state.pendingByte = kind;
    return 0;
  }
  std::string params;
  for (;;) {
    const int c = readByte(50);
    if (c == -1) return -1;
    if (c == -2) return 0;
    if (kind == '[' && c >= 0x20 && c <= 0x3F) {
      if (params.size() < 16) params += static_cast<char>(c);
      continue;
    }
    return c >= 0x40 && c <= 0x7E ? scanCode(params, c) : 0;
  }
}

int readKeyRaw() {
  for (;;) {
    const int c = readByte(-1);
    if (c != 0x1B) return c == 0x7F && terminal.wanted ? 8 : c;  // a terminal's Backspace sends DEL
    const int scan = readEscape();
    if (scan < 0) return -1;
    if (scan > 0) {
      state.pendingScan = scan;
      return 0;
    }
  }
}

}  // namespace

DosDate getDate() {
  const simpc::CivilTime t = simpc::microsToCivil(readDosClock());
  return DosDate{static_cast<uint16_t>(t.year), static_cast<uint8_t>(t.month), static_cast<uint8_t>(t.day),
                 static_cast<uint8_t>(simpc::dayOfWeek(simpc::civilToMicros(t)))};
}

bool setDate(const DosDate& date) {
  const bool valid = date.year >= 1980 && date.year <= 2099 && simpc::isValidDate(date.year, date.month, date.day);
  char text[32];
  std::snprintf(text, sizeof text, "setdate %04u-%02u-%02u", unsigned{date.year}, unsigned{date.month},
                unsigned{date.day});
  return writeDosClock(valid, text, composeDate, &date);
}

DosTime getTime() {
  const simpc::CivilTime t = simpc::microsToCivil(readDosClock());
  return DosTime{static_cast<uint8_t>(t.hour), static_cast<uint8_t>(t.minute), static_cast<uint8_t>(t.second),
                 static_cast<uint8_t>(t.microsecond / 10000)};
}

bool setTime(const DosTime& time) {
  const bool valid = time.hour <= 23 && time.minute <= 59 && time.second <= 59 && time.hundredths <= 99;
  char text[32];
  std::snprintf(text, sizeof text, "settime %02u:%02u:%02u.%02u", unsigned{time.hour}, unsigned{time.minute},
                unsigned{time.second}, unsigned{time.hundredths});
  return writeDosClock(valid, text, composeTime, &time);
}

int16_t openDevice(const char* name) {
  if (name == nullptr || !isClockName(name)) return -2;
  if ((machineNow().faults & simpc::faultNoDevice) != 0) return -2;
  for (int16_t handle = firstHandle; handle <= lastHandle; ++handle) {
    if ((state.openHandles >> handle & 1u) == 0) {
      state.openHandles |= 1u << handle;
      return handle;
    }
  }
  return -4;  // too many open files
}

int32_t ioctlRead(int16_t handle, uint8_t* buffer, uint16_t length) {
  if (!isClockHandle(handle)) return -6;
  simpc::Machine machine = machineNow();
  if ((machine.faults & simpc::faultNoIoctl) != 0) return -1;
  uint8_t record[simpc::statusRecordSize];
  if (machine.virtualMode) {
    // Every reading moves virtual time on, so it is a change of the machine.
    update([&](simpc::Machine& m, std::vector<std::string>&) {
      simpc::encodeStatus(m, simpc::beginReading(m), record);
      machine = m;
    });
  } else {
    simpc::encodeStatus(machine, simpc::hostNowMicros(), record);
  }
  size_t count = length < simpc::statusRecordSize ? length : simpc::statusRecordSize;
  if ((machine.faults & simpc::faultShortRead) != 0 && count > simpc::shortReadSize) count = simpc::shortReadSize;
  std::memcpy(buffer, record, count);
  return static_cast<int32_t>(count);
}

int32_t ioctlWrite(int16_t handle, const uint8_t* buffer, uint16_t length) {
  if (!isClockHandle(handle)) return -6;
  bool failed = false;
  bool obeyed = false;
  update([&](simpc::Machine& m, std::vector<std::string>& log) {
    // The call fails in DOS before the driver sees it: nothing to log.
    failed = (m.faults & simpc::faultNoIoctl) != 0;
    if (failed) return;
    obeyed = simpc::obeyCommand(m, simpc::machineNow(m), buffer, length);
    log.push_back(simpc::writeLogLine(buffer, length, obeyed));
  });
  if (failed) return -1;
  return obeyed ? length : 0;
}

DosVersion version() { return DosVersion{6, 0}; }

uint16_t windowsQuery() { return machineNow().windows ? 0x0A03 : 0x1700; }  // Windows 3.10 answers 0A03h

void readMemory(uint16_t segment, uint16_t offset, uint8_t* buffer, size_t length) {
  std::memset(buffer, 0, length);
  const simpc::Machine machine = machineNow();
  uint8_t image[simpc::imageSize];
  simpc::encodeImage(machine, image);
  const uint64_t start = uint64_t{segment} * 16 + offset;
  const uint64_t imageStart = uint64_t{machine.driver.driverSegment} * 16;
  const uint64_t imageEnd = imageStart + simpc::imageSize;
  for (size_t i = 0; i < length; ++i) {
    const uint64_t at = start + i;
    if (at >= imageStart && at < imageEnd) buffer[i] = image[at - imageStart];
  }
}

int getAttributes(const char* path, uint16_t* attributes) {
  struct stat st {};
  if (stat(path, &st) != 0) return fileError(path, errno);
  uint16_t a = 0;
  if (S_ISDIR(st.st_mode)) a |= attrDirectory;
  if ((st.st_mode & S_IWUSR) == 0) a |= attrReadOnly;
  *attributes = a;
  return 0;
}

int setAttributes(const char* path, uint16_t attributes) {
  struct stat st {};
  if (stat(path, &st) != 0) return fileError(path, errno);
  if ((attributes & (attrDirectory | attrVolume)) != 0) return 5;
  const mode_t mode = (attributes & attrReadOnly) != 0 ? (st.st_mode & ~static_cast<mode_t>(S_IWUSR))
                                                        : (st.st_mode | S_IWUSR);
  if (chmod(path, mode & 07777) != 0) return fileError(path, errno);
  return 0;
}

int deleteFile(const char* path) {
  struct stat st {};
  if (lstat(path, &st) != 0) return fileError(path, errno);
  // DOS refuses to delete a directory or a read-only file.
  if (S_ISDIR(st.st_mode) || (st.st_mode & S_IWUSR) == 0) return 5;
  if (unlink(path) != 0) return fileError(path, errno);
  return 0;
}

int renameFile(const char* from, const char* to) {
  struct stat st {};
  if (lstat(from, &st) != 0) return fileError(from, errno);
  // DOS never replaces an existing file by a rename.
  if (renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE) == 0) return 0;
  if (errno == EEXIST) return 5;
  if (errno == EXDEV) return 17;
  if (errno == EINVAL || errno == ENOSYS) {
    if (lstat(to, &st) == 0) return 5;
    if (rename(from, to) == 0) return 0;
  }
  return fileError(to, errno);
}

int readKey() {
  if (state.pendingScan >= 0) {
    const int scan = state.pendingScan;
    state.pendingScan = -1;
    return scan;
  }
  std::fflush(stdout);  // the prompt is seen before the wait
  enterKeyMode();
  return readKeyRaw();
}

void endKeyInput() { leaveKeyMode(); }

}  // namespace dos

// ---------------------------------------------------------------------------
// Timer and pause (see the end of dos.h).

namespace dos {

uint64_t timerMicroseconds() {
  const simpc::Machine machine = machineNow();
  if (machine.virtualMode) return static_cast<uint64_t>(machine.virtualNowMicros);
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000u + static_cast<uint64_t>(ts.tv_nsec) / 1000u;
}

void sleepMicroseconds(uint32_t microseconds) {
  if (microseconds == 0 || machineNow().virtualMode) return;
  timespec ts{static_cast<time_t>(microseconds / 1000000u), static_cast<long>(microseconds % 1000000u) * 1000};
  nanosleep(&ts, nullptr);
}

}  // namespace dos
