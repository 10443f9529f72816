#include "simpc/machine_log.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <csignal>
#include <fstream>
#include <string>
#include <vector>

#include "simpc/machine.h"
#include "simpc/testkit/temp_machine.h"

namespace simpc {
namespace {

using namespace simpc::testkit;

// The log line and the change it records are kept together: when either
// cannot be written whole, the other is undone. A file size limit cuts the
// log's append short (the log being the longer file), or fails the state's
// replacement after the log took its line.
TEST(MachineStorage, LogAndStateKeptTogether) {
  struct Case {
    const char* name;
    size_t logBefore;
    rlim_t sizeLimit;
  };
  const Case cases[] = {
      {"log append cut short", 10000, 10005},
      {"state not replaced", 0, 100},
  };
  for (const Case& c : cases) {
    TempMachine pc;
    std::string error;
    ASSERT_TRUE(replaceMachine(newMachine(true, 1000), &error)) << error;
    if (c.logBefore > 0) {
      ASSERT_TRUE(updateMachine([&](Machine&, std::vector<std::string>& lines) {
        lines.push_back(std::string(c.logBefore - 1, 'x'));
      }, &error)) << error;
    }
    const std::vector<uint8_t> state = readBytes(pc.state());
    const std::vector<uint8_t> log = readBytes(pc.dir + "/log");
    ASSERT_EQ(log.size(), c.logBefore) << c.name;
    const int status = inChild([&] {
      signal(SIGXFSZ, SIG_IGN);
      const rlimit limit{c.sizeLimit, c.sizeLimit};
      std::string e;
      return setrlimit(RLIMIT_FSIZE, &limit) == 0 && !loggedChange(&e) && e.find("File too large") != std::string::npos;
    });
    EXPECT_EQ(status, 0) << c.name;
    EXPECT_EQ(readBytes(pc.dir + "/log"), log) << c.name;
    EXPECT_EQ(readBytes(pc.state()), state) << c.name;
    EXPECT_EQ(namesIn(pc.dir), (std::vector<std::string>{"lock", "log", "state"})) << c.name;
  }
}

// The log holds what the state holds: lines beyond the state's count (a
// process killed after its lines were appended, before its state was in
// place) are not shown, are cut off by the next change, and go with a clear.
// A state of a format before the count takes the log as it stands.
TEST(MachineStorage, LogShowsOnlyTheLinesTheStateCounts) {
  TempMachine pc;
  std::string error;
  ASSERT_TRUE(replaceMachine(newMachine(true, 1000), &error)) << error;
  const auto logged = [&](const char* line) {
    return updateMachine([&](Machine&, std::vector<std::string>& lines) { lines.push_back(line); }, &error);
  };
  const auto shown = [&] {
    std::string text;
    EXPECT_TRUE(readLog(&text, false, &error)) << error;
    return text;
  };
  const auto strayLine = [&] { std::ofstream(pc.dir + "/log", std::ios::app) << "settime 01:02:03.04 obeyed\n"; };
  ASSERT_TRUE(logged("first")) << error;
  strayLine();
  EXPECT_EQ(shown(), "first\n");
  ASSERT_TRUE(logged("second")) << error;
  EXPECT_EQ(shown(), "first\nsecond\n");
  const std::vector<uint8_t> file = readBytes(pc.dir + "/log");
  EXPECT_EQ(std::string(file.begin(), file.end()), "first\nsecond\n");

  strayLine();
  std::string cleared;
  ASSERT_TRUE(readLog(&cleared, true, &error)) << error;
  EXPECT_EQ(cleared, "first\nsecond\n");
  strayLine();  // as if a clear was killed before its state was in place
  EXPECT_EQ(shown(), "");
  ASSERT_TRUE(logged("third")) << error;
  EXPECT_EQ(shown(), "third\n");

  Machine m{};
  ASSERT_TRUE(loadMachine(&m, &error)) << error;
  writeBytes(pc.state(), olderFormat(m, 2));
  strayLine();
  EXPECT_EQ(shown(), "third\nsettime 01:02:03.04 obeyed\n");
}

// A clear removes only what went out: nothing when the reader failed, and
// never the lines that a change appended while the log was being printed.
TEST(MachineStorage, ClearRemovesOnlyTheLinesPrinted) {
  TempMachine pc;
  std::string error;
  ASSERT_TRUE(replaceMachine(newMachine(true, 1000), &error)) << error;
  const auto logged = [&](const char* line) {
    return updateMachine([&](Machine&, std::vector<std::string>& lines) { lines.push_back(line); }, &error);
  };
  ASSERT_TRUE(logged("first")) << error;
  ASSERT_TRUE(logged("second")) << error;
  EXPECT_FALSE(streamLog([](const char*, size_t) { return false; }, true, &error));
  std::string text;
  ASSERT_TRUE(readLog(&text, false, &error)) << error;
  EXPECT_EQ(text, "first\nsecond\n");

  std::string printed;
  ASSERT_TRUE(streamLog([&](const char* bytes, size_t length) {
    printed.append(bytes, length);
    return logged("during");  // another process's change, while this one prints
  }, true, &error)) << error;
  EXPECT_EQ(printed, "first\nsecond\n");
  ASSERT_TRUE(readLog(&text, false, &error)) << error;
  EXPECT_EQ(text, "during\n");
  ASSERT_TRUE(logged("after")) << error;
  ASSERT_TRUE(readLog(&text, false, &error)) << error;
  EXPECT_EQ(text, "during\nafter\n");
  EXPECT_EQ(namesIn(pc.dir), (std::vector<std::string>{"lock", "log", "state"}));

  // A reset while the log is printed: the new machine's log is not touched.
  ASSERT_TRUE(streamLog([&](const char*, size_t) {
    return replaceMachine(newMachine(true, 1000), &error) && logged("new");
  }, true, &error)) << error;
  ASSERT_TRUE(readLog(&text, false, &error)) << error;
  EXPECT_EQ(text, "new\n");
}

}  // namespace
}  // namespace simpc
