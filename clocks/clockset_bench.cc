// The cost of a second-boundary sample on a live simulated PC: how late after
// the true change of second the sample is taken, and the processor time of
// one wait. Each iteration waits for one new second, so a run takes about
// as many seconds as iterations.
//
// Counters (microseconds): late_mean / late_p99 / late_max, the watched
// clock's time past the new second when the sample returns (an upper bound:
// it includes the DOS date read that follows the kept reading); cpu_mean /
// cpu_max, the processor time of one call (of the waiting thread).
//
// sampleUnderLoad runs two busy loops beside the wait, once as the programs
// run as root (the wait's last moments at real-time priority) and once with
// CAP_SYS_NICE taken out of the effective set, as for any other user. It needs
// root; run it alone with --benchmark_filter=Load.
#include <benchmark/benchmark.h>
#include <linux/capability.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "dos/dos.h"
#include "simpc/civil.h"
#include "simpc/machine.h"
#include "clocks/clockset.h"

namespace tym {
namespace {

int64_t threadCpuMicros() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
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

// Waits state.iterations() times for a new second and sets the counters.
void measureSamples(benchmark::State& state, bool watchCalendar) {
  driverlink::ClockTime sample{};
  clockset::sampleAtSecondBoundary(watchCalendar, &sample);  // start on a boundary
  std::vector<int64_t> lates;
  int64_t cpuSum = 0, cpuMax = 0;
  std::string error;
  for (auto _ : state) {
    const int64_t cpuBefore = threadCpuMicros();
    // Held over the reading of the time that measures the sample, which would
    // otherwise wait behind the busy loops (a no-op where not allowed).
    dos::beginUrgentWait();
    clockset::sampleAtSecondBoundary(watchCalendar, &sample);
    const int64_t hostNow = simpc::hostNowMicros();
    dos::endUrgentWait();
    const int64_t cpu = threadCpuMicros() - cpuBefore;
    simpc::Machine machine{};
    simpc::loadMachine(&machine, &error);
    const int64_t clockNow = simpc::readDos(machine, hostNow);
    const int64_t boundary = simpc::civilToMicros(
        simpc::CivilTime{sample.year, sample.month, sample.day, sample.hour, sample.minute, sample.second, 0});
    lates.push_back(clockNow - boundary);
    cpuSum += cpu;
    cpuMax = std::max(cpuMax, cpu);
  }
  if (lates.empty()) return;
  std::sort(lates.begin(), lates.end());
  int64_t lateSum = 0;
  for (const int64_t late : lates) lateSum += late;
  const size_t n = lates.size();
  state.counters["late_mean_us"] = static_cast<double>(lateSum) / static_cast<double>(n);
  state.counters["late_p99_us"] = static_cast<double>(lates[(n * 99 + 99) / 100 - 1]);
  state.counters["late_max_us"] = static_cast<double>(lates.back());
  state.counters["cpu_mean_us"] = static_cast<double>(cpuSum) / static_cast<double>(n);
  state.counters["cpu_max_us"] = static_cast<double>(cpuMax);
}

void sampleCost(benchmark::State& state, bool watchCalendar) {
  std::string error;
  const std::string root = liveMachine(&error);
  if (root.empty()) {
    state.SkipWithError(error.c_str());
    return;
  }
  measureSamples(state, watchCalendar);
  std::filesystem::remove_all(root);
}

void sampleWatchingDos(benchmark::State& state) { sampleCost(state, false); }
void sampleWatchingCalendar(benchmark::State& state) { sampleCost(state, true); }

// Adds or removes CAP_SYS_NICE in this process's effective set (it stays
// permitted, so it can come back). glibc has no wrapper for capget/capset.
bool setNiceCapability(bool on) {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2]{};
  if (syscall(SYS_capget, &header, data) != 0) return false;
  const uint32_t bit = 1u << (CAP_SYS_NICE % 32);
  if (on) {
    data[CAP_SYS_NICE / 32].effective |= bit & data[CAP_SYS_NICE / 32].permitted;
  } else {
    data[CAP_SYS_NICE / 32].effective &= ~bit;
  }
  return syscall(SYS_capset, &header, data) == 0;
}

// Whether this thread may switch to SCHED_FIFO now (it switches straight back).
bool mayRunRealTime() {
  sched_param fifo{};
  fifo.sched_priority = sched_get_priority_min(SCHED_FIFO);
  if (sched_setscheduler(0, SCHED_FIFO, &fifo) != 0) return false;
  sched_param normal{};
  sched_setscheduler(0, SCHED_OTHER, &normal);
  return true;
}

void sampleUnderLoad(benchmark::State& state) {
  const bool realTime = state.range(0) != 0;
  if (!setNiceCapability(realTime) || mayRunRealTime() != realTime) {
    setNiceCapability(true);
    state.SkipWithError("needs root (CAP_SYS_NICE that can be taken out of the effective set and back)");
    return;
  }
  std::string error;
  const std::string root = liveMachine(&error);
  if (root.empty()) {
    setNiceCapability(true);
    state.SkipWithError(error.c_str());
    return;
  }
  std::atomic<bool> stop{false};
  std::vector<std::thread> busy;
  for (int i = 0; i < 2; ++i) {
    busy.emplace_back([&stop] {
      uint64_t spins = 0;
      while (!stop.load(std::memory_order_relaxed)) benchmark::DoNotOptimize(++spins);
    });
  }
  measureSamples(state, false);
  stop = true;
  for (std::thread& thread : busy) thread.join();
  setNiceCapability(true);
  std::filesystem::remove_all(root);
}

BENCHMARK(sampleWatchingDos)->Iterations(10)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(sampleWatchingCalendar)->Iterations(10)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(sampleUnderLoad)
    ->ArgName("realtime")
    ->Arg(0)
    ->Arg(1)
    ->Iterations(100)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tym

BENCHMARK_MAIN();
