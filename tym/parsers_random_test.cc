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

#include "driverlink/status.h"
#include "tym/adjust.h"
#include "tym/calendar.h"
#include "tym/display.h"
#include "tym/help.h"
#include "tym/limits.h"
#include "tym/virtual_pc_testing.h"
#include "tym/warning.h"
#include "tym/zone.h"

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

// "name=value outside [low:high]; " or "".
std::string outside(const char* name, long value, long low, long high) {
  if (value >= low && value <= high) return "";
  return std::string(name) + "=" + std::to_string(value) + " outside [" + std::to_string(low) + ":" +
         std::to_string(high) + "]; ";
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

std::string clockTimeProblems(const driverlink::ClockTime& t) {
  return outside("year", t.year, 1980, 2099) + outside("month", t.month, 1, 12) + outside("day", t.day, 1, 31) +
         outside("hour", t.hour, 0, 23) + outside("minute", t.minute, 0, 59) +
         outside("second", t.second, 0, 59);
}

// --- TZ= ---------------------------------------------------------------------

bool isQuotedNameByte(uint8_t c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '+' ||
         c == '-' || c == ' ';
}

// A name is space-filled and holds no byte that ends a plain name, unless it
// was quoted: then it holds only letters, digits and signs.
std::string zoneNameProblems(const uint8_t (&name)[32]) {
  bool plain = true;
  bool quoted = true;
  for (const uint8_t c : name) {
    if (c == '\0' || c == ',' || c == '+' || c == '-' || (c >= '0' && c <= '9')) plain = false;
    if (!isQuotedNameByte(c)) quoted = false;
  }
  return plain || quoted ? "" : "name bytes; ";
}

// A defaulted daylight offset is the standard one less an hour, so its
// hours reach -24. Every nonzero component carries the offset's sign.
std::string offsetProblems(const driverlink::ZoneInfo& z, long lowestHour) {
  std::string problems = outside("offset hours", z.offsetHours, lowestHour, 23) +
                         outside("offset minutes", z.offsetMinutes, -59, 59) +
                         outside("offset seconds", z.offsetSeconds, -59, 59);
  const bool negative = z.offsetHours < 0 || z.offsetMinutes < 0 || z.offsetSeconds < 0;
  const bool positive = z.offsetHours > 0 || z.offsetMinutes > 0 || z.offsetSeconds > 0;
  if (negative && positive) problems += "offset components of both signs; ";
  return problems + zoneNameProblems(z.name);
}

std::string transitionProblems(const zone::TransitionRule& r) {
  std::string problems = outside("hour", r.hour, -167, 167) + outside("minute", r.minute, -59, 59) +
                         outside("second", r.second, -59, 59);
  switch (r.kind) {
    case 1: return problems + outside("Jn day", r.dayNumber, 1, 365);
    case 2: return problems + outside("n day", r.dayNumber, 0, 365);
    case 3:
      return problems + outside("month", r.month, 1, 12) + outside("week", r.week, 1, 5) +
             outside("weekday", r.weekday, 0, 6);
    default: return problems + outside("rule kind", r.kind, 1, 3);
  }
}

std::string checkZoneRule(const char* argument) {
  zone::ZoneRule rule{};
  int16_t result;
  {
    QuietStdout quiet;  // an unknown name prints the listing
    result = zone::parseZoneRule(argument, &rule);
  }
  if (result == zone::zoneFormatError || result == zone::zoneUnknownName || result == zone::zoneListingShown) {
    return "";
  }
  if (result != zone::zoneParsed) return "result " + std::to_string(result);
  std::string problems = offsetProblems(rule.standard, -23) + offsetProblems(rule.daylight, -24);
  if (rule.toDaylight.kind == 0) return problems + outside("toStandard kind", rule.toStandard.kind, 0, 0);
  return problems + transitionProblems(rule.toDaylight) + transitionProblems(rule.toStandard);
}

TEST(ParsersRandomTest, ZoneRule) {
  {
    QuietStdout quiet;
    ASSERT_EQ(zone::loadPredefinedZones(), 0);
  }
  const Grammar grammar{
      {"TZ=", "tz=", "TZ=:", "TZ=EST", "TZ=EST5EDT", "TZ=EST5EDT,", "TZ=CET-1CEST,M3.5.0,"},
      {"TZ=EST5EDT4,M4.1.0/2,M10.5.0/2:30", "TZ=CET-1CEST,M3.5.0,M10.5.0/3", "TZ=NST3:30NDT",
       "TZ=XST-5:30:15XDT-4,J60/-0:30:10,300/23:59:59", "TZ=:pst", "TZ=:?", "TZ=JST-9", "TZ=A+23:59:59B",
       "TZ=<+0530>-5:30", "TZ=<-01>1<+00>,M3.5.0/0,M10.5.0/1", "TZ=IST-2IDT,M3.4.4/26,M10.5.0/-167:59"}};
  runTargets({{"TZ=", grammar, checkZoneRule}}, 20240601, 80000);
}

// --- A=, L=, M= --------------------------------------------------------------

TEST(ParsersRandomTest, Adjustments) {
  constexpr int16_t capacity = 9;  // what TYM passes
  const driverlink::ClockTime now{1993, 5, 1, 12, 0, 0, 0};
  driverlink::AdjustmentEntry table[capacity] = {};
  int16_t count = 0;  // kept across calls, so records pile up and merge

  const auto checkAmount = [](const char* text) {
    int16_t hundredths = 0;
    const int result = adjust::parseSecondsAndHundredths(text, &hundredths);
    std::string problems = outside("result", result, 0, 255);
    if (result == 0) problems += outside("hundredths", hundredths, -32699, 32699);
    return problems;
  };
  const auto checkLast = [](const char* argument) {
    driverlink::AdjustmentEntry last{{1993, 5, 1, 12, 0, 0, 0}, 0};
    if (adjust::parseLastAdjustment(argument, &last) != 0) return std::string();
    return clockTimeProblems(last.time) + outside("correction", last.correction, -32699, 32699);
  };
  const auto checkManual = [&](const char* argument) {
    driverlink::AdjustmentEntry before[capacity];
    std::memcpy(before, table, sizeof table);
    const int16_t countBefore = count;
    const int result = adjust::addManualAdjustment(argument, &count, table, capacity, now);
    if (result != 0) {
      std::string problems = outside("result", result, 1, 1);
      if (count != countBefore || std::memcmp(before, table, sizeof table) != 0) {
        problems += "invalid M= changed the table; ";
      }
      return problems;
    }
    // A ninth record merges two, so a full table stays at capacity - 1.
    const int16_t expected = countBefore == capacity - 1 ? countBefore : static_cast<int16_t>(countBefore + 1);
    std::string problems = outside("count", count, expected, expected);
    for (int16_t j = 0; j < count; ++j) {
      problems += clockTimeProblems(table[j].time) + outside("correction", table[j].correction, -32767, 32767);
      if (j > 0) {
        const driverlink::ClockTime& a = table[j - 1].time;
        const driverlink::ClockTime& b = table[j].time;
        if (a.year > b.year || (a.year == b.year && calendar::secondsOfYear(a) > calendar::secondsOfYear(b))) {
          problems += "records " + std::to_string(j - 1) + " and " + std::to_string(j) + " out of order; ";
        }
      }
    }
    return problems;
  };

  const std::vector<std::string> amounts = {"", "+", "-", "326.99", "-326.9", "+0.05", ".5"};
  runTargets({{"A=", {amounts, {"326.99", "-1.5", "+0.05", "12"}}, checkAmount},
              {"L=",
               {{"L=", "l=", "L=1993-05-01,", "L=2099-12-31,23:59:59,"},
                {"L=1993-05-01,10:00:00,-1.50", "L=1980/1/1 0.0.0,+326.99", "L=2099-12-31,23:59:59,.5"}},
               checkLast},
              {"M=",
               {{"M=", "m=", "M=1.5,", "M=-326.99,1993-05-01,"},
                {"M=1.5,1993-05-01,10:00:00", "M=-326.99,2099-12-31,23:59:59", "M=+0.01,1980-01-01,00:00:00",
                 "M=12", "M=-3.5"}},
               checkManual}},
             20240602, 40000);
}

// --- R= ----------------------------------------------------------------------

TEST(ParsersRandomTest, TimeChangeLimits) {
  constexpr uint16_t limitBits =
      driverlink::flagBackwardLimit | driverlink::flagForwardLimit | driverlink::flagNoTimeChanges;
  const auto check = [](const char* argument) {
    const uint16_t flagsBefore = 0x1555;
    uint16_t flags = flagsBefore;
    int16_t backward[3] = {1, 2, 3};
    int16_t forward[3] = {4, 5, 6};
    const int result = limits::parseTimeChangeLimits(argument, &flags, backward, forward);
    std::string problems = outside("result", result, 0, 255);
    if ((flags & ~limitBits) != (flagsBefore & ~limitBits)) problems += "a bit R= does not own changed; ";
    if (result != 0) return problems;
    for (const int16_t* limit : {backward, forward}) {
      problems += outside("hours", limit[0], 0, 23) + outside("minutes", limit[1], 0, 59) +
                  outside("seconds", limit[2], 0, 59);
    }
    return problems;
  };
  runTargets({{"R=",
               {{"R=", "r=", "R=A", "R=N", "R=R", "R=B", "R=F", "R=b-", "R=f+"},
                {"R=B-23:59:59", "R=F+1:00:00", "R=b1", "R=F0:0:0", "R=a", "R=n", "R=R"}},
               check}},
             20240603, 100000);
}

// --- Usage and help ----------------------------------------------------------

TEST(ParsersRandomTest, ReportArgument) {
  const auto check = [](const char* argument) {
    int fromList = 0;
    int fromFile = 0;
    {
      QuietStdout quiet;
      fromList = help::reportArgument(argument, false);
      fromFile = help::reportArgument(argument, true);
    }
    std::string problems;
    for (const int result : {fromList, fromFile}) {
      if (result != 0 && result != 2) problems += "result " + std::to_string(result) + "; ";
    }
    return problems;
  };
  runTargets({{"help",
               {{"", "/", "-", "A", "T", "/P", "-S", "W"}, {"A?", "TZ?", "/?", "/??", "-S?", "D=?", "/X?"}},
               check}},
             20240604, 30000);
}

// --- D= and W=: both ask the simulated PC ------------------------------------

using ParsersRandomPcTest = virtualpc::VirtualPcTest;

TEST_F(ParsersRandomPcTest, Display) {
  constexpr uint16_t displayBits = driverlink::flagDisplay | driverlink::flagDisplay24Hour;
  const auto check = [](const char* argument) {
    const uint16_t flagsBefore = 0x1101;
    int16_t x = 11, y = 22, attribute = 0x33;
    uint16_t flags = flagsBefore;
    const int result = display::parseDisplay(argument, &x, &y, &attribute, &flags);
    // Windows is off on this machine, so the refusal (3) would be wrong too.
    std::string problems = outside("result", result, 0, 1);
    if ((flags & ~displayBits) != (flagsBefore & ~displayBits)) problems += "a bit D= does not own changed; ";
    // Out-of-range values are never stored, valid parse or not.
    return problems + outside("x", x, 0, 255) + outside("y", y, 0, 255) + outside("attribute", attribute, 0, 255);
  };
  runTargets({{"D=",
               {{"D=", "d=", "D=N", "D=n", "D=1,", "D=0,24,", "D=79,24,1F,"},
                {"D=N79,24,1F,12", "D=0,0,0,24", "D=255,255,FF", "D=5", "D=", "D=n"}},
               check}},
             20240605, 40000);
}

TEST_F(ParsersRandomPcTest, WarningRange) {
  const auto check = [](const char* argument) {
    const warning::WarningRange before{1, 2, 3, 1993, 1};
    warning::WarningRange range = before;
    const int result = warning::parseWarningRange(argument, &range);
    std::string problems = outside("result", result, 0, 255);
    if (result != 0) {
      if (range.backwardRange != before.backwardRange || range.forwardRange != before.forwardRange ||
          range.lastCheckSeconds != before.lastCheckSeconds || range.lastCheckYear != before.lastCheckYear ||
          range.pause != before.pause) {
        problems += "an invalid W= changed the range; ";
      }
      return problems;
    }
    constexpr long maxRange = 251L * 86400 - 1;
    return problems + outside("backwardRange", range.backwardRange, 0, maxRange) +
           outside("forwardRange", range.forwardRange, 0, maxRange) +
           outside("lastCheckSeconds", range.lastCheckSeconds, 0, 366L * 86400 - 1) +
           outside("lastCheckYear", range.lastCheckYear, 1980, 2099) + outside("pause", range.pause, 0, 1);
  };
  // Arguments without a date read the calendar clock of the simulated PC.
  runTargets({{"W=",
               {{"W=N-0/00:10:00,+1/00:00:00,", "W=250/23:59:59,250/23:59:59,", "W=1,1,", "w=n", "W=-"},
                {"W=N-0/00:10:00,+1/00:00:00,1993-05-02,08:00:00",
                 "W=-250/23:59:59,+250/23:59:59,2099-12-31,23:59:59", "W=1,1,1980-01-01,00:00:00",
                 "W=n1/2:3:4,5/6:7:8,2000-02-31,1:2:3", "W=7"}},
               check}},
             20240606, 40000);
}

}  // namespace
