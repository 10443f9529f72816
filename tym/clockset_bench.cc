// The cost of a second-boundary sample on a live simulated PC: how late after
// the true change of second the sample is taken, and the processor time of
// one wait. Each iteration waits for one new second, so a run takes about
// as many seconds as iterations.
//
// Counters (microseconds): late_mean / late_max, the watched clock's time
// past the new second when the sample returns (an upper bound: it includes
// the DOS date read that follows the kept reading); cpu_mean / cpu_max, the
// processor time of one call.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <time.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <string>

#include "simpc/civil.h"
#include "simpc/machine.h"
#include "tym/clockset.h"

namespace {

int64_t processCpuMicros() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return int64_t{ts.tv_sec} * 1000000 + ts.tv_nsec / 1000;
}

// A live machine whose DOS clock shows the calendar clock's value, so one
// sample can be measured against either clock. Mode 0: in mode 3 every DOS
// read also sets the DOS clock, and the simulated PC's saving of that would be
// measured instead of the wait.
std::string liveMachine(std::string* error) {
  char pattern[] = "/tmp/clockset_bench.XXXXXX";
  if (mkdtemp(pattern) == nullptr) {
    *error = "mkdtemp failed";
    return "";
  }
  const std::string root = pattern;
  setenv("SIMPC_DIR", (root + "/pc").c_str(), 1);
  simpc::Machine machine = simpc::newMachine(false, 1000);
  machine.driver.connection = 0;
  machine.driver.standardZone = simpc::ZoneSetting{};
  machine.driver.daylightZone = simpc::ZoneSetting{};
  const int64_t now = simpc::hostNowMicros();
  simpc::setDos(machine, now, simpc::readCalendar(machine, now));
  if (!simpc::replaceMachine(machine, error)) return "";
  return root;
}

void sampleCost(benchmark::State& state, bool watchCalendar) {
  std::string error;
  const std::string root = liveMachine(&error);
  if (root.empty()) {
    state.SkipWithError(error.c_str());
    return;
  }
  driverlink::ClockTime sample{};
  clockset::sampleAtSecondBoundary(watchCalendar, &sample);  // start on a boundary
  int64_t lateSum = 0, lateMax = 0, cpuSum = 0, cpuMax = 0;
  for (auto _ : state) {
    const int64_t cpuBefore = processCpuMicros();
    clockset::sampleAtSecondBoundary(watchCalendar, &sample);
    const int64_t cpu = processCpuMicros() - cpuBefore;
    simpc::Machine machine{};
    simpc::loadMachine(&machine, &error);
    const int64_t clockNow = simpc::readDos(machine, simpc::hostNowMicros());
    const int64_t boundary = simpc::civilToMicros(
        simpc::CivilTime{sample.year, sample.month, sample.day, sample.hour, sample.minute, sample.second, 0});
    const int64_t late = clockNow - boundary;
    lateSum += late;
    lateMax = std::max(lateMax, late);
    cpuSum += cpu;
    cpuMax = std::max(cpuMax, cpu);
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["late_mean_us"] = static_cast<double>(lateSum) / n;
  state.counters["late_max_us"] = static_cast<double>(lateMax);
  state.counters["cpu_mean_us"] = static_cast<double>(cpuSum) / n;
  state.counters["cpu_max_us"] = static_cast<double>(cpuMax);
  std::filesystem::remove_all(root);
}

void sampleWatchingDos(benchmark::State& state) { sampleCost(state, false); }
void sampleWatchingCalendar(benchmark::State& state) { sampleCost(state, true); }

BENCHMARK(sampleWatchingDos)->Iterations(10)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(sampleWatchingCalendar)->Iterations(10)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
