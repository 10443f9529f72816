// The simulated PC's storage on disk, and the lock that makes every access
// atomic.
//
// One machine is one directory: SIMPC_DIR, or when that is unset or empty
// $XDG_STATE_HOME/simpc (when that is an absolute path; a relative one is
// ignored, as the XDG rules say), or $HOME/.local/state/simpc. When HOME is
// unset, empty or relative there is none (no user database is looked up),
// and every access fails saying so. It holds
//   state  the machine record (state_codec.h). A change is kept either by
//          replacing the file (a temporary under an unpredictable name,
//          fsync, rename, fsync of the directory) or, for a program's clock
//          reading, by one write in place; either way a process killed at
//          any moment leaves the old record or the new;
//   lock   the advisory lock (flock) that makes every access atomic;
//   log    the driver's log, one LF-ended line per IOCTL write or DOS set.
//          Only its first Machine::logLength bytes are the machine's: the
//          state that holds a change also holds the log's length with that
//          change's lines, so a process killed between the two leaves lines
//          of a change that never took place beyond it, which no reader
//          shows and the next change cuts off.
// A missing directory or state is created with the defaults of a new live
// machine (every directory made on the way 0700, every file 0600); a state
// that cannot be read is an error, never reset.
// The directory must be the user's own (the effective user's) and writable
// by no one else, as ssh insists for a home; otherwise every access fails
// with the reason. Its files are opened never through a symbolic link and
// only when they are regular files, and the state is read no further than a
// state can be long, so a planted link, FIFO, device or huge file is refused
// at once. Temporaries left by a killed process are removed by a later one.
// A process that waits for the lock says so on standard error after a
// second ("waiting for the simulated PC held by process N") and gives up
// after 30 seconds.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "simpc/machine_record.h"

namespace simpc {

// The machine directory as the environment names it; empty, with *problem
// (when not null) saying why in a sentence, when it names none.
std::string machineDirectory(std::string* problem = nullptr);

// Loads the machine (creating it when missing). In one process the loaded
// record is kept, and while a stat and one read of the state file show it
// unchanged it is returned without taking the lock, so repeated pure reads
// stay cheap. On failure the error is "PATH: reason".
bool loadMachine(Machine* machine, std::string* error);

// How updateMachine keeps a change that logs nothing. A program's clock
// reading (virtual time, or the DOS clock in connection mode 3) comes up to a
// thousand times a second and is written in place without fsync; simpc's own
// changes replace the state file and reach the disk. A change that logs is
// always kept durably.
enum class Keep { reading, durable };

// Runs change on the machine under the exclusive lock, saves the record when
// it changed, and appends the log lines that change added (each without its
// LF). The log lines and the change are kept together, in one replacement of
// the state (which holds the log's new length): a failure leaves the machine
// and its log as they were, except that a failure to sync the directory
// after the new state is in place is reported with both kept. *kept (when
// not null) tells which: true when the change is in the state, also when
// the result is false for that late failure; false when the lock, the
// state or the log could not be used and nothing changed. The change's own
// logLength is ignored.
using MachineChange = std::function<void(Machine& machine, std::vector<std::string>& logLines)>;
bool updateMachine(const MachineChange& change, std::string* error, Keep keep = Keep::reading,
                   bool* kept = nullptr);

// What replaceMachine found in place of the new machine.
struct ReplacedMachine {
  bool existed = false;   // there was a state
  bool readable = false;  // and it could be read: machine holds it
  Machine machine{};
  std::string problem;    // an existing state that could not be read: "PATH: reason"
};

// Replaces the machine by the given record (an unreadable state is
// overwritten) and empties the log. *replaced (when not null) tells what was
// there, read under the same lock.
bool replaceMachine(const Machine& machine, std::string* error, ReplacedMachine* replaced = nullptr);

// How long a process waits for the machine's lock before it says so, and
// before it gives up with an error (1 and 30 seconds unless set here).
void setLockWait(int64_t noticeAfterMicros, int64_t giveUpAfterMicros);

}  // namespace simpc
