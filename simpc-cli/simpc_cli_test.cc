// The simpc command run as a program against a throw-away machine.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "simpc/driver.h"
#include "simpc/machine.h"

namespace {

// Outcome of one run of the command: exitCode is -1 unless the process exited normally, out is
// everything it wrote to standard output, and err is its standard error, read back from a file.
struct Result {
  int exitCode;
  std::string out;
  std::string err;
};

class SimpcCommand : public ::testing::Test {
 protected:
  // mkdtemp needs a writable array, since it replaces the XXXXXX in place and creates the
  // directory; every test then keeps its machine under root/pc.
  void SetUp() override {
    char pattern[] = "/tmp/simpc_cli_test.XXXXXX";
    root = mkdtemp(pattern);
  }
  // Removes the machine directory and the err capture file along with root.
  void TearDown() override { std::filesystem::remove_all(root); }

  // Wraps a value in single quotes for the shell; each embedded quote becomes '\'' (close, escaped
  // quote, reopen), so it's becomes 'it'\''s'.
  static std::string quote(const std::string& s) {
    std::string q = "'";
    for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
  }
  // Bounded: a run that hangs fails the test instead of holding it up.
  Result run(const std::vector<std::string>& args) const {
    // SIMPC_DIR is set for this one command only, so each run looks at this test's own machine;
    // SIMPC_BINARY is pasted in unquoted.
    std::string command = "SIMPC_DIR=" + quote(root + "/pc") + " timeout 20 " + SIMPC_BINARY;
    for (const std::string& a : args) command += " " + quote(a);
    // Standard error goes to a file rather than the pipe, so out holds only standard output; each
    // run overwrites the file.
    command += " 2>" + quote(root + "/err");
    Result r{-1, "", ""};
    FILE* pipe = popen(command.c_str(), "r");
    char block[4096];
    size_t got = 0;
    while ((got = fread(block, 1, sizeof block, pipe)) > 0) r.out.append(block, got);
    const int status = pclose(pipe);
    // pclose yields a wait status; a run ended by a signal maps to -1, which matches none of the
    // exit codes the tests expect.
    r.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    std::ifstream err(root + "/err");
    r.err.assign(std::istreambuf_iterator<char>(err), std::istreambuf_iterator<char>());
    return r;
  }
  std::string root;
};

// Every malformed command line must exit 2, print a message starting with "simpc: " and write
// nothing to standard output; none is expected to succeed, so no machine is created between cases.
TEST_F(SimpcCommand, BadCommandLinesExitTwo) {
  const std::vector<std::vector<std::string>> cases = {
      {},
      {"bogus"},
      {"init", "--step", "5"},
      {"init", "--virtual", "--step", "0"},
      {"init", "--virtual", "--step"},
      {"init", "--calendar", "1993-13-01 00:00:00"},
      {"init", "--fast"},
      {"status", "x"},
      {"calendar", "1993-05-01 24:00:00"},
      {"dos", "yesterday"},
      {"advance", "-1"},
      {"advance", "1.234"},
      {"advance", "1."},
      {"advance"},
      {"password", "123456789"},
      {"password", ""},
      {"password"},
      {"windows", "maybe"},
      {"fault", "no-device"},
      {"fault", "no-clock", "on"},
      {"log", "--all"},
      {"load", "00"},
      {"load", std::string(263, '0') + "g"},
      {"install"},
      {"init", "--virtual", "--drift"},
      {"init", "--virtual", "--drift", "100000.001"},
      {"init", "--hardware", "--drift", "1"},
      {"drift", "1.2345"},
      {"drift", "+"},
      {"drift", "1", "2"},
      {"truth", "now"},
  };
  for (const auto& args : cases) {
    const Result r = run(args);
    std::string line;
    // The joined arguments label any failing expectation with the case that caused it.
    for (const auto& a : args) line += a + " ";
    EXPECT_EQ(r.exitCode, 2) << line;
    EXPECT_NE(r.err.find("simpc: "), std::string::npos) << line;
    EXPECT_EQ(r.out, "") << line;
  }
}

TEST_F(SimpcCommand, ClocksAndAdvance) {
  // Starts half a second before the year 2000, so that advancing by 0.5 carries the seconds, day,
  // month and year all at once.
  ASSERT_EQ(run({"init", "--virtual", "--calendar", "1999-12-31 23:59:59.50"}).exitCode, 0);
  EXPECT_EQ(run({"dos"}).out, "1999-12-31 23:59:59.50\n");  // zero offset
  EXPECT_EQ(run({"advance", "0.5"}).exitCode, 0);
  EXPECT_EQ(run({"calendar"}).out, "2000-01-01 00:00:00.00\n");
  EXPECT_EQ(run({"calendar"}).out, "2000-01-01 00:00:00.00\n");  // looking moves nothing
  ASSERT_EQ(run({"dos", "2001-02-03", "04:05:06"}).exitCode, 0);
  EXPECT_EQ(run({"dos"}).out, "2001-02-03 04:05:06.00\n");
  // Setting only the DOS clock leaves the calendar at 1993-05-01 12:00:00.50, the value init gives
  // it here.
  ASSERT_EQ(run({"init", "--virtual", "--dos", "2010-01-01 00:00:00"}).exitCode, 0);
  EXPECT_EQ(run({"calendar"}).out, "1993-05-01 12:00:00.50\n");
  // A plain init makes a live machine, on which advance is refused with exit 1 and a message
  // mentioning "live".
  ASSERT_EQ(run({"init"}).exitCode, 0);
  const Result live = run({"advance", "1"});
  EXPECT_EQ(live.exitCode, 1);
  EXPECT_NE(live.err.find("live"), std::string::npos);
}

// Status prints the record as 264 hex digits plus a newline. Each field edited below is a
// little-endian 16-bit word, so "7802" is bytes 0x78, 0x02, giving 0x0278.
TEST_F(SimpcCommand, LoadSetsWhatStatusShows) {
  ASSERT_EQ(run({"init", "--virtual"}).exitCode, 0);
  const std::string before = run({"status"}).out;
  ASSERT_EQ(before.size(), 265u);
  std::string record = before.substr(0, 264);
  record.replace(0, 4, "0100");        // connection 1
  record.replace(4, 4, "0098");        // flags 0x9800
  record.replace(32, 4, "0700");       // hundredths 7
  record.replace(236, 4, "0c00");      // clock type 12
  record.replace(240, 4, "7802");      // base 0x0278
  ASSERT_EQ(run({"load", record}).exitCode, 0);
  EXPECT_EQ(run({"status"}).out, record + "\n");
  // Month 13, at hex offset 12 (byte 6), makes load exit 2.
  record.replace(12, 4, "0d00");       // month 13
  EXPECT_EQ(run({"load", record}).exitCode, 2);
}

TEST_F(SimpcCommand, InstallRestoresSettingsAndPassword) {
  ASSERT_EQ(run({"init", "--virtual"}).exitCode, 0);
  // Points the in-process library at the same machine directory that the command uses.
  setenv("SIMPC_DIR", (root + "/pc").c_str(), 1);
  simpc::Machine m{};
  std::string error;
  ASSERT_TRUE(simpc::loadMachine(&m, &error));
  m.driver.optionFlags = 0x1C00;
  m.driver.connection = 2;
  const uint8_t pw[8] = {'o', 'p', 'e', 'n', ' ', ' ', ' ', ' '};
  ASSERT_TRUE(simpc::setPassword(m, pw, &error));
  uint8_t image[simpc::imageSize];
  simpc::encodeImage(m, image);
  // The first four bytes are overwritten; the status check after install still expects connection
  // 2 and flags 0x1C00.
  image[0] = image[1] = image[2] = image[3] = 0xFF;
  const std::string saved = root + "/CLOCK.NEW";
  std::ofstream(saved, std::ios::binary).write(reinterpret_cast<const char*>(image), sizeof image);
  // A 100-byte file, shorter than imageSize, must be refused as not a valid image.
  std::ofstream(root + "/short", std::ios::binary).write(reinterpret_cast<const char*>(image), 100);

  // Neither the short file nor a missing file may change the machine, so its status is captured
  // first.
  const std::string before = run({"status"}).out;
  const Result bad = run({"install", root + "/short"});
  EXPECT_EQ(bad.exitCode, 1);
  EXPECT_NE(bad.err.find("not a valid driver image"), std::string::npos);
  EXPECT_EQ(run({"install", root + "/missing"}).exitCode, 1);
  EXPECT_EQ(run({"status"}).out, before);

  ASSERT_EQ(run({"install", saved}).exitCode, 0);
  const std::string after = run({"status"}).out;
  // "0200" is connection 2 and "001c" is flags 0x1C00, each in little-endian hex.
  EXPECT_EQ(after.substr(0, 8), "0200001c");
  const std::string show = run({"show"}).out;
  EXPECT_NE(show.find("Protection      : enabled; a password is set"), std::string::npos) << show;
  // The restored hash accepts the password it was made from.
  ASSERT_TRUE(simpc::loadMachine(&m, &error));
  EXPECT_TRUE(simpc::passwordMatches(m, pw));
  ASSERT_EQ(run({"password", "--none"}).exitCode, 0);
  EXPECT_NE(run({"show"}).out.find("no password set"), std::string::npos);
}

TEST_F(SimpcCommand, FaultsWindowsAndLog) {
  ASSERT_EQ(run({"init", "--virtual"}).exitCode, 0);
  // With the calendar stopped, advancing 10 seconds moves only the DOS clock, which the two reads
  // below show.
  ASSERT_EQ(run({"fault", "stopped-calendar", "on"}).exitCode, 0);
  ASSERT_EQ(run({"fault", "short-read", "on"}).exitCode, 0);
  ASSERT_EQ(run({"windows", "on"}).exitCode, 0);
  ASSERT_EQ(run({"advance", "10"}).exitCode, 0);
  EXPECT_EQ(run({"calendar"}).out, "1993-05-01 12:00:00.50\n");
  EXPECT_EQ(run({"dos"}).out, "1993-05-01 12:00:10.50\n");
  const std::string show = run({"show"}).out;
  // The faults are listed in the opposite order to the one they were enabled in.
  EXPECT_NE(show.find("Faults          : short-read, stopped-calendar\n"), std::string::npos) << show;
  EXPECT_NE(show.find("Windows         : running\n"), std::string::npos);
  // A line that a program logged, as the DOS layer does.
  setenv("SIMPC_DIR", (root + "/pc").c_str(), 1);
  std::string error;
  // Appends a log line through the library, as the DOS layer would; log --clear prints it and then
  // empties the log, so the next read is empty.
  ASSERT_TRUE(simpc::updateMachine([](simpc::Machine&, std::vector<std::string>& log) {
    log.push_back("settime 01:02:03.04 obeyed");
  }, &error)) << error;
  EXPECT_EQ(run({"log", "--clear"}).out, "settime 01:02:03.04 obeyed\n");
  EXPECT_EQ(run({"log"}).out, "");
}

TEST_F(SimpcCommand, UnreadableMachineReportedNotReset) {
  ASSERT_EQ(run({"init", "--virtual"}).exitCode, 0);
  // Cutting the state file to 40 bytes makes it unreadable. Each command must exit 4 and name the
  // file as truncated, rather than rebuild a fresh machine.
  std::filesystem::resize_file(root + "/pc/state", 40);
  for (const std::vector<std::string>& args : {std::vector<std::string>{"show"}, {"status"}, {"windows", "on"}}) {
    const Result r = run(args);
    EXPECT_EQ(r.exitCode, 4) << args[0];
    EXPECT_NE(r.err.find(root + "/pc/state: truncated"), std::string::npos) << r.err;
  }
  // The size is unchanged, so no command rewrote the file.
  EXPECT_EQ(std::filesystem::file_size(root + "/pc/state"), 40u);
  EXPECT_EQ(run({"init", "--virtual"}).exitCode, 0);  // an explicit reset is allowed
  EXPECT_EQ(run({"show"}).exitCode, 0);
}

// Drift and true time are the simulated clocks'; a hardware machine refuses
// them and is left as it was.
TEST_F(SimpcCommand, DriftAndTruthRefusedInHardwareMode) {
  ASSERT_EQ(run({"init", "--virtual"}).exitCode, 0);
  setenv("SIMPC_DIR", (root + "/pc").c_str(), 1);
  simpc::Machine m{};
  std::string error;
  ASSERT_TRUE(simpc::loadMachine(&m, &error)) << error;
  // Switches the stored machine to hardware mode with a device path that does not exist.
  m.mode = simpc::MachineMode::hardware;
  std::strcpy(m.rtcDevice, "/dev/no-rtc");
  m.trueOffsetMicros = 0;
  ASSERT_TRUE(simpc::replaceMachine(m, &error)) << error;
  // A byte-for-byte snapshot of the state file, compared again after the refused commands.
  const std::string state = [&] {
    std::ifstream in(root + "/pc/state", std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }();
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"drift"}, {"drift", "5"}, {"truth"}}) {
    const Result r = run(args);
    // Labelled by argument count, which tells apart "drift" from "drift 5".
    EXPECT_EQ(r.exitCode, 2) << args.size();
    EXPECT_NE(r.err.find("hardware mode"), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "");
  }
  std::ifstream in(root + "/pc/state", std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()), state);
}

// No RTC is reachable here: what can be checked is that init says so and
// changes nothing, and that its options are checked.
TEST_F(SimpcCommand, HardwareInitNeedsAReadableRtc) {
  // --rtc without --hardware, --hardware together with --virtual, and --rtc with no value are all
  // usage errors.
  for (const std::vector<std::string>& args : {std::vector<std::string>{"init", "--rtc", "/dev/rtc0"},
                                                {"init", "--hardware", "--virtual"},
                                                {"init", "--hardware", "--rtc"}}) {
    EXPECT_EQ(run(args).exitCode, 2) << args[1];
  }
  ASSERT_EQ(run({"init", "--virtual"}).exitCode, 0);
  const std::string status = run({"status"}).out;
  const std::string missing = root + "/no-rtc";
  // A nonexistent RTC path makes init exit 1 with the system error text, and the virtual machine's
  // status stays as it was.
  const Result r = run({"init", "--hardware", "--rtc", missing});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_NE(r.err.find(missing + ": cannot open the RTC: No such file or directory"), std::string::npos) << r.err;
  EXPECT_EQ(run({"status"}).out, status);
}

// A FIFO given as the RTC would hold an open for reading until a writer
// came: init and show end at once, naming it, whether it is given now or
// stored in the machine.
TEST_F(SimpcCommand, RtcThatIsNoCharacterDeviceRefusedAtOnce) {
  const std::string fifo = root + "/rtc";
  // Opening a FIFO for reading would block until a writer came, so the command must refuse it
  // before opening.
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const std::string refused = fifo + ": cannot open the RTC: not a character device, refused";
  Result r = run({"init", "--hardware", "--rtc", fifo});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_NE(r.err.find(refused), std::string::npos) << r.err;

  simpc::Machine m = simpc::newMachine(false, 1000);
  m.mode = simpc::MachineMode::hardware;
  // std::string::copy writes no terminator; the strictly-less check leaves at least one byte of
  // rtcDevice after the path.
  ASSERT_LT(fifo.size(), sizeof m.rtcDevice);
  fifo.copy(m.rtcDevice, fifo.size());
  setenv("SIMPC_DIR", (root + "/pc").c_str(), 1);
  std::string error;
  ASSERT_TRUE(simpc::replaceMachine(m, &error)) << error;
  r = run({"show"});
  EXPECT_EQ(r.exitCode, 1);
  // show still exits 1, but it reports the refusal on standard output, in its calendar line.
  EXPECT_NE(r.out.find("Calendar clock  : cannot be read: " + refused + "\n"), std::string::npos) << r.out;
}

}  // namespace
