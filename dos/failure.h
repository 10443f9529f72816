// How the DOS layer fails when its machine does: a machine that cannot be
// used (its state unreadable or not written, its lock held too long) is
// reported on standard error ("simulated PC: PATH: reason") and the process
// ends with exitMachineFailure; it is never silently reset. Only
// setDateAndTime (clock.h) returns such a failure to its caller instead.
#pragma once

namespace dos {

// Exit code of a program whose simulated PC cannot be used.
inline constexpr int exitMachineFailure = 4;

}  // namespace dos
