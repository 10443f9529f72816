#include "time/zone.h"

#include <cstdio>

#include "text/textscan.h"

namespace tym::zone {
namespace {

// The TZ= arguments that define the pre-defined zones, listed as they stand.
constexpr const char* kPredefinedZoneArguments[predefinedZoneCount] = {
    "TZ=EST5EDT,M3.2.0/2,M11.1.0/2",
    "TZ=CST6CDT",
    "TZ=MST7MDT",
    "TZ=PST8PDT",
    "TZ=HST10",
    "TZ=MET-1METDST,M3.5.0/2,M10.5.0/3",
};

// Built by loadPredefinedZones, read-only until unloadPredefinedZones.
ZoneRule predefinedTable[predefinedZoneCount];

constexpr size_t kNameSize = sizeof(driverlink::ZoneInfo::name);
static_assert(kNameSize == 32);

using textscan::Cursor;
using textscan::foldUpper;
using textscan::isDigit;
using textscan::peek;
using textscan::readNumber;
using textscan::stepBack;

// What reading a zone name came to.
enum class NameRead : uint8_t { Ok, TooLong, Empty, Malformed };

bool endsName(char ch) {
  return ch == ',' || ch == '-' || ch == '+' || isDigit(ch) || ch == '\0';
}

void storeName(const uint8_t* name, size_t count, uint8_t (&field)[kNameSize]) {
  for (size_t i = 0; i < kNameSize; ++i) field[i] = i < count ? name[i] : ' ';
}

// name = 1*32 (any byte but , - + digit) ; the ending byte is consumed.
// An empty name leaves the field untouched; a good one is space-filled.
NameRead readZoneName(Cursor& c, uint8_t (&field)[kNameSize]) {
  uint8_t name[kNameSize];
  size_t count = 0;
  for (char ch = textscan::readChar(c); !endsName(ch); ch = textscan::readChar(c)) {
    if (count == kNameSize) return NameRead::TooLong;
    name[count++] = static_cast<uint8_t>(ch);
  }
  if (count == 0) return NameRead::Empty;
  storeName(name, count, field);
  return NameRead::Ok;
}

bool isQuotedNameByte(char ch) {
  return isDigit(ch) || (ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z') || ch == '+' ||
         ch == '-';
}

// quotedName = "<" 1*32 (letter | digit | + | -) ">" ; the brackets are not
// stored. Like a plain name it consumes the byte after it, which then ends
// it. An unclosed or empty one, or one with another byte, is malformed.
NameRead readQuotedName(Cursor& c, uint8_t (&field)[kNameSize]) {
  textscan::readChar(c);  // the "<"
  uint8_t name[kNameSize];
  size_t count = 0;
  for (char ch = textscan::readChar(c); ch != '>'; ch = textscan::readChar(c)) {
    if (!isQuotedNameByte(ch)) return NameRead::Malformed;
    if (count == kNameSize) return NameRead::TooLong;
    name[count++] = static_cast<uint8_t>(ch);
  }
  if (count == 0) return NameRead::Malformed;
  storeName(name, count, field);
  textscan::readChar(c);
  return NameRead::Ok;
}

// The names in a zone string may be quoted; the name after a colon not.
NameRead readZoneStringName(Cursor& c, uint8_t (&field)[kNameSize]) {
  return peek(c) == '<' ? readQuotedName(c, field) : readZoneName(c, field);
}

int16_t withSign(uint16_t magnitude, bool negative) {
  // magnitude is range-checked (at most 167) by every caller.
  const int16_t value = static_cast<int16_t>(magnitude);
  return negative ? static_cast<int16_t>(-value) : value;
}

constexpr uint16_t kMaxOffsetHours = 23;     // what the driver holds
constexpr uint16_t kMaxRuleTimeHours = 167;  // a week less an hour, either way

// offset = [+|-] hh [":" mm [":" ss]] ; hh [0:maxHours], mm and ss [0:59].
// The sign applies to every component.
bool readOffset(Cursor& c, uint16_t maxHours, int16_t& hours, int16_t& minutes,
                int16_t& seconds) {
  hours = minutes = seconds = 0;
  const bool negative = peek(c) == '-';
  if (negative || peek(c) == '+') textscan::readChar(c);
  if (!isDigit(peek(c))) return false;
  const uint16_t h = readNumber(c);
  if (h > maxHours) return false;
  hours = withSign(h, negative);
  if (c.lastChar != ':') return true;
  const uint16_t m = readNumber(c);
  if (m > 59) return false;
  minutes = withSign(m, negative);
  if (c.lastChar != ':') return true;
  const uint16_t s = readNumber(c);
  if (s > 59) return false;
  seconds = withSign(s, negative);
  return true;
}

bool readOffset(Cursor& c, driverlink::ZoneInfo& zone) {
  return readOffset(c, kMaxOffsetHours, zone.offsetHours, zone.offsetMinutes, zone.offsetSeconds);
}

// julian = "J" digit number ; [1:365]
bool readJulianDay(Cursor& c, TransitionRule& rule) {
  if (!isDigit(peek(c))) return false;
  rule.kind = RuleKind::JulianDay;
  const uint16_t day = readNumber(c);
  if (day == 0 || day > 365) return false;
  rule.dayNumber = static_cast<int16_t>(day);
  return true;
}

// zeroBased = number ; [0:365]
bool readZeroBasedDay(Cursor& c, TransitionRule& rule) {
  rule.kind = RuleKind::ZeroBasedDay;
  const uint16_t day = readNumber(c);
  if (day > 365) return false;
  rule.dayNumber = static_cast<int16_t>(day);
  return true;
}

// monthWeekDay = "M" month "." week "." weekday ; [1:12] [1:5] [0:6]
// An empty weekday reads as 0, Sunday.
bool readMonthWeekDay(Cursor& c, TransitionRule& rule) {
  rule.kind = RuleKind::MonthWeekDay;
  const uint16_t month = readNumber(c);
  if (month == 0 || month > 12 || c.lastChar != '.') return false;
  rule.month = static_cast<int16_t>(month);
  const uint16_t week = readNumber(c);
  if (week == 0 || week > 5 || c.lastChar != '.') return false;
  rule.week = static_cast<int16_t>(week);
  const uint16_t weekday = readNumber(c);
  if (weekday > 6) return false;
  rule.weekday = static_cast<int16_t>(weekday);
  return true;
}

// rule = julian | zeroBased | monthWeekDay ; J and M upper case only
bool readTransitionRule(Cursor& c, TransitionRule& rule) {
  const char ch = textscan::readChar(c);
  if (ch == 'J') return readJulianDay(c, rule);
  if (ch == 'M') return readMonthWeekDay(c, rule);
  if (!isDigit(ch)) return false;
  stepBack(c);
  return readZeroBasedDay(c, rule);
}

// ruleTime = ["/" [+|-] hhh [":" mm [":" ss]]] ; hhh [0:167]: the switch
// may lie up to a week from the start of the rule's day, either way.
// Absent keeps the time the rule had (zone 1's 02:00:00).
bool readRuleTime(Cursor& c, TransitionRule& rule) {
  if (c.lastChar != '/') return true;
  return readOffset(c, kMaxRuleTimeHours, rule.hour, rule.minute, rule.second);
}

// One hour less than standard time, split so that a negative offset carries
// its sign in every component: 0:30:00 gives -0:30:00 rather than -1:+30:00,
// which the status report would print as garbage. Parsed standard offsets
// lie within +-23:59:59, so the result fits the fields.
void setDefaultDaylightOffset(ZoneRule* rule) {
  const int32_t total = offsetSeconds(rule->standard) - 3600;
  const bool negative = total < 0;
  const int32_t magnitude = negative ? -total : total;
  const auto component = [negative](int32_t value) {
    return static_cast<int16_t>(negative ? -value : value);
  };
  rule->daylight.offsetHours = component(magnitude / 3600);
  rule->daylight.offsetMinutes = component(magnitude / 60 % 60);
  rule->daylight.offsetSeconds = component(magnitude % 60);
}

// rules = "," rule ruleTime "," rule ruleTime ; text after them is ignored
Result parseRules(Cursor& c, ZoneRule* rule) {
  if (!readTransitionRule(c, rule->toDaylight) || c.lastChar == '\0') return Result::FormatError;
  if (!readRuleTime(c, rule->toDaylight) || c.lastChar != ',') return Result::FormatError;
  if (!readTransitionRule(c, rule->toStandard)) return Result::FormatError;
  if (!readRuleTime(c, rule->toStandard)) return Result::FormatError;
  return Result::Parsed;
}

// zoneString = name offset [name [offset] [rules]] ; name = plain | "<" quoted ">"
Result parseZoneString(Cursor& c, ZoneRule* rule) {
  if (readZoneStringName(c, rule->standard.name) != NameRead::Ok) return Result::FormatError;
  stepBack(c);
  if (!readOffset(c, rule->standard)) return Result::FormatError;
  stepBack(c);
  const NameRead daylightName = readZoneStringName(c, rule->daylight.name);
  if (daylightName == NameRead::Empty && c.lastChar == '\0') {
    rule->toDaylight.kind = RuleKind::None;
    rule->toStandard.kind = RuleKind::None;
    return Result::Parsed;
  }
  if (daylightName != NameRead::Ok) return Result::FormatError;
  if (c.lastChar == '\0' || c.lastChar == ',') {
    setDefaultDaylightOffset(rule);
  } else {
    stepBack(c);
    if (!readOffset(c, rule->daylight)) return Result::FormatError;
  }
  if (c.lastChar == '\0') return Result::Parsed;
  if (c.lastChar != ',') return Result::FormatError;
  return parseRules(c, rule);
}

bool sameNameIgnoringCase(const uint8_t (&a)[kNameSize], const uint8_t (&b)[kNameSize]) {
  for (size_t i = 0; i < kNameSize; ++i) {
    if (foldUpper(static_cast<char>(a[i])) != foldUpper(static_cast<char>(b[i]))) return false;
  }
  return true;
}

// predefined = ":" name ; the rest of the argument is ignored
Result findPredefinedZone(Cursor& c, ZoneRule* rule) {
  if (readZoneName(c, rule->standard.name) != NameRead::Ok) return Result::FormatError;
  for (const ZoneRule& candidate : predefinedTable) {
    if (sameNameIgnoringCase(rule->standard.name, candidate.standard.name)) {
      *rule = candidate;
      return Result::Parsed;
    }
  }
  return rule->standard.name[0] == '?' ? Result::ListingRequested : Result::UnknownName;
}

}  // namespace

int32_t offsetSeconds(const driverlink::ZoneInfo& zone) {
  const auto minutes = static_cast<int16_t>(zone.offsetHours * 60 + zone.offsetMinutes);
  return int32_t{minutes} * 60 + zone.offsetSeconds;
}

bool loadPredefinedZones() {
  for (size_t i = 0; i < predefinedZoneCount; ++i) {
    if (parseZoneRule(kPredefinedZoneArguments[i], &predefinedTable[i]) != Result::Parsed) {
      std::printf("\nInternal error in pre-defined TZ string.\n%s\n", kPredefinedZoneArguments[i]);
      return false;
    }
  }
  return true;
}

void unloadPredefinedZones() {
  for (ZoneRule& rule : predefinedTable) rule = ZoneRule{};
}

const ZoneRule& predefinedZone(size_t index) {
  return predefinedTable[index < predefinedZoneCount ? index : 0];
}

void printZoneListing() {
  std::printf(
      "Standard zones currently supported and their values.\n"
      "First zone sets defaults for all the others.\n"
      "ZONE            VALUE\n");
  for (size_t i = 0; i < predefinedZoneCount; ++i) {
    std::printf("%.15s%s\n", reinterpret_cast<const char*>(predefinedTable[i].standard.name),
                kPredefinedZoneArguments[i]);
  }
}

void printUnknownName(const char* argument) {
  std::printf("Unrecognized zone name in : %s\n", argument);
  printZoneListing();
}

Result parseZoneRule(const char* argument, ZoneRule* rule) {
  if (foldUpper(textscan::charAt(argument, 1)) != 'Z' || textscan::charAt(argument, 2) != '=') {
    return Result::FormatError;
  }
  if (rule != &predefinedTable[0]) *rule = predefinedTable[0];
  Cursor c{argument, 3};
  if (textscan::skip(c, ':')) return findPredefinedZone(c, rule);
  return parseZoneString(c, rule);
}

}  // namespace tym::zone
