// What the storage (storage.cc) and the log (machine_log.cc) share of the
// machine directory, for those two alone: the directory as this process
// opened it, its files, the lock and the cached record. Errors are
// "PATH: reason".
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "simpc/machine_record.h"

namespace simpc {

// Names of the files that a change makes beside the state and renames or
// removes before it lets the lock go, each followed by the maker's pid.
inline constexpr const char* temporaryPrefixes[] = {"state.tmp.", "log.cleared."};

std::string failure(const std::string& path, const std::string& reason);
// The path and strerror(errno).
std::string systemFailure(const std::string& path);

// Opens the machine directory named by the environment, and its lock file,
// unless this process has them open already.
bool openStorage(std::string* error);
// The open machine directory (as the environment named it) and a descriptor
// of it; every file of the machine is opened relative to it.
const std::string& storageDirectory();
int storageDirectoryFd();

// Opens a file of the machine directory: never through a link, and never a
// FIFO or device.
int openInMachine(const char* name, int flags, std::string* error);
// Writes all n bytes; false on a failed write.
bool writeAll(int fd, const uint8_t* p, size_t n);

// Takes the lock, polling so that a long wait can be told and bounded (see
// storage.h and setLockWait), and gives it back.
bool lockStorage(std::string* error);
void unlockStorage();

// The functions below need the lock held.

// The record as refreshLocked or saveLocked last left it.
const Machine& storedMachine();
// Brings the cached record up to the state file, creating a new machine
// when there is none.
bool refreshLocked(std::string* error);
// Keeps the record: replaced durably, or (a reading) written in place.
// *replaced (when given) tells on failure whether the new record is in
// place nevertheless. The cache must be the current state file.
bool saveLocked(const Machine& machine, bool durable, std::string* error, bool* replaced = nullptr);

// Implemented by the log (machine_log.cc): appends the lines and replaces
// the state by changed, which takes the log's new length, both or neither
// (but for a failure after the state's rename, which *replaced tells).
bool logAndSaveLocked(const std::vector<std::string>& lines, Machine changed, std::string* error, bool* replaced);

}  // namespace simpc
