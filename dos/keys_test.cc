#include "dos/keys.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Keys from a pipe, read until the end of input (-1).
std::vector<int> keysFromPipe(const std::string& input) {
  int fds[2];
  if (pipe(fds) != 0) return {};
  if (write(fds[1], input.data(), input.size()) != static_cast<ssize_t>(input.size())) return {};
  close(fds[1]);
  const int savedStdin = dup(STDIN_FILENO);
  dup2(fds[0], STDIN_FILENO);
  close(fds[0]);
  std::vector<int> keys;
  for (int key = dos::readKey(); key != -1 && keys.size() < 64; key = dos::readKey()) keys.push_back(key);
  keys.push_back(dos::readKey());  // the end of input stays the end
  dup2(savedStdin, STDIN_FILENO);
  close(savedStdin);
  return keys;
}

// Bytes as they come; the function, cursor and Alt keys as DOS gives them,
// 0 and the scan code; an ESC that starts no sequence is the Esc key.
TEST(DosKeys, KeysFromAPipe) {
  const struct {
    const char* what;
    std::string input;
    std::vector<int> keys;
  } cases[] = {
      {"plain bytes", "ab\r", {'a', 'b', 13}},
      {"cursor and editing keys", "\x1b[D\x1bOD\x1b[A\x1b[B\x1b[C\x1b[H\x1b[F\x1b[2~\x1b[3~\x1b[5~\x1b[6~\x1b[1~\x1b[4~",
       {0, 75, 0, 75, 0, 72, 0, 80, 0, 77, 0, 71, 0, 79, 0, 82, 0, 83, 0, 73, 0, 81, 0, 71, 0, 79}},
      {"F1-F12 of xterm and vt220", "\x1bOP\x1bOS\x1b[15~\x1b[17~\x1b[21~\x1b[23~\x1b[24~",
       {0, 59, 0, 62, 0, 63, 0, 64, 0, 68, 0, 133, 0, 134}},
      {"F1-F5 of the Linux console", "\x1b[[A\x1b[[E", {0, 59, 0, 63}},
      {"modifiers: Shift-F1, Ctrl-F5, Alt-F10, Ctrl-Left, Alt-Up, Shift-F12, Ctrl-PgUp",
       "\x1b[1;2P\x1b[15;5~\x1b[21;3~\x1b[1;5D\x1b[1;3A\x1b[24;2~\x1b[5;5~",
       {0, 84, 0, 98, 0, 113, 0, 115, 0, 152, 0, 136, 0, 132}},
      {"rxvt: Shift-F3 as F13, Ctrl-F1 by its final", "\x1b[25~\x1b[11^", {0, 86, 0, 94}},
      {"Shift-Tab, keypad centre, keypad Enter and digit", "\x1b[Z\x1b[E\x1bOM\x1bOq", {0, 15, 0, 76, 13, '1'}},
      {"Alt and a letter or digit", "\x1bx\x1bQ\x1b" "1\x1b" "0", {0, 45, 0, 16, 0, 120, 0, 129}},
      {"Esc before a key that starts no sequence", "\x1b\r\x1b\x1b[A\x1b;", {27, 13, 27, 0, 72, 27, ';'}},
      {"Esc at the end of input", "a\x1b", {'a', 27}},
      {"sequences no key sends are skipped", "\x1b[<0;1;1M\x1b[200~\x1b[99Xz", {'z'}},
  };
  for (const auto& c : cases) {
    std::vector<int> expected = c.keys;
    expected.push_back(-1);
    EXPECT_EQ(keysFromPipe(c.input), expected) << c.what;
  }
}

// --- keys on a terminal ---

// A child process reading keys on a pseudo-terminal, as a program at a prompt
// does. It writes '.' for each key until Enter; with endInput it then calls
// endKeyInput, writes 'E', reads a cooked line and waits for one more key.
class KeyReader {
 public:
  explicit KeyReader(bool ignoreHangup, bool endInput = false) {
    master_ = posix_openpt(O_RDWR | O_NOCTTY);
    if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0) return;
    const std::string name = ptsname(master_);
    slave_ = open(name.c_str(), O_RDWR | O_NOCTTY);  // the parent's view of the modes
    pid_ = fork();
    if (pid_ == 0) runChild(name, ignoreHangup, endInput);
  }
  ~KeyReader() {
    if (pid_ > 0 && !reaped_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (slave_ >= 0) close(slave_);
    if (master_ >= 0) close(master_);
  }
  bool started() const { return pid_ > 0 && slave_ >= 0; }
  pid_t pid() const { return pid_; }
  int slave() const { return slave_; }

  termios modes() const {
    termios t{};
    tcgetattr(slave_, &t);
    return t;
  }
  static bool keyMode(const termios& t) { return (t.c_lflag & (ECHO | ICANON)) == 0 && (t.c_iflag & ICRNL) == 0; }
  static bool cooked(const termios& t) {
    return (t.c_lflag & ECHO) != 0 && (t.c_lflag & ICANON) != 0 && (t.c_iflag & ICRNL) != 0 &&
           (t.c_oflag & OPOST) != 0;
  }
  bool waitForKeyMode() const {
    for (int i = 0; i < 1000; ++i) {
      if (keyMode(modes())) return true;
      usleep(5000);
    }
    return false;
  }
  void send(const std::string& bytes) const {
    ASSERT_EQ(write(master_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }
  // Up to count bytes of the child's output, waiting at most 5 s for each.
  std::string output(size_t count) const {
    std::string text;
    while (text.size() < count) {
      pollfd p{master_, POLLIN, 0};
      char c = 0;
      if (poll(&p, 1, 5000) != 1 || read(master_, &c, 1) != 1) break;
      text += c;
    }
    return text;
  }
  int wait(int options = 0) {
    int status = 0;
    waitpid(pid_, &status, options);
    reaped_ = !WIFSTOPPED(status);
    return status;
  }

 private:
  [[noreturn]] void runChild(const std::string& name, bool ignoreHangup, bool endInput) {
    setsid();
    const int tty = open(name.c_str(), O_RDWR);
    if (tty < 0 || ioctl(tty, TIOCSCTTY, 0) != 0) _exit(90);
    dup2(tty, STDIN_FILENO);
    dup2(tty, STDOUT_FILENO);
    close(master_);
    close(slave_);
    const rlimit noCore{0, 0};
    setrlimit(RLIMIT_CORE, &noCore);  // SIGQUIT leaves no core file
    for (const int s : {SIGINT, SIGTERM, SIGQUIT, SIGHUP, SIGTSTP, SIGCONT}) std::signal(s, SIG_DFL);
    if (ignoreHangup) std::signal(SIGHUP, SIG_IGN);
    for (int key = dos::readKey(); key != 13; key = dos::readKey()) {
      if (key < 0 || write(STDOUT_FILENO, ".", 1) != 1) _exit(91);
    }
    if (endInput) {
      dos::endKeyInput();
      char line[16];
      if (write(STDOUT_FILENO, "E", 1) != 1 || read(STDIN_FILENO, line, sizeof line) <= 0) _exit(92);
      if (dos::readKey() != 13) _exit(93);
    }
    std::exit(0);  // not _exit: the terminal is restored at exit
  }
  int master_ = -1;
  int slave_ = -1;
  pid_t pid_ = -1;
  bool reaped_ = false;
};

// A signal that ends the process restores the terminal first; between two
// keys the terminal stays in key mode, so a key typed there is not echoed.
TEST(DosKeysOnATerminal, EndingSignalRestoresTheTerminal) {
  for (const int sig : {SIGINT, SIGTERM, SIGQUIT, SIGHUP}) {
    SCOPED_TRACE(strsignal(sig));
    KeyReader reader(false);
    ASSERT_TRUE(reader.started());
    ASSERT_TRUE(reader.waitForKeyMode());
    reader.send("a");
    EXPECT_EQ(reader.output(1), ".");  // "a" first would be an echo
    EXPECT_TRUE(KeyReader::keyMode(reader.modes()));
    kill(reader.pid(), sig);
    const int status = reader.wait();
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == sig) << status;
    EXPECT_TRUE(KeyReader::cooked(reader.modes()));
  }
}

// The shell resets the terminal while a job is stopped: on SIGCONT the
// reader takes key mode back. An ignored SIGHUP stays ignored, and the
// normal end of the process restores the terminal.
TEST(DosKeysOnATerminal, ContinueRestoresKeyModeAndIgnoredSignalStaysIgnored) {
  KeyReader reader(true);
  ASSERT_TRUE(reader.started());
  ASSERT_TRUE(reader.waitForKeyMode());
  kill(reader.pid(), SIGHUP);
  kill(reader.pid(), SIGSTOP);
  ASSERT_TRUE(WIFSTOPPED(reader.wait(WUNTRACED)));
  termios shell = reader.modes();
  shell.c_lflag |= ECHO | ICANON;
  shell.c_iflag |= ICRNL;
  ASSERT_EQ(tcsetattr(reader.slave(), TCSANOW, &shell), 0);
  kill(reader.pid(), SIGCONT);
  EXPECT_TRUE(reader.waitForKeyMode());
  reader.send("b\r");
  EXPECT_EQ(reader.output(1), ".");
  const int status = reader.wait();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_TRUE(KeyReader::cooked(reader.modes()));
}

// endKeyInput gives the terminal back at once; the next readKey takes it again.
TEST(DosKeysOnATerminal, EndKeyInputRestoresUntilTheNextKey) {
  KeyReader reader(false, true);
  ASSERT_TRUE(reader.started());
  ASSERT_TRUE(reader.waitForKeyMode());
  reader.send("x\r");
  EXPECT_EQ(reader.output(2), ".E");
  EXPECT_TRUE(KeyReader::cooked(reader.modes()));
  reader.send("\n");
  EXPECT_TRUE(reader.waitForKeyMode());
  reader.send("\r");
  const int status = reader.wait();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_TRUE(KeyReader::cooked(reader.modes()));
}

// On a terminal an ESC with nothing behind it is the Esc key, read at once;
// a function key's sequence arrives together and is one key, 0 and F1's 59.
TEST(DosKeysOnATerminal, EscAloneIsAKey) {
  KeyReader reader(false);
  ASSERT_TRUE(reader.started());
  ASSERT_TRUE(reader.waitForKeyMode());
  reader.send("\x1b");
  EXPECT_EQ(reader.output(1), ".");
  reader.send("\x1bOP");
  EXPECT_EQ(reader.output(2), "..");
  reader.send("\r");
  const int status = reader.wait();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

// Raises sig inside two nested holds; says how far it got on standard error.
[[noreturn]] void raiseWhileHeld(int sig) {
  const rlimit noCore{0, 0};
  setrlimit(RLIMIT_CORE, &noCore);
  std::signal(sig, SIG_DFL);
  dos::holdEndingSignals();
  dos::holdEndingSignals();
  raise(sig);
  std::fputs("held\n", stderr);
  dos::releaseEndingSignals();
  std::fputs("still held\n", stderr);
  dos::releaseEndingSignals();
  std::_Exit(0);
}

// A signal that ends the process, sent during a held stretch, waits for the
// outermost release and then ends the process as it would have at once.
TEST(DosHeldSignals, EndTheProcessAtTheOutermostRelease) {
  for (const int sig : {SIGINT, SIGTERM, SIGQUIT, SIGHUP}) {
    SCOPED_TRACE(strsignal(sig));
    EXPECT_EXIT(raiseWhileHeld(sig), ::testing::KilledBySignal(sig), "held\nstill held");
  }
}

}  // namespace
