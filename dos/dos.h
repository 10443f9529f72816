// The DOS layer: the few DOS services that TYM and TYMDEMO use, named by what
// they do for the caller. On Linux every call is answered by the simulated PC
// (the machine that SIMPC_DIR names); no other code of the programs touches
// the host's clock, the simulated PC or the terminal.
//
// The layer in its modules, each header the contract of its calls:
//   failure.h   how a call ends the process when its machine cannot be used
//   clock.h     the date and the time, and what the clocks behind them are
//   services.h  the CLOCK$ device and IOCTL, memory, attributes, Windows
//   keys.h      keys from the terminal; stretches held against signals
//   timer.h     a timer and pauses for waits that must end
// This header gives all of them.
#pragma once

#include "dos/clock.h"
#include "dos/failure.h"
#include "dos/keys.h"
#include "dos/services.h"
#include "dos/timer.h"
