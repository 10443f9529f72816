#include "files/cmdfile.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "time/calendar.h"
#include "tym/testkit/fault_injection.h"
#include "files/progpath.h"
#include "files/safefile.h"
#include "tym/testkit/support.h"
#include "clocks/warning.h"

namespace tym {
namespace {

namespace fs = std::filesystem;
using testkit::contents;
using testkit::modeOf;
using testkit::writeText;

// Lines joined with CR LF, each ended by it.
std::string crlf(std::initializer_list<const char*> lines) {
  std::string text;
  for (const char* line : lines) text += std::string(line) + "\r\n";
  return text;
}

// Lines each ended by LF.
std::string lf(std::initializer_list<const char*> lines) {
  std::string text;
  for (const char* line : lines) text += std::string(line) + "\n";
  return text;
}

const char* const aLine = "A=+1.25";
const char* const lLine = "L=1993-05-02,08:00:00,+0.37";
const char* const wLine = "W=N-0/00:10:00,+1/00:00:00,1993-05-02,08:00:00";
const char* const mLine1 = "M=-3.00,1993-05-01,18:30:00";
const char* const mLine2 = "M=+0.07,1993-05-02,06:00:05";

warning::WarningRange rangeInForce() {
  const driverlink::ClockTime last{1993, 5, 2, 8, 0, 0, 0};
  return warning::WarningRange{calendar::seconds(600), calendar::seconds(86400), calendar::instantOf(last), true, 0};
}
const warning::WarningRange noRange{{0}, {0}, {0}, false, 1};

class CmdfileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = ::testing::TempDir() + "cmdfile.XXXXXX";
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    root = pattern;
    progpath::ProgramPaths paths;
    paths.programPath = root + "/tym";
    commandFile = cmdfile::commandFileOf(paths);
    iniPath = root + "/TYM.INI";
    temporaryPath = root + "/TYM.$$$";
  }
  void TearDown() override {
    cmdfile::releaseCommandFile(commandFile);
    fs::remove_all(root);
  }


  std::vector<std::string> read(const char* argument, cmdfile::ReadMode mode) {
    std::vector<std::string> table;
    const std::optional<int> count = cmdfile::readCommandSection(commandFile, argument, &table, 20, mode);
    EXPECT_TRUE(count.has_value()) << argument;
    EXPECT_EQ(table.size(), static_cast<size_t>(count.value_or(0))) << argument;
    return table;
  }

  // One update with the fixture's records; its output is kept in printed
  // and errors.
  // The run's lines: a new A= with no M= lines, the L= line, count M= lines
  // and the W= line of a range in force.
  cmdfile::Update update(bool newDaily, int16_t count, const warning::WarningRange& range) {
    cmdfile::SectionLines lines;
    if (newDaily) {
      lines.daily = aLine;
      lines.manual = std::vector<std::string>();
    } else if (count != 0) {
      lines.manual = std::vector<std::string>{mLine1, mLine2};
      lines.manual->resize(static_cast<size_t>(count));
    }
    lines.last = lLine;
    if (range.inForce) lines.warning = warning::formatWarningLine(range);
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    const cmdfile::Update result = cmdfile::updateCommandSection(commandFile, lines);
    std::fflush(stdout);
    errors = ::testing::internal::GetCapturedStderr();
    printed = ::testing::internal::GetCapturedStdout();
    return result;
  }

  std::string root;
  cmdfile::CommandFile commandFile;  // the run's command file
  std::string iniPath;
  std::string temporaryPath;
  std::string printed;
  std::string errors;
};

TEST_F(CmdfileTest, ReadsTheStoredFunctionsOfTheSection) {
  const std::string longComment = "C=D " + std::string(140, 'x') + "Q=1";  // read whole: no function "Q=1"
  const struct {
    std::string file;
    cmdfile::ReadMode mode;
    std::vector<std::string> entries;
    std::vector<int> lines;
  } cases[] = {
      {"; x\r\n[TYM]\r\nC=A   ; comment\r\n\r\n  B=1\r\n\tB=2\r\n;A=+1\r\nW=1,1\t;tab\r\n[other]\r\nD=1\r\n",
       cmdfile::ReadMode::All, {"C=A", "W=1,1"}, {3, 8}},
      {"[tym]\nC=A\nm=+1.00\na=+0.50\nl=x\n/I\n", cmdfile::ReadMode::Adjustments, {"m=+1.00", "a=+0.50", "l=x"}, {3, 4, 5}},
      // A blank and a comment may follow the header; a byte order mark may
      // stand before the file's first line; a blank before the header is no
      // header.
      {"[tym] \nC=A\n", cmdfile::ReadMode::All, {"C=A"}, {2}},
      {"[Tym]\t; boot\r\nC=A\r\n", cmdfile::ReadMode::All, {"C=A"}, {2}},
      {"\xEF\xBB\xBF[tym]\r\nC=A\r\n", cmdfile::ReadMode::All, {"C=A"}, {2}},
      {"\xEF\xBB\xBF; x\n\xEF\xBB\xBF[tym]\nC=A\n", cmdfile::ReadMode::All, {}, {}},
      {"[tym]x\nC=A\n", cmdfile::ReadMode::All, {}, {}},
      {" [tym]\nC=A\n", cmdfile::ReadMode::All, {}, {}},
      {"C=A\n[tym]", cmdfile::ReadMode::All, {}, {}},  // a header without line end
      {"[tym]\n" + longComment + "\nR=A\n", cmdfile::ReadMode::All, {"C=D", "R=A"}, {2, 3}},
  };
  for (const auto& c : cases) {
    writeText(iniPath, c.file);
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(read("/I", c.mode), c.entries) << c.file;
    std::fflush(stdout);
    const std::string said = ::testing::internal::GetCapturedStdout();
    // Without a header the file is said, with its full path.
    EXPECT_EQ(commandFile.sectionMissing, c.entries.empty()) << c.file;
    EXPECT_EQ(said, c.entries.empty()
                        ? "\n[tym] section not found in " + iniPath + ": no stored functions read.\n"
                        : "")
        << c.file;
    std::vector<std::string> locations;
    std::vector<std::string> expected;
    for (size_t i = 0; i < c.entries.size(); ++i) {
      locations.push_back(cmdfile::storedLocation(commandFile, static_cast<int>(i)));
      expected.push_back(root + "/TYM.INI:" + std::to_string(c.lines[i]));
    }
    EXPECT_EQ(locations, expected) << c.file;
    EXPECT_EQ(cmdfile::storedLocation(commandFile, static_cast<int>(c.entries.size())), "");
    cmdfile::releaseCommandFile(commandFile);
  }
}

TEST_F(CmdfileTest, FileNamesAndTheReadOnlyMark) {
  writeText(root + "/MY.CFG", "[tym]\nC=A\n");
  EXPECT_EQ(read(("/I" + root + "/MY.CFG,c").c_str(), cmdfile::ReadMode::All), std::vector<std::string>{"C=A"});
  EXPECT_TRUE(commandFile.allowReadOnlyUpdate);
  EXPECT_EQ(commandFile.name, "MY");
  EXPECT_EQ(commandFile.extension, ".CFG");
  EXPECT_EQ(commandFile.path, root + "/MY.CFG");
  cmdfile::releaseCommandFile(commandFile);
  commandFile = cmdfile::commandFileOf(commandFile.paths);  // a new run
  EXPECT_EQ(commandFile.path, iniPath);

  EXPECT_TRUE(read("/m,X", cmdfile::ReadMode::Adjustments).empty());  // no TYM.INI: nothing, no message
  EXPECT_FALSE(commandFile.allowReadOnlyUpdate);
  EXPECT_EQ(commandFile.path, iniPath);
}

// Beyond the limit only the drift records are read; every other line left
// out is said with its place.
TEST_F(CmdfileTest, TwentyUsableLinesAtMostButEveryDriftRecord) {
  std::string file = "[tym]\n";
  for (int i = 0; i < 20; ++i) file += "A=" + std::to_string(i) + "\n;comment\n\n";
  writeText(iniPath, file);
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(read("/I", cmdfile::ReadMode::All).size(), 20u);
  cmdfile::releaseCommandFile(commandFile);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");

  EXPECT_EQ(commandFile.droppedLines, 0);

  writeText(iniPath, file + "C=A\nL=1993-05-01,00:00:00,+0.00\n/B x\nM=+1.00\n[next]\nD=1\n");
  ::testing::internal::CaptureStdout();
  const std::vector<std::string> entries = read("/I", cmdfile::ReadMode::All);
  std::fflush(stdout);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "\nWarning: Command file [tym] section too long.\nNot read: C=A at " + iniPath + ":62\nNot read: /B at " +
                iniPath + ":64\n");
  EXPECT_EQ(commandFile.droppedLines, 2);
  ASSERT_EQ(entries.size(), 22u);
  EXPECT_EQ(entries[19], "A=19");
  EXPECT_EQ(entries[20], "L=1993-05-01,00:00:00,+0.00");
  EXPECT_EQ(entries[21], "M=+1.00");
  EXPECT_EQ(cmdfile::storedLocation(commandFile, 21), iniPath + ":65");
}

TEST_F(CmdfileTest, RewritesTheSection) {
  // Read whole: its tail is no L= line.
  const std::string longLine = ";" + std::string(143, 'y') + "L=tail";
  const warning::WarningRange inForce = rangeInForce();
  const struct {
    const char* what;
    bool hasFile;
    std::string file;
    bool newDaily;
    int16_t count;
    const warning::WarningRange& range;
    std::string expected;
  } cases[] = {
      {"new file after A=", false, "", true, 2, noRange, lf({"[tym]", aLine, lLine})},
      {"new file with W= and M=", false, "", false, 2, inForce, lf({"[tym]", wLine, mLine1, mLine2})},
      // The A= written leaves one L= record to count from.
      {"other sections kept, A= W= replaced, L= appended, M= dropped", true,
       "; top\n[pre]\nx=1\n[TYM]\nC=A   ; comment\na=+0.10\nM=+1.00,1993-04-01,10:00:00\nw=1,1\n\n[post]\nL=keep\n",
       true, 2, inForce,
       lf({"; top", "[pre]", "x=1", "[TYM]", "C=A   ; comment", aLine, wLine, "", lLine, "[post]", "L=keep"})},
      {"A= and L= appended in order", true, "[tym]\r\nC=A\r\n[post]\r\n", true, 0, noRange,
       crlf({"[tym]", "C=A", aLine, lLine, "[post]"})},
      // A second L= would apply the daily adjustment again.
      {"only L=: M= stays, one L= left", true,
       "[tym]\nM=+1.00,1993-04-01,10:00:00\nL=1993-01-01,00:00:00,+0.00\nl=dup\nW=1,1\n" + longLine + "\n", false, 0,
       noRange, lf({"[tym]", "M=+1.00,1993-04-01,10:00:00", lLine, "W=1,1", longLine.c_str()})},
      {"M= moved to the section end", true, "[tym]\nM=+9.99,1993-01-01,00:00:00\nC=A\n[x]\n", false, 2, inForce,
       lf({"[tym]", "C=A", wLine, mLine1, mLine2, "[x]"})},
      {"last line without line end", true, "[tym]\nC=A", true, 0, noRange, lf({"[tym]", "C=A", aLine, lLine})},
      {"each copied line keeps its end, new lines take the first", true, "[tym]\r\nC=A\nL=x\r\nR=A", true, 0,
       noRange, "[tym]\r\nC=A\n" + crlf({lLine, "R=A", aLine})},
      // The user's notes stay on the lines that replace theirs; a pending
      // mark left by a killed run does not.
      {"comments kept, byte order mark kept, header with a comment", true,
       "\xEF\xBB\xBF[tym]  ; boot\na=+0.10 ; measured\nL=x pending\t; since May\nW=1,1\t; a week\n", true, 0,
       inForce,
       lf({"\xEF\xBB\xBF[tym]  ; boot", "A=+1.25 ; measured", "L=1993-05-02,08:00:00,+0.37\t; since May",
           "W=N-0/00:10:00,+1/00:00:00,1993-05-02,08:00:00\t; a week"})},
      {"a bare pending mark goes whole", true, "[tym]\nL=x pending\n", false, 0, noRange, lf({"[tym]", lLine})},
  };
  const mode_t mask = umask(022);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove(iniPath);
    if (c.hasFile) writeText(iniPath, c.file);
    EXPECT_EQ(update(c.newDaily, c.count, c.range), cmdfile::Update::Done);
    EXPECT_EQ(contents(iniPath), c.expected);
    struct stat st {};
    ASSERT_EQ(stat(iniPath.c_str(), &st), 0);
    if (!c.hasFile) {
      EXPECT_EQ(st.st_mode & 07777, 0600u);  // whatever the umask
    }
    EXPECT_EQ(printed, "");
    EXPECT_FALSE(fs::exists(temporaryPath));
  }
  umask(mask);
}

// A record kept before the clock set carries "pending" until it is kept
// again; a reading tells which stored L= carries it.
TEST_F(CmdfileTest, APendingRecordIsMarkedUntilSettled) {
  writeText(iniPath, "[tym]\r\nA=+1.25\r\nL=1993-01-01,00:00:00,+0.00 ; old\r\nC=A\r\nL=dup\r\n");
  EXPECT_EQ(cmdfile::recordLastAdjustment(commandFile, lLine, cmdfile::RecordMark::Pending),
            cmdfile::Update::Done);
  // The comment stays, after the mark.
  EXPECT_EQ(contents(iniPath), crlf({"[tym]", "A=+1.25", "L=1993-05-02,08:00:00,+0.37 pending ; old", "C=A"}));
  EXPECT_EQ(read("/I", cmdfile::ReadMode::All), (std::vector<std::string>{"A=+1.25", lLine, "C=A"}));
  EXPECT_FALSE(cmdfile::isPendingRecord(commandFile, 0));
  EXPECT_TRUE(cmdfile::isPendingRecord(commandFile, 1));
  EXPECT_FALSE(cmdfile::isPendingRecord(commandFile, 3));  // no such entry

  EXPECT_EQ(cmdfile::recordLastAdjustment(commandFile, lLine, cmdfile::RecordMark::Settled),
            cmdfile::Update::Done);
  EXPECT_EQ(contents(iniPath), crlf({"[tym]", "A=+1.25", "L=1993-05-02,08:00:00,+0.37 ; old", "C=A"}));
  read("/I", cmdfile::ReadMode::All);
  EXPECT_FALSE(cmdfile::isPendingRecord(commandFile, 1));

  // Only the comment's first word, on an L= line, is the mark.
  const struct {
    const char* line;
    bool pending;
  } marks[] = {{"L=x\tpending since 1993", true}, {"l=x  pending", true}, {"L=x pendingly", false},
               {"L=x ; pending", false},        {"C=A pending", false},  {"L=pending", false}};
  for (const auto& m : marks) {
    SCOPED_TRACE(m.line);
    writeText(iniPath, std::string("[tym]\n") + m.line + "\n");
    read("/I", cmdfile::ReadMode::All);
    EXPECT_EQ(cmdfile::isPendingRecord(commandFile, 0), m.pending);
  }
}

// Without an L= line (the record holds no time: the calendar clock could
// not be read) the L= lines stay as they are, and a new A= adds none.
TEST_F(CmdfileTest, WithoutAnLLineTheLLinesStayAlone) {
  for (const std::string& old :
       {std::string("[tym]\nL=1993-01-01,00:00:00,+0.00 x\nL=dup\n"), std::string("[tym]\n")}) {
    writeText(iniPath, old);
    cmdfile::SectionLines lines;
    lines.daily = aLine;
    lines.manual = std::vector<std::string>();
    EXPECT_EQ(cmdfile::updateCommandSection(commandFile, lines), cmdfile::Update::Done);
    EXPECT_EQ(contents(iniPath), old + "A=+1.25\n");
  }
}

TEST_F(CmdfileTest, AFileWithoutTheSectionIsLeftAlone) {
  writeText(iniPath, "[other]\nC=A\n");
  EXPECT_EQ(update(true, 0, noRange), cmdfile::Update::NotKept);
  EXPECT_EQ(printed, "\nFile TYM.INI does not belong to TYM.\n[tym] section not found.\nFile not updated.\n\n");
  EXPECT_EQ(contents(iniPath), "[other]\nC=A\n");
  EXPECT_FALSE(fs::exists(temporaryPath));
}

TEST_F(CmdfileTest, ReadOnlyFilesNeedTheMarkAndStayReadOnly) {
  const std::string old = "[tym]\r\nC=A\r\n";
  writeText(iniPath, old);
  chmod(iniPath.c_str(), 0444);
  EXPECT_EQ(update(true, 0, noRange), cmdfile::Update::Failed);
  EXPECT_EQ(printed, "\nUnable to update TYM.INI.\nFile change not allowed.\n");
  EXPECT_EQ(contents(iniPath), old);

  read("/I,C", cmdfile::ReadMode::All);
  EXPECT_EQ(update(true, 0, noRange), cmdfile::Update::Done);
  EXPECT_EQ(contents(iniPath), crlf({"[tym]", "C=A", aLine, lLine}));
  EXPECT_EQ(modeOf(iniPath), 0444u);

  fs::remove(iniPath);
  writeText(iniPath, old);
  chmod(iniPath.c_str(), 0640);
  EXPECT_EQ(update(true, 0, noRange), cmdfile::Update::Done);
  EXPECT_EQ(modeOf(iniPath), 0640u);

  if (geteuid() != 0) {  // root reads any file
    chmod(iniPath.c_str(), 0200);
    EXPECT_EQ(update(true, 0, noRange), cmdfile::Update::Failed);  // unreadable: rewriting would lose it
    EXPECT_EQ(printed, "\nUnable to update TYM.INI.\nFile change not allowed.\n");
    chmod(iniPath.c_str(), 0640);
    EXPECT_EQ(contents(iniPath), crlf({"[tym]", "C=A", aLine, lLine}));
  }

  fs::remove(iniPath);
  fs::create_directory(iniPath);
  EXPECT_EQ(update(true, 0, noRange), cmdfile::Update::Failed);  // ",C" does not allow a directory
  EXPECT_EQ(printed, "\nUnable to update TYM.INI.\nFile change not allowed.\n");
}

// Whoever may write the command file could plant C=D or R=A for the boot
// run: a file that group or others may write is refused on reading and on
// rewriting, with its path and the reason, and left as it is. A file kept
// gets no permission bit that it lacked.
TEST_F(CmdfileTest, AFileOthersMayWriteIsRefused) {
  const std::string old = "[tym]\nC=D\n";
  writeText(iniPath, old);
  const std::string reason = iniPath + ": writable by group or others (mode 0666); TYM uses only a file closed to "
                                       "others (chmod go-w)\n";
  chmod(iniPath.c_str(), 0666);
  std::vector<std::string> table;
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(cmdfile::readCommandSection(commandFile, "/I", &table, 20, cmdfile::ReadMode::All).has_value());
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), reason);
  EXPECT_TRUE(table.empty());
  cmdfile::releaseCommandFile(commandFile);
  EXPECT_EQ(update(true, 0, noRange), cmdfile::Update::Failed);
  EXPECT_EQ(errors, reason);
  EXPECT_EQ(contents(iniPath), old);
  EXPECT_EQ(modeOf(iniPath), 0666u);

  chmod(iniPath.c_str(), 04640);  // a set-id bit is no bit a text file keeps
  EXPECT_EQ(update(true, 0, noRange), cmdfile::Update::Done);
  EXPECT_EQ(modeOf(iniPath), 0640u);
}

// A file the user named must be there: the run ends (nothing returned),
// said with the full path. The default one may be missing.
TEST_F(CmdfileTest, ANamedFileThatIsMissingEndsTheRun) {
  std::vector<std::string> table;
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(cmdfile::readCommandSection(commandFile, ("/I" + root + "/MY.CFG").c_str(), &table, 20,
                                           cmdfile::ReadMode::All)
                   .has_value());
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), root + "/MY.CFG: No such file or directory\n");
  cmdfile::releaseCommandFile(commandFile);
  commandFile = cmdfile::commandFileOf(commandFile.paths);
  EXPECT_EQ(cmdfile::readCommandSection(commandFile, "/I", &table, 20, cmdfile::ReadMode::All), 0);
}

TEST_F(CmdfileTest, TemporaryNameTakenByALink) {
  const std::string old = "[tym]\r\nC=A\r\n";
  writeText(iniPath, old);
  writeText(root + "/victim", "precious");
  ASSERT_EQ(symlink((root + "/victim").c_str(), temporaryPath.c_str()), 0);
  EXPECT_EQ(update(true, 0, noRange), cmdfile::Update::Failed);
  EXPECT_EQ(printed, "\nUnable to update TYM.INI.  Disk full, read-only sub-directory, or system error.\n");
  EXPECT_EQ(contents(iniPath), old);
  EXPECT_EQ(contents(root + "/victim"), "precious");
}

TEST_F(CmdfileTest, EveryFailingOperationLeavesTheOldOrTheWholeNewFile) {
  const std::string old = crlf({"[pre]", "x=1", "[tym]", "C=A", "L=1993-01-01,00:00:00,+0.00", "[post]", "y=2"});
  const std::string updated =
      crlf({"[pre]", "x=1", "[tym]", "C=A", lLine, aLine, wLine, "[post]", "y=2"});
  using testkit::failAt;
  using testkit::operations;
  const testkit::ScopedSafefile scoped(testkit::countedOps);
  bool completed = false;
  for (failAt = 1; !completed && failAt < 50; ++failAt) {
    SCOPED_TRACE("failing operation " + std::to_string(failAt));
    fs::remove(iniPath);
    writeText(iniPath, old);
    operations = 0;
    const cmdfile::Update result = update(true, 0, rangeInForce());
    completed = operations < failAt;
    const std::string now = contents(iniPath);
    EXPECT_TRUE(now == old || now == updated) << now;
    EXPECT_FALSE(fs::exists(temporaryPath));
    if (now == old) {
      // Before the rename: the run ends with exit code 3, except a failed
      // rename, which the run survives with its message.
      EXPECT_TRUE((result == cmdfile::Update::Failed) || printed == "\nUnable to create " + iniPath + ".\n")
          << printed;
    } else {
      EXPECT_EQ(result, cmdfile::Update::Done);
    }
    EXPECT_TRUE(completed || !(printed + errors).empty());  // every failure is reported
  }
  EXPECT_TRUE(completed);
  EXPECT_GE(failAt, 9);  // create, write, mode, flush, close, rename and the directory sync were each failed
  EXPECT_EQ(contents(iniPath), updated);
}

}  // namespace
}  // namespace tym
