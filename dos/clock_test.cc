/*
 * Tests the DOS date and time services against the simulated PC that the DosTest fixture provides.
 * Each test first sets the driver's connection mode or restrictions with change(), then calls the
 * dos:: services. It then checks what they return, the clocks as machine() reads them, and the
 * lines that log() shows. The failure test runs the set in a forked child so that its file size
 * limit, its redirected standard error and its short lock wait stay out of the test process.
 */
#include "dos/clock.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "dos/testkit/virtual_machine.h"
#include "simpc/civil.h"
#include "simpc/machine.h"

namespace {

using dos_testkit::DosTest;

TEST_F(DosTest, DateAndTimeServices) {
  change([](simpc::Machine& m) { m.driver.connection = 0; });
  dos::DosDate date = dos::getDate();
  EXPECT_EQ(date.year, 1993);
  EXPECT_EQ(date.month, 5);
  EXPECT_EQ(date.day, 1);
  // The fixture's machine starts on 1993-05-01 with connection mode 0 in force here.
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
  // Each set logs its own line with its outcome, so two sets give two lines in call order.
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
  // The unary plus prints the uint8_t month as a number rather than as a character.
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
  // The log prints each field as given, so 100 hundredths shows three digits.
  EXPECT_NE(text.find("settime 00:00:00.100 refused\n"), std::string::npos);
  // The last valid date in the list is 2004-02-29; the refused sets after it leave the year there.
  EXPECT_EQ(dos::getDate().year, 2004);
}

// The time and the date as one change, judged as one move: both lines
// logged in order with the one outcome, the clocks on the new day; a value
// out of range, or a move the restrictions forbid, stops both.
TEST_F(DosTest, DateAndTimeSetTogether) {
  change([](simpc::Machine& m) { m.driver.connection = 1; });
  EXPECT_EQ(dos::setDateAndTime({1993, 5, 2, 0}, {0, 0, 5, 0}), dos::ClockWrite::Taken);
  const simpc::Machine m = machine();
  EXPECT_EQ(simpc::formatTimeText(simpc::readCalendar(m, m.virtualNowMicros)), "1993-05-02 00:00:05.00");
  EXPECT_EQ(simpc::formatTimeText(simpc::readDos(m, m.virtualNowMicros)), "1993-05-02 00:00:05.00");
  // The time alone is valid, but the invalid date refuses the pair, so both lines say refused.
  EXPECT_EQ(dos::setDateAndTime({1993, 2, 29, 0}, {23, 59, 50, 0}), dos::ClockWrite::Refused);
  EXPECT_EQ(dos::setDateAndTime({1993, 5, 3, 0}, {24, 0, 0, 0}), dos::ClockWrite::Refused);
  change([](simpc::Machine& changed) { changed.driver.optionFlags |= simpc::optionNoTimeChanges; });
  // Under optionNoTimeChanges the pair is still Taken, but both lines say ignored and neither
  // clock moves.
  EXPECT_EQ(dos::setDateAndTime({1993, 5, 1, 0}, {23, 59, 0, 0}), dos::ClockWrite::Taken);
  EXPECT_EQ(log(),
            "settime 00:00:05.00 obeyed\nsetdate 1993-05-02 obeyed\n"
            "settime 23:59:50.00 refused\nsetdate 1993-02-29 refused\n"
            "settime 24:00:00.00 refused\nsetdate 1993-05-03 refused\n"
            "settime 23:59:00.00 ignored\nsetdate 1993-05-01 ignored\n");
  // Day 2 and hour 0 are still those of the first set, made at 00:00:05 on 1993-05-02.
  EXPECT_EQ(dos::getDate().day, 2);
  EXPECT_EQ(dos::getTime().hour, 0);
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
  // A 100-byte file size limit makes writing the state fail with EFBIG, whose text is "File too
  // large".
  const Case cases[] = {
      {"lock held", true, RLIM_INFINITY, "/lock: the simulated PC is still held by"},
      {"state not written", false, 100, "File too large"},
  };
  for (const Case& c : cases) {
    // A snapshot of the state before the child runs, to prove afterwards that nothing in it
    // changed.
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
      // With SIGXFSZ ignored, a write past the size limit fails with an error instead of killing
      // the child.
      signal(SIGXFSZ, SIG_IGN);
      const rlimit limit{c.sizeLimit, c.sizeLimit};
      simpc::setLockWait(1000000, 200000);  // gives up before it would say it waits
      const int err = open((root + "/err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      // Exit code 2 marks a setup failure, apart from 1 for a wrong result.
      if (setrlimit(RLIMIT_FSIZE, &limit) != 0 || err < 0 || dup2(err, STDERR_FILENO) < 0) _exit(2);
      const dos::ClockWrite result = dos::setDateAndTime({1993, 5, 2, 0}, {0, 0, 5, 0});
      // _exit leaves the child without running atexit handlers or gtest's teardown.
      _exit(result == dos::ClockWrite::MachineFailed ? 0 : 1);
    }
    int status = 0;
    waitpid(child, &status, 0);
    close(holder);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << c.name << ": " << status;
    std::ifstream err(root + "/err");
    const std::string said{std::istreambuf_iterator<char>(err), std::istreambuf_iterator<char>()};
    // rfind at position 0 checks that standard error begins with this prefix.
    EXPECT_EQ(said.rfind("simulated PC: " + root + "/pc", 0), 0u) << c.name << ": " << said;
    EXPECT_NE(said.find(c.said), std::string::npos) << c.name << ": " << said;
    std::ifstream in(root + "/pc/state", std::ios::binary);
    EXPECT_EQ((std::vector<uint8_t>{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()}), before)
        << c.name;
    EXPECT_EQ(log(), "") << c.name;
  }
}

TEST_F(DosTest, ModeThreeReadAndModeOneWrite) {
  change([](simpc::Machine& m) {
    m.driver.standardZone.offsetHours = 5;
    simpc::setDos(m, m.virtualNowMicros, 0);
  });
  // With a 5-hour offset, 12:00 UTC on the calendar clock reads as 07:00 local.
  const dos::DosTime time = dos::getTime();  // calendar 12:00:00.50 UTC, EST
  EXPECT_EQ(time.hour, 7);
  EXPECT_EQ(time.hundredths, 50);
  change([](simpc::Machine& m) { m.driver.connection = 1; });
  EXPECT_TRUE(dos::setTime({20, 0, 0, 0}));
  const simpc::Machine m = machine();
  // 20:00 local on 1993-05-01 plus 5 hours crosses midnight, so the calendar clock reads 01:00 UTC
  // on 05-02.
  EXPECT_EQ(simpc::formatTimeText(simpc::readCalendar(m, m.virtualNowMicros)), "1993-05-02 01:00:00.00");
}

TEST_F(DosTest, RestrictedWriteIgnored) {
  change([](simpc::Machine& m) { m.driver.optionFlags = simpc::optionNoTimeChanges; });
  EXPECT_TRUE(dos::setTime({1, 2, 3, 4}));
  EXPECT_EQ(log(), "settime 01:02:03.04 ignored\n");
  // The ignored set returns true, but the DOS clock keeps the fixture's hour.
  EXPECT_EQ(dos::getTime().hour, 12);
}

TEST_F(DosTest, UnreadableMachineEndsTheProgram) {
  std::ofstream(root + "/pc/state", std::ios::trunc) << "garbage";
  // EXPECT_EXIT runs the call in a death-test child, since the failure ends the process.
  EXPECT_EXIT(dos::getTime(), ::testing::ExitedWithCode(dos::exitMachineFailure),
              "pc/state: not a simulated PC state");
}

}  // namespace
