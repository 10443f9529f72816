// Runs every cases/*.case file as its own test: a throw-away simulated PC in
// a fresh directory, one program run, and byte-for-byte comparisons of what
// it printed. The case format is described in README.md beside this file.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

extern char** environ;

namespace e2e {
namespace {

namespace fs = std::filesystem;

// A run that takes longer than this is stuck (a busy wait that never ends).
constexpr int runTimeoutSeconds = 60;

struct Section {
  std::string kind;  // setup, file, file-crlf, run, stdin, exit, stdout, stderr, check
  std::string argument;  // the rest of the header line
  std::vector<std::string> lines;
};

std::vector<Section> parseCase(const std::string& text) {
  std::vector<Section> sections;
  bool inComment = true;  // lines before the first section are comments
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("@@ ", 0) == 0) {
      std::string header = line.substr(3);
      inComment = header.rfind('#', 0) == 0;
      if (inComment) continue;
      size_t space = header.find(' ');
      sections.push_back({header.substr(0, space),
                          space == std::string::npos ? "" : header.substr(space + 1),
                          {}});
    } else if (!inComment) {
      sections.back().lines.push_back(line);
    }
  }
  return sections;
}

std::string joinLines(const std::vector<std::string>& lines, const char* end) {
  std::string text;
  for (const std::string& line : lines) text += line + end;
  return text;
}

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Input lines with \r \n \e \xHH \\ escapes; a final \c drops the LF.
std::string decodeInput(const std::vector<std::string>& lines) {
  std::string bytes;
  for (const std::string& line : lines) {
    bool newline = true;
    for (size_t i = 0; i < line.size(); ++i) {
      if (line[i] != '\\' || i + 1 == line.size()) {
        bytes += line[i];
        continue;
      }
      char kind = line[++i];
      if (kind == 'r') bytes += '\r';
      else if (kind == 'n') bytes += '\n';
      else if (kind == 'e') bytes += '\x1b';
      else if (kind == '\\') bytes += '\\';
      else if (kind == 'c' && i + 1 == line.size()) newline = false;
      else if (kind == 'x' && i + 2 < line.size() && hexDigit(line[i + 1]) >= 0 &&
               hexDigit(line[i + 2]) >= 0) {
        bytes += static_cast<char>(hexDigit(line[i + 1]) * 16 + hexDigit(line[i + 2]));
        i += 2;
      } else {
        bytes += '\\';
        bytes += kind;
      }
    }
    if (newline) bytes += '\n';
  }
  return bytes;
}

// What a case asks for, once its sections passed the format's rules.
struct Plan {
  std::vector<std::string> setup;
  std::string run;
  std::string input;
  std::vector<int> exitCodes;  // one per stage of the run's last pipeline; empty: all 0
  std::string out;
  std::string err;
  bool checkErr = false;
};

// "2 0" -> {2, 0}; false unless it is one or more exit codes.
bool parseExitCodes(const std::string& text, std::vector<int>* codes) {
  std::istringstream in(text);
  std::string word;
  while (in >> word) {
    if (word.size() > 3 || word.find_first_not_of("0123456789") != std::string::npos) return false;
    codes->push_back(std::stoi(word));
  }
  return !codes->empty() && std::all_of(codes->begin(), codes->end(), [](int c) { return c <= 255; });
}

// Checks each section against the format (README.md): a known kind, at most
// one of each kind but file and check, a header argument exactly where one
// belongs, and lines only where they mean something. Returns the first fault,
// or "" with *plan filled in.
std::string readPlan(const std::vector<Section>& sections, Plan* plan) {
  static const std::vector<std::string> once = {"setup", "run", "stdin", "exit", "stdout", "stderr"};
  std::vector<std::string> seen;
  for (const Section& s : sections) {
    const std::string where = "@@ " + s.kind + ": ";
    const bool single = std::find(once.begin(), once.end(), s.kind) != once.end();
    if (!single && s.kind != "file" && s.kind != "file-crlf" && s.kind != "check") {
      return "unknown section @@ " + s.kind;
    }
    if (single && std::find(seen.begin(), seen.end(), s.kind) != seen.end()) {
      return where + "given twice";
    }
    seen.push_back(s.kind);
    if (s.kind == "file" || s.kind == "file-crlf" || s.kind == "check") {
      if (s.argument.empty()) return where + "needs an argument";
    } else if (s.kind == "exit") {
      if (!parseExitCodes(s.argument, &plan->exitCodes)) return where + "not exit codes: " + s.argument;
      if (!s.lines.empty()) return where + "extra line: " + s.lines[0];
    } else if (s.kind == "run") {
      if (!s.argument.empty() && !s.lines.empty()) return where + "a command on the header and lines";
      plan->run = s.argument.empty() ? joinLines(s.lines, "\n") : s.argument;
      if (plan->run.find_first_not_of(" \t\n") == std::string::npos) return where + "no command";
    } else if (!s.argument.empty()) {
      return where + "takes no argument: " + s.argument;
    } else if (s.kind == "setup") {
      plan->setup = s.lines;
    } else if (s.kind == "stdin") {
      plan->input = decodeInput(s.lines);
    } else if (s.kind == "stdout") {
      plan->out = joinLines(s.lines, "\n");
    } else if (s.kind == "stderr") {
      plan->err = joinLines(s.lines, "\n");
      plan->checkErr = true;
    }
  }
  if (plan->run.empty()) return "no @@ run section";
  return "";
}

struct Outcome {
  int exitCode = -1;  // -1: killed or not started
  std::string out;
  std::string err;
  bool timedOut = false;
};

// bash -c command in directory, with the given environment and input.
Outcome runShell(const std::string& command, const fs::path& directory,
                 const std::vector<std::string>& environment,
                 const std::string& input) {
  Outcome outcome;
  fs::path inputFile = directory / ".e2e-stdin";
  std::ofstream(inputFile, std::ios::binary) << input;
  int outPipe[2], errPipe[2];
  if (pipe(outPipe) != 0 || pipe(errPipe) != 0) return outcome;
  std::vector<char*> envp;
  for (const std::string& entry : environment) envp.push_back(const_cast<char*>(entry.c_str()));
  envp.push_back(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    setpgid(0, 0);  // so a stuck run can be stopped with all it started
    int inFd = open(inputFile.c_str(), O_RDONLY);
    if (chdir(directory.c_str()) != 0 || inFd < 0) _exit(127);
    dup2(inFd, 0);
    dup2(outPipe[1], 1);
    dup2(errPipe[1], 2);
    close(inFd);
    close(outPipe[0]);
    close(outPipe[1]);
    close(errPipe[0]);
    close(errPipe[1]);
    const char* argv[] = {"bash", "-c", command.c_str(), nullptr};
    execve("/bin/bash", const_cast<char**>(argv), envp.data());
    _exit(127);
  }
  close(outPipe[1]);
  close(errPipe[1]);
  if (pid < 0) {
    close(outPipe[0]);
    close(errPipe[0]);
    return outcome;
  }
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(runTimeoutSeconds);
  pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
  std::string* sinks[2] = {&outcome.out, &outcome.err};
  int open = 2;
  while (open > 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      outcome.timedOut = true;
      kill(-pid, SIGKILL);
      break;
    }
    if (poll(fds, 2, static_cast<int>(left.count())) < 0) break;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buffer[4096];
      ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
      if (n > 0) {
        sinks[i]->append(buffer, static_cast<size_t>(n));
      } else {
        close(fds[i].fd);
        fds[i].fd = -1;
        --open;
      }
    }
  }
  for (pollfd& fd : fds) {
    if (fd.fd >= 0) close(fd.fd);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  if (WIFEXITED(status) && !outcome.timedOut) outcome.exitCode = WEXITSTATUS(status);
  fs::remove(inputFile);
  return outcome;
}

// TYM uses only a directory, and reads only a command file, that group and
// others may not write, whatever the umask of the test run.
void closeToOthers(const fs::path& directory) {
  fs::permissions(directory, fs::perms::group_write | fs::perms::others_write, fs::perm_options::remove);
}

// The programs are reached through links in the case's own bin/, so that a
// TYM.INI that a case puts beside the program is found inside the case
// directory and never in the build tree. HOME is the case's home/ (made by
// the first program that needs it), so that a command file TYM makes new
// lands in home/.config/tym and never in the home of whoever runs the tests;
// the user's own TYM_DIR and XDG_CONFIG_HOME are left out.
std::vector<std::string> caseEnvironment(const fs::path& directory) {
  const fs::path bin = directory / "bin";
  fs::create_directories(bin);
  closeToOthers(bin);
  for (const char* program : {"tym", "tymdemo", "simpc"}) {
    const fs::path built = fs::path(E2E_BIN_DIR) / program;
    if (fs::exists(built)) fs::create_symlink(built, bin / program);
  }
  std::vector<std::string> environment;
  std::string path = bin.string();
  for (char** entry = environ; *entry != nullptr; ++entry) {
    std::string text = *entry;
    if (text.rfind("SIMPC_DIR=", 0) == 0 || text.rfind("HOME=", 0) == 0 || text.rfind("TYM_DIR=", 0) == 0 ||
        text.rfind("XDG_CONFIG_HOME=", 0) == 0) {
      continue;
    }
    if (text.rfind("PATH=", 0) == 0) {
      path += ":" + text.substr(5);
      continue;
    }
    environment.push_back(text);
  }
  environment.push_back("PATH=" + path);
  environment.push_back("SIMPC_DIR=" + (directory / "pc").string());
  environment.push_back("HOME=" + (directory / "home").string());
  return environment;
}

// The runner refuses a case it would otherwise half-read.
TEST(E2ECaseFormat, MalformedCasesAreRefused) {
  const struct {
    const char* text;
    const char* fault;
  } cases[] = {
      {"@@ run\ntym\n@@ stdot\n", "unknown section @@ stdot"},
      {"@@ run tym\n@@ stdout\n@@ stdout\n", "@@ stdout: given twice"},
      {"@@ run tym\n@@ run tymdemo\n", "@@ run: given twice"},
      {"@@ run tym\nsimpc log\n", "@@ run: a command on the header and lines"},
      {"@@ run tym\n@@ exit 2\n0\n", "@@ exit: extra line: 0"},
      {"@@ run tym\n@@ exit two\n", "@@ exit: not exit codes: two"},
      {"@@ run tym\n@@ exit\n", "@@ exit: not exit codes: "},
      {"@@ run tym\n@@ stdout TYM\n", "@@ stdout: takes no argument: TYM"},
      {"@@ run tym\n@@ check\n", "@@ check: needs an argument"},
      {"@@ setup\nsimpc init\n", "no @@ run section"},
  };
  for (const auto& c : cases) {
    Plan plan;
    EXPECT_EQ(readPlan(parseCase(c.text), &plan), c.fault) << c.text;
  }
  Plan plan;
  ASSERT_EQ(readPlan(parseCase("# comment\n@@ run\ntym /I\nsimpc log\n@@ exit 1 0\n@@ # aside\nfree\n"), &plan), "");
  EXPECT_EQ(plan.run, "tym /I\nsimpc log\n");
  EXPECT_EQ(plan.exitCodes, (std::vector<int>{1, 0}));
}

class CaseTest : public ::testing::Test {
 public:
  explicit CaseTest(fs::path file) : file_(std::move(file)) {}

  void TestBody() override {
    std::ifstream in(file_, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    std::vector<Section> sections = parseCase(text.str());

    std::string base = ::testing::TempDir() + "e2e.XXXXXX";
    std::vector<char> name(base.begin(), base.end());
    name.push_back('\0');
    const char* made = mkdtemp(name.data());
    ASSERT_NE(made, nullptr) << "cannot make a temporary directory in " << base;
    fs::path directory = made;
    std::vector<std::string> environment = caseEnvironment(directory);

    runCase(sections, directory, environment);
    if (HasFailure()) {
      std::cout << "case directory kept: " << directory << "\n";
    } else {
      fs::remove_all(directory);
    }
  }

 private:
  void runCase(const std::vector<Section>& sections, const fs::path& directory,
               const std::vector<std::string>& environment) {
    Plan plan;
    const std::string fault = readPlan(sections, &plan);
    ASSERT_EQ(fault, "") << file_ << ": not a valid case";

    for (const Section& s : sections) {
      if (s.kind != "file" && s.kind != "file-crlf") continue;
      fs::path target = directory / s.argument;
      fs::create_directories(target.parent_path());
      closeToOthers(target.parent_path());
      std::ofstream(target, std::ios::binary) << joinLines(s.lines, s.kind == "file" ? "\n" : "\r\n");
      closeToOthers(target);  // TYM refuses a command file that others may write
    }
    for (const std::string& command : plan.setup) {
      if (command.empty()) continue;
      Outcome setup = runShell(command, directory, environment, "");
      ASSERT_EQ(setup.exitCode, 0) << "setup failed: " << command << "\n" << setup.out << setup.err;
    }

    // The exit codes of every stage of the run's last pipeline, which bash
    // still holds in PIPESTATUS when it exits; a run that replaced the shell
    // (exec) leaves no record, and then its own exit code stands.
    const fs::path statusFile = directory.string() + ".pipestatus";
    const std::string traced =
        "trap 'echo \"${PIPESTATUS[*]}\" >" + statusFile.string() + "' EXIT\n" + plan.run;
    Outcome result = runShell(traced, directory, environment, plan.input);
    ASSERT_FALSE(result.timedOut) << "run took over " << runTimeoutSeconds << " s: " << plan.run;
    std::vector<int> stages;
    std::string recorded;
    std::getline(std::ifstream(statusFile), recorded);
    fs::remove(statusFile);
    parseExitCodes(recorded, &stages);
    std::vector<int> actual = stages.size() > 1 ? stages : std::vector<int>{result.exitCode};
    std::vector<int> expected = plan.exitCodes.empty() ? std::vector<int>(actual.size(), 0) : plan.exitCodes;

    EXPECT_EQ(plan.out, result.out) << "@@ stdout of: " << plan.run;
    if (plan.checkErr) {
      EXPECT_EQ(plan.err, result.err) << "@@ stderr of: " << plan.run;
    }
    EXPECT_EQ(expected, actual) << "@@ exit of: " << plan.run
                                << "\n(one code per stage when the run ends in a pipeline)\n"
                                << result.err;

    for (const Section& s : sections) {
      if (s.kind != "check") continue;
      Outcome check = runShell(s.argument, directory, environment, "");
      EXPECT_EQ(joinLines(s.lines, "\n"), check.out) << "@@ check " << s.argument << "\n" << check.err;
    }
  }

  fs::path file_;
};

// Test names allow letters, digits and underscores only.
std::string testName(const fs::path& file) {
  std::string name = file.stem().string();
  for (char& c : name) {
    if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
  }
  return name;
}

void registerCases(const fs::path& directory) {
  std::vector<fs::path> files;
  for (const auto& entry : fs::directory_iterator(directory)) {
    if (entry.path().extension() == ".case") files.push_back(entry.path());
  }
  std::sort(files.begin(), files.end());
  for (const fs::path& file : files) {
    std::string fileText = file.string();
    ::testing::RegisterTest("E2E", testName(file).c_str(), nullptr, nullptr,
                            fileText.c_str(), 0,
                            [file]() -> ::testing::Test* { return new CaseTest(file); });
  }
}

}  // namespace
}  // namespace e2e

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  e2e::registerCases(E2E_CASES_DIR);
  return RUN_ALL_TESTS();
}
