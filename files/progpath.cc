/*
 * Splits and joins paths by DOS rules, works out at start-up where the executable lies and where
 * TYM's files go, and turns option tails into file names. findProgramPaths runs once:
 * locateProgram finds the executable, and chooseFileDirectory picks the file directory from the
 * environment. resolveFileArgument later fills any missing drive and directory from that result.
 * Before a file is read or written, placeProblemOf and makeFileDirectory compare the file's host
 * directory with fileDirectory, both normalized by fullPath, so the same place written in two ways
 * still matches.
 */
#include "files/progpath.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

namespace tym::progpath {

namespace {

bool isLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
// Both separators count, so a path typed in DOS form or host form splits the same way.
bool isSeparator(char c) { return c == '\\' || c == '/'; }

bool isExecutableFile(const std::string& path) {
  struct stat st {};
  // stat follows a symbolic link, so a link to an executable file is accepted; access checks
  // execute permission for the real user.
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(path.c_str(), X_OK) == 0;
}

std::string currentDirectory() {
  std::vector<char> buffer(4096);
  for (;;) {
    if (getcwd(buffer.data(), buffer.size()) != nullptr) return buffer.data();
    // The buffer starts at 4096 bytes and doubles on each ERANGE. Once a try with more than 1 MiB
    // has failed, or on any other error, "." is returned instead.
    if (errno != ERANGE || buffer.size() > (1u << 20)) return ".";
    buffer.resize(buffer.size() * 2);
  }
}

}  // namespace

PathParts splitPath(const std::string& path) {
  PathParts parts;
  size_t rest = 0;
  if (path.size() >= 2 && isLetter(path[0]) && path[1] == ':') {
    parts.drive = path.substr(0, 2);
    rest = 2;
  }
  size_t nameStart = rest;
  for (size_t i = rest; i < path.size(); ++i) {
    if (isSeparator(path[i])) nameStart = i + 1;
  }
  parts.directory = path.substr(rest, nameStart - rest);
  const size_t dot = path.find_last_of('.');
  // A dot that lies before the name belongs to a directory: "cfg.d/TYM" has no extension. ".SYS"
  // has its dot at the name's start, so its name is empty and its extension is ".SYS".
  const size_t nameEnd = (dot == std::string::npos || dot < nameStart) ? path.size() : dot;
  parts.name = path.substr(nameStart, nameEnd - nameStart);
  parts.extension = path.substr(nameEnd);
  return parts;
}

std::string joinPath(const PathParts& parts) {
  std::string path = parts.drive;
  if (!path.empty() && path.back() != ':') path += ':';
  path += parts.directory;
  if (!parts.directory.empty() && !isSeparator(parts.directory.back())) path += '\\';
  path += parts.name;
  if (!parts.extension.empty() && parts.extension[0] != '.') path += '.';
  path += parts.extension;
  return path;
}

std::string locateProgram(const char* argv0, const char* pathVariable, const std::string& workingDirectory) {
  const std::string name = (argv0 == nullptr || argv0[0] == '\0') ? "tym" : argv0;
  // A name holding "/" is returned as given, relative or not; only a bare name is searched in
  // PATH.
  if (name.find('/') != std::string::npos) return name;
  // A null or empty argv0 is never searched in PATH; "tym" then goes straight to the working
  // directory.
  if (argv0 != nullptr && argv0[0] != '\0' && pathVariable != nullptr) {
    const std::string list = pathVariable;
    size_t start = 0;
    for (;;) {
      const size_t end = list.find(':', start);
      std::string directory = list.substr(start, end == std::string::npos ? std::string::npos : end - start);
      // A shell reads an empty PATH entry as the current directory.
      if (directory.empty()) directory = workingDirectory;
      const std::string candidate = directory + "/" + name;
      if (isExecutableFile(candidate)) return candidate;
      if (end == std::string::npos) break;
      start = end + 1;
    }
  }
  return workingDirectory + "/" + name;
}

std::string chooseFileDirectory(const std::string& programDirectory, const char* tymDir, const char* configHome,
                                const char* home, bool* created, FilePlace* place, std::string* problem) {
  FilePlace unused = FilePlace::named;
  // chosen aliases a local when place is null, so the assignments below need no null checks; each
  // one is made before the return that it explains.
  FilePlace& chosen = place != nullptr ? *place : unused;
  *created = false;
  if (problem != nullptr) problem->clear();
  const auto withSlash = [](std::string dir) { return dir.empty() || dir.back() == '/' ? dir : dir + "/"; };
  chosen = FilePlace::named;
  if (tymDir != nullptr && tymDir[0] != '\0') return withSlash(tymDir);
  const std::string program = withSlash(programDirectory.empty() ? "./" : programDirectory);
  chosen = FilePlace::besideProgram;
  struct stat st {};
  // Only existence is tested; a TYM.INI of any file type selects the program's directory.
  if (stat((program + "TYM.INI").c_str(), &st) == 0) return program;
  chosen = FilePlace::userConfiguration;
  // A relative XDG_CONFIG_HOME is invalid and ignored, as the XDG rules say.
  if (configHome != nullptr && configHome[0] == '/') {
    *created = true;
    return withSlash(configHome) + "tym/";
  }
  // Without an absolute HOME there is no configuration directory: "/" or
  // the working directory would be a guess that lands files where no one
  // looks, or in a directory shared with others.
  const char* why = home == nullptr ? "HOME is not set"
                    : home[0] == '\0' ? "HOME is empty"
                    : home[0] != '/'  ? "HOME is not an absolute path"
                                      : nullptr;
  if (why == nullptr) {
    *created = true;
    return withSlash(home) + ".config/tym/";
  }
  if (problem != nullptr) {
    *problem = std::string(why) +
               ": TYM finds the user's configuration directory from HOME; set HOME, XDG_CONFIG_HOME or TYM_DIR "
               "to an absolute path";
  }
  // The path returned is only used to name the place in messages, since placeProblem is set.
  return withSlash(home != nullptr && home[0] != '\0' ? home : "$HOME") + ".config/tym/";
}

ProgramPaths findProgramPaths(const char* argv0) {
  ProgramPaths paths;
  paths.programPath = locateProgram(argv0, std::getenv("PATH"), currentDirectory());
  const PathParts program = splitPath(paths.programPath);
  paths.fileDirectory = chooseFileDirectory(hostPath(program.drive + program.directory), std::getenv("TYM_DIR"),
                                            std::getenv("XDG_CONFIG_HOME"), std::getenv("HOME"),
                                            &paths.createFileDirectory, &paths.place, &paths.placeProblem);
  return paths;
}

std::string placeProblemOf(const ProgramPaths& paths, const std::string& hostFilePath) {
  if (paths.placeProblem.empty()) return "";
  // fullPath drops the trailing "/": for "/h/.config/tym/CLOCK.NEW", hostDirectory gives
  // "/h/.config/tym", and both sides become "/h/.config/tym". A file elsewhere gets no problem.
  if (fullPath(hostDirectory(hostFilePath) + "/") != fullPath(paths.fileDirectory)) return "";
  return paths.placeProblem;
}

void makeFileDirectory(const ProgramPaths& paths, const std::string& hostFilePath) {
  // Nothing is made for a directory named by TYM_DIR or beside the program, nor when HOME gave no
  // usable place.
  if (!paths.createFileDirectory || !paths.placeProblem.empty()) return;
  const std::string target = hostDirectory(hostFilePath) + "/";
  if (fullPath(target) != fullPath(paths.fileDirectory)) return;
  // Each missing parent in turn; one that exists already is no failure.
  for (size_t slash = target.find('/', 1); slash != std::string::npos; slash = target.find('/', slash + 1)) {
    mkdir(target.substr(0, slash).c_str(), 0700);
  }
}

PathParts resolveFileArgument(const ProgramPaths& paths, const char* tail, const char* defaultName,
                              const char* defaultExtension) {
  PathParts parts;
  if (tail != nullptr && tail[0] != '\0') parts = splitPath(tail);
  if (parts.name.empty()) {
    parts.name = defaultName;
    parts.extension = defaultExtension;
  }
  // A drive given without a directory stops the fill, so "B:" stays "B:CLOCK.NEW".
  if (parts.drive.empty() && parts.directory.empty()) {
    // fileDirectory "/opt/cfg/" splits into directory "/opt/cfg/"; with it empty, programPath
    // "/opt/tym/tym" gives "/opt/tym/", and "/S" becomes "/opt/tym/CLOCK.NEW".
    const PathParts program = splitPath(paths.fileDirectory.empty() ? paths.programPath : paths.fileDirectory);
    parts.drive = program.drive;
    parts.directory = program.directory;
  }
  return parts;
}

std::string setPathName(const std::string& path, const std::string& name, const std::string& extension) {
  PathParts parts = splitPath(path);
  parts.name = name;
  parts.extension = extension;
  return joinPath(parts);
}

std::string hostPath(const std::string& path) {
  std::string host = path;
  for (char& c : host) {
    if (c == '\\') c = '/';
  }
  return host;
}

std::string fullPath(const std::string& path) {
  // With working directory "/w", "a/./b//c" gives "/w/a/b/c". Empty parts and "." parts are
  // skipped, and "start <= size" lets the last part be read after the final slash.
  const std::string joined = !path.empty() && path[0] == '/' ? path : currentDirectory() + "/" + path;
  std::string full;
  size_t start = 0;
  while (start <= joined.size()) {
    size_t end = joined.find('/', start);
    if (end == std::string::npos) end = joined.size();
    const std::string part = joined.substr(start, end - start);
    if (!part.empty() && part != ".") full += "/" + part;
    start = end + 1;
  }
  // A path made only of "/" and "." parts, such as "/./", normalizes to "/".
  return full.empty() ? "/" : full;
}

std::string hostDirectory(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  // "/x" gives "/", "x" gives ".", and "a/b/c" gives "a/b".
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

}  // namespace tym::progpath
