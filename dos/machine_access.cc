/*
 * Wraps the simulated PC's load and update calls so that any error they report ends the process
 * through machineFailure instead of returning to the caller.
 */
#include "dos/machine_access.h"

#include <cstdio>
#include <cstdlib>

#include "dos/failure.h"

namespace dos {

void machineFailure(const std::string& error) {
  std::fprintf(stderr, "simulated PC: %s\n", error.c_str());
  // std::exit runs exit-time handlers, so a terminal that readKey changed is restored.
  std::exit(exitMachineFailure);
}

simpc::Machine machineNow() {
  simpc::Machine machine{};
  std::string error;
  if (!simpc::loadMachine(&machine, &error)) machineFailure(error);
  return machine;
}

void update(const simpc::MachineChange& change) {
  std::string error;
  if (!simpc::updateMachine(change, &error)) machineFailure(error);
}

}  // namespace dos
