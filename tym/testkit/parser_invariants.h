// What every text parser of TYM promises whatever bytes it is given: one of
// its documented results, fields within their ranges, and on a refused
// argument nothing changed. Shared by the seeded random-input test and the
// libFuzzer target, so both check the same promises.
//
// Each check runs its parser once on a NUL-terminated argument and returns
// the broken promises as "name=value outside [low:high]; ..." text, or ""
// when there is none. The help parser prints; the caller decides where its
// text goes. The others read nothing but their text (TZ= the pre-defined
// zones too); D= and R= are checked with their setting put into a driver
// status.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>

#include "driverlink/status.h"
#include "drift/adjust.h"
#include "time/calendar.h"
#include "clocks/display.h"
#include "tym/help.h"
#include "clocks/limits.h"
#include "text/textscan.h"
#include "clocks/warning.h"
#include "time/zone.h"

namespace tym::testkit {

// "name=value outside [low:high]; " or "".
inline std::string outside(const char* name, long value, long low, long high) {
  if (value >= low && value <= high) return "";
  return std::string(name) + "=" + std::to_string(value) + " outside [" + std::to_string(low) + ":" +
         std::to_string(high) + "]; ";
}

// "result=N outside the documented results; " or "": a result must be one
// of its type's named values.
inline std::string resultProblems(textscan::ParseResult result) {
  using textscan::ParseResult;
  if (result == ParseResult::Valid || result == ParseResult::Invalid || result == ParseResult::TrailingText) {
    return "";
  }
  return "result=" + std::to_string(static_cast<int>(result)) + " outside the documented results; ";
}

inline std::string clockTimeProblems(const driverlink::ClockTime& t) {
  return outside("year", t.year, 1980, 2099) + outside("month", t.month, 1, 12) + outside("day", t.day, 1, 31) +
         outside("hour", t.hour, 0, 23) + outside("minute", t.minute, 0, 59) +
         outside("second", t.second, 0, 59);
}

// --- A=, L=, M= ----------------------------------------------------------------

inline std::string amountProblems(const char* text) {
  int16_t hundredths = 0;
  const textscan::ParseResult result = adjust::parseSecondsAndHundredths(text, &hundredths);
  std::string problems = resultProblems(result);
  if (result != textscan::ParseResult::Invalid) problems += outside("hundredths", hundredths, -32699, 32699);
  return problems;
}

inline std::string lastAdjustmentProblems(const char* argument) {
  drift::AdjustmentEntry last{{1993, 5, 1, 12, 0, 0, 0}, 0};
  const textscan::ParseResult result = adjust::parseLastAdjustment(argument, &last);
  if (result != textscan::ParseResult::Valid) return resultProblems(result);
  return clockTimeProblems(last.time) + outside("correction", last.correction, -32699, 32699);
}

// The M= table lives across arguments, so records pile up until they merge.
struct ManualTable {
  static constexpr int16_t capacity = drift::manualCapacity;  // what TYM keeps
  drift::DriftRecords records;
};

inline std::string manualProblems(const char* argument, ManualTable& table) {
  const driverlink::ClockTime now{1993, 5, 1, 12, 0, 0, 0};
  const ManualTable before = table;
  const textscan::ParseResult result = adjust::addManualAdjustment(argument, &table.records, now);
  if (result != textscan::ParseResult::Valid) {
    std::string problems = resultProblems(result);
    if (table.records.manualCount != before.records.manualCount ||
        std::memcmp(before.records.manual, table.records.manual, sizeof table.records.manual) != 0) {
      problems += "invalid M= changed the table; ";
    }
    return problems;
  }
  // A ninth record merges two, so a full table stays at capacity - 1.
  const long full = ManualTable::capacity - 1;
  const long expected = before.records.manualCount == full ? full : before.records.manualCount + 1;
  std::string problems = outside("count", table.records.manualCount, expected, expected);
  for (int16_t j = 0; j < table.records.manualCount; ++j) {
    problems += clockTimeProblems(table.records.manual[j].time) +
                outside("correction", table.records.manual[j].correction, -32767, 32767);
    if (j == 0) continue;
    const driverlink::ClockTime& a = table.records.manual[j - 1].time;
    const driverlink::ClockTime& b = table.records.manual[j].time;
    if (calendar::isLater(a, b)) {
      problems += "records " + std::to_string(j - 1) + " and " + std::to_string(j) + " out of order; ";
    }
  }
  return problems;
}

// --- D=, R=, W= ----------------------------------------------------------------

inline std::string displayProblems(const char* argument) {
  constexpr uint16_t owned = driverlink::flagDisplay | driverlink::flagDisplay24Hour;
  constexpr uint16_t flagsBefore = 0x1101;
  driverlink::DriverStatus status{};
  status.displayX = 11;
  status.displayY = 22;
  status.displayAttribute = 0x33;
  status.optionFlags = flagsBefore;
  display::DisplaySetting setting;
  const display::Result result = display::parseDisplay(argument, &setting);
  std::string problems;
  if (result != display::Result::Valid && result != display::Result::Invalid &&
      result != display::Result::NotAFunction) {
    problems += "result=" + std::to_string(static_cast<int>(result)) + " undocumented; ";
  }
  if (result == display::Result::Valid) display::applyDisplay(setting, status);
  if ((status.optionFlags & ~owned) != (flagsBefore & ~owned)) problems += "a bit D= does not own changed; ";
  // Out-of-range values are never taken.
  return problems + outside("x", status.displayX, 0, 255) + outside("y", status.displayY, 0, 255) +
         outside("attribute", status.displayAttribute, 0, 255);
}

inline std::string limitsProblems(const char* argument) {
  constexpr uint16_t owned =
      driverlink::flagBackwardLimit | driverlink::flagForwardLimit | driverlink::flagNoTimeChanges;
  constexpr uint16_t flagsBefore = 0x1555;
  driverlink::DriverStatus status{};
  status.optionFlags = flagsBefore;
  limits::Restriction restriction;
  const textscan::ParseResult result = limits::parseTimeChangeLimits(argument, &restriction);
  std::string problems = resultProblems(result);
  if (result != textscan::ParseResult::Valid) return problems;
  limits::applyRestriction(restriction, status);
  if ((status.optionFlags & ~owned) != (flagsBefore & ~owned)) problems += "a bit R= does not own changed; ";
  for (const int16_t* limit : {status.backwardLimit, status.forwardLimit}) {
    problems += outside("hours", limit[0], 0, 23) + outside("minutes", limit[1], 0, 59) +
                outside("seconds", limit[2], 0, 59);
  }
  return problems;
}

inline std::string warningProblems(const char* argument) {
  const warning::WarningArgument before{{{1}, {2}, {3}, true, 1}, true};
  warning::WarningArgument parsed = before;
  const textscan::ParseResult result = warning::parseWarningRange(argument, &parsed);
  const warning::WarningRange& range = parsed.range;
  std::string problems = resultProblems(result);
  if (result != textscan::ParseResult::Valid) {
    if (range.backwardRange != before.range.backwardRange || range.forwardRange != before.range.forwardRange ||
        range.lastCheck.hundredths != before.range.lastCheck.hundredths || range.inForce != before.range.inForce ||
        range.pause != before.range.pause || parsed.dated != before.dated) {
      problems += "an invalid W= changed the range; ";
    }
    return problems;
  }
  constexpr long maxRange = 251L * 86400 - 1;
  problems += outside("backwardRange", calendar::wholeSeconds(range.backwardRange), 0, maxRange) +
              outside("forwardRange", calendar::wholeSeconds(range.forwardRange), 0, maxRange) +
              outside("pause", range.pause, 0, 1);
  // Only a date makes a last check; without one the run takes the clock's.
  if (!parsed.dated) return problems + outside("undated inForce", range.inForce, 0, 0);
  const driverlink::ClockTime last = calendar::clockTimeAt(range.lastCheck);
  return problems + outside("last check's hundredths", last.hundredths, 0, 0) +
         outside("last check's year", last.year, 1980, 2099) + outside("inForce", range.inForce, 1, 1);
}

// --- Help ----------------------------------------------------------------------

inline std::string helpProblems(const char* argument) {
  std::string problems;
  for (const bool fromFile : {false, true}) {
    const help::Result result = help::reportArgument(argument, fromFile);
    if (result != help::Result::HelpShown && result != help::Result::Refused) {
      problems += "result " + std::to_string(static_cast<int>(result)) + "; ";
    }
  }
  return problems;
}

// --- TZ= -----------------------------------------------------------------------

inline bool isQuotedNameByte(uint8_t c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '+' ||
         c == '-' || c == ' ';
}

// A name is space-filled and holds no byte that ends a plain name, unless it
// was quoted: then it holds only letters, digits and signs.
inline std::string zoneNameProblems(const uint8_t (&name)[32]) {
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
inline std::string offsetProblems(const driverlink::ZoneInfo& z, long lowestHour) {
  std::string problems = outside("offset hours", z.offsetHours, lowestHour, 23) +
                         outside("offset minutes", z.offsetMinutes, -59, 59) +
                         outside("offset seconds", z.offsetSeconds, -59, 59);
  const bool negative = z.offsetHours < 0 || z.offsetMinutes < 0 || z.offsetSeconds < 0;
  const bool positive = z.offsetHours > 0 || z.offsetMinutes > 0 || z.offsetSeconds > 0;
  if (negative && positive) problems += "offset components of both signs; ";
  return problems + zoneNameProblems(z.name);
}

inline std::string transitionProblems(const zone::TransitionRule& r) {
  std::string problems = outside("hour", r.hour, -167, 167) + outside("minute", r.minute, -59, 59) +
                         outside("second", r.second, -59, 59);
  switch (r.kind) {
    case zone::RuleKind::JulianDay: return problems + outside("Jn day", r.dayNumber, 1, 365);
    case zone::RuleKind::ZeroBasedDay: return problems + outside("n day", r.dayNumber, 0, 365);
    case zone::RuleKind::MonthWeekDay:
      return problems + outside("month", r.month, 1, 12) + outside("week", r.week, 1, 5) +
             outside("weekday", r.weekday, 0, 6);
    case zone::RuleKind::None: break;
  }
  return problems + outside("rule kind", static_cast<int>(r.kind), 1, 3);
}

// Needs the pre-defined zones loaded (zone::loadPredefinedZones).
inline std::string zoneProblems(const char* argument) {
  zone::ZoneRule rule{};
  const zone::Result result = zone::parseZoneRule(argument, &rule);
  if (result == zone::Result::FormatError || result == zone::Result::UnknownName ||
      result == zone::Result::ListingRequested) {
    return "";
  }
  if (result != zone::Result::Parsed) return "result " + std::to_string(static_cast<int>(result));
  std::string problems = offsetProblems(rule.standard, -23) + offsetProblems(rule.daylight, -24);
  if (rule.toDaylight.kind == zone::RuleKind::None) {
    return problems + outside("toStandard kind", static_cast<int>(rule.toStandard.kind), 0, 0);
  }
  return problems + transitionProblems(rule.toDaylight) + transitionProblems(rule.toStandard);
}

}  // namespace tym::testkit
