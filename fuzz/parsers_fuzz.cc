// libFuzzer entry point of TYM's text parsers. The first byte picks the
// parser; the rest, split at NUL bytes, is a run of arguments given to it in
// turn (so one input can fill the M= table until it merges). A broken result
// contract (tym/testkit/parser_invariants.h, shared with the seeded random test)
// aborts, so the fuzzer reports it like a sanitizer finding.
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "simpc/machine.h"
#include "tym/testkit/parser_invariants.h"
#include "time/zone.h"

namespace {

void require(bool condition, const char* what) {
  if (condition) return;
  std::fprintf(stderr, "broken contract: %s\n", what);
  std::abort();
}

void requireNone(const std::string& problems, const char* parser) {
  if (problems.empty()) return;
  std::fprintf(stderr, "broken contract of %s: %s\n", parser, problems.c_str());
  std::abort();
}

std::filesystem::path machineDirectory;

void removeMachine() { std::filesystem::remove_all(machineDirectory); }

}  // namespace

// The parsers read nothing but their text; a fresh simulated PC in a
// temporary directory stands by all the same, so that none can ever reach
// the user's. The help parser prints; its text goes nowhere.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  std::string base = (std::filesystem::temp_directory_path() / "tymfuzz.XXXXXX").string();
  require(mkdtemp(base.data()) != nullptr, "temporary directory");
  machineDirectory = base;
  std::atexit(removeMachine);
  setenv("SIMPC_DIR", (machineDirectory / "pc").c_str(), 1);
  std::string error;
  require(simpc::replaceMachine(simpc::newMachine(true, 10000), &error), "simulated PC");

  const int null = open("/dev/null", O_WRONLY);
  require(null >= 0 && dup2(null, STDOUT_FILENO) >= 0, "quiet standard output");
  close(null);
  require(tym::zone::loadPredefinedZones(), "pre-defined zones");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t parser = data[0] % 8;
  tym::testkit::ManualTable table;
  for (size_t start = 1; start <= size;) {
    const void* nul = std::memchr(data + start, 0, size - start);
    const size_t stop = nul == nullptr ? size : static_cast<size_t>(static_cast<const uint8_t*>(nul) - data);
    // A block of exactly the argument's size: reading past its NUL is caught.
    const size_t length = stop - start;
    const std::unique_ptr<char[]> argument(new char[length + 1]);
    std::memcpy(argument.get(), data + start, length);
    argument[length] = '\0';
    const char* text = argument.get();
    switch (parser) {
      case 0: requireNone(tym::testkit::amountProblems(text), "A="); break;
      case 1: requireNone(tym::testkit::lastAdjustmentProblems(text), "L="); break;
      case 2: requireNone(tym::testkit::manualProblems(text, table), "M="); break;
      case 3: requireNone(tym::testkit::displayProblems(text), "D="); break;
      case 4: requireNone(tym::testkit::limitsProblems(text), "R="); break;
      case 5: requireNone(tym::testkit::warningProblems(text), "W="); break;
      case 6: requireNone(tym::testkit::helpProblems(text), "help"); break;
      default: requireNone(tym::testkit::zoneProblems(text), "TZ="); break;
    }
    start = stop + 1;
  }
  return 0;
}
