#include "dos/dos.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "simpc/civil.h"
#include "simpc/driver.h"
#include "simpc/machine.h"

namespace {

// A fresh virtual machine in a throw-away SIMPC_DIR for each test.
class DosTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/dos_test.XXXXXX";
    root = mkdtemp(pattern);
    setenv("SIMPC_DIR", (root + "/pc").c_str(), 1);
    change([](simpc::Machine& m) { m = simpc::newMachine(true, 1000); });
  }
  void TearDown() override { std::filesystem::remove_all(root); }

  static void change(void (*edit)(simpc::Machine&)) {
    std::string error;
    ASSERT_TRUE(simpc::updateMachine([&](simpc::Machine& m, std::vector<std::string>&) { edit(m); }, &error))
        << error;
  }
  static simpc::Machine machine() {
    simpc::Machine m{};
    std::string error;
    EXPECT_TRUE(simpc::loadMachine(&m, &error)) << error;
    return m;
  }
  static std::string log() {
    std::string text;
    std::string error;
    EXPECT_TRUE(simpc::readLog(&text, true, &error));
    return text;
  }
  std::string root;
};

TEST_F(DosTest, OpenDevice) {
  const int16_t handle = dos::openDevice("CLOCK$");
  EXPECT_GT(handle, 0);
  EXPECT_GT(dos::openDevice("clock$"), 0);
  EXPECT_NE(dos::openDevice("Clock$"), handle);
  EXPECT_EQ(dos::openDevice("CLOCK"), -2);
  EXPECT_EQ(dos::openDevice("CLOCK$ "), -2);
  EXPECT_EQ(dos::openDevice("NUL"), -2);
  uint8_t record[132];
  EXPECT_EQ(dos::ioctlRead(0, record, 132), -6);
  EXPECT_EQ(dos::ioctlRead(42, record, 132), -6);
  EXPECT_EQ(dos::ioctlWrite(3, record, 12), -6);
  // A closed handle is no longer usable.
  EXPECT_EQ(dos::closeHandle(handle), 0);
  EXPECT_EQ(dos::ioctlRead(handle, record, 132), -6);
  EXPECT_EQ(dos::closeHandle(handle), -6);
  change([](simpc::Machine& m) { m.faults = simpc::faultNoDevice; });
  EXPECT_EQ(dos::openDevice("CLOCK$"), -2);
}

TEST_F(DosTest, StatusReadsAdvanceVirtualTime) {
  const int16_t handle = dos::openDevice("CLOCK$");
  uint8_t record[140];
  std::memset(record, 0xEE, sizeof record);
  EXPECT_EQ(dos::ioctlRead(handle, record, 140), 132);
  EXPECT_EQ(record[132], 0xEE);
  EXPECT_EQ(record[16], 50);  // 12:00:00.50 + 1 ms still shows .50
  uint8_t small[10];
  EXPECT_EQ(dos::ioctlRead(handle, small, 10), 10);
  EXPECT_EQ(machine().virtualNowMicros, 2000);
  // A wait for the next second ends within 1000 readings.
  int readings = 0;
  while (record[14] == 0 && readings < 1000) {
    dos::ioctlRead(handle, record, 132);
    ++readings;
  }
  EXPECT_EQ(record[14], 1);
  EXPECT_LE(readings, 1000);
  EXPECT_EQ(log(), "");  // reads are not logged
}

TEST_F(DosTest, IoctlFaults) {
  const int16_t handle = dos::openDevice("CLOCK$");
  uint8_t record[132];
  change([](simpc::Machine& m) { m.faults = simpc::faultShortRead; });
  EXPECT_EQ(dos::ioctlRead(handle, record, 132), 64);
  EXPECT_EQ(dos::ioctlRead(handle, record, 20), 20);
  change([](simpc::Machine& m) { m.faults = simpc::faultNoIoctl; });
  EXPECT_EQ(dos::ioctlRead(handle, record, 132), -1);
  const uint8_t command[12] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0};
  EXPECT_EQ(dos::ioctlWrite(handle, command, 12), -1);
  EXPECT_EQ(machine().driver.connection, 3);
}

TEST_F(DosTest, CommandsObeyedOrRefusedAndLogged) {
  const int16_t handle = dos::openDevice("CLOCK$");
  const uint8_t mode1[12] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 1, 0};
  EXPECT_EQ(dos::ioctlWrite(handle, mode1, 12), 12);
  EXPECT_EQ(machine().driver.connection, 1);
  const uint8_t mode9[12] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 9, 0};
  EXPECT_EQ(dos::ioctlWrite(handle, mode9, 12), 0);
  EXPECT_EQ(dos::ioctlWrite(handle, mode1, 11), 0);
  EXPECT_EQ(machine().driver.connection, 1);
  EXPECT_EQ(log(),
            "write 000000000000000001000100 obeyed\n"
            "write 000000000000000001000900 refused\n"
            "write 0000000000000000010001 refused\n");
}

TEST_F(DosTest, DateAndTimeServices) {
  change([](simpc::Machine& m) { m.driver.connection = 0; });
  dos::DosDate date = dos::getDate();
  EXPECT_EQ(date.year, 1993);
  EXPECT_EQ(date.month, 5);
  EXPECT_EQ(date.day, 1);
  EXPECT_EQ(date.dayOfWeek, 6);  // a Saturday
  EXPECT_TRUE(dos::setTime({23, 59, 58, 7}));
  EXPECT_TRUE(dos::setDate({2000, 2, 29, 0}));
  dos::DosTime time = dos::getTime();
  EXPECT_EQ(time.hour, 23);
  EXPECT_EQ(time.second, 58);
  EXPECT_EQ(time.hundredths, 7);
  date = dos::getDate();
  EXPECT_EQ(date.month, 2);
  EXPECT_EQ(date.day, 29);
  EXPECT_EQ(log(), "settime 23:59:58.07 obeyed\nsetdate 2000-02-29 obeyed\n");

  struct DateCase {
    dos::DosDate date;
    bool valid;
  };
  const DateCase dates[] = {
      {{1979, 12, 31, 0}, false}, {{1980, 1, 1, 0}, true},  {{2099, 12, 31, 0}, true}, {{2100, 1, 1, 0}, false},
      {{2001, 2, 29, 0}, false},  {{2004, 2, 29, 0}, true}, {{2004, 13, 1, 0}, false}, {{2004, 0, 1, 0}, false},
      {{2004, 4, 31, 0}, false},  {{2004, 4, 0, 0}, false},
  };
  for (const DateCase& c : dates) EXPECT_EQ(dos::setDate(c.date), c.valid) << c.date.year << "-" << +c.date.month;
  struct TimeCase {
    dos::DosTime time;
    bool valid;
  };
  const TimeCase times[] = {
      {{23, 59, 59, 99}, true}, {{24, 0, 0, 0}, false}, {{0, 60, 0, 0}, false},
      {{0, 0, 60, 0}, false},   {{0, 0, 0, 100}, false},
  };
  for (const TimeCase& c : times) EXPECT_EQ(dos::setTime(c.time), c.valid) << +c.time.hour;
  const std::string text = log();
  EXPECT_NE(text.find("setdate 2100-01-01 refused\n"), std::string::npos);
  EXPECT_NE(text.find("settime 00:00:00.100 refused\n"), std::string::npos);
  EXPECT_EQ(dos::getDate().year, 2004);
}

// The time and the date as one change: both lines logged in order, the
// clocks on the new day; each value judged by range as its own call is.
TEST_F(DosTest, DateAndTimeSetTogether) {
  change([](simpc::Machine& m) { m.driver.connection = 1; });
  EXPECT_EQ(dos::setDateAndTime({1993, 5, 2, 0}, {0, 0, 5, 0}), dos::ClockWrite::Taken);
  const simpc::Machine m = machine();
  EXPECT_EQ(simpc::formatTimeText(simpc::readCalendar(m, m.virtualNowMicros)), "1993-05-02 00:00:05.00");
  EXPECT_EQ(simpc::formatTimeText(simpc::readDos(m, m.virtualNowMicros)), "1993-05-02 00:00:05.00");
  EXPECT_EQ(dos::setDateAndTime({1993, 2, 29, 0}, {23, 59, 50, 0}), dos::ClockWrite::Refused);
  EXPECT_EQ(dos::setDateAndTime({1993, 5, 3, 0}, {24, 0, 0, 0}), dos::ClockWrite::Refused);
  EXPECT_EQ(log(),
            "settime 00:00:05.00 obeyed\nsetdate 1993-05-02 obeyed\n"
            "settime 23:59:50.00 obeyed\nsetdate 1993-02-29 refused\n"
            "settime 24:00:00.00 refused\nsetdate 1993-05-03 obeyed\n");
  EXPECT_EQ(dos::getDate().day, 3);
  EXPECT_EQ(dos::getTime().hour, 23);
}

// When the machine cannot take the change (its lock held past the wait, or
// the state not written), the set says so, changes nothing, and leaves the
// process running: there is no half of it to put right.
TEST_F(DosTest, DateAndTimeSetThatTheMachineFailsChangesNothing) {
  struct Case {
    const char* name;
    bool holdLock;
    rlim_t sizeLimit;
    const char* said;
  };
  const Case cases[] = {
      {"lock held", true, RLIM_INFINITY, "/lock: the simulated PC is still held by"},
      {"state not written", false, 100, "File too large"},
  };
  for (const Case& c : cases) {
    const std::vector<uint8_t> before = [&] {
      std::ifstream in(root + "/pc/state", std::ios::binary);
      return std::vector<uint8_t>{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }();
    const int holder = open((root + "/pc/lock").c_str(), O_RDWR);
    if (c.holdLock) {
      ASSERT_EQ(flock(holder, LOCK_EX), 0);
    }
    const pid_t child = fork();
    if (child == 0) {
      signal(SIGXFSZ, SIG_IGN);
      const rlimit limit{c.sizeLimit, c.sizeLimit};
      simpc::setLockWait(1000000, 200000);  // gives up before it would say it waits
      const int err = open((root + "/err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      if (setrlimit(RLIMIT_FSIZE, &limit) != 0 || err < 0 || dup2(err, STDERR_FILENO) < 0) _exit(2);
      const dos::ClockWrite result = dos::setDateAndTime({1993, 5, 2, 0}, {0, 0, 5, 0});
      _exit(result == dos::ClockWrite::MachineFailed ? 0 : 1);
    }
    int status = 0;
    waitpid(child, &status, 0);
    close(holder);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << c.name << ": " << status;
    std::ifstream err(root + "/err");
    const std::string said{std::istreambuf_iterator<char>(err), std::istreambuf_iterator<char>()};
    EXPECT_EQ(said.rfind("simulated PC: " + root + "/pc", 0), 0u) << c.name << ": " << said;
    EXPECT_NE(said.find(c.said), std::string::npos) << c.name << ": " << said;
    std::ifstream in(root + "/pc/state", std::ios::binary);
    EXPECT_EQ((std::vector<uint8_t>{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()}), before)
        << c.name;
    EXPECT_EQ(log(), "") << c.name;
  }
}

// An RTC path that is no character device ends a program's first calendar
// reading at once, naming it, instead of waiting on it.
TEST_F(DosTest, HardwareRtcThatIsAFifoEndsTheProgram) {
  const std::string fifo = root + "/rtc";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  change([](simpc::Machine& m) { m.hardwareMode = true; });
  std::string error;
  ASSERT_TRUE(simpc::updateMachine([&](simpc::Machine& m, std::vector<std::string>&) {
    m.virtualMode = false;
    m.trueOffsetMicros = 0;  // a hardware machine keeps no true time of its own
    fifo.copy(m.rtcDevice, sizeof m.rtcDevice - 1);
  }, &error)) << error;
  const int16_t handle = dos::openDevice("CLOCK$");
  uint8_t record[132];
  EXPECT_EXIT(dos::ioctlRead(handle, record, sizeof record), ::testing::ExitedWithCode(dos::exitMachineFailure),
              "simulated PC: " + fifo + ": cannot open the RTC: not a character device, refused");
}

TEST_F(DosTest, ModeThreeReadAndModeOneWrite) {
  change([](simpc::Machine& m) {
    m.driver.standardZone.offsetHours = 5;
    simpc::setDos(m, m.virtualNowMicros, 0);
  });
  const dos::DosTime time = dos::getTime();  // calendar 12:00:00.50 UTC, EST
  EXPECT_EQ(time.hour, 7);
  EXPECT_EQ(time.hundredths, 50);
  change([](simpc::Machine& m) { m.driver.connection = 1; });
  EXPECT_TRUE(dos::setTime({20, 0, 0, 0}));
  const simpc::Machine m = machine();
  EXPECT_EQ(simpc::formatTimeText(simpc::readCalendar(m, m.virtualNowMicros)), "1993-05-02 01:00:00.00");
}

TEST_F(DosTest, RestrictedWriteIgnored) {
  change([](simpc::Machine& m) { m.driver.optionFlags = simpc::optionNoTimeChanges; });
  EXPECT_TRUE(dos::setTime({1, 2, 3, 4}));
  EXPECT_EQ(log(), "settime 01:02:03.04 ignored\n");
  EXPECT_EQ(dos::getTime().hour, 12);
}

TEST_F(DosTest, MemoryHoldsTheImageOnly) {
  const simpc::Machine m = machine();
  const uint16_t segment = m.driver.driverSegment;
  std::vector<uint8_t> image(simpc::imageSize + 32, 0xAA);
  dos::readMemory(static_cast<uint16_t>(segment - 1), 0, image.data(), image.size());
  EXPECT_EQ(image[15], 0);
  EXPECT_EQ(std::memcmp(&image[16 + 10], "CLOCK$  ", 8), 0);
  EXPECT_EQ(image[16 + simpc::imageSize], 0);
  uint8_t far[4] = {1, 1, 1, 1};
  dos::readMemory(0xFFFF, 0xFFFF, far, 4);
  EXPECT_EQ(far[0] | far[1] | far[2] | far[3], 0);
}

TEST_F(DosTest, TimerFollowsVirtualTimeWithoutMovingIt) {
  const uint64_t start = dos::timerMicroseconds();
  EXPECT_EQ(dos::timerMicroseconds(), start);
  dos::sleepMicroseconds(5000000);  // returns at once
  dos::getTime();
  EXPECT_EQ(dos::timerMicroseconds(), start + 1000);
}

TEST_F(DosTest, WindowsQuery) {
  EXPECT_EQ(dos::windowsQuery(), 0x1700);
  change([](simpc::Machine& m) { m.windows = true; });
  EXPECT_NE(dos::windowsQuery(), 0x1700);
}

TEST_F(DosTest, FileAttributes) {
  const std::string file = root + "/TYM.INI";
  std::ofstream(file) << "[tym]\n";
  uint16_t attributes = 0xFFFF;
  EXPECT_EQ(dos::getAttributes(file.c_str(), &attributes), 0);
  EXPECT_EQ(attributes, 0);
  EXPECT_EQ(dos::getAttributes(root.c_str(), &attributes), 0);
  EXPECT_EQ(attributes, dos::attrDirectory);
  EXPECT_EQ(dos::getAttributes((root + "/none").c_str(), &attributes), 2);
  EXPECT_EQ(dos::getAttributes((root + "/none/x").c_str(), &attributes), 3);


  ASSERT_EQ(chmod(file.c_str(), 0444), 0);  // the owner may not write it
  EXPECT_EQ(dos::getAttributes(file.c_str(), &attributes), 0);
  EXPECT_EQ(attributes, dos::attrReadOnly);
}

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
TEST_F(DosTest, KeysFromAPipe) {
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

TEST_F(DosTest, UnreadableMachineEndsTheProgram) {
  std::ofstream(root + "/pc/state", std::ios::trunc) << "garbage";
  EXPECT_EXIT(dos::getTime(), ::testing::ExitedWithCode(dos::exitMachineFailure),
              "pc/state: not a simulated PC state");
}

}  // namespace
