// Every text parser against a deterministic stream of arguments: pure random
// bytes, grammar-shaped text and damaged valid arguments. Whatever a user
// types, a parser must give one of its documented results and keep its
// documented invariants; under the sanitizers this also proves that no byte
// is read past the terminating NUL.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "tym/testkit/parser_invariants.h"
#include "time/zone.h"

namespace tym {
namespace {

// Where a parser's arguments come from: the prefixes its grammar starts
// with, and valid arguments whose damaged copies reach its deeper states.
struct Grammar {
  std::vector<std::string> prefixes;
  std::vector<std::string> examples;
};

// One parser under test. check runs it once and names every broken promise
// ("" when there is none).
struct Target {
  const char* name;
  Grammar grammar;
  std::function<std::string(const char* argument)> check;
};

class ArgumentSource {
 public:
  explicit ArgumentSource(uint32_t seed) : random_(seed) {}

  std::string next(const Grammar& grammar) {
    switch (below(3)) {
      case 0: return randomBytes(below(301));
      case 1: return pick(grammar.prefixes) + tokens(below(13));
      default: return damaged(pick(grammar.examples));
    }
  }

 private:
  size_t below(size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(random_); }

  template <typename T>
  const T& pick(const std::vector<T>& items) { return items[below(items.size())]; }

  // Never NUL: the parsers see C strings, and a NUL would only shorten one.
  char anyByte() { return static_cast<char>(1 + below(255)); }

  std::string randomBytes(size_t length) {
    std::string text;
    for (size_t i = 0; i < length; ++i) text += anyByte();
    return text;
  }

  std::string digits(size_t length) {
    std::string text;
    for (size_t i = 0; i < length; ++i) text += static_cast<char>('0' + below(10));
    return text;
  }

  // One piece of the grammars: a number (small, on a range boundary or very
  // long), a separator, a letter that some parser gives a meaning, or any byte.
  std::string token() {
    static const std::vector<std::string> boundaries = {
        "0",    "00",   "1",    "5",    "6",    "7",     "12",    "13",    "23",    "24",   "31",
        "32",   "59",   "60",   "99",   "100",  "250",   "251",   "255",   "256",   "326",  "327",
        "365",  "366",  "1979", "1980", "2099", "2100",  "32767", "32768", "65535", "65536", "99999"};
    static const std::string separators = ",.:-+/";
    static const std::string letters = "?ABDFJMNRTWZabdfjmnrtwz ";
    switch (below(8)) {
      case 0: return digits(1 + below(2));
      case 1:
      case 2: return pick(boundaries);
      case 3: return digits(20 + below(300));
      case 4:
      case 5: return std::string(1, separators[below(separators.size())]);
      case 6: return std::string(1, letters[below(letters.size())]);
      default: return std::string(1, anyByte());
    }
  }

  std::string tokens(size_t count) {
    std::string text;
    for (size_t i = 0; i < count; ++i) text += token();
    return text;
  }

  // One to three edits: cut the text short, replace, insert or drop a byte.
  std::string damaged(std::string text) {
    for (size_t edits = 1 + below(3); edits > 0; --edits) {
      const size_t at = below(text.size() + 1);
      switch (below(4)) {
        case 0: text.resize(at); break;
        case 1:
          if (at < text.size()) text.replace(at, 1, token());
          break;
        case 2: text.insert(at, token()); break;
        default:
          if (at < text.size()) text.erase(at, 1);
      }
    }
    return text;
  }

  std::mt19937 random_;
};

// The argument in a heap block of exactly its size, so that the address
// sanitizer reports a read past its NUL (a std::string has spare capacity).
std::unique_ptr<char[]> exactCopy(const std::string& text) {
  auto copy = std::make_unique<char[]>(text.size() + 1);
  std::memcpy(copy.get(), text.c_str(), text.size() + 1);
  return copy;
}

// Printable ASCII as is, every other byte as \xNN.
std::string shown(const std::string& text) {
  std::string out;
  for (const unsigned char c : text) {
    if (c >= 0x20 && c < 0x7F && c != '\\') {
      out += static_cast<char>(c);
    } else {
      char escape[8];
      std::snprintf(escape, sizeof escape, "\\x%02X", unsigned{c});
      out += escape;
    }
  }
  return out;
}

void runTargets(const std::vector<Target>& targets, uint32_t seed, int casesPerTarget) {
  SCOPED_TRACE("seed " + std::to_string(seed));
  ArgumentSource source(seed);
  for (const Target& target : targets) {
    for (int i = 0; i < casesPerTarget; ++i) {
      const std::string argument = source.next(target.grammar);
      const std::string problems = target.check(exactCopy(argument).get());
      // One failure is enough: the seed and the case number replay it.
      ASSERT_EQ(problems, "") << target.name << " case " << i << ": \"" << shown(argument) << '"';
    }
  }
}

// Standard output goes to /dev/null while a parser that prints runs.
class QuietStdout {
 public:
  QuietStdout() {
    std::fflush(stdout);
    saved_ = dup(STDOUT_FILENO);
    const int null = open("/dev/null", O_WRONLY);
    dup2(null, STDOUT_FILENO);
    close(null);
  }
  ~QuietStdout() {
    std::fflush(stdout);
    dup2(saved_, STDOUT_FILENO);
    close(saved_);
  }
  QuietStdout(const QuietStdout&) = delete;
  QuietStdout& operator=(const QuietStdout&) = delete;

 private:
  int saved_;
};

// --- TZ= ---------------------------------------------------------------------

TEST(ParsersRandomTest, ZoneRule) {
  ASSERT_TRUE(zone::loadPredefinedZones());
  const Grammar grammar{
      {"TZ=", "tz=", "TZ=:", "TZ=EST", "TZ=EST5EDT", "TZ=EST5EDT,", "TZ=CET-1CEST,M3.5.0,"},
      {"TZ=EST5EDT4,M4.1.0/2,M10.5.0/2:30", "TZ=CET-1CEST,M3.5.0,M10.5.0/3", "TZ=NST3:30NDT",
       "TZ=XST-5:30:15XDT-4,J60/-0:30:10,300/23:59:59", "TZ=:pst", "TZ=:?", "TZ=JST-9", "TZ=A+23:59:59B",
       "TZ=<+0530>-5:30", "TZ=<-01>1<+00>,M3.5.0/0,M10.5.0/1", "TZ=IST-2IDT,M3.4.4/26,M10.5.0/-167:59"}};
  runTargets({{"TZ=", grammar, testkit::zoneProblems}}, 20240601, 80000);
  zone::unloadPredefinedZones();
}

// --- A=, L=, M= --------------------------------------------------------------

TEST(ParsersRandomTest, Adjustments) {
  testkit::ManualTable table;
  const auto checkManual = [&](const char* argument) { return testkit::manualProblems(argument, table); };

  const std::vector<std::string> amounts = {"", "+", "-", "326.99", "-326.9", "+0.05", ".5"};
  runTargets({{"A=", {amounts, {"326.99", "-1.5", "+0.05", "12"}}, testkit::amountProblems},
              {"L=",
               {{"L=", "l=", "L=1993-05-01,", "L=2099-12-31,23:59:59,"},
                {"L=1993-05-01,10:00:00,-1.50", "L=1980/1/1 0.0.0,+326.99", "L=2099-12-31,23:59:59,.5"}},
               testkit::lastAdjustmentProblems},
              {"M=",
               {{"M=", "m=", "M=1.5,", "M=-326.99,1993-05-01,"},
                {"M=1.5,1993-05-01,10:00:00", "M=-326.99,2099-12-31,23:59:59", "M=+0.01,1980-01-01,00:00:00",
                 "M=12", "M=-3.5"}},
               checkManual}},
             20240602, 40000);
}

// --- R= ----------------------------------------------------------------------

TEST(ParsersRandomTest, TimeChangeLimits) {
  runTargets({{"R=",
               {{"R=", "r=", "R=A", "R=N", "R=R", "R=B", "R=F", "R=b-", "R=f+"},
                {"R=B-23:59:59", "R=F+1:00:00", "R=b1", "R=F0:0:0", "R=a", "R=n", "R=R"}},
               testkit::limitsProblems}},
             20240603, 100000);
}

// --- Usage and help ----------------------------------------------------------

TEST(ParsersRandomTest, ReportArgument) {
  const auto check = [](const char* argument) {
    QuietStdout quiet;
    return testkit::helpProblems(argument);
  };
  runTargets({{"help",
               {{"", "/", "-", "A", "T", "/P", "-S", "W"}, {"A?", "TZ?", "/?", "/??", "-S?", "D=?", "/X?"}},
               check}},
             20240604, 30000);
}

// --- D= and W= ---------------------------------------------------------------

TEST(ParsersRandomTest, Display) {
  runTargets({{"D=",
               {{"D=", "d=", "D=N", "D=n", "D=1,", "D=0,24,", "D=79,24,1F,"},
                {"D=N79,24,1F,12", "D=0,0,0,24", "D=255,255,FF", "D=5", "D=", "D=n"}},
               testkit::displayProblems}},
             20240605, 40000);
}

TEST(ParsersRandomTest, WarningRange) {
  runTargets({{"W=",
               {{"W=N-0/00:10:00,+1/00:00:00,", "W=250/23:59:59,250/23:59:59,", "W=1,1,", "w=n", "W=-"},
                {"W=N-0/00:10:00,+1/00:00:00,1993-05-02,08:00:00",
                 "W=-250/23:59:59,+250/23:59:59,2099-12-31,23:59:59", "W=1,1,1980-01-01,00:00:00",
                 "W=n1/2:3:4,5/6:7:8,2000-02-31,1:2:3", "W=7"}},
               testkit::warningProblems}},
             20240606, 40000);
}

}  // namespace
}  // namespace tym
