#include <cstdio>

#include "tym/run.h"

int main(int argc, char** argv) {
  const int code = tym::runTym(argc, argv);
  std::fflush(stdout);
  return code;
}
