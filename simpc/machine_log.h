// The driver's log of a simulated PC: one LF-ended line per IOCTL write or
// DOS set, appended by updateMachine (storage.h) together with the change it
// records. Only the log file's first Machine::logLength bytes are the
// machine's (see storage.h).
#pragma once

#include <cstddef>
#include <functional>
#include <string>

namespace simpc {

// Hands the log, as the state stands (its first logLength bytes), to sink
// block by block; sink returns true only once the bytes are out (written,
// not buffered), false for a failed write, which ends the streaming. When
// clear is set and every block went out, exactly the lines handed out are
// then removed from the log: lines that changes appended meanwhile stay,
// and a log that a reset or another clear replaced meanwhile is left alone.
// The removal replaces the log file (a temporary renamed over it) and then
// the state with the log's new length; killed between the two, the state
// counts more than the log holds, which a reader allows for. Nothing is
// removed when a block did not go out, so a reader that went away loses no
// line. The lock is not held while sink runs, so a slow reader holds up no
// one.
using LogSink = std::function<bool(const char* bytes, size_t length)>;
bool streamLog(const LogSink& sink, bool clear, std::string* error);
// The whole log in memory, as streamLog gives it.
bool readLog(std::string* text, bool clear, std::string* error);

}  // namespace simpc
