// The DOS layer's own way to its machine, shared by its modules and by no
// one else (it names the simulated PC, which the layer keeps private).
// Every failure ends the process as failure.h says.
#pragma once

#include <string>

#include "simpc/machine.h"

namespace dos {

// Says "simulated PC: error" on standard error and exits with
// exitMachineFailure.
[[noreturn]] void machineFailure(const std::string& error);

// The machine as it stands (loaded, or created when missing).
simpc::Machine machineNow();

// One change of the machine under its lock (simpc::updateMachine, keeping
// it as a reading).
void update(const simpc::MachineChange& change);

}  // namespace dos
