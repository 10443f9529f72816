// libFuzzer entry point of TYM's text parsers. The first byte picks the
// parser; the rest, split at NUL bytes, is a run of arguments given to it in
// turn (so one input can fill the M= table until it merges). A broken result
// contract aborts, so the fuzzer reports it like a sanitizer finding.
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "driverlink/status.h"
#include "simpc/machine.h"
#include "tym/adjust.h"
#include "tym/calendar.h"
#include "tym/display.h"
#include "tym/help.h"
#include "tym/limits.h"
#include "tym/warning.h"
#include "tym/zone.h"

namespace {

void require(bool condition, const char* what) {
  if (condition) return;
  std::fprintf(stderr, "broken contract: %s\n", what);
  std::abort();
}

bool within(long value, long low, long high) { return value >= low && value <= high; }

bool validTime(const driverlink::ClockTime& t) {
  return within(t.year, 1980, 2099) && within(t.month, 1, 12) && within(t.day, 1, 31) &&
         within(t.hour, 0, 23) && within(t.minute, 0, 59) && within(t.second, 0, 59);
}

void fuzzAmount(const char* text) {
  int16_t hundredths = 0;
  const int result = adjust::parseSecondsAndHundredths(text, &hundredths);
  require(within(result, 0, 255), "A= result");
  if (result == 0) require(within(hundredths, -32699, 32699), "A= amount");
}

void fuzzLast(const char* argument) {
  driverlink::AdjustmentEntry last{{1993, 5, 1, 12, 0, 0, 0}, 0};
  if (adjust::parseLastAdjustment(argument, &last) != 0) return;
  require(validTime(last.time) && within(last.correction, -32699, 32699), "L= fields");
}

// The M= table lives for one input: every argument of it adds one record.
struct ManualTable {
  static constexpr int16_t capacity = 9;  // what TYM passes
  driverlink::AdjustmentEntry entries[capacity] = {};
  int16_t count = 0;
};

void fuzzManual(const char* argument, ManualTable& table) {
  const driverlink::ClockTime now{1993, 5, 1, 12, 0, 0, 0};
  ManualTable before = table;
  const int result = adjust::addManualAdjustment(argument, &table.count, table.entries, table.capacity, now);
  require(result == 0 || result == 1, "M= result");
  if (result != 0) {
    require(table.count == before.count &&
                std::memcmp(table.entries, before.entries, sizeof table.entries) == 0,
            "invalid M= left the table alone");
    return;
  }
  const int16_t full = table.capacity - 1;
  require(table.count == (before.count == full ? full : before.count + 1), "M= count");
  for (int16_t j = 0; j < table.count; ++j) {
    const driverlink::AdjustmentEntry& e = table.entries[j];
    require(validTime(e.time) && within(e.correction, -32767, 32767), "M= record fields");
    if (j == 0) continue;
    const driverlink::ClockTime& previous = table.entries[j - 1].time;
    require(previous.year < e.time.year ||
                (previous.year == e.time.year &&
                 calendar::secondsOfYear(previous) <= calendar::secondsOfYear(e.time)),
            "M= records in time order");
  }
}

void fuzzDisplay(const char* argument) {
  constexpr uint16_t owned = driverlink::flagDisplay | driverlink::flagDisplay24Hour;
  constexpr uint16_t flagsBefore = 0x1101;
  int16_t x = 11, y = 22, attribute = 0x33;
  uint16_t flags = flagsBefore;
  const int result = display::parseDisplay(argument, &x, &y, &attribute, &flags);
  require(result == 0 || result == 1, "D= result (Windows is off)");
  require((flags & ~owned) == (flagsBefore & ~owned), "D= other flag bits");
  require(within(x, 0, 255) && within(y, 0, 255) && within(attribute, 0, 255), "D= fields");
}

void fuzzLimits(const char* argument) {
  constexpr uint16_t owned =
      driverlink::flagBackwardLimit | driverlink::flagForwardLimit | driverlink::flagNoTimeChanges;
  constexpr uint16_t flagsBefore = 0x1555;
  uint16_t flags = flagsBefore;
  int16_t backward[3] = {1, 2, 3};
  int16_t forward[3] = {4, 5, 6};
  const int result = limits::parseTimeChangeLimits(argument, &flags, backward, forward);
  require(within(result, 0, 255), "R= result");
  require((flags & ~owned) == (flagsBefore & ~owned), "R= other flag bits");
  if (result != 0) return;
  for (const int16_t* limit : {backward, forward}) {
    require(within(limit[0], 0, 23) && within(limit[1], 0, 59) && within(limit[2], 0, 59), "R= limit");
  }
}

void fuzzWarning(const char* argument) {
  warning::WarningRange range{1, 2, 3, 1993, 1};
  const int result = warning::parseWarningRange(argument, &range);
  require(within(result, 0, 255), "W= result");
  if (result != 0) {
    require(range.backwardRange == 1 && range.forwardRange == 2 && range.lastCheckSeconds == 3 &&
                range.lastCheckYear == 1993 && range.pause == 1,
            "invalid W= left the range alone");
    return;
  }
  constexpr long maxRange = 251L * 86400 - 1;
  require(within(range.backwardRange, 0, maxRange) && within(range.forwardRange, 0, maxRange) &&
              within(range.lastCheckSeconds, 0, 366L * 86400 - 1) && within(range.lastCheckYear, 1980, 2099) &&
              within(range.pause, 0, 1),
          "W= range fields");
}

void fuzzHelp(const char* argument) {
  for (const bool fromFile : {false, true}) {
    const int result = help::reportArgument(argument, fromFile);
    require(result == 0 || result == 2, "help result");
  }
}

// Every nonzero component of an offset carries its sign; a defaulted
// daylight offset (standard less an hour) may reach hour -24.
bool validOffset(const driverlink::ZoneInfo& z, long lowestHour) {
  const bool negative = z.offsetHours < 0 || z.offsetMinutes < 0 || z.offsetSeconds < 0;
  const bool positive = z.offsetHours > 0 || z.offsetMinutes > 0 || z.offsetSeconds > 0;
  // A plain name holds no byte that ends one; a quoted one only letters,
  // digits and signs (and the filling).
  bool plain = true;
  bool quoted = true;
  for (const uint8_t c : z.name) {
    if (c == '\0' || c == ',' || c == '+' || c == '-' || (c >= '0' && c <= '9')) plain = false;
    const bool letter = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
    if (!letter && !(c >= '0' && c <= '9') && c != '+' && c != '-' && c != ' ') quoted = false;
  }
  if (!plain && !quoted) return false;
  return within(z.offsetHours, lowestHour, 23) && within(z.offsetMinutes, -59, 59) &&
         within(z.offsetSeconds, -59, 59) && !(negative && positive);
}

bool validTransition(const zone::TransitionRule& r) {
  if (!within(r.hour, -167, 167) || !within(r.minute, -59, 59) || !within(r.second, -59, 59)) return false;
  switch (r.kind) {
    case 1: return within(r.dayNumber, 1, 365);
    case 2: return within(r.dayNumber, 0, 365);
    case 3: return within(r.month, 1, 12) && within(r.week, 1, 5) && within(r.weekday, 0, 6);
    default: return false;
  }
}

void fuzzZone(const char* argument) {
  zone::ZoneRule rule{};
  const int16_t result = zone::parseZoneRule(argument, &rule);
  require(result == zone::zoneParsed || result == zone::zoneFormatError || result == zone::zoneUnknownName ||
              result == zone::zoneListingShown,
          "TZ= result");
  if (result != zone::zoneParsed) return;
  require(validOffset(rule.standard, -23) && validOffset(rule.daylight, -24), "TZ= zones");
  if (rule.toDaylight.kind == 0) {
    require(rule.toStandard.kind == 0, "TZ= without daylight time");
  } else {
    require(validTransition(rule.toDaylight) && validTransition(rule.toStandard), "TZ= rules");
  }
}

std::filesystem::path machineDirectory;

void removeMachine() { std::filesystem::remove_all(machineDirectory); }

}  // namespace

// D= and W= ask a simulated PC: a fresh one in a temporary directory, never
// the user's. The help and zone parsers print; their text goes nowhere.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  std::string base = (std::filesystem::temp_directory_path() / "tymfuzz.XXXXXX").string();
  require(mkdtemp(base.data()) != nullptr, "temporary directory");
  machineDirectory = base;
  std::atexit(removeMachine);
  setenv("SIMPC_DIR", (machineDirectory / "pc").c_str(), 1);
  std::string error;
  require(simpc::replaceMachine(simpc::newMachine(true, 10000), &error), "simulated PC");

  const int null = open("/dev/null", O_WRONLY);
  require(null >= 0 && dup2(null, STDOUT_FILENO) >= 0, "quiet standard output");
  close(null);
  require(zone::loadPredefinedZones() == 0, "pre-defined zones");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t parser = data[0] % 8;
  ManualTable table;
  for (size_t start = 1; start <= size;) {
    const void* nul = std::memchr(data + start, 0, size - start);
    const size_t stop = nul == nullptr ? size : static_cast<size_t>(static_cast<const uint8_t*>(nul) - data);
    // A block of exactly the argument's size: reading past its NUL is caught.
    const size_t length = stop - start;
    const std::unique_ptr<char[]> argument(new char[length + 1]);
    std::memcpy(argument.get(), data + start, length);
    argument[length] = '\0';
    switch (parser) {
      case 0: fuzzAmount(argument.get()); break;
      case 1: fuzzLast(argument.get()); break;
      case 2: fuzzManual(argument.get(), table); break;
      case 3: fuzzDisplay(argument.get()); break;
      case 4: fuzzLimits(argument.get()); break;
      case 5: fuzzWarning(argument.get()); break;
      case 6: fuzzHelp(argument.get()); break;
      default: fuzzZone(argument.get()); break;
    }
    start = stop + 1;
  }
  return 0;
}
