#include <cstdio>
#include <cstring>
#include <vector>

#include "tym/run.h"

namespace {

// The version the banner shows.
constexpr const char* version = "3.52";

// What a Linux user types first: --version answers at once; --help and -h
// are the usage request "/?", so they behave as it does wherever they stand.
// Only the command line is read this way, never the command file.
char usageRequest[] = "/?";

}  // namespace

int main(int argc, char** argv) {
  std::vector<char*> arguments(argv, argv + argc);
  for (size_t i = 1; i < arguments.size(); ++i) {
    if (std::strcmp(arguments[i], "--version") == 0) {
      std::printf("tym %s\n", version);
      return 0;
    }
    if (std::strcmp(arguments[i], "--help") == 0 || std::strcmp(arguments[i], "-h") == 0) {
      arguments[i] = usageRequest;
    }
  }
  arguments.push_back(nullptr);
  const int code = tym::runTym(argc, arguments.data());
  std::fflush(stdout);
  return code;
}
