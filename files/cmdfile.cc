#include "files/cmdfile.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "dos/dos.h"
#include "files/progpath.h"
#include "files/safefile.h"
#include "text/textscan.h"

namespace tym::cmdfile {

namespace {

using textscan::foldUpper;

// One line of the file, read whole whatever its length: its text and the
// line end it had ("\r\n", "\n", or "" for a last line without one).
struct Line {
  std::string text;
  std::string end;
};

bool startsWith(const Line& line, const char (&prefix)[3]) {
  return line.text.size() >= 2 && foldUpper(line.text[0]) == prefix[0] && line.text[1] == prefix[1];
}

bool startsSection(const Line& line) { return !line.text.empty() && line.text[0] == '['; }

// The UTF-8 byte order mark that some editors put before a file's first
// line; it is no part of the line.
constexpr char byteOrderMark[] = "\xEF\xBB\xBF";

// The stored function of a section line: the line up to its first blank
// (space or tab); everything after it is a comment.
std::string storedFunction(const std::string& text) {
  return text.substr(0, text.find_first_of(std::string(" \t\0", 3)));
}
std::string storedFunction(const Line& line) { return storedFunction(line.text); }

// "[tym]" in any case at the start of its line (after a byte order mark on
// the first line), followed by nothing or by a blank and a comment, and
// ended by a line end.
bool isHeader(const Line& line, bool first) {
  static const char header[] = "[TYM]";
  if (line.end.empty()) return false;
  std::string text = line.text;
  if (first && text.rfind(byteOrderMark, 0) == 0) text.erase(0, sizeof byteOrderMark - 1);
  text = storedFunction(text);
  if (text.size() != sizeof header - 1) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    if (foldUpper(text[i]) != header[i]) return false;
  }
  return true;
}

std::vector<Line> splitLines(const std::string& bytes) {
  std::vector<Line> lines;
  size_t start = 0;
  while (start < bytes.size()) {
    const size_t newline = bytes.find('\n', start);
    if (newline == std::string::npos) {
      lines.push_back(Line{bytes.substr(start), ""});
      break;
    }
    const bool crlf = newline > start && bytes[newline - 1] == '\r';
    const size_t textEnd = crlf ? newline - 1 : newline;
    lines.push_back(Line{bytes.substr(start, textEnd - start), crlf ? "\r\n" : "\n"});
    start = newline + 1;
  }
  return lines;
}

// The line end of the lines TYM writes: the file's first one, so that a
// CR LF file from DOS stays CR LF; LF, as Linux tools expect, for a new file
// or one without any.
std::string lineEndOf(const std::vector<Line>* lines) {
  if (lines != nullptr) {
    for (const Line& line : *lines) {
      if (!line.end.empty()) return line.end;
    }
  }
  return "\n";
}

// The comment of an L= line that was kept before its correction was made:
// it stays on the line until the clock has taken the correction.
constexpr char pendingMark[] = "pending";

// Whether a section line carries pendingMark as its comment's first word.
bool isMarkedPending(const Line& line) {
  const std::string function = storedFunction(line);
  const size_t start = line.text.find_first_not_of(" \t", function.size());
  if (start == std::string::npos || start == function.size()) return false;
  const std::string word = line.text.substr(start, line.text.find_first_of(" \t", start) - start);
  return word == pendingMark;
}

// The comment of a line that a rewrite replaces, with the blanks before it,
// so that the user's note stays on the new line; without the pending mark,
// which the new line carries or not by itself.
std::string keptComment(const Line& line) {
  const size_t functionEnd = storedFunction(line).size();
  std::string comment = line.text.substr(functionEnd);
  if (startsWith(line, "L=") && isMarkedPending(line)) {
    // The blank before the mark is the mark's; what follows it is the user's.
    comment.erase(0, comment.find_first_not_of(" \t") + sizeof pendingMark - 1);
  }
  return comment;
}

// A line that TYM makes (it may end in "\n"), with the comment of the line
// it replaces.
std::string withComment(const std::string& made, const Line& replaced) {
  const bool ended = !made.empty() && made.back() == '\n';
  return made.substr(0, made.size() - (ended ? 1 : 0)) + keptComment(replaced);
}

std::string commandFilePath(const CommandFile& file) {
  return progpath::setPathName(file.path, file.name, file.extension);
}

// The L= line as recordLastAdjustment writes it.
std::string markedLine(const std::string& lastLine, RecordMark mark) {
  return mark == RecordMark::Pending ? lastLine + " " + pendingMark : lastLine;
}

// --- the rewrite ---

// The new file's bytes. Lines of the old file are copied with the line ends
// they had; the lines TYM writes get the file's line end.
struct Output {
  std::string lineEnd;
  std::string bytes;

  void copy(const Line& line) { bytes += line.text + line.end; }
  // A line that TYM makes (text ending in "\n") starts on a line of its
  // own, also after a last line without its line end.
  void line(const std::string& text) {
    if (!bytes.empty() && bytes.back() != '\n') bytes += lineEnd;
    bytes.append(text, 0, text.empty() || text.back() != '\n' ? text.size() : text.size() - 1);
    bytes += lineEnd;
  }
};

// The section's own lines, from lines[*at] up to the next "[" line.
void rewriteSection(const std::vector<Line>& lines, size_t* at, const SectionLines& u, Output& out,
                    bool* aWritten, bool* lWritten, bool* wWritten) {
  for (; *at < lines.size(); ++*at) {
    const Line& p = lines[*at];
    if (startsSection(p)) return;
    if (u.daily && startsWith(p, "A=")) {
      out.line(withComment(*u.daily, p));
      *aWritten = true;
    } else if (u.last && startsWith(p, "L=")) {
      // One record, one line: a second L= would apply the correction again.
      if (!*lWritten) out.line(withComment(*u.last, p));
      *lWritten = true;
    } else if (u.manual && startsWith(p, "M=")) {
      // The table holds every M= record; its lines are appended below.
    } else if (u.warning && startsWith(p, "W=")) {
      out.line(withComment(*u.warning, p));
      *wWritten = true;
    } else {
      out.copy(p);
    }
  }
}

// The whole new file from the old one (null when there is none). Returns
// false when an old file has no [tym] section.
bool rewriteFile(const std::vector<Line>* old, const SectionLines& u, std::string* bytes,
                 bool* lineLWritten = nullptr) {
  Output out{lineEndOf(old), {}};
  size_t at = 0;
  bool found = false;
  bool aWritten = false;
  bool lWritten = false;
  bool wWritten = false;
  if (old != nullptr) {
    for (; at < old->size() && !found; ++at) {
      out.copy((*old)[at]);
      found = isHeader((*old)[at], at == 0);
    }
    if (!found) return false;
    rewriteSection(*old, &at, u, out, &aWritten, &lWritten, &wWritten);
  } else {
    out.line("[tym]\n");
  }
  // A daily adjustment written leaves one L= record to count from.
  if (u.daily) {
    if (!aWritten) out.line(*u.daily);
    if (!lWritten && u.last) out.line(*u.last);
    lWritten = true;
  }
  if (u.warning && !wWritten) out.line(*u.warning);
  if (u.manual) {
    for (const std::string& line : *u.manual) out.line(line);
  }
  if (old != nullptr) {
    for (; at < old->size(); ++at) out.copy((*old)[at]);
  }
  *bytes = std::move(out.bytes);
  if (lineLWritten != nullptr) *lineLWritten = lWritten;
  return true;
}

// The file's full path and the system's reason, on the error output.
void printSystemError(const std::string& path, int error) {
  std::fflush(stdout);
  std::fprintf(stderr, "%s: %s\n", progpath::fullPath(path).c_str(), std::strerror(error));
}

// DOS refuses to change a read-only file (unless ",C" allowed it), a system
// file, a volume label or a directory. Returns 0, or the system's error
// for the refusal.
int changeRefusal(const CommandFile& file, const std::string& path) {
  uint16_t attributes = 0;
  if (dos::getAttributes(path.c_str(), &attributes) != 0) return 0;
  const uint16_t neverChanged = dos::attrSystem | dos::attrVolume | dos::attrDirectory;
  if ((attributes & (neverChanged | dos::attrReadOnly)) == 0) return 0;
  if (file.allowReadOnlyUpdate && (attributes & neverChanged) == 0) return 0;
  return (attributes & dos::attrDirectory) != 0 ? EISDIR : EACCES;
}

// A new command file is its user's alone whatever the umask: its stored
// functions and drift records are no one else's to read.
constexpr mode_t newFileMode = 0600;

// The name of the file's entry in its directory, which the run reaches
// through the locked directory's descriptor.
std::string entryName(const std::string& host) { return host.substr(host.find_last_of('/') + 1); }

// A refusal of a place or file, with its path and reason, on the error
// output.
void printRefusal(const std::string& problem) {
  std::fflush(stdout);
  std::fprintf(stderr, "%s\n", problem.c_str());
}

void printNotAllowed(const CommandFile& file, const std::string& path, int error) {
  std::printf("\nUnable to update %s%s.\nFile change not allowed.\n", file.name.c_str(), file.extension.c_str());
  printSystemError(path, error);
}

void printCannotCreate(const CommandFile& file) {
  std::printf("\nUnable to update %s%s.  Disk full, read-only sub-directory, or system error.\n",
              file.name.c_str(), file.extension.c_str());
}

// A command file that is no file to read (a FIFO would block the run for
// good, a device may never end) or is beyond any real size.
// An existing file that cannot be read is no empty one either: the system's
// reason is given.
void printUnreadable(const std::string& path, const safefile::ReadResult& result) {
  std::string reason = "Not a regular file.";
  if (result.outcome == safefile::ReadOutcome::tooLarge) reason = "Larger than 16 MiB.";
  if (result.outcome == safefile::ReadOutcome::failed) reason = std::string(std::strerror(result.error)) + ".";
  std::printf("\nUnable to read %s.\n%s\n", path.c_str(), reason.c_str());
}

// Takes the command file's lock unless this run holds it. Returns Done with
// the lock held, Done without it when there is no directory to lock (no
// file to read; a write then reports that it cannot make one), or Failed
// after a message. A
// directory that is not the user's own is refused first, before anything is
// read from it or written to it. The new holder removes a TYM.$$$ left by a
// killed run: no live run is writing it.
Update lockCommandFile(CommandFile& file, const std::string& path, bool forWriting, int* lockError = nullptr) {
  if (file.lockToken >= 0) return Update::Done;
  const std::string host = progpath::hostPath(path);
  if (const std::string problem = progpath::placeProblemOf(file.paths, host); !problem.empty()) {
    printRefusal(problem);
    return Update::Failed;
  }
  if (const safefile::PlaceCheck place = safefile::checkPlace(host); place.outcome != safefile::PlaceOutcome::own) {
    printRefusal(place.problem);
    return Update::Failed;
  }
  const safefile::Lock lock = safefile::lockDirectoryOf(host, path, safefile::lockTiming());
  if (lockError != nullptr) *lockError = lock.error;
  switch (lock.outcome) {
    case safefile::LockOutcome::held:
      file.lockToken = lock.token;
      if (const std::string stale = progpath::hostPath(progpath::setPathName(path, file.name, "$$$"));
          const int error = safefile::removeStaleTemporary(lock.directory, entryName(stale))) {
        printSystemError(stale, error);  // the rewrite, if any, tries again
      }
      return Update::Done;
    case safefile::LockOutcome::timedOut:
      std::printf("\nUnable to use %s.\nAnother run of TYM kept it in use for %d seconds.\n", path.c_str(),
                  safefile::lockTiming().limitMillis / 1000);
      return Update::Failed;
    case safefile::LockOutcome::refused:
      printRefusal(lock.problem);
      return Update::Failed;
    case safefile::LockOutcome::unavailable:
      break;
  }
  // No directory: no file to read, and the write reports that it cannot
  // make one. A directory that is there but cannot be locked is not read
  // unlocked.
  if (lock.error == ENOENT || lock.error == ENOTDIR) return Update::Done;
  printSystemError(progpath::hostDirectory(progpath::hostPath(path)), lock.error);
  if (forWriting) printCannotCreate(file);
  return Update::Failed;
}

// Reads the command file through the locked directory; without the lock
// (no directory to lock) there is no file.
safefile::ReadResult readLocked(const CommandFile& file, const std::string& host, std::string* bytes) {
  const int directory = safefile::lockedDirectory(file.lockToken);
  if (directory < 0) return {safefile::ReadOutcome::missing, ENOENT};
  return safefile::readRegularFile(directory, entryName(host), safefile::readLimit, bytes);
}

// A file that another user owns or may write is refused, with its path and
// the reason: whoever may write it could plant stored functions for this
// user's runs.
bool refusedFile(const std::string& host, const safefile::ReadResult& result) {
  if (result.outcome == safefile::ReadOutcome::refused) {
    printRefusal(result.problem);
    return true;
  }
  if (result.outcome != safefile::ReadOutcome::read) return false;
  const std::string reason = safefile::fileRefusal(result.st);
  if (reason.empty()) return false;
  printRefusal(progpath::fullPath(host) + ": " + reason);
  return true;
}

// Reads the command file, if there is one, for a rewrite, with the permission
// bits that the new file keeps. Returns Done, or Failed after its message.
Update loadOldFile(const CommandFile& file, const std::string& path, bool* hadFile, std::vector<Line>* old,
                mode_t* mode) {
  const std::string host = progpath::hostPath(path);
  *mode = newFileMode;
  *hadFile = false;
  std::string bytes;
  const safefile::ReadResult result = readLocked(file, host, &bytes);
  if (refusedFile(host, result)) return Update::Failed;
  switch (result.outcome) {
    case safefile::ReadOutcome::read:
    case safefile::ReadOutcome::refused:
      break;
    case safefile::ReadOutcome::missing:
      return Update::Done;
    case safefile::ReadOutcome::notRegular: {
      struct stat st {};
      if (stat(host.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
        printNotAllowed(file, host, EISDIR);  // DOS refuses a directory by its attribute
      } else {
        printUnreadable(path, result);
      }
      return Update::Failed;
    }
    case safefile::ReadOutcome::tooLarge:
      printUnreadable(path, result);
      return Update::Failed;
    case safefile::ReadOutcome::failed:
      // Rewriting a file that cannot be read would lose its content.
      if (result.error == EACCES || result.error == EPERM) {
        printNotAllowed(file, host, result.error);
      } else {
        printSystemError(host, result.error);
      }
      return Update::Failed;
  }
  *hadFile = true;
  if (const int refusal = changeRefusal(file, host); refusal != 0) {
    printNotAllowed(file, host, refusal);
    return Update::Failed;
  }
  // Never more than the old file had; no set-id or sticky bit on a text file.
  *mode = result.st.st_mode & 0777;
  *old = splitLines(bytes);
  return Update::Done;
}

// Puts the new content in place through TYM.$$$ and reports the outcome.
Update replaceCommandFile(CommandFile& file, const std::string& path, const std::string& bytes, mode_t mode) {
  const std::string temporary = progpath::hostPath(progpath::setPathName(path, file.name, "$$$"));
  progpath::makeFileDirectory(file.paths, progpath::hostPath(path));
  // A directory made just now could not be locked before.
  int lockError = ENOENT;
  if (const Update result = lockCommandFile(file, path, true, &lockError); result != Update::Done) return result;
  const int directory = safefile::lockedDirectory(file.lockToken);
  if (directory < 0) {  // no directory to write in
    printCannotCreate(file);
    printSystemError(temporary, lockError);
    return Update::Failed;
  }
  const safefile::Result result =
      safefile::replaceFile(directory, entryName(progpath::hostPath(path)), entryName(temporary), bytes, mode);
  switch (result.outcome) {
    case safefile::Outcome::replaced:
      return Update::Done;
    case safefile::Outcome::directoryNotSynced:
      printSystemError(progpath::hostDirectory(progpath::hostPath(path)), result.error);
      return Update::Done;
    case safefile::Outcome::createFailed:
      printCannotCreate(file);
      printSystemError(temporary, result.error);
      return Update::Failed;
    case safefile::Outcome::writeFailed:
      printSystemError(temporary, result.error);
      return Update::Failed;
    case safefile::Outcome::renameFailed:
      // The old file is still in place, so the update did not happen.
      std::printf("\nUnable to create %s.\n", path.c_str());
      printSystemError(progpath::hostPath(path), result.error);
      return Update::Failed;
  }
  return Update::Failed;
}

}  // namespace

CommandFile commandFileOf(const progpath::ProgramPaths& paths) {
  CommandFile file;
  file.paths = paths;
  file.path = progpath::joinPath(progpath::resolveFileArgument(paths, "", file.name.c_str(), file.extension.c_str()));
  return file;
}

std::optional<int> readCommandSection(CommandFile& file, const char* argument, std::vector<std::string>* table,
                                      int limit, ReadMode mode) {
  // The tail follows the two option characters ("/I", "/M" or "/m").
  const char* rest = argument != nullptr ? argument : "";
  for (int i = 0; i < 2 && *rest != '\0'; ++i) ++rest;
  std::string tail = rest;
  const size_t comma = tail.find(',');
  if (comma != std::string::npos) {
    if (comma + 1 < tail.size() && foldUpper(tail[comma + 1]) == 'C') file.allowReadOnlyUpdate = true;
    tail.resize(comma);
  }
  const progpath::PathParts parts = progpath::resolveFileArgument(file.paths, tail.c_str(), "TYM", ".INI");
  file.name = parts.name;
  file.extension = parts.extension;
  file.path = progpath::joinPath(parts);
  table->clear();
  file.storedLines.clear();
  file.storedPending.clear();
  file.sectionMissing = false;
  file.droppedLines = 0;

  const std::string& path = file.path;
  const std::string host = progpath::hostPath(path);
  // Held from this first read to the end of the rewrite, so that no other
  // run's update comes between them. The user's configuration directory is
  // made first: without it there is nothing to lock, and two first runs
  // would each rewrite a file they both read as missing, one losing the
  // other's records.
  progpath::makeFileDirectory(file.paths, host);
  if (lockCommandFile(file, path, false) != Update::Done) return std::nullopt;
  std::string bytes;
  const safefile::ReadResult result = readLocked(file, host, &bytes);
  if (result.outcome == safefile::ReadOutcome::missing) {
    // A file the user named is meant to be there: a typo must not do nothing
    // at every run. The default one is absent until a first update.
    if (tail.empty()) return 0;
    printSystemError(host, result.error);
    return std::nullopt;
  }
  if (refusedFile(host, result)) return std::nullopt;
  if (result.outcome != safefile::ReadOutcome::read) {
    printUnreadable(path, result);
    return std::nullopt;
  }
  const std::vector<Line> lines = splitLines(bytes);

  size_t at = 0;
  while (at < lines.size() && !isHeader(lines[at], at == 0)) ++at;
  if (at == lines.size()) {
    file.sectionMissing = true;
    std::printf("\n[tym] section not found in %s: no stored functions read.\n",
                progpath::fullPath(host).c_str());
    return 0;
  }
  int count = 0;
  for (++at; at < lines.size() && !startsSection(lines[at]); ++at) {
    const std::string entry = storedFunction(lines[at]);
    if (entry.empty() || entry[0] == ';') continue;
    const bool driftRecord = startsWith(lines[at], "M=") || startsWith(lines[at], "A=") || startsWith(lines[at], "L=");
    if (mode == ReadMode::Adjustments && !driftRecord) continue;
    // The drift records are read wherever they stand: one left out would
    // lose or repeat a correction.
    if (count >= limit && !driftRecord) {
      if (file.droppedLines++ == 0) std::printf("\nWarning: Command file [tym] section too long.\n");
      std::printf("Not read: %s at %s:%zu\n", entry.c_str(), progpath::fullPath(host).c_str(), at + 1);
      continue;
    }
    table->push_back(entry);
    ++count;
    file.storedLines.push_back(static_cast<int>(at) + 1);
    file.storedPending.push_back(startsWith(lines[at], "L=") && isMarkedPending(lines[at]));
  }
  return count;
}

std::string storedLocation(const CommandFile& file, int slot) {
  if (slot < 0 || static_cast<size_t>(slot) >= file.storedLines.size()) return "";
  return progpath::fullPath(progpath::hostPath(file.path)) + ":" +
         std::to_string(file.storedLines[static_cast<size_t>(slot)]);
}

bool isPendingRecord(const CommandFile& file, int slot) {
  return slot >= 0 && static_cast<size_t>(slot) < file.storedPending.size() &&
         file.storedPending[static_cast<size_t>(slot)];
}

Update recordLastAdjustment(CommandFile& file, const std::string& lastLine, RecordMark mark) {
  const std::string path = commandFilePath(file);
  if (const Update result = lockCommandFile(file, path, true); result != Update::Done) return result;
  bool hadFile = false;
  std::vector<Line> old;
  mode_t mode = 0;
  std::string bytes;
  bool lWritten = false;
  if (const Update result = loadOldFile(file, path, &hadFile, &old, &mode); result != Update::Done) return result;
  // Without a file or an L= line in its section there is no record to
  // keep: the update at the end of the run would not write one either.
  if (!hadFile) return Update::Done;
  SectionLines u;
  u.last = markedLine(lastLine, mark);
  if (!rewriteFile(&old, u, &bytes, &lWritten) || !lWritten) return Update::Done;
  return replaceCommandFile(file, path, bytes, mode);
}

Update holdCommandFile(CommandFile& file) {
  const std::string path = commandFilePath(file);
  progpath::makeFileDirectory(file.paths, progpath::hostPath(path));
  return lockCommandFile(file, path, true);
}

void releaseCommandFile(CommandFile& file) {
  safefile::unlock(file.lockToken);
  file.lockToken = -1;
}

namespace {

Update updateLocked(CommandFile& file, const SectionLines& u) {
  const std::string path = commandFilePath(file);
  if (const Update result = lockCommandFile(file, path, true); result != Update::Done) return result;
  bool hadFile = false;
  std::vector<Line> old;
  mode_t mode = 0;
  if (const Update result = loadOldFile(file, path, &hadFile, &old, &mode); result != Update::Done) return result;

  std::string bytes;
  if (!rewriteFile(hadFile ? &old : nullptr, u, &bytes)) {
    std::printf("\nFile %s%s does not belong to TYM.\n[tym] section not found.\nFile not updated.\n\n",
                file.name.c_str(), file.extension.c_str());
    return Update::NotKept;
  }
  return replaceCommandFile(file, path, bytes, mode);
}

}  // namespace

Update updateCommandSection(CommandFile& file, const SectionLines& lines) {
  const Update result = updateLocked(file, lines);
  releaseCommandFile(file);
  return result;
}

}  // namespace tym::cmdfile
