#include "dos/dos.h"

#include <poll.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "simpc/civil.h"
#include "simpc/clock_hardware.h"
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
  bool systemClockSyncRefused = false;  // hardware mode, see simpc::dosReading
  std::string lastRefusal;              // said once, however often it recurs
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
// A clock set that the host refused (hardware mode) is said on standard
// error: the program's own output has no place for it.
void sayRefusal(const std::string& why) {
  if (why.empty() || why == state.lastRefusal) return;
  state.lastRefusal = why;
  std::fprintf(stderr, "%s: %s\n", program_invocation_short_name, why.c_str());
}

int64_t readDosClock() {
  int64_t local = 0;
  std::string why;
  update([&](simpc::Machine& m, std::vector<std::string>&) {
    local = simpc::dosReading(m, simpc::beginReading(m), &why, &state.systemClockSyncRefused);
  });
  sayRefusal(why);
  return local;
}

// One DOS set date or set time, as a part of a change of the machine: a
// value out of range is refused; a valid one makes the new local time from
// the current DOS reading, under the restrictions; either way one log line.
// An obeyed set in hardware mode has moved the host's clocks.
struct DosSet {
  bool valid;
  std::string logText;  // "settime hh:mm:ss.cc" or "setdate yyyy-mm-dd"
  int64_t (*compose)(int64_t current, const void* value);
  const void* value;
};

const char* outcomeText(simpc::DosWrite result) {
  return result == simpc::DosWrite::obeyed ? " obeyed" : result == simpc::DosWrite::ignored ? " ignored" : " refused";
}

simpc::DosWrite applyDosSet(const DosSet& set, simpc::Machine& m, std::vector<std::string>& log, std::string* why) {
  if (!set.valid) {
    log.push_back(set.logText + " refused");
    return simpc::DosWrite::refused;
  }
  const int64_t now = simpc::machineNow(m);
  const int64_t local = set.compose(simpc::readDos(m, now), set.value);
  why->clear();
  const simpc::DosWrite result = simpc::dosWrite(m, now, local, why);
  log.push_back(set.logText + outcomeText(result));
  return result;
}

// Both sets as the machine makes them together (one set of its clocks, so
// a host clock never shows the time without the date); a log line each.
// Returns whether a host clock moved.
bool applyDosSets(const DosSet (&sets)[2], simpc::Machine& m, std::vector<std::string>& log, std::string* why) {
  const simpc::DosWriteStep steps[2] = {{sets[0].valid, sets[0].compose, sets[0].value},
                                        {sets[1].valid, sets[1].compose, sets[1].value}};
  simpc::DosWrite results[2]{};
  why->clear();
  simpc::dosWriteSteps(m, simpc::machineNow(m), steps, 2, results, why);
  bool hostClockMoved = false;
  for (int i = 0; i < 2; ++i) {
    log.push_back(sets[i].logText + outcomeText(results[i]));
    hostClockMoved = hostClockMoved || (m.hardwareMode && results[i] == simpc::DosWrite::obeyed);
  }
  return hostClockMoved;
}

bool writeDosClock(const DosSet& set) {
  std::string why;
  update([&](simpc::Machine& m, std::vector<std::string>& log) { (void)applyDosSet(set, m, log, &why); });
  sayRefusal(why);
  return set.valid;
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

// --- escape sequences ---
//
// A terminal sends the function, cursor and editing keys as escape
// sequences ("ESC [ params final", "ESC O final") and an Alt key as ESC and
// the key; DOS gives them as 0 and the key's scan code. The Esc key alone is
// an ESC with no byte behind it within escapeWaitMillis (on a terminal; from
// a pipe, a byte that starts no sequence, or the end of the input).

constexpr int escapeWaitMillis = 100;
constexpr int escKey = 0x1B;

// What one escape sequence gives: a plain key code, an extended key (0 and
// its scan code) or nothing (a sequence that no key of a PC keyboard sends).
struct EscapeKey {
  enum Kind { plain, extended, none } kind;
  int code;
};

// Scan codes of a key alone and with Shift, Ctrl and Alt, as the BIOS of an
// enhanced keyboard gives them.
struct ScanCodes {
  int normal, shift, ctrl, alt;
};

constexpr ScanCodes functionKey(int n) {  // F1 .. F10
  return ScanCodes{58 + n, 83 + n, 93 + n, 103 + n};
}
constexpr ScanCodes keyF11{133, 135, 137, 139};
constexpr ScanCodes keyF12{134, 136, 138, 140};
constexpr ScanCodes keyHome{71, 71, 119, 151};
constexpr ScanCodes keyUp{72, 72, 141, 152};
constexpr ScanCodes keyPageUp{73, 73, 132, 153};
constexpr ScanCodes keyLeft{75, 75, 115, 155};
constexpr ScanCodes keyCentre{76, 76, 143, 76};
constexpr ScanCodes keyRight{77, 77, 116, 157};
constexpr ScanCodes keyEnd{79, 79, 117, 159};
constexpr ScanCodes keyDown{80, 80, 145, 160};
constexpr ScanCodes keyPageDown{81, 81, 118, 161};
constexpr ScanCodes keyInsert{82, 82, 146, 162};
constexpr ScanCodes keyDelete{83, 83, 147, 163};
constexpr ScanCodes keyBackTab{15, 15, 15, 15};

enum Modifier { noModifier, shiftModifier, ctrlModifier, altModifier };

// The xterm modifier parameter: 1 + Shift 1 + Alt 2 + Ctrl 4 (+ Meta 8).
// Like the BIOS, Alt wins over Ctrl, and Ctrl over Shift.
Modifier xtermModifier(int parameter) {
  const int bits = parameter > 1 ? parameter - 1 : 0;
  if ((bits & 2) != 0) return altModifier;
  if ((bits & 4) != 0) return ctrlModifier;
  if ((bits & 1) != 0) return shiftModifier;
  return noModifier;
}

EscapeKey extendedKey(const ScanCodes& key, Modifier modifier) {
  switch (modifier) {
    case shiftModifier: return {EscapeKey::extended, key.shift};
    case ctrlModifier: return {EscapeKey::extended, key.ctrl};
    case altModifier: return {EscapeKey::extended, key.alt};
    default: return {EscapeKey::extended, key.normal};
  }
}

// The key of "ESC [ number ~" (vt220, xterm, rxvt, the Linux console).
const ScanCodes* tildeKey(int number, Modifier* modifier) {
  static const ScanCodes fKeys[10] = {functionKey(1), functionKey(2), functionKey(3), functionKey(4),
                                      functionKey(5), functionKey(6), functionKey(7), functionKey(8),
                                      functionKey(9), functionKey(10)};
  switch (number) {
    case 1: case 7: return &keyHome;
    case 2: return &keyInsert;
    case 3: return &keyDelete;
    case 4: case 8: return &keyEnd;
    case 5: return &keyPageUp;
    case 6: return &keyPageDown;
    case 11: case 12: case 13: case 14: case 15: return &fKeys[number - 11];
    case 17: case 18: case 19: case 20: case 21: return &fKeys[number - 12];
    case 23: return &keyF11;
    case 24: return &keyF12;
    default: break;
  }
  // rxvt and the Linux console send Shift-F3 to Shift-F10 as F13 to F20.
  static const int shifted[] = {25, 26, 28, 29, 31, 32, 33, 34};
  for (int i = 0; i < 8; ++i) {
    if (shifted[i] == number) {
      if (*modifier == noModifier) *modifier = shiftModifier;
      return &fKeys[i + 2];
    }
  }
  return nullptr;
}

// The key of a final letter: cursor keys, and F1-F4 of "ESC O P" and
// "ESC [ 1 ; m P".
const ScanCodes* letterKey(int final) {
  static const ScanCodes f1 = functionKey(1), f2 = functionKey(2), f3 = functionKey(3), f4 = functionKey(4);
  switch (final) {
    case 'A': return &keyUp;
    case 'B': return &keyDown;
    case 'C': return &keyRight;
    case 'D': return &keyLeft;
    case 'E': case 'G': return &keyCentre;
    case 'F': return &keyEnd;
    case 'H': return &keyHome;
    case 'P': return &f1;
    case 'Q': return &f2;
    case 'R': return &f3;
    case 'S': return &f4;
    case 'Z': return &keyBackTab;
    default: return nullptr;
  }
}

// Scan code of Alt and a letter or digit, 0 for other bytes.
int altScanCode(int c) {
  static const char rows[] = "QWERTYUIOP\0\0\0\0ASDFGHJKL\0\0\0\0\0ZXCVBNM";
  if (c >= 'a' && c <= 'z') c -= 'a' - 'A';
  if (c >= 'A' && c <= 'Z') {
    for (int i = 0; i < static_cast<int>(sizeof rows) - 1; ++i) {
      if (rows[i] == c) return 16 + i;
    }
  }
  if (c >= '1' && c <= '9') return 120 + (c - '1');
  if (c == '0') return 129;
  return 0;
}

// "ESC [ params final", with params and final read; rxvt marks modifiers
// by the final byte instead of a parameter.
EscapeKey csiKey(const std::string& params, int final) {
  int numbers[2] = {0, 0};
  int count = 0;
  for (const char c : params) {
    if (c == ';') {
      if (++count > 1) return {EscapeKey::none, 0};
    } else if (c >= '0' && c <= '9') {
      numbers[count] = numbers[count] * 10 + (c - '0');
      if (numbers[count] > 999) return {EscapeKey::none, 0};
    } else {
      return {EscapeKey::none, 0};  // private sequences (mouse, reports)
    }
  }
  Modifier modifier = xtermModifier(numbers[1]);
  const ScanCodes* key = nullptr;
  switch (final) {
    case '~': key = tildeKey(numbers[0], &modifier); break;
    case '^': modifier = ctrlModifier; key = tildeKey(numbers[0], &modifier); break;
    case '$': modifier = shiftModifier; key = tildeKey(numbers[0], &modifier); break;
    case '@': modifier = ctrlModifier; key = tildeKey(numbers[0], &modifier); break;
    default:
      if (numbers[0] <= 1) key = letterKey(final);
      break;
  }
  return key != nullptr ? extendedKey(*key, modifier) : EscapeKey{EscapeKey::none, 0};
}

// "ESC O [modifier] final": F1-F4 and cursor keys, and the keypad in its
// application mode, which gives the plain keys of its labels.
EscapeKey ss3Key(const std::string& params, int final) {
  const Modifier modifier = params.empty() ? noModifier : xtermModifier(params.back() - '0');
  if (final == 'M') return {EscapeKey::plain, 13};
  if (final >= 'j' && final <= 'y') return {EscapeKey::plain, final - 0x40};  // * + , - . / 0-9
  const ScanCodes* key = letterKey(final);
  return key != nullptr ? extendedKey(*key, modifier) : EscapeKey{EscapeKey::none, 0};
}

// After an ESC: the key that it starts. A byte that starts no sequence is
// kept for the next key.
EscapeKey readEscape() {
  const int kind = readByte(escapeWaitMillis);
  if (kind < 0) return {EscapeKey::plain, escKey};  // nothing behind it, or the end of input
  if (kind != '[' && kind != 'O') {
    const int alt = altScanCode(kind);
    if (alt != 0) return {EscapeKey::extended, alt};
    state.pendingByte = kind;  // Esc, and then the key after it
    return {EscapeKey::plain, escKey};
  }
  // An introducer with nothing behind it is Alt and "[" or "O".
  const EscapeKey alone{EscapeKey::extended, kind == '[' ? 26 : altScanCode('O')};
  std::string params;
  int c = readByte(escapeWaitMillis);
  if (c < 0) return alone;
  if (kind == '[' && c == '[') {  // the Linux console's F1-F5: ESC [ [ A-E
    c = readByte(escapeWaitMillis);
    if (c >= 'A' && c <= 'E') return {EscapeKey::extended, 59 + (c - 'A')};
    return c < 0 ? alone : EscapeKey{EscapeKey::none, 0};
  }
  for (;; c = readByte(escapeWaitMillis)) {
    if (c < 0) return {EscapeKey::none, 0};  // cut short
    if (c >= 0x20 && c <= 0x3F) {
      if (params.size() < 16) params += static_cast<char>(c);
      continue;
    }
    if (c < 0x40 || c > 0x7E) return {EscapeKey::none, 0};
    return kind == '[' ? csiKey(params, c) : ss3Key(params, c);
  }
}

int readKeyRaw() {
  for (;;) {
    const int c = readByte(-1);
    if (c != escKey) return c == 0x7F && terminal.wanted ? 8 : c;  // a terminal's Backspace sends DEL
    const EscapeKey key = readEscape();
    if (key.kind == EscapeKey::plain) return key.code;
    if (key.kind == EscapeKey::extended) {
      state.pendingScan = key.code;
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

namespace {

DosSet dateSet(const DosDate& date) {
  const bool valid = date.year >= 1980 && date.year <= 2099 && simpc::isValidDate(date.year, date.month, date.day);
  char text[32];
  std::snprintf(text, sizeof text, "setdate %04u-%02u-%02u", unsigned{date.year}, unsigned{date.month},
                unsigned{date.day});
  return DosSet{valid, text, composeDate, &date};
}

DosSet timeSet(const DosTime& time) {
  const bool valid = time.hour <= 23 && time.minute <= 59 && time.second <= 59 && time.hundredths <= 99;
  char text[32];
  std::snprintf(text, sizeof text, "settime %02u:%02u:%02u.%02u", unsigned{time.hour}, unsigned{time.minute},
                unsigned{time.second}, unsigned{time.hundredths});
  return DosSet{valid, text, composeTime, &time};
}

}  // namespace

bool setDate(const DosDate& date) { return writeDosClock(dateSet(date)); }

DosTime getTime() {
  const simpc::CivilTime t = simpc::microsToCivil(readDosClock());
  return DosTime{static_cast<uint8_t>(t.hour), static_cast<uint8_t>(t.minute), static_cast<uint8_t>(t.second),
                 static_cast<uint8_t>(t.microsecond / 10000)};
}

bool setTime(const DosTime& time) { return writeDosClock(timeSet(time)); }

// Both sets in one change: the state and the log take both or neither, and
// the clocks are set once. In hardware mode the host's clocks lie outside
// the state: when a set moved
// them and the state could not be written after all, the clocks tell what
// happened, so the result is what DOS did (the failure is said all the same).
ClockWrite setDateAndTime(const DosDate& date, const DosTime& time) {
  const DosSet sets[2] = {timeSet(time), dateSet(date)};
  std::string why;
  bool hostClockMoved = false;
  std::string error;
  bool kept = false;
  const bool ok = simpc::updateMachine(
      [&](simpc::Machine& m, std::vector<std::string>& log) { hostClockMoved = applyDosSets(sets, m, log, &why); },
      &error, simpc::Keep::reading, &kept);
  if (!ok) std::fprintf(stderr, "simulated PC: %s\n", error.c_str());
  if (!ok && !kept && !hostClockMoved) return ClockWrite::MachineFailed;
  sayRefusal(why);
  return sets[0].valid && sets[1].valid ? ClockWrite::Taken : ClockWrite::Refused;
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

int16_t closeHandle(int16_t handle) {
  if (!isClockHandle(handle)) return -6;
  state.openHandles &= ~(1u << handle);
  return 0;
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
    std::string error;
    // A learning of the RTC's phase watches for a change of second: a busy
    // machine must not delay its reads there.
    const bool learning = machine.hardwareMode && !simpc::calendarPhaseKnown();
    if (learning) beginUrgentWait();
    const bool prepared = simpc::prepareHardwareCalendar(machine, &error);
    if (learning) endUrgentWait();
    if (!prepared) machineFailure(error);
    simpc::encodeStatus(machine, simpc::machineNow(machine), record);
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

bool networkTimeKeepsCalendar() {
  const simpc::Machine machine = machineNow();
  return machine.hardwareMode && simpc::systemClockSynchronised();
}

std::string machineDirectory() { return simpc::machineDirectory(); }

bool readingsExact() { return machineNow().hardwareMode; }

// How far into the calendar clock's new second the DOS clock is read for a
// sample there: more than the uncertainty of a pinned phase, and well within
// the first hundredth.
constexpr int64_t afterChangeMicros = 2000;

bool readAtLastSecondChange(bool calendar, DosDate* date, DosTime* time, uint64_t* timerAt) {
  const simpc::Machine machine = machineNow();
  std::string error;
  if (!machine.hardwareMode || !simpc::prepareHardwareCalendar(machine, &error) || !simpc::calendarPhaseKnown()) {
    return false;
  }
  int64_t local = 0;
  int64_t at = 0;
  std::string why;
  update([&](simpc::Machine& m, std::vector<std::string>&) {
    const int64_t now = simpc::beginReading(m);
    const int64_t dosNow = simpc::dosReading(m, now, &why, &state.systemClockSyncRefused);
    const int64_t watched = calendar ? simpc::readCalendar(m, now) : dosNow;
    at = now - simpc::floorModulo(watched, simpc::microsPerSecond);
    // The DOS clock's own change is its whole second: read back from the
    // system clock it could come out a microsecond short of it. At the
    // calendar clock's change, the DOS clock is read a little after it, so
    // that one running in step with the calendar clock shows the new second
    // however the phase's millisecond fell.
    local = calendar ? simpc::dosReading(m, std::min(at + afterChangeMicros, now), &why, &state.systemClockSyncRefused)
                     : dosNow - (now - at);
  });
  sayRefusal(why);
  const simpc::CivilTime t = simpc::microsToCivil(local);
  *date = DosDate{static_cast<uint16_t>(t.year), static_cast<uint8_t>(t.month), static_cast<uint8_t>(t.day),
                  static_cast<uint8_t>(simpc::dayOfWeek(simpc::civilToMicros(t)))};
  *time = DosTime{static_cast<uint8_t>(t.hour), static_cast<uint8_t>(t.minute), static_cast<uint8_t>(t.second),
                  static_cast<uint8_t>(t.microsecond / 10000)};
  *timerAt = static_cast<uint64_t>(at);
  return true;
}

bool calendarSetElsewhere() {
  const simpc::Machine machine = machineNow();
  std::string error;
  return machine.hardwareMode && simpc::prepareHardwareCalendar(machine, &error) && simpc::rtcSetElsewhere();
}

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
  // The clock the RTC's phase is carried on: a wait then measures the time
  // that the calendar clock's readings see.
  if (machine.hardwareMode) return static_cast<uint64_t>(simpc::machineNow(machine));
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000u + static_cast<uint64_t>(ts.tv_nsec) / 1000u;
}

void sleepMicroseconds(uint32_t microseconds) {
  if (microseconds == 0) return;
  const simpc::Machine machine = machineNow();
  if (machine.virtualMode) return;
  if (machine.hardwareMode) {
    simpc::hardwarePause(microseconds);
    return;
  }
  timespec ts{static_cast<time_t>(microseconds / 1000000u), static_cast<long>(microseconds % 1000000u) * 1000};
  nanosleep(&ts, nullptr);
}

namespace {

// The scheduling that beginUrgentWait replaced.
struct UrgentState {
  int depth = 0;  // begins not yet ended; 0 while not raised
  bool locked = false;
  int policy = SCHED_OTHER;
  sched_param param{};
};
UrgentState urgent;

}  // namespace

void beginUrgentWait() {
  if (urgent.depth > 0) {
    ++urgent.depth;
    return;
  }
  if (machineNow().virtualMode) return;
  const int policy = sched_getscheduler(0);
  sched_param previous{};
  if (policy < 0 || sched_getparam(0, &previous) != 0) return;
  sched_param fifo{};
  fifo.sched_priority = sched_get_priority_min(SCHED_FIFO);
  if (sched_setscheduler(0, SCHED_FIFO, &fifo) != 0) return;  // not allowed: as without
  urgent.depth = 1;
  urgent.policy = policy;
  urgent.param = previous;
  // No page of the wait may be paged out under it. On fault: locking every
  // mapped page at once would cost milliseconds a wait; without the right to
  // lock, the wait still runs.
  urgent.locked = mlockall(MCL_CURRENT | MCL_FUTURE | MCL_ONFAULT) == 0;
}

void endUrgentWait() {
  if (urgent.depth == 0 || --urgent.depth > 0) return;
  if (urgent.locked) munlockall();
  sched_setscheduler(0, urgent.policy, &urgent.param);
  urgent = UrgentState{};
}

}  // namespace dos

// ---------------------------------------------------------------------------
// Held signals (see the end of dos.h).

namespace dos {

namespace {

struct HeldSignals {
  int depth = 0;
  sigset_t previous{};  // the mask that the outermost hold replaced
};
HeldSignals held;

}  // namespace

void holdEndingSignals() {
  if (held.depth++ > 0) return;
  sigset_t block;
  sigemptyset(&block);
  for (const int s : {SIGINT, SIGTERM, SIGQUIT, SIGHUP}) sigaddset(&block, s);
  sigprocmask(SIG_BLOCK, &block, &held.previous);
}

void releaseEndingSignals() {
  if (held.depth == 0 || --held.depth > 0) return;
  // A pending signal is delivered before this call returns.
  sigprocmask(SIG_SETMASK, &held.previous, nullptr);
}

}  // namespace dos
