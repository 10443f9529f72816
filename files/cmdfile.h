// The command file: reading the stored functions of its [tym] section, and
// rewriting the section's A=, L=, M= and W= lines at the end of a run.
//
// The command file (default TYM.INI in the directory that progpath.h
// chooses) is a text file whose lines end in CR LF (as DOS writes them) or
// in LF alone; both read alike, and a line is read whole, whatever its
// length. A rewrite copies every line it keeps with the line end it had and
// ends the lines it writes as the file's first line ends, so an LF file
// stays LF and a CR LF file stays CR LF; a new file gets LF.
//
//   ; anything before the section is kept as it is
//   [tym]
//   C=A        everything after the first blank (space or tab) is a comment
//   A=+1.25
//   L=1993-05-02,08:00:00,+0.37   (+ " pending" while not confirmed, below)
//   W=N-0/00:10:00,+1/00:00:00,1993-05-02,08:00:00
//   M=-3.00,1993-05-01,18:30:00
//   [other]    a line starting with "[" ends the section; kept as it is
//
// The header starts its line (any case; a UTF-8 byte order mark before the
// file's first line is skipped), may be followed by blanks and a comment,
// and must have a line end. Empty lines, lines starting with a blank and
// lines starting with ";" are not stored functions. A rewrite that replaces
// an A=, L= or W= line keeps the comment after it (an L= line's "pending"
// mark excepted, which recordLastAdjustment manages).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "files/progpath.h"

namespace tym::cmdfile {

// What readCommandSection takes from the section.
enum class ReadMode : uint8_t {
  All,          // /I: every stored function
  Adjustments,  // /M: only M=, A= and L= lines
};

// What a write of the command file came to.
enum class [[nodiscard]] Update : uint8_t {
  Done,     // the run goes on
  Failed,   // a message has been printed and the file is as it was; the run
            // must end
  NotKept,  // the file is not TYM's (no [tym] section): a message has said
            // so, the file is as it was, and what the run was to keep in it
            // is not kept; the run goes on to its report and ends with 3
};

// The command file is updated by one run at a time: the first read or write
// of a run takes the lock of the file's directory (see safefile.h) and the
// run keeps it to the end of its update, so that no other run reads the file
// between this run's read and its rewrite, or applies a daily correction
// that this run is recording. A run that waits longer than a second says so
// on standard error; after a minute it gives up with
//   "\nUnable to use %s.\nAnother run of TYM kept it in use for 60 seconds.\n"
// (full path), and the read or write fails. The holder of the lock removes
// a temporary (TYM.$$$ for TYM.INI) that a killed run left beside the file.
//
// The file's directory must be the user's own (safefile::checkPlace): one
// that another user owns (root's is accepted), that group or others may
// write, or that a link of another user names, and a file that is a link
// into such a directory, are refused before anything is read or written;
// so is the file itself when another user owns it or group or others may
// write it (safefile::fileRefusal), and a directory that was swapped while
// the run waited for its lock. The file is read and replaced through the
// locked directory's descriptor, so what is read is what was checked. The
// path and the reason go to standard error, and the read or write fails.
// A file in the user's configuration directory is refused the same way when
// that directory cannot be found (progpath::placeProblemOf: HOME unset,
// empty or relative).
//
// One run's command file: where it lies and what the run holds of it. The
// run keeps one, made by commandFileOf, and passes it to every call below.
struct CommandFile {
  progpath::ProgramPaths paths;      // where a name without directory goes
  std::string path;                  // TYM.INI in paths' file directory until /I or /M names another
  std::string name = "TYM";          // the file name, without extension
  std::string extension = ".INI";    // the extension, with its dot
  bool allowReadOnlyUpdate = false;  // the /I or /M argument ended in ",C"
  int lockToken = -1;                // safefile::unlock token, -1 while not held
  std::vector<int> storedLines;      // line number of each entry of the last reading's table
  std::vector<bool> storedPending;   // per entry: an L= line marked pending
  bool sectionMissing = false;       // the last reading found a file without a [tym] section
  int droppedLines = 0;              // usable lines that the last reading left out
};

// The command file of a run whose program lies at paths, before any /I or /M.
[[nodiscard]] CommandFile commandFileOf(const progpath::ProgramPaths& paths);

// Reads the stored functions of the [tym] section into table, in file order,
// each line cut at its first blank. argument is the /I or /M
// argument ("/m" for the implicit one): its text after the two option
// characters is "[path\][file][,C]"; ",C" (any case) allows the update of a
// read-only file, anything else after the comma is ignored. The name is
// resolved with progpath::resolveFileArgument (defaults TYM, .INI) into
// file. Beyond limit usable lines, only A=, L= and M= lines are still
// read (a drift record left out would lose or repeat a correction); each
// other line left out is said, after
// "\nWarning: Command file [tym] section too long.\n" once, as
// "Not read: <function> at <full path>:<line>\n", and counted in
// droppedLines. A file without the section prints
// "\n[tym] section not found in <full path>: no stored functions read.\n"
// and sets sectionMissing. Returns the number of entries stored (0 for the
// default file while it does not exist, or a file without the section), or
// nothing when the file cannot be used at all (the run must end): among
// these a file that the argument named (a file or directory) and that does
// not exist, said on standard error ("<full path>: No such file or
// directory").
// Only a regular file of at most 16 MiB is read: anything else (a directory,
// FIFO or device, never opened) prints
//   "\nUnable to read %s.\nNot a regular file.\n" or
//   "\nUnable to read %s.\nLarger than 16 MiB.\n"
// with the file's full path, and returns nothing; so does a file that the
// system refuses to read ("\nUnable to read %s.\n" and the system's reason),
// and a lock that could not be had. The user's configuration directory, when
// the file goes there (progpath.h), is made first, so that even a first run
// has a directory to lock.
[[nodiscard]] std::optional<int> readCommandSection(CommandFile& file, const char* argument,
                                                    std::vector<std::string>* table, int limit, ReadMode mode);

// Where entry slot of the last reading's table stands, for an error report:
// the command file's full path, ":" and the line number ("/u/TYM.INI:4").
// Empty for a slot that the reading did not fill.
std::string storedLocation(const CommandFile& file, int slot);

// True when entry slot of the last reading's table is an L= line whose
// comment starts with the word "pending" (see recordLastAdjustment): a run
// recorded that correction and ended before it confirmed the clock set.
[[nodiscard]] bool isPendingRecord(const CommandFile& file, int slot);

// The lines of the run's bookkeeping that a rewrite puts in the section,
// each without its line end; a line left out (nullopt) leaves the file's
// lines of its kind as they are.
struct SectionLines {
  std::optional<std::string> daily;    // "A=..." of a new daily adjustment
  std::optional<std::string> last;     // "L=..." of a record that holds a time
  std::optional<std::vector<std::string>> manual;  // "M=..." lines, oldest first; may be none
  std::optional<std::string> warning;  // "W=..." of a range in force
};

// Rewrites the [tym] section of the command file with the run's bookkeeping:
//   - the first L= line is replaced by lines.last and any further L= line
//     is dropped, so one record is left to apply;
//   - A= lines are replaced by lines.daily;
//   - M= lines are dropped, for lines.manual;
//   - W= lines are replaced by lines.warning;
//   - at the section's end are appended, in this order: the A= line when
//     the section lacked it, the L= line when lines.daily is given and the
//     section lacked one (a daily adjustment written leaves one record to
//     count from), the W= line when it lacked one, then lines.manual;
//     every other line is copied unchanged.
// A missing file is created with the header and the appended lines.
//
// The new file is written as TYM.$$$ beside it and renamed over it (see
// safefile.h); it keeps the old file's permission bits (never a set-id or
// sticky bit), and a file made new gets 0600 (in a configuration directory made 0700, see progpath.h). A
// read-only file is refused unless allowReadOnlyUpdate; a directory always
// is.
//
// Returns Done after the update, and NotKept after "\nFile %s%s does not
// belong to TYM.\n[tym] section not found.\nFile not updated.\n\n" for a
// file without the section. Returns Failed, the old file
// untouched, after
// "\nUnable to update %s%s.\nFile change not allowed.\n" (also for a
// directory or a file that cannot be read), after
// "\nUnable to update %s%s.  Disk full, ...\n" when TYM.$$$ cannot be
// created, after "\nUnable to create %s.\n" (full path) when the rename
// fails, after the messages of readCommandSection for a file that is no
// regular file or too large, and after a failed read, write, flush or close,
// whose system error text goes to standard error after the file's path.
// Gives the lock back at the end.
Update updateCommandSection(CommandFile& file, const SectionLines& lines);

// How recordLastAdjustment marks the L= line it writes.
enum class RecordMark : uint8_t {
  Settled,  // the record stands: the clock has taken it, or it is the old one
  Pending,  // kept before the clock is set: " pending" follows it as its
            // comment, so that a run that reads it knows the set may not
            // have happened (a run killed between the record and the set)
};

// Keeps the L= record, lastLine ("L=..." without line end), in the command
// file at once, before the clock is corrected by it and again after: the L=
// lines of the section are replaced as by updateCommandSection (one left),
// marked as mark says, and every
// other line stays as it is (the rest of the run's changes follow with
// updateCommandSection, which writes the line unmarked). Returns Done when
// the record is kept, or when the file would not keep it anyway (no file, no
// section, no L= line in it); otherwise Failed after the messages of
// updateCommandSection, with the file untouched.
Update recordLastAdjustment(CommandFile& file, const std::string& lastLine, RecordMark mark);

// Takes the lock of the command file for the rewrite at the end of the run
// (making the user's configuration directory first, when the file goes
// there), so that a run which cannot have it ends before it changes
// anything. Returns Done with the lock held (or without, when there is no
// directory to lock: the rewrite then reports it), or Failed after the
// message of a lock that another run kept or of a directory refused.
Update holdCommandFile(CommandFile& file);

// Gives back the lock of a run that read the command file but does not
// update it; nothing when the lock is not held.
void releaseCommandFile(CommandFile& file);

}  // namespace tym::cmdfile
