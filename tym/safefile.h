// Replacing a file so that it is always either the old file or the complete
// new one: the new content goes to a temporary file beside it, every write
// and the close are checked, the data is flushed to disk, and one rename puts
// it in place. The old file is never deleted first; on any failure before the
// rename the temporary is removed and the old file is untouched.
//
// Every file-system call goes through `ops`, a plain table of functions, so a
// test can make any one of them fail.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <string>
#include <string_view>

namespace safefile {

struct FileOps {
  int (*lstat)(const char* path, struct stat* st);
  int (*unlink)(const char* path);
  int (*open)(const char* path, int flags, mode_t mode);
  ssize_t (*write)(int fd, const void* data, size_t size);
  int (*fchmod)(int fd, mode_t mode);
  int (*fsync)(int fd);
  int (*close)(int fd);
  int (*rename)(const char* from, const char* to);
};

// The host's calls.
extern const FileOps systemOps;
// The calls in use; systemOps unless a test swaps them.
extern FileOps ops;

enum class Outcome {
  replaced,            // target holds the new content, flushed to disk
  directoryNotSynced,  // target holds the new content, but the directory
                       // entry may not have reached the disk yet
  createFailed,        // the temporary could not be made; nothing written
  writeFailed,         // a write, the mode change, the flush or the close
                       // failed; temporary removed, target untouched
  renameFailed,        // temporary removed, target untouched
};

struct Result {
  Outcome outcome;
  int error;  // errno of the failed call; 0 when replaced
};

// Writes content to temporaryPath and renames it over targetPath; the new
// file gets the permission bits mode (07777 is applied). The temporary is
// created new, without following a symbolic link and without writing through
// an existing file (O_CREAT | O_EXCL | O_NOFOLLOW): a stale regular file of
// that name is removed first, anything else there (a link, a directory)
// makes the creation fail. A write that takes fewer bytes is continued; one
// that takes none counts as a full disk (ENOSPC). temporaryPath must differ
// from targetPath.
Result replaceFile(const std::string& targetPath, const std::string& temporaryPath, std::string_view content,
                   mode_t mode);

// The permission bits of a newly created file: 0666 less the umask.
mode_t newFileMode();

}  // namespace safefile
