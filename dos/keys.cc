#include "dos/keys.h"

#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace dos {

namespace {

// The keys read ahead: a pending scan code and a byte after a lone ESC.
struct KeyState {
  int pendingScan = -1;  // second byte of an extended key, or -1
  int pendingByte = -1;  // a byte read after a lone ESC, still to be a key
};
KeyState state;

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

// ESC and a byte that is no introducer: Alt and a letter or digit, or else
// the Esc key, the byte kept for the next key.
EscapeKey altOrEsc(int c) {
  const int alt = altScanCode(c);
  if (alt != 0) return {EscapeKey::extended, alt};
  state.pendingByte = c;  // Esc, and then the key after it
  return {EscapeKey::plain, escKey};
}

// The Linux console's F1-F5: ESC [ [ A-E, with "ESC [ [" read.
EscapeKey linuxConsoleKey(const EscapeKey& alone) {
  const int c = readByte(escapeWaitMillis);
  if (c >= 'A' && c <= 'E') return {EscapeKey::extended, 59 + (c - 'A')};
  return c < 0 ? alone : EscapeKey{EscapeKey::none, 0};
}

// The parameters and final byte of a sequence after its introducer kind,
// from its first byte c on.
EscapeKey readSequence(int kind, int c) {
  std::string params;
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

// After an ESC: the key that it starts. A byte that starts no sequence is
// kept for the next key.
EscapeKey readEscape() {
  const int kind = readByte(escapeWaitMillis);
  if (kind < 0) return {EscapeKey::plain, escKey};  // nothing behind it, or the end of input
  if (kind != '[' && kind != 'O') return altOrEsc(kind);
  // An introducer with nothing behind it is Alt and "[" or "O".
  const EscapeKey alone{EscapeKey::extended, kind == '[' ? 26 : altScanCode('O')};
  const int c = readByte(escapeWaitMillis);
  if (c < 0) return alone;
  if (kind == '[' && c == '[') return linuxConsoleKey(alone);
  return readSequence(kind, c);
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

// --- held signals ---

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
