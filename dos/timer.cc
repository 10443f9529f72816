#include "dos/timer.h"

#include <sched.h>
#include <sys/mman.h>

#include "dos/machine_access.h"
#include "simpc/clock_source.h"
#include "simpc/machine.h"

namespace dos {

uint64_t timerMicroseconds() {
  const simpc::Machine machine = machineNow();
  const simpc::ClockSource& source = simpc::clockSourceOf(machine);
  // Without a timer of its own, the source's machine time: virtual time, or
  // the clock a real PC's RTC phase is carried on, so that a wait measures
  // the time that the calendar clock's readings see.
  if (source.timer == nullptr) return static_cast<uint64_t>(source.now(machine));
  return static_cast<uint64_t>(source.timer());
}

void sleepMicroseconds(uint32_t microseconds) {
  if (microseconds == 0) return;
  const simpc::ClockSource& source = simpc::clockSourceOf(machineNow());
  if (source.pause != nullptr) source.pause(microseconds);
}

namespace {

// The scheduling that beginUrgentWait replaced.
struct UrgentState {
  int depth = 0;  // begins not yet ended; 0 while not raised
  bool locked = false;
  int policy = SCHED_OTHER;
  sched_param param{};
};
UrgentState urgent;

}  // namespace

void beginUrgentWait() {
  if (urgent.depth > 0) {
    ++urgent.depth;
    return;
  }
  if (simpc::clockSourceOf(machineNow()).pause == nullptr) return;  // virtual time: no wait to hurry
  const int policy = sched_getscheduler(0);
  sched_param previous{};
  if (policy < 0 || sched_getparam(0, &previous) != 0) return;
  sched_param fifo{};
  fifo.sched_priority = sched_get_priority_min(SCHED_FIFO);
  if (sched_setscheduler(0, SCHED_FIFO, &fifo) != 0) return;  // not allowed: as without
  urgent.depth = 1;
  urgent.policy = policy;
  urgent.param = previous;
  // No page of the wait may be paged out under it. On fault: locking every
  // mapped page at once would cost milliseconds a wait; without the right to
  // lock, the wait still runs.
  urgent.locked = mlockall(MCL_CURRENT | MCL_FUTURE | MCL_ONFAULT) == 0;
}

void endUrgentWait() {
  if (urgent.depth == 0 || --urgent.depth > 0) return;
  if (urgent.locked) munlockall();
  sched_setscheduler(0, urgent.policy, &urgent.param);
  urgent = UrgentState{};
}

}  // namespace dos
