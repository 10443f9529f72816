// TYM's entry: the banner, the checking and the applying pass over one
// argument list, the final actions and the exit code.
//
// Exit codes: 0 normal end or help shown; 1 the W= check warned; 2 an
// invalid argument or stored function; 3 the pre-defined zones, the command
// file update or /S failed (and, from main, the output could not be
// written); 5 a requested change did not take effect.
#pragma once

namespace tym {

// Runs TYM with the program's arguments; returns the exit code.
int runTym(int argc, char** argv);

}  // namespace tym
