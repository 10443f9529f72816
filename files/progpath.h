// Program directory and file names.
//
// TYM keeps its command file (TYM.INI) and the saved driver image
// (CLOCK.NEW) in one directory unless the user names another place: the one
// TYM_DIR names, else beside its own executable when a TYM.INI is there
// already (a set-up shared by all users, as on DOS), else the user's
// configuration directory. This module finds the executable and that
// directory once at start-up and turns the
// "[path\][file]" tails of /I, /M and /S into file names; the run keeps what
// it found (ProgramPaths) and hands it to the modules that name files.
//
// Names follow the DOS rules, also on Linux: a path is
//
//   [drive][directory][name][extension]
//
//   drive      a leading letter and ":" ("A:"), or empty
//   directory  everything up to and including the last "\" or "/"
//   name       the rest up to its last "."
//   extension  from that last "." on, the dot included
//
// so "C:\UTIL\TYM.INI" splits into "C:", "\UTIL\", "TYM", ".INI". On Linux a
// drive part is simply part of the file name ("A:TYM.INI" is a file of that
// name in the current directory).
//
// The buffers are std::string: a Linux path may be longer than the 260
// characters of DOS, and a cut path would name a different file.
#pragma once

#include <string>

namespace tym::progpath {

struct PathParts {
  std::string drive;      // "X:" or empty
  std::string directory;  // ends in "\" or "/" when not empty
  std::string name;       // without extension
  std::string extension;  // starts with "." when not empty
};

// Why the files go where they go (for tym --where).
enum class FilePlace { named, besideProgram, userConfiguration };

// Where the program lies and where its files go when the user names no
// directory: found once at start-up (findProgramPaths), then only read.
struct ProgramPaths {
  std::string programPath;      // the executable; only its drive and directory are used
  std::string fileDirectory;    // where files without a directory go, ending in "/"; empty: programPath's
  bool createFileDirectory = false;  // fileDirectory is the user's configuration directory, made when needed
  FilePlace place = FilePlace::besideProgram;
  std::string placeProblem;     // why fileDirectory cannot be used; empty when it can
};

// Splits path by the DOS rule above. Joining the parts gives path back.
PathParts splitPath(const std::string& path);

// Puts the parts one after the other, adding ":" after a drive that lacks
// it, "\" after a non-empty directory that ends in neither "\" nor "/", and
// "." before a non-empty extension that does not start with one.
std::string joinPath(const PathParts& parts);

// Where the executable lies, by the rule a shell uses to start it:
// argv0 itself when it holds a "/"; else the first directory of
// pathVariable (":"-separated, an empty entry meaning the current
// directory) holding an executable regular file of that name; else
// currentDirectory + "/" + argv0. A null or empty argv0 gives
// currentDirectory + "/tym". pathVariable may be null.
std::string locateProgram(const char* argv0, const char* pathVariable, const std::string& currentDirectory);

// The directory of the command file and of the /S image when the user
// names none, with a trailing "/":
//   - tymDir (the environment's TYM_DIR) when it is not empty (*place
//     named);
//   - else programDirectory, when TYM.INI exists there (besideProgram): a
//     set-up shared by all users, or one the user put there. A directory
//     that the user may merely write (a build tree, ~/.local/bin, anything
//     for root) is not enough: a new file there would be lost with the
//     tree or mixed with programs;
//   - else configHome + "/tym" when configHome (XDG_CONFIG_HOME) is an
//     absolute path, else home + "/.config/tym" (userConfiguration), for
//     root too. *created is then set: the directory need not exist yet (see
//     makeFileDirectory). When home is needed and is null, empty or
//     relative, there is no such directory: *created stays false, *problem
//     says why ("HOME is not set", "HOME is empty" or "HOME is not an
//     absolute path", then ": TYM finds the user's configuration directory
//     from HOME; set HOME, XDG_CONFIG_HOME or TYM_DIR to an absolute
//     path"), and the directory returned ("$HOME/.config/tym/" or
//     home + "/.config/tym/") only names it.
// tymDir, configHome and home may be null; place and problem may be null.
std::string chooseFileDirectory(const std::string& programDirectory, const char* tymDir, const char* configHome,
                                const char* home, bool* created, FilePlace* place = nullptr,
                                std::string* problem = nullptr);

// The program's paths: programPath by locateProgram (PATH from the
// environment, the process's working directory), fileDirectory by
// chooseFileDirectory (TYM_DIR, XDG_CONFIG_HOME and HOME from the
// environment).
ProgramPaths findProgramPaths(const char* argv0);

// Why the file at hostFilePath cannot be used: paths.placeProblem when the
// file lies in paths.fileDirectory, else empty (a file the user names
// elsewhere is not affected). Every read or write of TYM's files asks first.
std::string placeProblemOf(const ProgramPaths& paths, const std::string& hostFilePath);

// Before a file is written at hostFilePath: when that file lies in the
// user's configuration directory chosen above (paths.createFileDirectory,
// never while paths.placeProblem is set),
// that directory is made, with its parents, for the user alone (0700).
// Failures are left to the write, which reports them.
void makeFileDirectory(const ProgramPaths& paths, const std::string& hostFilePath);

// The file that a /I, /M or /S tail names (the text after the two option
// characters, without the ",C" of /I and /M). An empty name gives
// defaultName and defaultExtension, also when only an extension was given
// (".CFG" gives the defaults); a name without extension keeps none. Without
// drive and directory, paths.fileDirectory is taken (the drive and directory
// of paths.programPath while it is empty); a drive without
// directory keeps the empty directory (that drive's current directory).
// Example with the program in C:\UTIL\: "" -> C:\UTIL\TYM.INI,
// "D:\CFG\" -> D:\CFG\TYM.INI, "MY.CFG" -> C:\UTIL\MY.CFG, "A:" -> A:TYM.INI.
PathParts resolveFileArgument(const ProgramPaths& paths, const char* tail, const char* defaultName,
                              const char* defaultExtension);

// path with its name and extension replaced: C:\UTIL\TYM.EXE with "TYM" and
// "$$$" gives C:\UTIL\TYM.$$$.
std::string setPathName(const std::string& path, const std::string& name, const std::string& extension);

// The host's name for a path of DOS form: every "\" becomes "/", so that
// "cfg\MY.CFG" and "\etc\tym\" name the directories they show. The
// buffers keep the form the user typed, for the messages.
std::string hostPath(const std::string& path);

// path as an absolute host path, for messages: a relative path is taken
// from the working directory; "." parts and repeated "/" are dropped (".."
// stays, as a symbolic link may stand before it).
std::string fullPath(const std::string& path);

// The host directory that holds path (up to its last "/"), or "." when path
// has no "/". A "\" does not separate directories on the host.
std::string hostDirectory(const std::string& path);

}  // namespace tym::progpath
