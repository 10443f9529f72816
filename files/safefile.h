// Files that TYM reads and replaces, made safe against interruption, against
// other runs of TYM, and against what else may stand at a file's name.
//
// Replacing: the new content goes to a temporary file beside the target,
// every write and the close are checked, the data is flushed to disk, and
// one rename puts it in place, so the target is always either the old file or
// the complete new one. The old file is never deleted first; on any failure
// before the rename the temporary is removed and the old file is untouched.
//
// One run at a time: a run holds an advisory lock (flock) on the directory
// that holds the file, from its first read to the end of its rewrite. The
// directory, not the file, because the rename replaces the file: a lock on
// the old file would not keep out a run that opens the new one. A directory
// needs no extra file to be created, cannot be planted as a link, and can be
// locked by a user who may only read it. Only the holder of the lock touches
// the temporary, so a stale temporary can only be the leftover of a run that
// was killed, and is removed.
//
// Whose directory: a file is read or written only in a directory of the
// user's own (checkPlace), as ssh insists for a home: whoever else may write
// there could plant a file for this user's runs to read, or a link for them
// to write through.
//
// Reading: only a regular file is read (checked before it is opened, so a
// FIFO or device never blocks the run), and at most a size limit of it.
//
// Every file-system call goes through a plain table of functions, so a test
// can make any one of them fail.
//
// Lifetime: the calls in use, the lock timing and the table of locks held
// belong to this module, one set per process. The program's main calls
// initialise before its run and finalise after it; a test calls them in its
// fixture to put other calls or a shorter timing in place for its scope.
// Before the first initialise and after finalise the host's calls and
// defaultLockTiming are in use and no lock is held.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <string>
#include <string_view>

namespace tym::safefile {

struct FileOps {
  int (*lstat)(const char* path, struct stat* st);
  int (*unlink)(const char* path);
  int (*open)(const char* path, int flags, mode_t mode);
  ssize_t (*write)(int fd, const void* data, size_t size);
  int (*fchmod)(int fd, mode_t mode);
  int (*fsync)(int fd);
  int (*close)(int fd);
  int (*rename)(const char* from, const char* to);
  int (*stat)(const char* path, struct stat* st);
  int (*fstat)(int fd, struct stat* st);
  ssize_t (*read)(int fd, void* data, size_t size);
  int (*flock)(int fd, int operation);
};

// The host's calls.
extern const FileOps systemOps;

struct LockTiming {
  int noticeMillis;  // a waiting run says so after this long
  int limitMillis;   // and gives up after this long
};
inline constexpr LockTiming defaultLockTiming{1000, 60000};

// Starts the module's use: every later call goes through ops, and TYM's
// files are locked with timing (lockTiming). No lock is held yet.
void initialise(const FileOps& ops = systemOps, const LockTiming& timing = defaultLockTiming);

// Ends it: every lock still held is given back, whatever its count of
// holds, and the host's calls and defaultLockTiming are in use again.
void finalise();

enum class Outcome {
  replaced,            // target holds the new content, flushed to disk
  directoryNotSynced,  // target holds the new content, but the directory
                       // entry may not have reached the disk yet
  createFailed,        // the temporary could not be made; nothing written
  writeFailed,         // a write, the mode change, the flush or the close
                       // failed; temporary removed, target untouched
  renameFailed,        // temporary removed, target untouched
};

struct [[nodiscard]] Result {
  Outcome outcome;
  int error;  // errno of the failed call; 0 when replaced
};

// Writes content to temporaryPath and renames it over targetPath; the new
// file gets the permission bits mode (07777 is applied). The caller holds the
// lock of the directory (lockDirectoryOf). The temporary is created new,
// without following a symbolic link and without writing through an existing
// file (O_CREAT | O_EXCL | O_NOFOLLOW): a stale regular file of that name is
// removed first, anything else there (a link, a directory) makes the
// creation fail. A write that takes fewer bytes is continued; one that takes
// none counts as a full disk (ENOSPC). temporaryPath must differ from
// targetPath.
Result replaceFile(const std::string& targetPath, const std::string& temporaryPath, std::string_view content,
                   mode_t mode);

// The permission bits of a newly created file: 0666 less the umask.
mode_t newFileMode();

// Removes a temporary that a killed run left at temporaryPath, when it is a
// regular file (anything else stays, as in replaceFile). The caller holds
// the lock of the directory, so no live run is writing it. Returns 0, or the
// errno of the failed call.
[[nodiscard]] int removeStaleTemporary(const std::string& temporaryPath);

// --- whose directory ---

enum class PlaceOutcome {
  own,      // the directory is the user's own, or there is none (nothing to
            // read there; a write makes it the user's own), or it cannot be
            // looked at (the read or write that follows reports why)
  refused,  // problem says why
};

struct [[nodiscard]] PlaceCheck {
  PlaceOutcome outcome;
  std::string problem;  // "<directory>: <reason>", as the system says a failure
};

// Checks the directory that holds path (a host path), and, when path is a
// symbolic link, the directory of the file it leads to. Each must be owned by
// the effective user or by root (a file beside an installed program, shared
// by all users, is root's; a write there is the system's to refuse), must
// not be writable by group or others, and must not be named through a
// symbolic link that another user owns. The reasons, after the directory's
// full path (and "leads to <path>, " when the directory is a link):
//   "owned by another user (uid N); TYM uses only a directory of your own"
//   "writable by group or others (mode 1777); TYM uses only a directory
//    closed to others (chmod go-w)"
//   "a link owned by another user (uid N); TYM uses only a directory of your
//    own"
// and the system's reason for a directory that cannot be looked at (a
// missing one is no refusal).
PlaceCheck checkPlace(const std::string& path);

// --- reading ---

// Far above any real command file; a larger one is refused unread.
inline constexpr size_t readLimit = 16 * 1024 * 1024;

enum class ReadOutcome {
  read,        // *bytes holds the whole file
  missing,     // no file of that name (ENOENT, ENOTDIR)
  notRegular,  // a directory, FIFO, device or socket: never opened
  tooLarge,    // more than the limit
  failed,      // the system refused (error holds errno)
};

struct [[nodiscard]] ReadResult {
  ReadOutcome outcome;
  int error;
};

// Reads the regular file at path (a symbolic link to one is followed) into
// *bytes, at most limit bytes. The type is checked before the open and again
// on the opened file, which is opened without blocking.
ReadResult readRegularFile(const std::string& path, size_t limit, std::string* bytes);

// --- one run at a time ---

// The timing that TYM's files are locked with, as initialise put it in
// place.
LockTiming lockTiming();

enum class LockOutcome {
  held,         // this process holds the lock (token set)
  unavailable,  // the directory cannot be opened (error holds errno); no lock
  timedOut,     // another process held it for limitMillis
};

struct [[nodiscard]] Lock {
  LockOutcome outcome;
  int error;
  int token;  // for unlock; -1 unless held
};

// Locks the directory that holds path (its host form, see progpath). While
// another process holds it, waits; after timing.noticeMillis one line
//   "Waiting for another run of TYM to finish with <subject>...\n"
// goes to standard error, and after timing.limitMillis it gives up. A lock
// that this process already holds on the same directory is shared: every
// lockDirectoryOf that returned held needs its own unlock, and the lock goes
// when the last one is given back (or when the process ends).
Lock lockDirectoryOf(const std::string& path, const std::string& subject, const LockTiming& timing);

// Gives back one hold of a lock; a token of -1 does nothing.
void unlock(int token);

}  // namespace tym::safefile
