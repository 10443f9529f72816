// Status reads of CLOCK$ per second in live mode: a busy wait for the next
// second makes one read after another, so each must be cheap.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "dos/dos.h"
#include "simpc/machine.h"

namespace {

void liveStatusRead(benchmark::State& state) {
  char pattern[] = "/tmp/services_bench.XXXXXX";
  const std::string root = mkdtemp(pattern);
  setenv("SIMPC_DIR", (root + "/pc").c_str(), 1);
  std::string error;
  if (!simpc::replaceMachine(simpc::newMachine(false, 1000), &error)) {
    state.SkipWithError(error.c_str());
    return;
  }
  const int16_t handle = dos::openDevice("CLOCK$");
  uint8_t record[132];
  for (auto _ : state) {
    benchmark::DoNotOptimize(dos::ioctlRead(handle, record, sizeof record));
  }
  state.SetItemsProcessed(state.iterations());
  std::filesystem::remove_all(root);
}
BENCHMARK(liveStatusRead);

}  // namespace

BENCHMARK_MAIN();
