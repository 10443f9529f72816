// Timer and pause, for waits that must end (TYM's clock sampling). A real
// PC offers the same through the BIOS timer tick count, which runs on when
// a clock has stopped. What answers them follows the simulated PC's mode; a
// machine that cannot be used ends the process (failure.h).
#pragma once

#include <cstdint>

#include "dos/failure.h"

namespace dos {

// A free-running timer in microseconds from an arbitrary start. Live and
// hardware mode: the host's monotonic clock (in hardware mode the one the
// RTC's phase is carried on, see simpc/clock_hardware.h). Virtual mode: the machine time, which moves
// only with clock readings and `simpc advance`, so a wait bounded by it
// stays deterministic. Reading the timer is not a clock reading: it never
// moves virtual time.
uint64_t timerMicroseconds();

// Gives the processor away for about this many microseconds (live and
// hardware mode; a signal may end it early). Returns at once in virtual mode, where only
// readings move time.
void sleepMicroseconds(uint32_t microseconds);

// The last moments of a wait whose end must be seen at once. beginUrgentWait
// runs the calling thread at the lowest real-time priority (SCHED_FIFO) with
// the process's memory locked, so that other work on a busy machine cannot
// delay it; endUrgentWait gives back the scheduling it had and unlocks the
// memory. Where the process may not (it needs root or CAP_SYS_NICE) and in
// virtual mode, both do nothing. Pairs nest: the outermost end gives the
// scheduling back. Keep the stretch between them short: at real-time
// priority a spin holds its processor.
void beginUrgentWait();
void endUrgentWait();

}  // namespace dos
