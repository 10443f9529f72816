// tym_soak: plays a user's random sessions on drifting virtual simulated PCs
// for simulated years and checks, after every run of tym, what the README
// promises about the clocks, the command file and the exit code.
//
// Each session is a fresh directory with its own machine (SIMPC_DIR), command
// file directory (TYM_DIR) and HOME. A session starts the machine at a
// random date with a random drift; each step advances time, sometimes lets
// the user set the calendar clock to true time and record it with M=, then
// runs tym with random command-line functions and/or /I with a random [tym]
// section, sometimes killed on the way. The programs run as processes; the
// invariants are judged from `simpc status`, `simpc truth`, `simpc dos`, the
// command file and what tym printed.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

// The environment handed to each child is built from Session::env, never from this process's
// variables, so the TZ that localOffsetSeconds sets here does not reach tym or simpc.
extern char** environ;

namespace {

namespace fs = std::filesystem;

// ---------------------------------------------------------------- options

struct Options {
  uint64_t seed = 0;
  bool seedGiven = false;
  // main turns this into a session count by rounding up: 300 runs at 40 per session gives 8
  // sessions.
  long runs = 300;
  // A positive value overrides the count that main derives from runs.
  long sessions = 0;         // 0: runs / runsPerSession
  long runsPerSession = 40;
  // Negative means every session; a value K also raises the session count to at least K + 1, so
  // session K exists to be replayed.
  long onlySession = -1;     // replay one session of the seed
  // Directory holding the tym and simpc executables; main fills it from /proc/self/exe when empty
  // and refuses to start if either program is not executable there.
  std::string bin;
  // Parent for the run's unique mkdtemp directory; main replaces it with that directory's path
  // before any worker starts.
  std::string work;
  bool keep = false;
  bool quiet = false;
  // Number of forked worker processes, limited by parseOptions to 1..64; worker w plays sessions
  // w, w + jobs, w + 2·jobs and so on.
  int jobs = 1;
  int shown = 3;             // violations printed in full per invariant
  // Wall-clock limit for every child, tym and simpc alike; runProgram kills a child that passes it
  // and marks it hung.
  double hangSeconds = 20.0;
};

// ---------------------------------------------------------------- invariants

enum Invariant : int {
  CalendarError = 0,  // the calendar clock moved by other than the correction due
  DosZone,            // the DOS clock is not the calendar clock plus the zone rule's offset
  Accounting,         // a correction lost or doubled (L= record against the clock)
  ExitCode,           // 0 although something was refused, lost or left undone
  FileRefused,        // a line that tym wrote is refused by a later run
  HangCrash,          // a run over the time limit, or a signal that was not ours
  KillRecovery,       // a kill left the driver in a temporary mode, and nothing said
  // Suspect findings are printed and counted, but main leaves them out of the total that decides
  // the exit code.
  Suspect,            // not clearly a promise; listed apart
  // Sizes the name table, Figures::violations and main's example lists, so a new invariant must
  // come before it and also get a name.
  InvariantCount
};

// Expects 0..InvariantCount-1; the names are listed in the same order as the enum values, with no
// range check.
const char* invariantName(int which) {
  static const char* const names[InvariantCount] = {
      "calendar clock moved by other than the correction due",
      "DOS clock off the zone rule",
      "correction lost or doubled",
      "exit code hides a failure",
      "file written by tym refused later",
      "hang or crash",
      "temporary connection mode left by a kill, unsaid",
      "suspect (not clearly promised)",
  };
  return names[which];
}

// ---------------------------------------------------------------- time

// Days from 1970-01-01 of a proleptic Gregorian date.
int64_t daysFromCivil(int64_t y, int64_t m, int64_t d) {
  // Counting years from March puts each leap day at the end of its year; January and February
  // belong to the year before. Worked value: 1970-01-01 gives y 1969, era 4, yoe 369, doy 306, doe
  // 135080, and 4·146097 + 135080 − 719468 = 0.
  y -= m <= 2;
  // Rounds the 400-year era toward minus infinity, so years before 0 still land in the right era.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  // Day of the year counted from 1 March: month 3 maps to 0 and month 1 maps to 10. The (153·m +
  // 2) / 5 term adds up the month lengths 31, 30, 31, 30, 31 without a table.
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // Days from 0000-03-01 to the date, shifted so that 1970-01-01 is day 0.
  return era * 146097 + doe - 719468;
}

struct Civil {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0, hundredths = 0;
};

// Inverse of hundredthsOf: splits hundredths since 1970 into a floored day count and a time of
// day. For t = −1, days is 0 and rest is −1; the adjustment makes them −1 and 8639999, which is
// 1969-12-31 23:59:59.99.
Civil civilFromHundredths(int64_t t) {
  int64_t days = t / 8640000;
  int64_t rest = t % 8640000;
  if (rest < 0) {
    rest += 8640000;
    --days;
  }
  // Moves the day count back to the March-based era scale that daysFromCivil uses, so the two
  // functions are exact inverses.
  const int64_t z = days + 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  // Year of the era, with the leap days taken out at 4, 100 and 400 years.
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  Civil c;
  c.day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  c.month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  // January and February belong to the next civil year, because the computed year starts in March.
  c.year = static_cast<int>(yoe + era * 400 + (c.month <= 2));
  c.hour = static_cast<int>(rest / 360000);
  c.minute = static_cast<int>(rest / 6000 % 60);
  c.second = static_cast<int>(rest / 100 % 60);
  c.hundredths = static_cast<int>(rest % 100);
  return c;
}

// Whole seconds first, then hundredths: 1970-01-02 00:00:00.00 gives 86400 · 100 = 8640000.
int64_t hundredthsOf(const Civil& c) {
  return (daysFromCivil(c.year, c.month, c.day) * 86400 + c.hour * 3600 + c.minute * 60 + c.second) * 100 +
         c.hundredths;
}

// "YYYY-MM-DD hh:mm:ss[.cc]" (a ',' may stand for the blank, as in L=).
std::optional<int64_t> parseTime(std::string_view text) {
  // Every field starts at 0, so a missing hundredths part leaves 0.
  Civil c;
  char sep = 0;
  const std::string s(text);
  // %c takes any single character between date and time, so "2024-03-01 12:00:00" and
  // "2024-03-01,12:00:00" both parse.
  int got = std::sscanf(s.c_str(), "%d-%d-%d%c%d:%d:%d.%d", &c.year, &c.month, &c.day, &sep, &c.hour, &c.minute,
                        &c.second, &c.hundredths);
  // Fewer than 7 fields means no full date and time; the caller gets nothing.
  if (got < 7) return std::nullopt;
  if (got == 7) c.hundredths = 0;
  return hundredthsOf(c);
}

// Prints zero-padded fields; with hundredths false the fraction is dropped, as the L= lines built
// in step() need.
std::string formatTime(int64_t t, bool hundredths = true) {
  const Civil c = civilFromHundredths(t);
  char buffer[48];
  if (hundredths) {
    std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02d %02d:%02d:%02d.%02d", c.year, c.month, c.day, c.hour,
                  c.minute, c.second, c.hundredths);
  } else {
    std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02d %02d:%02d:%02d", c.year, c.month, c.day, c.hour, c.minute,
                  c.second);
  }
  return buffer;
}

// An amount of hundredths as tym writes it: sign, seconds, point, two digits.
std::string formatAmount(int64_t h) {
  // Sign and magnitude are printed apart, so −7 gives "-0.07" and 150 gives "+1.50"; a plain %lld
  // of −7/100 would lose the sign.
  char buffer[32];
  const int64_t a = h < 0 ? -h : h;
  std::snprintf(buffer, sizeof buffer, "%c%lld.%02lld", h < 0 ? '-' : '+', static_cast<long long>(a / 100),
                static_cast<long long>(a % 100));
  return buffer;
}

// Reads [+|-]digits[.d[d]] as hundredths: "+1.5" gives 150, "-0.07" gives −7. It stops at the
// first character it does not expect, takes at most 9 whole digits and 2 fraction digits, and
// returns nothing when there is no whole digit at all.
std::optional<int64_t> parseAmount(std::string_view text) {
  size_t i = 0;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  int64_t whole = 0;
  size_t digits = 0;
  while (i < text.size() && text[i] >= '0' && text[i] <= '9' && digits < 9) whole = whole * 10 + (text[i++] - '0'), ++digits;
  int64_t frac = 0;
  if (i < text.size() && text[i] == '.') {
    ++i;
    int n = 0;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9' && n < 2) frac = frac * 10 + (text[i++] - '0'), ++n;
    // A single fraction digit is tenths, so ".5" counts as 50 hundredths.
    if (n == 1) frac *= 10;
  }
  if (digits == 0) return std::nullopt;
  const int64_t v = whole * 100 + frac;
  return negative ? -v : v;
}

// The local time that a POSIX TZ rule gives for a UTC instant, by the host C
// library, as hundredths on the same civil scale; the offset is local - UTC.
int64_t localOffsetSeconds(const std::string& rule, int64_t utcSeconds) {
  // The rule last installed in TZ. tzset runs only when the rule changes, because nextSwitch calls
  // this hundreds of times with one rule. The setting is process-wide and stays in place after the
  // call.
  static std::string current;
  if (current != rule) {
    setenv("TZ", rule.c_str(), 1);
    tzset();
    current = rule;
  }
  const time_t t = static_cast<time_t>(utcSeconds);
  struct tm local {};
  localtime_r(&t, &local);
  // Local broken-down time turned back into seconds on the same proleptic scale, so the difference
  // is exactly the rule's offset.
  const int64_t localSeconds =
      daysFromCivil(local.tm_year + 1900, local.tm_mon + 1, local.tm_mday) * 86400 + local.tm_hour * 3600 +
      local.tm_min * 60 + local.tm_sec;
  return localSeconds - utcSeconds;
}

// ---------------------------------------------------------------- processes

struct KillPlan {
  // With kind 2 the child is frozen at delayUs and killed stopUs later, so a kill can land while
  // tym is held in the middle of a change.
  int kind = 0;         // 0 none, 1 SIGKILL after delay, 2 SIGSTOP after delay then SIGKILL
  long delayUs = 0;
  long stopUs = 0;
};

struct Outcome {
  // True only when the child called exit; a kill by the soak or a signal leaves it false.
  bool exited = false;
  int code = -1;
  int signal = 0;
  // Stays true only when the child really ended by SIGKILL; runProgram clears it when the child
  // exited first or died of another signal.
  bool killedByUs = false;
  // Set when the hang limit fired; the kill that follows does not set killedByUs.
  bool hung = false;
  double seconds = 0;
  std::string output;  // standard output and standard error together
  // Non-empty when the pipes or the spawn failed; the other fields then keep their defaults, for
  // example code −1.
  std::string spawnError;
};

int64_t nowUs() {
  return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Spawns argv[0] by path (no PATH search), with exactly the given environment. It feeds input on
// stdin, collects stdout and stderr into one string, and applies the kill plan and the hang limit
// against a steady clock measured from the spawn.
Outcome runProgram(const std::vector<std::string>& argv, const std::vector<std::string>& env, const std::string& input,
                   const KillPlan& plan, double hangSeconds) {
  Outcome out;
  int inPipe[2];
  int outPipe[2];
  // O_CLOEXEC keeps the soak's pipe ends out of the child; dup2 onto 0, 1 and 2 clears that flag
  // on the copies the child needs.
  if (pipe2(inPipe, O_CLOEXEC) != 0 || pipe2(outPipe, O_CLOEXEC) != 0) {
    out.spawnError = std::string("pipe: ") + std::strerror(errno);
    return out;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, inPipe[0], 0);
  posix_spawn_file_actions_adddup2(&actions, outPipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, outPipe[1], 2);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t defaults;
  sigemptyset(&defaults);
  // main ignores SIGPIPE, and an ignored disposition would survive exec; resetting it to default
  // gives the child normal pipe behaviour.
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  sigset_t none;
  sigemptyset(&none);
  // The child starts with no signals blocked, whatever mask this thread has.
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<char*> envp;
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  pid_t pid = -1;
  const int64_t start = nowUs();
  const int spawned = posix_spawn(&pid, args[0], &actions, &attributes, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  // The parent's copies of the child's ends must be closed now. Otherwise read never sees end of
  // file, because the soak itself would still hold a writer.
  close(inPipe[0]);
  close(outPipe[1]);
  if (spawned != 0) {
    close(inPipe[1]);
    close(outPipe[0]);
    out.spawnError = argv[0] + ": " + std::strerror(spawned);
    return out;
  }
  // The input is a few short lines: it fits the pipe, so writing it whole
  // first cannot block.
  if (!input.empty()) {
    ssize_t ignored = write(inPipe[1], input.data(), input.size());
    (void)ignored;
  }
  close(inPipe[1]);

  // Absolute deadlines in microseconds since spawn; killAt is INT64_MAX when no kill is planned.
  const int64_t hangAt = start + static_cast<int64_t>(hangSeconds * 1e6);
  int64_t killAt = plan.kind != 0 ? start + plan.delayUs : INT64_MAX;
  bool stopped = false;
  char buffer[8192];
  for (;;) {
    const int64_t now = nowUs();
    // A due kill step is handled before anything else. With kind 2, SIGSTOP comes first and the
    // deadline moves stopUs ahead; the next pass sends SIGKILL. After the kill the loop keeps
    // reading until end of file.
    if (now >= killAt) {
      if (plan.kind == 2 && !stopped) {
        kill(pid, SIGSTOP);
        stopped = true;
        killAt = now + plan.stopUs;
      } else {
        kill(pid, SIGKILL);
        out.killedByUs = true;
        killAt = INT64_MAX;
      }
      continue;
    }
    // The hang limit breaks out without draining the pipe; waitpid below then reaps the killed
    // child.
    if (now >= hangAt) {
      kill(pid, SIGKILL);
      out.hung = true;
      break;
    }
    const int64_t until = std::min(killAt, hangAt);
    // Waits until the nearer deadline, rounded up to whole milliseconds (1500 µs gives 2 ms) and
    // capped at one second.
    const int timeoutMs = static_cast<int>(std::min<int64_t>((until - now + 999) / 1000, 1000));
    pollfd p{outPipe[0], POLLIN, 0};
    const int ready = poll(&p, 1, timeoutMs);
    // EINTR just retries; any other poll error gives up reading.
    if (ready < 0 && errno != EINTR) break;
    if (ready > 0) {
      const ssize_t n = read(outPipe[0], buffer, sizeof buffer);
      if (n > 0) {
        out.output.append(buffer, static_cast<size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        break;
      }
    }
  }
  close(outPipe[0]);
  int status = 0;
  // Reaps the child in every case, so no zombie builds up over thousands of runs.
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  out.seconds = static_cast<double>(nowUs() - start) / 1e6;
  if (WIFEXITED(status)) {
    out.exited = true;
    out.code = WEXITSTATUS(status);
    // A normal exit means the child finished before any planned kill arrived.
    out.killedByUs = false;  // it ended before the kill took
  } else if (WIFSIGNALED(status)) {
    out.signal = WTERMSIG(status);
    // Only SIGKILL can be the soak's kill; a SIGSTOP followed by a crash is reported as the crash.
    if (out.signal != SIGKILL) out.killedByUs = false;
  }
  return out;
}

// ---------------------------------------------------------------- the machine

struct Status {
  // Connection mode as a signed word; the soak treats 0..3 as the valid range and starts a session
  // assuming 3.
  int connection = 3;
  uint16_t flags = 0;
  // The calendar clock as hundredths since 1970 on the civil scale, rebuilt from its date and time
  // words.
  int64_t calendar = 0;  // hundredths
  int standardOffset = 0;  // seconds, UTC = local + offset
  int daylightOffset = 0;
  // The raw first line, kept so that recipe() can rebuild the machine with "simpc load".
  std::string hex;
};

// Reads a little-endian 16-bit word at a byte offset; the hex text holds two characters per byte.
// The word is sign-extended, so the bytes ff ff give −1. Text too short for the word gives 0.
int wordAt(const std::string& hex, size_t byte) {
  if (hex.size() < 2 * byte + 4) return 0;
  const int lo = std::stoi(hex.substr(2 * byte, 2), nullptr, 16);
  const int hi = std::stoi(hex.substr(2 * byte + 2, 2), nullptr, 16);
  return static_cast<int16_t>(static_cast<uint16_t>(lo | (hi << 8)));
}

std::optional<Status> parseStatus(const std::string& text) {
  // Only the first line counts, and it must be exactly 264 hex characters (132 bytes); anything
  // else is not a status.
  std::string hex = text.substr(0, text.find('\n'));
  if (hex.size() != 264) return std::nullopt;
  Status s;
  s.hex = hex;
  s.connection = wordAt(hex, 0);
  s.flags = static_cast<uint16_t>(wordAt(hex, 2));
  Civil c;
  c.year = wordAt(hex, 4);
  c.month = wordAt(hex, 6);
  c.day = wordAt(hex, 8);
  c.hour = wordAt(hex, 10);
  c.minute = wordAt(hex, 12);
  c.second = wordAt(hex, 14);
  c.hundredths = wordAt(hex, 16);
  s.calendar = hundredthsOf(c);
  // Hours, minutes and seconds words combined into one offset in seconds.
  s.standardOffset = wordAt(hex, 18) * 3600 + wordAt(hex, 20) * 60 + wordAt(hex, 22);
  s.daylightOffset = wordAt(hex, 56) * 3600 + wordAt(hex, 58) * 60 + wordAt(hex, 60);
  return s;
}

// What the soak reads of the machine around a run.
struct Reading {
  Status status;
  int64_t truth = 0;
  int64_t dos = 0;
  // Positive when the calendar clock is ahead of true time. step() compares this value before and
  // after a run, so any drift during the run cancels out except for a few hundredths.
  int64_t error() const { return status.calendar - truth; }
};

// ---------------------------------------------------------------- the command file

struct Section {
  // Lines the soak itself chose. writeSection always puts them first and rewrites them on every
  // edit.
  std::vector<std::string> userLines;  // C=, TZ=, R=, D=, W=, S= as the user wrote them
  std::vector<std::string> bookLines;  // A=, L=, M= and anything else tym keeps
};

// A missing or unreadable file reads as empty, exactly like an empty file.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Also strips a trailing carriage return, so CRLF files compare like LF files. getline drops a
// final empty piece after the last newline.
std::vector<std::string> splitLines(const std::string& text) {
  std::vector<std::string> lines;
  std::string line;
  std::istringstream in(text);
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line);
  }
  return lines;
}

// ASCII case-insensitive prefix test; a prefix longer than the string never matches.
bool startsWithCi(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    if (std::toupper(static_cast<unsigned char>(s[i])) != std::toupper(static_cast<unsigned char>(prefix[i])))
      return false;
  }
  return true;
}

// The stored lines of the [tym] section (without the header).
std::vector<std::string> sectionLines(const std::string& text) {
  std::vector<std::string> lines;
  bool in = false;
  for (const auto& line : splitLines(text)) {
    if (!line.empty() && line[0] == '[') {
      in = startsWithCi(line, "[tym]");
      continue;
    }
    if (in && !line.empty()) lines.push_back(line);
  }
  return lines;
}

struct Book {
  // Empty when no A= line exists, or when the first one does not parse; later A= lines are ignored
  // either way.
  std::optional<int64_t> adjustment;  // A=, hundredths per day
  bool hasL = false;
  // Hundredths on the civil scale, as parseTime returns them for a value without a fraction.
  int64_t lTime = 0;  // hundredths (whole seconds)
  int64_t lRemainder = 0;
  // True when the word "pending" appears anywhere on the L= line.
  bool pending = false;
  int mCount = 0;
  std::string lLine;
};

// The first A= and the first well-formed L= win. A malformed L= does not block a later good one.
// Every M= line is counted.
Book readBook(const std::vector<std::string>& lines) {
  Book b;
  for (const auto& line : lines) {
    if (startsWithCi(line, "A=") && !b.adjustment) {
      b.adjustment = parseAmount(std::string_view(line).substr(2));
    } else if (startsWithCi(line, "L=") && !b.hasL) {
      const std::string v = line.substr(2);
      // The search starts at index 11, past the date, so the comma that stands for the blank in
      // "2024-03-01,12:00:00,+0.00" is skipped and the one before the remainder is found.
      const size_t comma = v.find(',', 11);
      const auto t = parseTime(v.substr(0, comma));
      if (t && comma != std::string::npos) {
        const auto r = parseAmount(std::string_view(v).substr(comma + 1));
        b.hasL = true;
        b.lTime = *t;
        // A remainder that does not parse counts as 0, but the L= record is still taken.
        b.lRemainder = r.value_or(0);
        b.lLine = line;
        b.pending = line.find("pending") != std::string::npos;
      }
    } else if (startsWithCi(line, "M=")) {
      ++b.mCount;
    }
  }
  return b;
}

// ---------------------------------------------------------------- the daily correction, as the design computes it

struct Due {
  bool any = false;     // something is due (whole seconds not 0)
  bool tooLarge = false;  // over 30 minutes: not performed
  int64_t amount = 0;   // hundredths
  // Whole seconds after the rounding in dueAt; this is what the calendar clock should move by.
  int64_t seconds = 0;  // whole seconds applied
  // What is left of amount + 1 after the whole seconds; it is compared with the remainder tym
  // writes into the new L= line.
  int64_t remainder = 0;
};

// The correction the soak expects for a calendar reading: the A= rate times the whole seconds
// elapsed since the L= time, plus the stored remainder. With no L= record, nothing is due.
Due dueAt(const Book& book, int64_t calendar) {
  Due d;
  if (!book.hasL) return d;
  const int64_t adjustment = book.adjustment.value_or(0);
  const Civil l = civilFromHundredths(book.lTime);
  const Civil now = civilFromHundredths(calendar);
  // The elapsed time on the one time line, however many New Years lie
  // between: TYM counts every year since the L= record.
  const auto secondOf = [](const Civil& c) {
    return daysFromCivil(c.year, c.month, c.day) * 86400 + c.hour * 3600 + c.minute * 60 + c.second;
  };
  const int64_t e = secondOf(now) - secondOf(l);
  // A calendar clock at or before the L= time gives nothing due, even when a remainder is stored.
  if (e <= 0) return d;
  // Whole days at the full daily rate, plus the part-day share, truncated toward zero. With
  // A=+8.64 (864), 1.5 days (129600 s) and remainder 0: 864 + 43200·864/86400 = 1296 hundredths.
  d.amount = e / 86400 * adjustment + (e % 86400) * adjustment / 86400 + book.lRemainder;
  // 180000 hundredths is 30 minutes in either direction; beyond that the correction is flagged too
  // large and never split into seconds.
  if (d.amount > 180000 || d.amount < -180000) {
    d.tooLarge = true;
    return d;
  }
  // Adds one hundredth, then truncates toward zero. 1296 gives 12 seconds with remainder 97; −150
  // gives −1 second with remainder −49.
  d.seconds = (d.amount + 1) / 100;
  d.remainder = (d.amount + 1) - 100 * d.seconds;
  d.any = d.seconds != 0;
  return d;
}

// ---------------------------------------------------------------- a session

struct Violation {
  // An Invariant value; runSession tallies it and main uses it to group the examples.
  int invariant = 0;
  std::string text;
};

// Per-session counters. Workers sum them through writeFigures/addFigures text, so a new field
// needs a key in both functions.
struct Figures {
  long runs = 0;
  long sessions = 0;
  long kills = 0;
  long hangs = 0;
  double simulatedSeconds = 0;
  long correctionsDue = 0;        // runs where a correction fell due
  long correctionsMade = 0;       // ... and the calendar clock took it
  // Runs where a correction was due and the calendar clock stayed within tolerance.
  long correctionsSaidNotMade = 0;
  long long secondsDue = 0;
  long long secondsApplied = 0;
  long dosChecks = 0;
  long referenceReadings = 0;
  long long tymMs = 0;    // wall time in tym runs
  long long simpcMs = 0;  // ... and in the soak's own simpc calls
  long simpcCalls = 0;
  // Indexed by exit code & 255; filled only for runs that exited.
  long exitCodes[256] = {};
  long violations[InvariantCount] = {};
};

struct Session {
  // Points at main's Options; forked workers keep their own copy of it.
  const Options* options = nullptr;
  uint64_t seed = 0;
  long index = 0;
  // Seeded in runSession from the seed and the session index, so one session can be replayed alone
  // with --session.
  std::mt19937_64 rng;
  std::string dir;
  // The only environment tym and simpc see: the session's own SIMPC_DIR, TYM_DIR and HOME, a fixed
  // PATH and LC_ALL=C.
  std::vector<std::string> env;
  // Whole parts per million in −60..60; the same value is passed to "simpc init --drift" and used
  // by randomAdvance.
  double ppm = 0;
  Section section;
  bool sectionWritten = false;
  std::string lastZoneRule;  // the session's favourite rule (for landing near switches)
  std::vector<Violation> violations;
  Figures figures;
  // Set when the soak cannot trust or continue the session; step() then returns false and the
  // session stops.
  bool failed = false;
  // Bit n allows connection mode n. Starting with only bit 3 allows the default mode; after a
  // kill, step() widens it to the mode before the run plus any mode a C= of that run asked for.
  unsigned allowedModes = 1u << 3;  // after a killed run: the mode before or any it set
  bool killedBefore = false;
  bool haveLast = false;
  // The state after the previous run, so the next advance starts from the clocks tym left.
  Reading last;  // the machine after the previous run
};

// POSIX TZ rules: northern and southern daylight saving, fixed offsets, and a rule with a switch
// at hour 24.
const char* const zoneRules[] = {
    "CET-1CEST,M3.5.0,M10.5.0/3", "EST5EDT,M3.2.0,M11.1.0",    "AEST-10AEDT,M10.1.0,M4.1.0/3",
    "NZST-12NZDT,M9.5.0,M4.1.0/3", "<-03>3",                     "UTC0",
    "GMT0BST,M3.5.0/1,M10.5.0",    "PST8PDT,M3.2.0,M11.1.0",    "<-04>4<-03>,M9.1.6/24,M4.1.6/24",
};

// Inclusive on both ends, drawing from the session's generator so a session replays identically.
long uniform(Session& s, long lo, long hi) { return std::uniform_int_distribution<long>(lo, hi)(s.rng); }
bool chance(Session& s, double p) { return std::uniform_real_distribution<double>(0, 1)(s.rng) < p; }
template <typename T, size_t N>
const T& pick(Session& s, const T (&items)[N]) {
  return items[static_cast<size_t>(uniform(s, 0, static_cast<long>(N) - 1))];
}

// Seconds as hh:mm:ss with no day wrap: 3725 gives "01:02:05".
std::string hms(long seconds) {
  char b[32];
  std::snprintf(b, sizeof b, "%02ld:%02ld:%02ld", seconds / 3600, seconds / 60 % 60, seconds % 60);
  return b;
}

// 30% R=N, 20% R=R, 3% R=A, 23% R=B- and 24% R=F+. The limits are split evenly between at most two
// minutes and anywhere in a day.
std::string randomRestriction(Session& s) {
  const long r = uniform(s, 0, 99);
  if (r < 30) return "R=N";
  if (r < 50) return "R=R";
  if (r < 53) return "R=A";
  // Drawn before the branch so both limit forms use the same number of random draws.
  const long limit = chance(s, 0.5) ? uniform(s, 0, 120) : uniform(s, 0, 86399);
  return (r < 76 ? "R=B-" : "R=F+") + hms(limit);
}

std::string randomDisplay(Session& s) {
  if (chance(s, 0.4)) return "D=N";
  char b[48];
  std::snprintf(b, sizeof b, "D=%ld,%ld,%02lX%s", uniform(s, 0, 72), uniform(s, 0, 24), uniform(s, 0, 255),
                chance(s, 0.5) ? ",24" : ",12");
  return b;
}

std::string randomWarning(Session& s) {
  return "W=N-" + std::to_string(uniform(s, 0, 3)) + "/" + hms(uniform(s, 0, 86399)) + ",+" +
         std::to_string(uniform(s, 0, 40)) + "/" + hms(uniform(s, 0, 86399));
}

// 60% C=A, 10% C=D, 10% C=R and 20% C=W.
std::string randomConnection(Session& s) {
  const long r = uniform(s, 0, 9);
  return r < 6 ? "C=A" : r < 7 ? "C=D" : r < 8 ? "C=R" : "C=W";
}

// The user's own lines of [tym]: a boot-time set-up.
void randomUserLines(Session& s) {
  auto& lines = s.section.userLines;
  lines.clear();
  if (chance(s, 0.8)) lines.push_back(randomConnection(s));
  if (chance(s, 0.8)) {
    s.lastZoneRule = chance(s, 0.8) && !s.lastZoneRule.empty() ? s.lastZoneRule : pick(s, zoneRules);
    lines.push_back("TZ=" + s.lastZoneRule);
  }
  if (chance(s, 0.3)) lines.push_back(randomRestriction(s));
  if (chance(s, 0.15)) lines.push_back(randomDisplay(s));
  if (chance(s, 0.05)) lines.push_back("S=C");
  std::shuffle(lines.begin(), lines.end(), s.rng);
}

// TYM_DIR points at s.dir + "/t", so this is the command file tym reads.
std::string iniPath(const Session& s) { return s.dir + "/t/TYM.INI"; }

// Writes the user's lines with tym's own bookkeeping lines as tym left them.
void writeSection(Session& s, const std::vector<std::string>& current, bool newWarning) {
  std::vector<std::string> book;
  bool hasW = false;
  for (const auto& line : current) {
    // W= is absent from this list on purpose: it is kept as stored unless newWarning replaces it.
    const bool user = startsWithCi(line, "C=") || startsWithCi(line, "TZ=") || startsWithCi(line, "R=") ||
                      startsWithCi(line, "D=") || startsWithCi(line, "S=");
    if (startsWithCi(line, "W=")) {
      if (newWarning) continue;
      hasW = true;
    }
    if (!user) book.push_back(line);
  }
  // A section with no warning gets a random one now and then.
  if (newWarning || (!hasW && chance(s, 0.1))) book.push_back(randomWarning(s));
  std::string text = "[tym]\n";
  for (const auto& l : s.section.userLines) text += l + "\n";
  for (const auto& l : book) text += l + "\n";
  const std::string path = iniPath(s);
  const std::string temp = path + ".soak";
  {
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    out << text;
  }
  chmod(temp.c_str(), 0600);
  std::rename(temp.c_str(), path.c_str());
}

// Runs simpc with the session's environment and no kill plan, and adds its wall time to the
// figures.
Outcome simpc(Session& s, const std::vector<std::string>& args) {
  std::vector<std::string> argv{s.options->bin + "/simpc"};
  argv.insert(argv.end(), args.begin(), args.end());
  const Outcome o = runProgram(argv, s.env, "", KillPlan{}, s.options->hangSeconds);
  s.figures.simpcMs += static_cast<long long>(o.seconds * 1000);
  ++s.figures.simpcCalls;
  return o;
}

// Builds a shell-style line for reports: arguments containing blanks or shell characters are
// wrapped in single quotes.
std::string joined(const std::vector<std::string>& args) {
  std::string out;
  for (const auto& a : args) {
    if (!out.empty()) out += ' ';
    const bool plain = a.find_first_of(" <>'\"$;&|()*?") == std::string::npos;
    out += plain ? a : "'" + a + "'";
  }
  return out;
}

// A failure of the soak's own use of simpc: the session cannot go on.
bool harness(Session& s, const Outcome& o, const std::vector<std::string>& args) {
  if (o.exited && o.code == 0) return true;
  Violation v{Suspect, "simpc " + joined(args) + " failed (exit " + std::to_string(o.code) + ", signal " +
                           std::to_string(o.signal) + "): " + o.output};
  s.violations.push_back(v);
  s.failed = true;
  return false;
}

// Three simpc calls in a fixed order: status, then truth, then dos. A truth or DOS reply that does
// not parse reads as 0 rather than failing.
std::optional<Reading> readMachine(Session& s) {
  Reading r;
  Outcome o = simpc(s, {"status"});
  if (!harness(s, o, {"status"})) return std::nullopt;
  const auto status = parseStatus(o.output);
  if (!status) {
    // A default Outcome (not exited, code −1) routes a malformed status line through the same
    // failure path.
    harness(s, Outcome{}, {"status"});
    return std::nullopt;
  }
  r.status = *status;
  o = simpc(s, {"truth"});
  if (!harness(s, o, {"truth"})) return std::nullopt;
  r.truth = parseTime(o.output).value_or(0);
  o = simpc(s, {"dos"});
  if (!harness(s, o, {"dos"})) return std::nullopt;
  r.dos = parseTime(o.output).value_or(0);
  return r;
}

// The next moment after `from` (calendar, hundredths) at which the rule
// switches, searched a year ahead; nothing when it has no switch.
std::optional<int64_t> nextSwitch(const std::string& rule, int64_t from) {
  const int64_t start = from / 100;
  const int64_t first = localOffsetSeconds(rule, start);
  int64_t lo = start;
  int64_t hi = 0;
  // Searches 370 days, a little over one year, so a rule with a yearly switch always shows one.
  for (int64_t t = start + 86400; t < start + 370 * 86400; t += 86400) {
    if (localOffsetSeconds(rule, t) != first) {
      hi = t;
      break;
    }
    lo = t;
  }
  if (hi == 0) return std::nullopt;
  while (hi - lo > 1) {
    const int64_t mid = lo + (hi - lo) / 2;
    (localOffsetSeconds(rule, mid) == first ? lo : hi) = mid;
  }
  return hi * 100;
}

// How far to advance: seconds to weeks, often landing near a local
// midnight, a daylight switch or New Year.
int64_t randomAdvance(Session& s, const Reading& now) {
  const long r = uniform(s, 0, 99);
  if (r < 25) return uniform(s, 1, 3600) * 100 + uniform(s, 0, 99);
  if (r < 50) return uniform(s, 3600, 4 * 86400) * 100;
  if (r < 65) return uniform(s, 4 * 86400, 35 * 86400) * 100 + uniform(s, 0, 99);
  // Land the calendar clock near an event: a few seconds to minutes before
  // or after it.
  const std::string rule = s.lastZoneRule.empty() ? "UTC0" : s.lastZoneRule;
  const int64_t cal = now.status.calendar;
  int64_t target = 0;
  if (r < 80) {
    const int64_t offset = localOffsetSeconds(rule, cal / 100) * 100;
    const int64_t local = cal + offset;
    // One to four local midnights ahead, chosen at random.
    const int64_t nextMidnight = (local / 8640000 + 1 + uniform(s, 0, 3)) * 8640000;
    target = nextMidnight - offset;
  } else if (r < 92) {
    const auto sw = nextSwitch(rule, cal);
    // A rule with no switch falls back to an ordinary advance of one hour to one day.
    if (!sw) return uniform(s, 3600, 86400) * 100;
    target = *sw;
  } else {
    const Civil c = civilFromHundredths(cal);
    target = daysFromCivil(c.year + 1, 1, 1) * 8640000;
    // Half the time New Year is the rule's local midnight instead of UTC midnight.
    if (chance(s, 0.5)) target -= localOffsetSeconds(rule, target / 100) * 100;
  }
  // 60% land within five minutes of the event, the rest within two hours, on either side.
  const long near = chance(s, 0.6) ? uniform(s, -300, 300) : uniform(s, -7200, 7200);
  target += near * 100 + uniform(s, 0, 99);
  // The calendar clock runs at 1 + ppm of true time.
  const double trueSteps = static_cast<double>(target - cal) / (1.0 + s.ppm / 1e6);
  // A target already behind the calendar clock still advances by one hundredth, so time never
  // stands still.
  return trueSteps < 1 ? 1 : static_cast<int64_t>(trueSteps);
}

struct RunPlan {
  std::vector<std::string> args;
  std::string input;
  KillPlan kill;
  // The run followed a "simpc calendar" to true time; reports note it.
  bool reference = false;  // the user set the calendar clock to true time before it
};

// Shell lines that rebuild the machine and command file as they were just before the run: init at
// the true time with the same drift, then load the status bytes, then set the DOS clock. A
// password is set when status flag bit 0x1000 is set, and the run's passwords are fed on stdin.
std::string recipe(const Session& s, const Reading& before, const std::string& iniBefore, const RunPlan& plan) {
  std::ostringstream r;
  r << "  D=$(mktemp -d); mkdir -m700 $D/t $D/home; export SIMPC_DIR=$D/pc TYM_DIR=$D/t HOME=$D/home\n";
  r << "  simpc init --virtual --step 10 --calendar '" << formatTime(before.truth) << "' --drift " << s.ppm << "\n";
  r << "  simpc load " << before.status.hex << "\n";
  r << "  simpc dos '" << formatTime(before.dos) << "'\n";
  if (before.status.flags & 0x1000) r << "  simpc password pw1\n";
  if (!iniBefore.empty()) {
    r << "  printf '%s' '" << iniBefore << "' > $D/t/TYM.INI; chmod 600 $D/t/TYM.INI\n";
  }
  r << "  printf '" << (plan.input.empty() ? "" : "pw1\\npw1\\npw1\\npw1\\n") << "' | tym " << joined(plan.args) << "\n";
  return r.str();
}

// Runs one step of the session and checks it. Returns false when the
// session cannot go on.
bool step(Session& s, long stepIndex) {
  // Advance.
  if (!s.haveLast) {
    const auto first = readMachine(s);
    if (!first) return false;
    s.last = *first;
    s.haveLast = true;
  }
  const int64_t advance = randomAdvance(s, s.last);
  {
    char b[40];
    // simpc takes the advance as seconds with two decimals: 12345 hundredths becomes "123.45".
    std::snprintf(b, sizeof b, "%lld.%02lld", static_cast<long long>(advance / 100),
                  static_cast<long long>(advance % 100));
    if (!harness(s, simpc(s, {"advance", b}), {"advance", b})) return false;
  }
  s.figures.simulatedSeconds += static_cast<double>(advance) / 100;

  RunPlan plan;
  // Four password lines, always supplied, for any prompt the run may make.
  plan.input = "pw1\npw1\npw1\npw1\n";
  auto before = readMachine(s);
  if (!before) return false;
  // The end of the range is not part of this soak.
  if (civilFromHundredths(std::max(before->truth, before->status.calendar)).year >= 2099) return false;

  // A reference reading: the user sets the calendar clock to true time and
  // records by how much it moved.
  std::vector<std::string> commandLine;
  if (chance(s, 0.12)) {
    // The change the user's set makes, the negative of the error. A clock 3.25 s ahead gives error
    // 325 and "M=-3.25".
    const int64_t moved = -(before->error());
    const std::string truth = formatTime(before->truth);
    if (!harness(s, simpc(s, {"calendar", truth}), {"calendar", truth})) return false;
    // The machine is read again, so the checks below start from the clock as the user set it.
    before = readMachine(s);
    if (!before) return false;
    plan.reference = true;
    ++s.figures.referenceReadings;
    // Outside this range the reading is not offered as M=; the user gives a random A= of up to ±10
    // s instead.
    if (moved >= -32699 && moved <= 32699) {
      commandLine.push_back("M=" + formatAmount(moved));
    } else {
      commandLine.push_back("A=" + formatAmount(uniform(s, -1000, 1000)));
    }
  }

  // The user edits the command file now and then.
  std::string iniText = readFile(iniPath(s));
  // The first step always writes a section, so every run after it has a command file.
  const bool edit = !s.sectionWritten || chance(s, 0.15);
  if (edit) {
    randomUserLines(s);
    // Rebuilds the section from the lines stored now, so tym's bookkeeping survives the user's
    // edit. A new warning line comes only rarely.
    writeSection(s, sectionLines(iniText), chance(s, 0.05));
    s.sectionWritten = true;
    iniText = readFile(iniPath(s));
  }
  // The section as this run will find it; the expected correction is computed from this.
  const std::vector<std::string> storedBefore = sectionLines(iniText);
  const Book book = readBook(storedBefore);

  // The run's own functions.
  {
    const long r = uniform(s, 0, 99);
    // A reading is recorded at a boot (with /I) or alone (M= reads the
    // file as /M by itself).
    if (r < 55 || (plan.reference && r < 80)) commandLine.push_back("/I");
    const int extra = static_cast<int>(uniform(s, 0, r < 55 ? 2 : 4));
    for (int i = 0; i < extra; ++i) {
      const long f = uniform(s, 0, 99);
      if (f < 15) commandLine.push_back(randomConnection(s));
      else if (f < 30) commandLine.push_back("TZ=" + std::string(pick(s, zoneRules)));
      else if (f < 45) commandLine.push_back(randomRestriction(s));
      else if (f < 52) commandLine.push_back(randomDisplay(s));
      else if (f < 58) commandLine.push_back(randomWarning(s));
      else if (f < 66) commandLine.push_back("S=C");
      else if (f < 71) commandLine.push_back("S=D");
      else if (f < 76) commandLine.push_back("/P");
      else if (f < 82) commandLine.push_back("/PN");
      else if (f < 86) commandLine.push_back("/S");
      else if (f < 89) commandLine.push_back("/M");
      else if (f < 93) commandLine.push_back("A=" + formatAmount(static_cast<int64_t>(-s.ppm * 8.64) + uniform(s, -200, 200)));
      else if (f < 96) commandLine.push_back("L=" + formatTime(before->status.calendar, false).replace(10, 1, ",") + ",+0.00");
      else commandLine.push_back("/I");
    }
    // Shuffled so /I, /M and the user's functions appear in every order; the first /I or /M in
    // this order decides fileMode below.
    std::shuffle(commandLine.begin(), commandLine.end(), s.rng);
  }
  plan.args = commandLine;
  // About 4% of runs are cut short: 70% by SIGKILL alone, the rest frozen first. The delay is
  // under 40 ms from the spawn.
  if (chance(s, 0.04)) {
    plan.kill.kind = chance(s, 0.7) ? 1 : 2;
    plan.kill.delayUs = uniform(s, 0, 40000);
    plan.kill.stopUs = uniform(s, 1000, 20000);
  }

  // Where the run takes its stored functions from: the first /I or /M
  // decides; a command-line M= without either reads as /M.
  int fileMode = 0;  // 0 none, 1 full (/I), 2 M=, A=, L= only
  bool cmdA = false, cmdL = false, cmdM = false;
  for (const auto& a : commandLine) {
    if (fileMode == 0 && startsWithCi(a, "/I")) fileMode = 1;
    if (fileMode == 0 && startsWithCi(a, "/M")) fileMode = 2;
    cmdA |= startsWithCi(a, "A=");
    cmdL |= startsWithCi(a, "L=");
    cmdM |= startsWithCi(a, "M=");
  }
  if (fileMode == 0 && cmdM) fileMode = 2;
  std::vector<std::string> effective = commandLine;
  // With /I the stored lines act after the command line, so a stored TZ= or S= overrides one given
  // on the command line.
  if (fileMode == 1) effective.insert(effective.end(), storedBefore.begin(), storedBefore.end());
  // The zones the run leaves: the last TZ=, S=C or S=D in order.
  std::string zone;  // "" none; "UTC0" after S=
  bool hasSD = false;
  for (const auto& a : effective) {
    // The last zone function wins. S=C and S=D both leave UTC0, and the DOS check below compares
    // against that rule.
    if (startsWithCi(a, "TZ=")) zone = a.substr(3);
    if (startsWithCi(a, "S=")) zone = "UTC0";
    hasSD |= startsWithCi(a, "S=D");
  }
  // A correction is expected only when the run boots from the file and the command line gives no
  // A=, L= or M= of its own. Any of those changes the record the correction is computed from.
  const bool correctionExpected = fileMode == 1 && !cmdA && !cmdL && !cmdM && book.hasL;

  // The run.
  std::vector<std::string> argv{s.options->bin + "/tym"};
  argv.insert(argv.end(), plan.args.begin(), plan.args.end());
  const Outcome run = runProgram(argv, s.env, plan.input, plan.kill, s.options->hangSeconds);
  ++s.figures.runs;
  s.figures.tymMs += static_cast<long long>(run.seconds * 1000);
  // Counted by exit code & 255; runs ended by a signal are not counted here.
  if (run.exited) ++s.figures.exitCodes[run.code & 255];
  const bool killed = run.killedByUs;
  if (killed) ++s.figures.kills;
  // The machine is read after the run whether it finished, was killed or hung, and that reading
  // becomes the next step's starting point.
  const auto after = readMachine(s);
  if (!after) return false;
  s.last = *after;
  const std::string iniAfter = readFile(iniPath(s));
  const Book bookAfter = readBook(sectionLines(iniAfter));
  const std::string& out = run.output;

  std::vector<Violation> found;
  // One violation of each invariant per run: the first says it.
  auto report = [&](int invariant, const std::string& what) {
    for (const auto& f : found) {
      if (f.invariant == invariant) return;
    }
    found.push_back({invariant, what});
  };

  if (!run.spawnError.empty()) {
    report(Suspect, "could not start tym: " + run.spawnError);
    s.failed = true;
  }
  if (run.hung) {
    ++s.figures.hangs;
    report(HangCrash, "the run took over " + std::to_string(s.options->hangSeconds) + " s");
  } else if (!run.exited && !killed && run.spawnError.empty()) {
    report(HangCrash, "ended by signal " + std::to_string(run.signal) + " that the soak did not send");
  }

  // Phrases that mean something asked for was not done. Any of them with exit 0 breaks the
  // exit-code invariant, and it also turns off the DOS clock check.
  static const std::regex notDone(
      "not adjusted|Adjustment not performed|not changed|not switched|not set|not saved|did not take effect|"
      "may not have been made|No such file|cannot be read|section not found|[Rr]efused");
  const bool saidNotDone = std::regex_search(out, notDone);
  static const std::regex adjustedLine("Calendar clock adjusted by (-?[0-9]+) seconds");
  std::smatch m;
  const bool saidAdjusted = std::regex_search(out, m, adjustedLine);
  const long claimed = saidAdjusted ? std::stol(m[1]) : 0;
  const bool saidNotAdjusted = out.find("not adjusted") != std::string::npos ||
                               out.find("Adjustment not performed") != std::string::npos ||
                               out.find("Adjustment of clock not performed") != std::string::npos;

  // A stored line that tym wrote, refused by this run.
  if (run.exited && run.code == 2 && out.find("Error occurred in file") != std::string::npos) {
    static const std::regex incorrect("Incorrect (argument|option) format: ([^\n]*)");
    std::smatch bad;
    const std::string line = std::regex_search(out, bad, incorrect) ? bad[2].str() : std::string("?");
    const bool tymsOwn = startsWithCi(line, "L=") || startsWithCi(line, "M=") || startsWithCi(line, "A=") ||
                         startsWithCi(line, "W=");
    report(tymsOwn ? FileRefused : Suspect, "the run refused a stored line: " + line);
  }

  // Change of the calendar clock's error across the run; a correction of n seconds shows as about
  // n·100 hundredths.
  const int64_t deltaError = after->error() - before->error();
  const int64_t tolerance = 5;  // hundredths: the set is made at the start of a second
  // Killed runs are judged only by the record-against-clock checks further down.
  const bool finished = run.exited && !killed;

  // After a kill: did it leave the driver in a mode nobody chose?
  const int modeBefore = before->status.connection;
  // Applies only to the run right after a killed one. A mode outside 0..3, or one the killed run
  // and its predecessor did not choose, is reported only if this run still ends 0.
  if (s.killedBefore && (modeBefore < 0 || modeBefore > 3 || (s.allowedModes & (1u << modeBefore)) == 0)) {
    if (finished && run.code == 0) {
      report(KillRecovery, "the killed run before left connection mode " + std::to_string(modeBefore) +
                               ", which neither it nor the run before chose; this run ended 0");
    }
  }

  // The calendar clock's error and the correction due.
  Due due;
  bool dueKnown = false;
  if (correctionExpected) {
    // tym reads the calendar clock some readings after us (a wait for the
    // next second may come first); accept the due of the next seconds.
    due = dueAt(book, before->status.calendar);
    dueKnown = true;
  }
  // Runs that use S=D are left out of the correction checks.
  if (finished && !hasSD) {
    if (dueKnown && due.any) {
      ++s.figures.correctionsDue;
      s.figures.secondsDue += due.seconds;
      std::vector<int64_t> candidates;
      std::vector<int64_t> remainders;
      // Due seconds and remainders for readings 0 to 4 seconds after the soak's own reading. Any
      // of these five counts as the correction due.
      for (int extra = 0; extra <= 400; extra += 100) {
        const Due later = dueAt(book, before->status.calendar + extra);
        candidates.push_back(later.seconds);
        remainders.push_back(later.remainder);
      }
      auto isDue = [&](int64_t seconds) {
        return std::find(candidates.begin(), candidates.end(), seconds) != candidates.end();
      };
      const bool moved = std::llabs(deltaError) > tolerance;
      bool movedByDue = false;
      // The clock took the correction if the error moved by some candidate's seconds, within the
      // 5-hundredth tolerance.
      for (int64_t c : candidates) movedByDue |= std::llabs(deltaError - c * 100) <= tolerance;
      if (movedByDue) {
        ++s.figures.correctionsMade;
        s.figures.secondsApplied += deltaError / 100;
        // The message must give one of the candidate amounts; "adjusted by 0" when 12 s were due
        // is reported.
        if (!saidAdjusted || !isDue(claimed)) {
          report(Accounting, "the clock took the " + std::to_string(due.seconds) + " s due, but the run said " +
                                 (saidAdjusted ? "it adjusted by " + std::to_string(claimed) : "nothing of it"));
        }
        // After a correction, L= must name a time within 3 seconds of the new calendar clock and
        // carry a candidate remainder. Only a wrong remainder counts as Suspect; a missing record
        // or a wrong time counts as Accounting.
        if (!bookAfter.hasL || std::llabs(bookAfter.lTime - after->status.calendar) > 300 ||
            std::find(remainders.begin(), remainders.end(), bookAfter.lRemainder) == remainders.end()) {
          report(bookAfter.hasL && std::llabs(bookAfter.lTime - after->status.calendar) <= 300 ? Suspect : Accounting,
                 "after the correction the L= record is '" + bookAfter.lLine + "', expected the calendar clock's time " +
                     formatTime(after->status.calendar, false) + " and the remainder " +
                     formatAmount(due.remainder));
        }
      } else if (!moved) {
        ++s.figures.correctionsSaidNotMade;
        if (saidAdjusted) {
          report(Accounting, "the run said \"adjusted by " + std::to_string(claimed) +
                                 " seconds\" but the calendar clock did not move (" +
                                 std::to_string(due.seconds) + " s were due)");
        } else if (!saidNotAdjusted) {
          report(Accounting, std::to_string(due.seconds) + " s were due; the clock did not move and the run said nothing");
        }
        // An L= that moved forward while the clock stayed put would drop the correction from the
        // next run's due amount.
        if (bookAfter.hasL && bookAfter.lTime != book.lTime) {
          report(Accounting, "the correction was not made but L= moved from '" + book.lLine + "' to '" +
                                 bookAfter.lLine + "': it is lost");
        }
        if (run.code == 0) report(ExitCode, "a correction of " + std::to_string(due.seconds) + " s was due, not made, exit 0");
      } else {
        report(CalendarError, "the calendar clock's error moved by " + formatAmount(deltaError) + " s where " +
                                  std::to_string(due.seconds) + " s were due" +
                                  (saidAdjusted ? " (the run said adjusted by " + std::to_string(claimed) + ")" : ""));
      }
    } else {
      if (std::llabs(deltaError) > tolerance) {
        // A cmdM run never sets correctionExpected, so with /I it lands here; the message notes
        // that the reading may be on top of a correction.
        const bool reference = cmdM && fileMode == 1;
        report(CalendarError, std::string("the calendar clock's error moved by ") + formatAmount(deltaError) +
                                  " s with nothing due" +
                                  (reference ? " (a reading given with /I: M= on top of the correction)" : "") +
                                  (saidAdjusted ? "; the run said adjusted by " + std::to_string(claimed) : ""));
      } else if (saidAdjusted) {
        report(Accounting, "the run said adjusted by " + std::to_string(claimed) + " with nothing due");
      }
      // A due over 30 minutes is never made, so exit 0 hides it.
      if (dueKnown && due.tooLarge && run.code == 0) {
        report(ExitCode, "over 30 minutes due, adjustment not performed, exit 0");
      }
    }
  }

  // A pending mark dropped without the warning.
  if (finished && book.pending && bookAfter.hasL && !bookAfter.pending &&
      out.find("may not have been made") == std::string::npos) {
    report(Accounting, "the L= record's pending mark was dropped without the warning");
  }
  // A killed run: the clock and the record must agree.
  if (killed && correctionExpected && !hasSD && due.any) {
    const bool moved = std::llabs(deltaError) > tolerance;
    if (!moved && bookAfter.hasL && bookAfter.lTime != book.lTime && !bookAfter.pending) {
      report(Accounting, "a killed run moved L= (unmarked) without correcting the clock: the correction is lost");
    }
    if (moved && bookAfter.hasL && bookAfter.lTime == book.lTime && !bookAfter.pending) {
      report(Accounting, "a killed run corrected the clock but left L= as it was, unmarked: it will be made twice");
    }
  }

  // Exit codes.
  if (finished && run.code == 0 && saidNotDone) {
    std::string line;
    std::smatch which;
    if (std::regex_search(out, which, notDone)) line = which.str();
    report(ExitCode, "exit 0 after \"" + line + "\"");
  }

  // The DOS clock against the zone rule.
  if (finished && (run.code == 0 || run.code == 1) && !saidNotDone && !zone.empty() &&
      after->status.connection != 0) {
    ++s.figures.dosChecks;
    const int64_t cal = after->status.calendar;
    bool match = false;
    int64_t expected = 0;
    // Under restrictions the DOS clock may keep its own time where taking
    // the calendar clock's would be a move they forbid; TYM counts clocks
    // within half a second as showing one time, and says more.
    const int64_t agreement = (after->status.flags & 0xE000) != 0 ? 50 : 10;
    // The offset is also taken two seconds either side of the calendar reading, so a run that
    // lands on a daylight switch matches either offset.
    for (int64_t back : {0, 200, -200}) {
      const int64_t offset = localOffsetSeconds(zone, (cal - back) / 100) * 100;
      if (back == 0) expected = cal + offset;
      if (std::llabs(after->dos - (cal + offset)) <= agreement) match = true;
    }
    if (!match) {
      // An hour or a zone off is a zone decision gone wrong; seconds off in
      // the modes where the DOS clock runs on its own may be the clocks'
      // drift apart, which no run was asked to settle.
      const int64_t off = after->dos - expected;
      const int64_t seconds = std::llabs(off) / 100;
      // Treated as a zone error when the DOS clock is at least 890 s off and within 10 s of a
      // multiple of 15 minutes; 3600.3 s off qualifies. Other gaps in modes other than 3 are only
      // Suspect.
      const bool zoneLike = seconds >= 890 && (seconds % 900 <= 10 || seconds % 900 >= 890);
      report(!zoneLike && after->status.connection != 3 ? Suspect : DosZone, "the DOS clock shows " + formatTime(after->dos) + ", the rule " + zone +
                                             " gives " + formatTime(expected) + " for the calendar clock's " +
                                             formatTime(cal) + " (off by " + formatAmount(off) + " s)");
    }
  }

  // The modes a kill may leave.
  s.killedBefore = killed;
  if (killed) {
    // A mode outside 0..3 before the kill allows nothing, so the next run's check cannot be met by
    // that mode.
    s.allowedModes = modeBefore >= 0 && modeBefore <= 3 ? 1u << modeBefore : 0;
    for (const auto& a : effective) {
      if (startsWithCi(a, "C=") && a.size() > 2) {
        const char c = static_cast<char>(std::toupper(static_cast<unsigned char>(a[2])));
        // C=A allows mode 3, C=R mode 2, C=W mode 1; any other letter (C=D) allows mode 0.
        s.allowedModes |= 1u << (c == 'A' ? 3 : c == 'R' ? 2 : c == 'W' ? 1 : 0);
      }
    }
  }

  // Each finding is expanded into a self-contained report: both readings, the command file before
  // and after, the output, the simulator log tail, a replay command, and a recipe for the single
  // run.
  for (auto& v : found) {
    std::ostringstream full;
    full << "[" << invariantName(v.invariant) << "] seed " << s.seed << " session " << s.index << " step "
         << stepIndex << ": " << v.text << "\n";
    full << "  tym " << joined(plan.args) << "  -> "
         << (run.exited ? "exit " + std::to_string(run.code) : "signal " + std::to_string(run.signal))
         << (killed ? " (killed by the soak)" : "") << (plan.reference ? " (after a reference reading)" : "")
         << "\n";
    full << "  before: calendar " << formatTime(before->status.calendar) << ", DOS " << formatTime(before->dos)
         << ", truth " << formatTime(before->truth) << ", error " << formatAmount(before->error())
         << " s, drift " << s.ppm << " ppm, connection " << before->status.connection << ", flags "
         << std::hex << before->status.flags << std::dec << "\n";
    full << "  after:  calendar " << formatTime(after->status.calendar) << ", DOS " << formatTime(after->dos)
         << ", error " << formatAmount(after->error()) << " s, connection " << after->status.connection << "\n";
    full << "  TYM.INI before:\n";
    for (const auto& l : splitLines(iniText)) full << "    " << l << "\n";
    full << "  TYM.INI after:\n";
    for (const auto& l : splitLines(iniAfter)) full << "    " << l << "\n";
    full << "  output:\n";
    for (const auto& l : splitLines(out)) {
      if (!l.empty()) full << "    | " << l << "\n";
    }
    // The log is fetched only when a violation is reported, so clean runs cost no extra simpc
    // call.
    const Outcome log = simpc(s, {"log"});
    const auto logLines = splitLines(log.output);
    full << "  log tail:\n";
    // The last 8 log lines at most; a shorter log is shown whole.
    for (size_t i = logLines.size() > 8 ? logLines.size() - 8 : 0; i < logLines.size(); ++i)
      full << "    " << logLines[i] << "\n";
    // Replaying with --runs-per-session stepIndex + 1 stops the session just after this step.
    full << "  replay the session to here: tym_soak --seed " << s.seed << " --session " << s.index
         << " --runs-per-session " << stepIndex + 1 << "\n";
    full << "  repeat this run alone:\n" << recipe(s, *before, iniText, plan);
    v.text = full.str();
    s.violations.push_back(v);
  }
  return !s.failed;
}

// The SplitMix64 finaliser. It spreads seed and index into an unrelated-looking 64-bit seed, so
// neighbouring sessions do not get correlated generators.
uint64_t mix(uint64_t x) {
  x += 0x9e3779b97f4a7c15ULL;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
  return x ^ (x >> 31);
}

void runSession(Session& s, long steps) {
  // Depends only on the seed and the session index, never on the worker or the order of play;
  // --session K and -j N reproduce the same session.
  s.rng.seed(mix(s.seed * 1000003ULL + static_cast<uint64_t>(s.index)));
  s.dir = s.options->work + "/s" + std::to_string(s.seed) + "-" + std::to_string(s.index);
  // Starts from an empty directory even if an earlier run with the same seed left one.
  fs::remove_all(s.dir);
  fs::create_directories(s.dir);
  chmod(s.dir.c_str(), 0700);
  mkdir((s.dir + "/t").c_str(), 0700);
  mkdir((s.dir + "/home").c_str(), 0700);
  s.env = {"SIMPC_DIR=" + s.dir + "/pc", "TYM_DIR=" + s.dir + "/t", "HOME=" + s.dir + "/home",
           "PATH=/usr/bin:/bin", "LC_ALL=C"};
  // Drawn first after seeding, then the start date; changing the order of draws changes every
  // session of a seed.
  s.ppm = static_cast<double>(uniform(s, -60, 60));
  Civil start;
  start.year = static_cast<int>(uniform(s, 1981, 2098));
  start.month = static_cast<int>(uniform(s, 1, 12));
  // Day at most 28, so every random month and year makes a valid date.
  start.day = static_cast<int>(uniform(s, 1, 28));
  start.hour = static_cast<int>(uniform(s, 0, 23));
  start.minute = static_cast<int>(uniform(s, 0, 59));
  start.second = static_cast<int>(uniform(s, 0, 59));
  const std::string calendar = formatTime(hundredthsOf(start), false);
  const std::string drift = std::to_string(static_cast<int>(s.ppm));
  // A reading moves virtual time on by 10 ms: a wait for the next second
  // then takes at most 100 readings, each a synced state change.
  const std::vector<std::string> init{"init", "--virtual", "--step", "10", "--calendar", calendar, "--drift", drift};
  // A failed init counts as a Suspect and the session is not counted as played.
  if (!harness(s, simpc(s, init), init)) return;
  ++s.figures.sessions;
  for (long i = 0; i < steps; ++i) {
    // Stops at the first step that returns false: a harness failure, the year-2099 limit, or a run
    // that could not start.
    if (!step(s, i)) break;
  }
  for (const auto& v : s.violations) s.figures.violations[v.invariant]++;
  // The directory is kept only when the session found something and --keep was given.
  if (s.violations.empty() || !s.options->keep) fs::remove_all(s.dir);
}

// ---------------------------------------------------------------- figures across workers

void writeFigures(std::ostream& out, const Figures& f) {
  out << "runs " << f.runs << "\nsessions " << f.sessions << "\nkills " << f.kills << "\nhangs " << f.hangs
      << "\nseconds " << static_cast<long long>(f.simulatedSeconds) << "\ndue " << f.correctionsDue << "\nmade "
      << f.correctionsMade << "\nnotmade " << f.correctionsSaidNotMade << "\nsecondsdue " << f.secondsDue
      << "\nsecondsapplied " << f.secondsApplied << "\ndoschecks " << f.dosChecks << "\nreadings "
      << f.referenceReadings << "\ntymms " << f.tymMs << "\nsimpcms " << f.simpcMs << "\nsimpccalls "
      << f.simpcCalls << "\n";
  for (int i = 0; i < 256; ++i) {
    if (f.exitCodes[i]) out << "exit" << i << " " << f.exitCodes[i] << "\n";
  }
  for (int i = 0; i < InvariantCount; ++i) out << "v" << i << " " << f.violations[i] << "\n";
}

// Adds every known key to the totals and skips unknown keys. Exact keys are tried first, then the
// "exit" prefix, then "v"; no exact key starts with either. Reading stops at the first pair that
// does not parse.
void addFigures(Figures& total, const std::string& text) {
  std::istringstream in(text);
  std::string key;
  long long value = 0;
  while (in >> key >> value) {
    if (key == "runs") total.runs += value;
    else if (key == "sessions") total.sessions += value;
    else if (key == "kills") total.kills += value;
    else if (key == "hangs") total.hangs += value;
    else if (key == "seconds") total.simulatedSeconds += static_cast<double>(value);
    else if (key == "due") total.correctionsDue += value;
    else if (key == "made") total.correctionsMade += value;
    else if (key == "notmade") total.correctionsSaidNotMade += value;
    else if (key == "secondsdue") total.secondsDue += value;
    else if (key == "secondsapplied") total.secondsApplied += value;
    else if (key == "doschecks") total.dosChecks += value;
    else if (key == "readings") total.referenceReadings += value;
    else if (key == "tymms") total.tymMs += value;
    else if (key == "simpcms") total.simpcMs += value;
    else if (key == "simpccalls") total.simpcCalls += value;
    else if (key.rfind("exit", 0) == 0) total.exitCodes[std::stoi(key.substr(4)) & 255] += value;
    else if (key[0] == 'v') total.violations[std::stoi(key.substr(1))] += value;
  }
}

void usage() {
  std::printf(
      "usage: tym_soak [--seed N] [--runs N | --sessions N --runs-per-session N] [--session K]\n"
      "                [--bin DIR] [--work DIR] [-j N] [--keep] [--quiet] [--show N]\n"
      "Plays random sessions of tym on virtual simulated PCs and checks invariants after every run.\n"
      "  --seed N     the seed (default: from the clock); printed first\n"
      "  --runs N     about N runs in all (default 300), in sessions of --runs-per-session (40)\n"
      "  --session K  replay only session K of the seed\n"
      "  --bin DIR    where simpc and tym are (default: beside tym_soak)\n"
      "  --work DIR   where the sessions' directories go (default /dev/shm, else $TMPDIR or /tmp)\n"
      "  -j N         sessions run in N worker processes (default 1)\n"
      "  --keep       keep the directories of sessions with violations\n"
      "  --quiet      print only the figures and the violations\n"
      "  --show N     violations printed in full per invariant (default 3)\n"
      "Exit code: 0 no violation (suspects do not count), 1 violations, 2 bad usage.\n");
}

// Every option except the flags takes the next argument. A numeric value must be a whole decimal
// string ("12x" fails), except for --seed, which is not checked. Any failure makes main print
// usage and exit 2.
bool parseOptions(int argc, char** argv, Options& o) {
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto value = [&](long& target) {
      if (i + 1 >= argc) return false;
      char* end = nullptr;
      target = std::strtol(argv[++i], &end, 10);
      // Also advances i past the value, so the loop continues with the next option.
      return *end == 0;
    };
    long n = 0;
    if (a == "--seed") {
      if (i + 1 >= argc) return false;
      o.seed = std::strtoull(argv[++i], nullptr, 10);
      o.seedGiven = true;
    } else if (a == "--runs") {
      if (!value(o.runs)) return false;
    } else if (a == "--sessions") {
      if (!value(o.sessions)) return false;
    } else if (a == "--runs-per-session") {
      if (!value(o.runsPerSession) || o.runsPerSession < 1) return false;
    } else if (a == "--session") {
      if (!value(o.onlySession)) return false;
    } else if (a == "--bin") {
      if (i + 1 >= argc) return false;
      o.bin = argv[++i];
    } else if (a == "--work") {
      if (i + 1 >= argc) return false;
      o.work = argv[++i];
    } else if (a == "-j" || a == "--jobs") {
      if (!value(n) || n < 1 || n > 64) return false;
      o.jobs = static_cast<int>(n);
    } else if (a == "--show") {
      if (!value(n) || n < 0) return false;
      o.shown = static_cast<int>(n);
    } else if (a == "--keep") {
      o.keep = true;
    } else if (a == "--quiet") {
      o.quiet = true;
    } else if (a == "--help" || a == "-h") {
      // Exits right away with status 0, even if options that follow are bad.
      usage();
      std::exit(0);
    } else {
      return false;
    }
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  if (!parseOptions(argc, argv, o)) {
    usage();
    return 2;
  }
  // A write to a pipe whose reader has gone returns EPIPE instead of killing the soak; runProgram
  // restores the default in its children.
  signal(SIGPIPE, SIG_IGN);
  if (!o.seedGiven) {
    // A clock-based seed, reduced below 10^9 so it is short enough to type into --seed.
    o.seed = static_cast<uint64_t>(std::chrono::system_clock::now().time_since_epoch().count()) % 1000000000ULL;
  }
  if (o.bin.empty()) {
    std::error_code ec;
    // Defaults to the directory holding this executable; if that fails, the access check below
    // reports it.
    o.bin = fs::canonical("/proc/self/exe", ec).parent_path().string();
  }
  if (access((o.bin + "/tym").c_str(), X_OK) != 0 || access((o.bin + "/simpc").c_str(), X_OK) != 0) {
    std::fprintf(stderr, "tym_soak: no tym or simpc in %s (use --bin)\n", o.bin.c_str());
    return 2;
  }
  if (o.work.empty()) {
    const char* tmp = std::getenv("TMPDIR");
    // Prefers /dev/shm (memory-backed) when writable, then a non-empty TMPDIR, then /tmp.
    o.work = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : tmp && *tmp ? tmp : "/tmp";
  }
  {
    std::string base = o.work + "/tym_soak.XXXXXX";
    std::vector<char> name(base.begin(), base.end());
    name.push_back(0);
    // A fresh directory for each run of the soak, so concurrent soaks in the same place do not
    // share session directories.
    if (!mkdtemp(name.data())) {
      std::fprintf(stderr, "tym_soak: cannot make a directory in %s: %s\n", o.work.c_str(), std::strerror(errno));
      return 2;
    }
    o.work = name.data();
  }
  // Rounds up, and at least one session: --runs 300 with 40 per session gives 8.
  long sessions = o.sessions > 0 ? o.sessions : std::max(1L, (o.runs + o.runsPerSession - 1) / o.runsPerSession);
  if (o.onlySession >= 0) sessions = std::max(sessions, o.onlySession + 1);
  std::printf("tym_soak: seed %llu, %ld sessions of %ld runs, %d jobs, bin %s\n",
              static_cast<unsigned long long>(o.seed), sessions, o.runsPerSession, o.jobs, o.bin.c_str());
  // Flushed before forking, so buffered output is not printed again by each child.
  std::fflush(stdout);

  // Each worker plays every jobs-th session and leaves its figures and its
  // violations in a file of its own.
  std::vector<pid_t> workers;
  for (int w = 0; w < o.jobs; ++w) {
    const pid_t pid = fork();
    if (pid < 0) {
      std::perror("fork");
      return 2;
    }
    // The parent records the child and forks the next one; each child runs the code below and
    // never returns from this loop.
    if (pid > 0) {
      workers.push_back(pid);
      continue;
    }
    Figures total;
    std::ofstream report(o.work + "/worker" + std::to_string(w) + ".violations");
    for (long k = w; k < sessions; k += o.jobs) {
      // With --session K only the worker whose share contains K plays anything.
      if (o.onlySession >= 0 && k != o.onlySession) continue;
      Session s;
      s.options = &o;
      s.seed = o.seed;
      s.index = k;
      runSession(s, o.runsPerSession);
      // Each violation is framed as "@@ <invariant>" on its own line, then the text, then "@@." on
      // its own line; main splits the file on these marks.
      for (const auto& v : s.violations) report << "@@ " << v.invariant << "\n" << v.text << "@@.\n";
      // Flushed after every session because the worker ends with _Exit, which runs no destructors.
      report.flush();
      addFigures(total, [&] {
        std::ostringstream f;
        writeFigures(f, s.figures);
        return f.str();
      }());
      if (!o.quiet) {
        std::printf("  session %ld: %ld runs, %.1f years, %zu violations\n", k, s.figures.runs,
                    s.figures.simulatedSeconds / 31556952.0, s.violations.size());
        std::fflush(stdout);
      }
    }
    std::ofstream figures(o.work + "/worker" + std::to_string(w) + ".figures");
    writeFigures(figures, total);
    // Closed explicitly for the same reason: _Exit would not flush it.
    figures.close();
    // _Exit skips atexit handlers and the flushing of inherited stdio buffers, so the child does
    // not write or clean up anything that belongs to the parent.
    std::_Exit(0);
  }
  // Every worker has finished and written both files before the parent reads them.
  for (pid_t pid : workers) {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }

  Figures total;
  std::vector<std::vector<std::string>> examples(InvariantCount);
  for (int w = 0; w < o.jobs; ++w) {
    addFigures(total, readFile(o.work + "/worker" + std::to_string(w) + ".figures"));
    const std::string text = readFile(o.work + "/worker" + std::to_string(w) + ".violations");
    size_t at = 0;
    // Walks the frames in order. The number after "@@ " names the invariant, and the text runs
    // from the end of that line to the closing mark. Up to --show examples are kept per invariant;
    // a frame without its closing mark ends the scan.
    while ((at = text.find("@@ ", at)) != std::string::npos) {
      const size_t eol = text.find('\n', at);
      const size_t end = text.find("@@.\n", eol);
      if (eol == std::string::npos || end == std::string::npos) break;
      const int which = std::atoi(text.c_str() + at + 3);
      if (which >= 0 && which < InvariantCount &&
          examples[static_cast<size_t>(which)].size() < static_cast<size_t>(o.shown)) {
        examples[static_cast<size_t>(which)].push_back(text.substr(eol + 1, end - eol - 1));
      }
      at = end + 4;
    }
  }
  long violations = 0;
  for (int i = 0; i < InvariantCount; ++i) {
    // Suspects are shown and tallied but do not make the soak fail.
    if (i != Suspect) violations += total.violations[i];
  }
  for (int i = 0; i < InvariantCount; ++i) {
    for (const auto& e : examples[static_cast<size_t>(i)]) std::printf("\n%s", e.c_str());
  }
  std::printf("\ntym_soak: figures of seed %llu\n", static_cast<unsigned long long>(o.seed));
  std::printf("  runs %ld in %ld sessions, %.1f simulated years, %ld killed, %ld reference readings\n", total.runs,
              total.sessions, total.simulatedSeconds / 31556952.0, total.kills, total.referenceReadings);
  std::printf("  corrections due %ld (%lld s): made %ld (%lld s), said not made %ld; DOS clock checks %ld\n",
              total.correctionsDue, total.secondsDue, total.correctionsMade, total.secondsApplied,
              total.correctionsSaidNotMade, total.dosChecks);
  std::printf("  time: tym runs %.1f s, %ld simpc calls %.1f s\n", static_cast<double>(total.tymMs) / 1000,
              total.simpcCalls, static_cast<double>(total.simpcMs) / 1000);
  std::printf("  exit codes:");
  for (int i = 0; i < 256; ++i) {
    if (total.exitCodes[i]) std::printf(" %d:%ld", i, total.exitCodes[i]);
  }
  std::printf("\n");
  for (int i = 0; i < InvariantCount; ++i) std::printf("  %6ld  %s\n", total.violations[i], invariantName(i));
  std::printf("  %6ld  violations in all\n", violations);
  // The whole work directory is removed unless --keep was given and there were violations.
  if (!o.keep || violations == 0) fs::remove_all(o.work);
  else std::printf("  kept: %s\n", o.work.c_str());
  // 1 when any invariant other than Suspect was broken; bad usage returned 2 earlier.
  return violations == 0 ? 0 : 1;
}
