#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "files/safefile.h"
#include "tym/run.h"

namespace {

// The version the banner shows.
constexpr const char* version = "3.52";

// What a Linux user types first: --version and --where answer at once;
// --help and -h are the usage request "/?", so they behave as it does
// wherever they stand.
// Only the command line is read this way, never the command file.
char usageRequest[] = "/?";

// Output that did not reach its reader (a full disk, a closed pipe) is no
// normal end: a batch file must not take 0 for it. Other codes already say
// that something needs a look, and stay.
constexpr int exitOutputFailed = tym::exitFailed;

int finish(int code) {
  errno = 0;
  if (std::fflush(stdout) == 0 && std::ferror(stdout) == 0) return code;
  std::fprintf(stderr, "tym: the output could not be written: %s\n",
               errno != 0 ? std::strerror(errno) : "write error");
  return code == 0 ? exitOutputFailed : code;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<char*> arguments(argv, argv + argc);
  for (size_t i = 1; i < arguments.size(); ++i) {
    if (std::strcmp(arguments[i], "--version") == 0) {
      std::printf("tym %s\n", version);
      return finish(0);
    }
    // Where this run's command file, /S image and simulated PC lie, for a
    // user who wonders where TYM keeps its records.
    if (std::strcmp(arguments[i], "--where") == 0) return finish(tym::printPlaces(argv[0]));
    if (std::strcmp(arguments[i], "--help") == 0 || std::strcmp(arguments[i], "-h") == 0) {
      arguments[i] = usageRequest;
    }
  }
  arguments.push_back(nullptr);
  tym::safefile::initialise();
  const int code = tym::runTym(argc, arguments.data());
  tym::safefile::finalise();
  return finish(code);
}
