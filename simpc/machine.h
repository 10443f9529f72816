// The simulated PC: its record, its clocks, and its storage on disk, in
// these modules, each header the contract of its part:
//   machine_record.h  the record, its clocks and a new machine
//   state_codec.h     the state file's bytes
//   storage.h         the machine directory, its lock, loading and changes
//   machine_log.h     the driver's log
// Where the clocks come from is the clock source's (clock_source.h).
// This header gives the four.
#pragma once

#include "simpc/machine_log.h"
#include "simpc/machine_record.h"
#include "simpc/state_codec.h"
#include "simpc/storage.h"
