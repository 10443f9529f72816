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

// The calls inside a directory take the directory's descriptor (AT_FDCWD
// for a path from the working directory), so that a file is reached through
// the directory that was checked and locked, whatever its name leads to by
// then.
struct FileOps {
  int (*fstatat)(int directory, const char* name, struct stat* st, int flags);
  int (*unlinkat)(int directory, const char* name, int flags);
  int (*openat)(int directory, const char* name, int flags, mode_t mode);
  ssize_t (*write)(int fd, const void* data, size_t size);
  int (*fchmod)(int fd, mode_t mode);
  int (*fsync)(int fd);
  int (*close)(int fd);
  int (*renameat)(int fromDirectory, const char* from, int toDirectory, const char* to);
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

// Writes content to temporaryName and renames it over targetName, both
// names of entries of the open directory (a locked one, Lock::directory);
// the new file gets the permission bits mode (07777 is applied). The
// temporary is created new, without following a symbolic link and without
// writing through an existing file (O_CREAT | O_EXCL | O_NOFOLLOW): a stale
// regular file of that name is removed first, anything else there (a link,
// a directory) makes the creation fail. A write that takes fewer bytes is
// continued; one that takes none counts as a full disk (ENOSPC).
// temporaryName must differ from targetName.
Result replaceFile(int directory, const std::string& targetName, const std::string& temporaryName,
                   std::string_view content, mode_t mode);

// The permission bits of a newly created file: 0666 less the umask.
mode_t newFileMode();

// Removes a temporary that a killed run left as entry name of the open
// directory, when it is a regular file (anything else stays, as in
// replaceFile). The caller holds the lock of the directory, so no live run
// is writing it. Returns 0, or the errno of the failed call.
[[nodiscard]] int removeStaleTemporary(int directory, const std::string& name);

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
// missing one is no refusal). The file itself is checked by fileRefusal
// when fileToo is set and it exists. Nothing is made or locked: this is
// the check that a run makes first, and that tym --where shows.
PlaceCheck checkPlace(const std::string& path, bool fileToo = false);

// Why a file with this status is not for TYM to read and keep, or empty:
// another user owns it ("owned by another user (uid N); TYM uses only a file
// of your own") or group or others may write it ("writable by group or
// others (mode 0666); TYM uses only a file closed to others (chmod go-w)").
// Root's is accepted, as for a directory.
std::string fileRefusal(const struct stat& st);

// --- reading ---

// Far above any real command file; a larger one is refused unread.
inline constexpr size_t readLimit = 16 * 1024 * 1024;

enum class ReadOutcome {
  read,        // *bytes holds the whole file
  missing,     // no file of that name (ENOENT, ENOTDIR), or a link to none
  notRegular,  // a directory, FIFO, device or socket: never opened
  tooLarge,    // more than the limit
  refused,     // a link into a directory that checkPlace refuses, or one
               // that changed since it was checked (problem says why)
  failed,      // the system refused (error holds errno)
};

struct [[nodiscard]] ReadResult {
  ReadOutcome outcome;
  int error;
  struct stat st {};    // the file read (read, tooLarge), for its mode and owner
  std::string problem{};  // refused: "<directory>: <reason>"
};

// Reads the regular file that is entry name of the open directory into
// *bytes, at most limit bytes. A symbolic link there is followed only into
// a directory of the user's own, which is opened and checked by its
// descriptor before the file is read from it. The type is checked before
// the open and again on the opened file, which is opened without blocking.
ReadResult readRegularFile(int directory, const std::string& name, size_t limit, std::string* bytes);

// --- one run at a time ---

// The timing that TYM's files are locked with, as initialise put it in
// place.
LockTiming lockTiming();

enum class LockOutcome {
  held,         // this process holds the lock (token and directory set)
  unavailable,  // the directory cannot be opened (error holds errno); no lock
  timedOut,     // another process held it for limitMillis
  refused,      // held at last, but the directory is not the user's own or
                // its name no longer leads to it (problem says why); no lock
};

struct [[nodiscard]] Lock {
  LockOutcome outcome;
  int error;
  int token;            // for unlock; -1 unless held
  int directory = -1;   // the locked directory's descriptor while held
  std::string problem{};  // refused: "<directory>: <reason>"
};

// Locks the directory that holds path (its host form, see progpath). While
// another process holds it, waits; after timing.noticeMillis one line
//   "Waiting for another run of TYM to finish with <subject>...\n"
// goes to standard error, and after timing.limitMillis it gives up. Once
// it is held, the directory is checked through its descriptor by the rule
// of checkPlace, and its name must still lead to it: a directory swapped
// while the run waited is refused ("replaced while TYM waited for it; TYM
// uses only the directory it checked"). A lock that this process already
// holds on the same directory is shared: every lockDirectoryOf that
// returned held needs its own unlock, and the lock goes when the last one is
// given back (or when the process ends).
Lock lockDirectoryOf(const std::string& path, const std::string& subject, const LockTiming& timing);

// The descriptor of the directory that token locks, -1 for none.
int lockedDirectory(int token);

// Gives back one hold of a lock; a token of -1 does nothing.
void unlock(int token);

}  // namespace tym::safefile
