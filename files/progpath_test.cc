/*
 * Tests the progpath functions that split a DOS-style path into drive, directory, name and
 * extension and join it back, resolve a file argument against the program's directory, turn DOS
 * paths into host paths, find the running program as a shell would, and choose and make the
 * directory that holds TYM's files. The lookup and directory tests share a fixture that makes a
 * fresh temporary root for each test and removes it afterwards. Those tests set and restore PATH,
 * TYM_DIR, XDG_CONFIG_HOME and the working directory themselves, so they rely on running one at a
 * time in the process.
 */
#include "files/progpath.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace tym {
namespace {

namespace fs = std::filesystem;

// Each case must split into exactly its four parts and join back to the very same string. The
// extension starts at the last dot after the last separator of either kind, so "Z.TAR.GZ" gives
// the name "Z.TAR" and the extension ".GZ". A colon makes a drive only after a letter, so "1:X" is
// all name.
TEST(ProgpathTest, SplitAndJoinFollowTheDosRule) {
  const struct {
    const char* path;
    const char* drive;
    const char* directory;
    const char* name;
    const char* extension;
  } cases[] = {
      {"C:\\UTIL\\TYM.EXE", "C:", "\\UTIL\\", "TYM", ".EXE"},
      {"/opt/tym/bin/tym", "", "/opt/tym/bin/", "tym", ""},
      {"a:x/y\\Z.TAR.GZ", "a:", "x/y\\", "Z.TAR", ".GZ"},
      {"dir.d/NAME", "", "dir.d/", "NAME", ""},  // a dot in the directory is no extension
      {".CFG", "", "", "", ".CFG"},
      {"1:X", "", "", "1:X", ""},  // only a letter makes a drive
  };
  for (const auto& c : cases) {
    const progpath::PathParts p = progpath::splitPath(c.path);
    EXPECT_EQ(p.drive, c.drive) << c.path;
    EXPECT_EQ(p.directory, c.directory) << c.path;
    EXPECT_EQ(p.name, c.name) << c.path;
    EXPECT_EQ(p.extension, c.extension) << c.path;
    EXPECT_EQ(progpath::joinPath(p), c.path);
  }
  // Parts given bare still join correctly: the colon after "D", the backslash after "CFG" and the
  // dot before "INI" are added, giving "D:CFG\TYM.INI".
  EXPECT_EQ(progpath::joinPath({"D", "CFG", "TYM", "INI"}), "D:CFG\\TYM.INI");
}

TEST(ProgpathTest, FileArgumentsResolveAgainstTheProgramDirectory) {
  // A tail supplies only the parts it names; the others come from the program's drive and
  // directory and from the defaults. "A:" names a drive, so the program's directory is dropped
  // too: "A:TYM.INI". "MY" has a name and gets no default extension. ".CFG" alone keeps neither
  // part: the default name and extension are used.
  progpath::ProgramPaths paths;
  paths.programPath = "C:\\UTIL\\TYM.EXE";
  const struct {
    const char* tail;
    const char* defaultName;
    const char* defaultExtension;
    const char* path;
  } cases[] = {
      {"", "TYM", ".INI", "C:\\UTIL\\TYM.INI"},
      {"D:\\CFG\\", "TYM", ".INI", "D:\\CFG\\TYM.INI"},
      {"MY.CFG", "TYM", ".INI", "C:\\UTIL\\MY.CFG"},
      {"A:", "TYM", ".INI", "A:TYM.INI"},
      {"MY", "TYM", ".INI", "C:\\UTIL\\MY"},
      {".CFG", "TYM", ".INI", "C:\\UTIL\\TYM.INI"},
      {"", "CLOCK", ".NEW", "C:\\UTIL\\CLOCK.NEW"},
      {"B:", "CLOCK", ".NEW", "B:CLOCK.NEW"},
      {"NEW.SYS", "CLOCK", ".NEW", "C:\\UTIL\\NEW.SYS"},
      {"/etc/tym/", "TYM", ".INI", "/etc/tym/TYM.INI"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(progpath::joinPath(progpath::resolveFileArgument(paths, c.tail, c.defaultName, c.defaultExtension)), c.path)
        << c.tail;
  }

  // A host program path has no drive or extension. setPathName puts a dot before an extension
  // given without one, so "$$$" becomes ".$$$".
  paths.programPath = "/opt/tym/tym";
  EXPECT_EQ(progpath::joinPath(progpath::resolveFileArgument(paths, "", "TYM", ".INI")), "/opt/tym/TYM.INI");
  EXPECT_EQ(progpath::setPathName("/opt/tym/tym", "TYM", "$$$"), "/opt/tym/TYM.$$$");
  EXPECT_EQ(progpath::setPathName("C:\\UTIL\\TYM.EXE", "TYM", ".INI"), "C:\\UTIL\\TYM.INI");
}

TEST(ProgpathTest, HostDirectory) {
  // Only '/' separates on the host. A path without one, even a DOS path with backslashes, lies in
  // ".", and "/TYM.INI" lies in "/", not in an empty directory.
  EXPECT_EQ(progpath::hostDirectory("/a/b/TYM.INI"), "/a/b");
  EXPECT_EQ(progpath::hostDirectory("/TYM.INI"), "/");
  EXPECT_EQ(progpath::hostDirectory("A:TYM.INI"), ".");
  EXPECT_EQ(progpath::hostDirectory("C:\\UTIL\\TYM.INI"), ".");
  // The DOS separator names the same directories on the host.
  EXPECT_EQ(progpath::hostPath("cfg\\sub/MY.CFG"), "cfg/sub/MY.CFG");
  EXPECT_EQ(progpath::hostPath("\\etc\\tym\\TYM.INI"), "/etc/tym/TYM.INI");
  // After hostPath turns each backslash into '/', a drive such as "C:" is just the first directory
  // name: "C:/UTIL".
  EXPECT_EQ(progpath::hostDirectory(progpath::hostPath("C:\\UTIL\\TYM.INI")), "C:/UTIL");
}

// The program is found as a shell would start it.
class ProgpathProgramLookupTest : public ::testing::Test {
 protected:
  // mkdtemp rewrites the trailing six X's in the buffer itself, which is why pattern.data() is
  // passed and pattern is then copied into root.
  void SetUp() override {
    std::string pattern = ::testing::TempDir() + "progpath.XXXXXX";
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    root = pattern;
  }
  void TearDown() override { fs::remove_all(root); }

  // The file is written first and then chmod sets its exact mode, so the execute bit the lookup
  // tests depend on does not come from the umask.
  std::string makeFile(const std::string& directory, mode_t mode) {
    fs::create_directories(root + "/" + directory);
    const std::string path = root + "/" + directory + "/tym";
    std::ofstream(path) << "#!/bin/sh\n";
    chmod(path.c_str(), mode);
    return path;
  }
  std::string root;
};

// A bare name is looked up in PATH entries in order, and the first executable regular file wins.
// The file in plain is not executable and dir's tym is a directory, so bin is found before later.
// A name holding a slash is returned unsearched. With no match, no PATH, or no argument at all,
// the result is the working directory joined with "tym".
TEST_F(ProgpathProgramLookupTest, ArgumentWithSlashPathSearchOrCurrentDirectory) {
  makeFile("plain", 0644);  // not executable: a shell passes it by
  fs::create_directories(root + "/dir/tym");  // a directory of that name too
  const std::string found = makeFile("bin", 0755);
  makeFile("later", 0755);
  const std::string path = root + "/plain:" + root + "/dir:" + root + "/bin:" + root + "/later";

  EXPECT_EQ(progpath::locateProgram("tym", path.c_str(), "/work"), found);
  EXPECT_EQ(progpath::locateProgram("./x/tym", path.c_str(), "/work"), "./x/tym");
  EXPECT_EQ(progpath::locateProgram("tym", "/nowhere", "/work"), "/work/tym");
  EXPECT_EQ(progpath::locateProgram("tym", nullptr, "/work"), "/work/tym");
  EXPECT_EQ(progpath::locateProgram(nullptr, path.c_str(), "/work"), "/work/tym");
  // An empty entry is the current directory.
  EXPECT_EQ(progpath::locateProgram("tym", ":/nowhere", root + "/bin"), found);
}

// With no TYM.INI beside the program, files go to XDG_CONFIG_HOME/tym/, which is marked to be
// created. Once a TYM.INI is written into bin, the same lookup picks bin and creates nothing. PATH
// is put back at the end.
TEST_F(ProgpathProgramLookupTest, FindProgramPathsLocatesTheProgramAndItsFileDirectory) {
  const std::string found = makeFile("bin", 0755);
  const char* oldPath = getenv("PATH");
  const std::string saved = oldPath != nullptr ? oldPath : "";
  setenv("PATH", (root + "/bin").c_str(), 1);
  unsetenv("TYM_DIR");
  setenv("XDG_CONFIG_HOME", (root + "/config").c_str(), 1);
  // The program's directory is the user's own, but holds no TYM.INI yet.
  progpath::ProgramPaths paths = progpath::findProgramPaths("tym");
  EXPECT_EQ(paths.programPath, found);
  EXPECT_EQ(paths.fileDirectory, root + "/config/tym/");
  EXPECT_TRUE(paths.createFileDirectory);
  EXPECT_EQ(paths.place, progpath::FilePlace::userConfiguration);
  std::ofstream(root + "/bin/TYM.INI") << "[tym]\n";
  paths = progpath::findProgramPaths("tym");
  EXPECT_EQ(paths.fileDirectory, root + "/bin/");
  EXPECT_FALSE(paths.createFileDirectory);
  EXPECT_EQ(paths.place, progpath::FilePlace::besideProgram);
  EXPECT_EQ(progpath::joinPath(progpath::resolveFileArgument(paths, "", "TYM", ".INI")), root + "/bin/TYM.INI");
  unsetenv("XDG_CONFIG_HOME");
  setenv("PATH", saved.c_str(), 1);
}

// TYM_DIR first; then the program's directory when it holds TYM.INI, whether
// or not the user may write there; then the user's configuration directory,
// also when the program's directory is the user's own to write (a build
// tree, ~/.local/bin).
TEST_F(ProgpathProgramLookupTest, FileDirectoryOfAnInstalledProgram) {
  using progpath::FilePlace;
  fs::create_directories(root + "/own");  // writable, no TYM.INI
  fs::create_directories(root + "/ro-ini");
  std::ofstream(root + "/ro-ini/TYM.INI") << "[tym]\n";
  // ro-ini is made unwritable to show that a TYM.INI beside the program is used even where the
  // user may not write. Its mode is restored at the end so the fixture can remove it.
  chmod((root + "/ro-ini").c_str(), 0555);
  const std::string absent = root + "/absent/bin";
  bool created = true;
  // Both outputs start at values the cases must overwrite, so each assertion shows
  // chooseFileDirectory set them.
  FilePlace place = FilePlace::named;
  const struct {
    std::string program;
    const char* tymDir;
    const char* configHome;
    const char* home;
    std::string directory;
    FilePlace place;
  } cases[] = {
      {root + "/own", "/etc/tym", "/c", "/h", "/etc/tym/", FilePlace::named},
      {root + "/ro-ini", "/etc/tym", "/c", "/h", "/etc/tym/", FilePlace::named},
      {root + "/ro-ini", "", "/c", "/h", root + "/ro-ini/", FilePlace::besideProgram},
      {root + "/ro-ini/", nullptr, nullptr, nullptr, root + "/ro-ini/", FilePlace::besideProgram},
      {root + "/own", "", "/c", "/h", "/c/tym/", FilePlace::userConfiguration},
      {root + "/own/", nullptr, nullptr, "/h", "/h/.config/tym/", FilePlace::userConfiguration},
      {absent, nullptr, "/c/", "/h", "/c/tym/", FilePlace::userConfiguration},
      {absent, "", "", "/h", "/h/.config/tym/", FilePlace::userConfiguration},
      // A relative XDG_CONFIG_HOME is ignored.
      {absent, nullptr, "relative", "/h/", "/h/.config/tym/", FilePlace::userConfiguration},
  };
  // A non-empty TYM_DIR wins; an empty or null one is passed over. An absolute XDG_CONFIG_HOME
  // comes next, then HOME plus "/.config". A trailing slash is never doubled: "/c/" gives
  // "/c/tym/". created is expected true exactly for the user configuration place.
  for (const auto& c : cases) {
    EXPECT_EQ(progpath::chooseFileDirectory(c.program, c.tymDir, c.configHome, c.home, &created, &place),
              c.directory)
        << c.program << " " << (c.configHome != nullptr ? c.configHome : "-");
    EXPECT_EQ(place, c.place) << c.program;
    EXPECT_EQ(created, c.place == FilePlace::userConfiguration) << c.program;
  }
  chmod((root + "/ro-ini").c_str(), 0755);
}

// Without an absolute HOME (and without TYM_DIR or an absolute
// XDG_CONFIG_HOME) there is no configuration directory: not "/", not the
// working directory. The place is named and refused with the reason, and
// nothing is made there; a file the user names elsewhere is not affected.
TEST_F(ProgpathProgramLookupTest, NoConfigurationDirectoryWithoutAnAbsoluteHome) {
  // Every HOME problem ends with this same advice.
  const std::string advice =
      ": TYM finds the user's configuration directory from HOME; set HOME, XDG_CONFIG_HOME or TYM_DIR to an "
      "absolute path";
  const struct {
    const char* configHome;
    const char* home;
    std::string directory;
    std::string problem;
  } cases[] = {
      {nullptr, nullptr, "$HOME/.config/tym/", "HOME is not set" + advice},
      {"relative", "", "$HOME/.config/tym/", "HOME is empty" + advice},
      {nullptr, "home", "home/.config/tym/", "HOME is not an absolute path" + advice},
      {"/c", nullptr, "/c/tym/", ""},
  };
  // The outputs start stale, so each one must be written. Without a usable HOME the place is still
  // named, using the literal "$HOME" when HOME is unset or empty and the relative value when it is
  // relative. created is false and problem gives the reason. An absolute XDG_CONFIG_HOME needs no
  // HOME and brings no problem.
  for (const auto& c : cases) {
    bool created = true;
    std::string problem = "stale";
    progpath::FilePlace place = progpath::FilePlace::named;
    EXPECT_EQ(progpath::chooseFileDirectory(root, nullptr, c.configHome, c.home, &created, &place, &problem),
              c.directory);
    EXPECT_EQ(problem, c.problem);
    EXPECT_EQ(created, c.problem.empty());
    EXPECT_EQ(place, progpath::FilePlace::userConfiguration);
  }
  // placeProblemOf reports the stored problem only for a file in that directory. makeFileDirectory
  // is run from root, so a relative directory it wrongly made would show up under root.
  progpath::ProgramPaths paths;
  paths.fileDirectory = "home/.config/tym/";
  paths.placeProblem = "HOME is not an absolute path" + advice;
  paths.createFileDirectory = true;  // even so, nothing is made
  EXPECT_EQ(progpath::placeProblemOf(paths, "home/.config/tym/TYM.INI"), paths.placeProblem);
  EXPECT_EQ(progpath::placeProblemOf(paths, root + "/TYM.INI"), "");
  const std::string working = fs::current_path();
  fs::current_path(root);
  progpath::makeFileDirectory(paths, "home/.config/tym/TYM.INI");
  EXPECT_FALSE(fs::exists(root + "/home"));
  fs::current_path(working);
}

// The configuration directory is made, for the user alone, when a file is
// first written there, and no other directory is.
TEST_F(ProgpathProgramLookupTest, MakesOnlyTheConfigurationDirectory) {
  // Only the directory that paths names is made, even when the file's path spells it with "/./".
  // It gets mode 0700, and nothing is made once createFileDirectory is false.
  progpath::ProgramPaths paths;
  paths.fileDirectory = root + "/home/.config/tym/";
  paths.createFileDirectory = true;
  progpath::makeFileDirectory(paths, root + "/other/TYM.INI");
  EXPECT_FALSE(fs::exists(root + "/other"));
  progpath::makeFileDirectory(paths, root + "/home/.config/./tym/TYM.INI");
  struct stat st {};
  ASSERT_EQ(stat((root + "/home/.config/tym").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  paths.createFileDirectory = false;
  fs::remove_all(root + "/home");
  progpath::makeFileDirectory(paths, root + "/home/.config/tym/TYM.INI");
  EXPECT_FALSE(fs::exists(root + "/home"));
}

// fullPath drops doubled slashes, "." segments and a trailing slash but leaves ".." unresolved. A
// relative path is joined to the working directory, whose "/" adds nothing, so no "//" results.
TEST(ProgpathTest, FullPath) {
  EXPECT_EQ(progpath::fullPath("/a//b/./c"), "/a/b/c");
  EXPECT_EQ(progpath::fullPath("/a/../b/"), "/a/../b");
  EXPECT_EQ(progpath::fullPath("/"), "/");
  const std::string here = fs::current_path().string();
  EXPECT_EQ(progpath::fullPath("./x/TYM.INI"), (here == "/" ? "" : here) + "/x/TYM.INI");
}

}  // namespace
}  // namespace tym
