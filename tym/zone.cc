#include "tym/zone.h"

#include <cstdio>
#include <cstring>

namespace zone {
namespace {

constexpr const char* kPredefinedStrings[predefinedZoneCount] = {
    "TZ=EST5EDT,M3.2.0/2,M11.1.0/2",
    "TZ=CST6CDT",
    "TZ=MST7MDT",
    "TZ=PST8PDT",
    "TZ=HST10",
    "TZ=MET-1METDST,M3.5.0/2,M10.5.0/3",
};

// Built once at start-up by loadPredefinedZones, read-only afterwards.
ZoneRule predefinedTable[predefinedZoneCount];

constexpr size_t kNameSize = sizeof(driverlink::ZoneInfo::name);
static_assert(kNameSize == 32);

// The scanner state of one parse. Reading at or past the end yields NUL, so
// no sequence of reads and step-backs can leave the argument.
struct Cursor {
  const char* text;
  size_t length;       // strlen(text)
  size_t position;     // next byte to read; length + 1 once NUL was consumed
  unsigned char last;  // the byte that ended the latest name or number
};

unsigned char peek(const Cursor& c) {
  return c.position < c.length ? static_cast<unsigned char>(c.text[c.position]) : 0;
}

unsigned char advance(Cursor& c) {
  c.last = peek(c);
  if (c.position <= c.length) ++c.position;
  return c.last;
}

// Lets the byte that ended one element start the next one.
void stepBack(Cursor& c) {
  if (c.position > 0) --c.position;
}

bool isDigit(unsigned char ch) { return ch >= '0' && ch <= '9'; }

unsigned char foldUpper(unsigned char ch) {
  return (ch >= 'a' && ch <= 'z') ? static_cast<unsigned char>(ch - ('a' - 'A')) : ch;
}

// number = digit* ; the ending non-digit is consumed. Saturates at 65535 so
// that an over-long number fails every range check instead of wrapping into
// an accepted (or a negative) value.
uint16_t readNumber(Cursor& c) {
  uint32_t value = 0;
  for (unsigned char ch = advance(c); isDigit(ch); ch = advance(c)) {
    value = value * 10 + static_cast<uint32_t>(ch - '0');
    if (value > 65535) value = 65535;
  }
  return static_cast<uint16_t>(value);
}

constexpr int kNameOk = 0;
constexpr int kNameTooLong = 1;
constexpr int kNameEmpty = -1;
constexpr int kNameMalformed = 2;

bool endsName(unsigned char ch) {
  return ch == ',' || ch == '-' || ch == '+' || isDigit(ch) || ch == '\0';
}

void storeName(const uint8_t* name, size_t count, uint8_t (&field)[kNameSize]) {
  for (size_t i = 0; i < kNameSize; ++i) field[i] = i < count ? name[i] : ' ';
}

// name = 1*32 (any byte but , - + digit) ; the ending byte is consumed.
// An empty name leaves the field untouched; a good one is space-filled.
int readZoneName(Cursor& c, uint8_t (&field)[kNameSize]) {
  uint8_t name[kNameSize];
  size_t count = 0;
  for (unsigned char ch = advance(c); !endsName(ch); ch = advance(c)) {
    if (count == kNameSize) return kNameTooLong;
    name[count++] = ch;
  }
  if (count == 0) return kNameEmpty;
  storeName(name, count, field);
  return kNameOk;
}

bool isQuotedNameByte(unsigned char ch) {
  return isDigit(ch) || (ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z') || ch == '+' ||
         ch == '-';
}

// quotedName = "<" 1*32 (letter | digit | + | -) ">" ; the brackets are not
// stored. Like a plain name it consumes the byte after it, which then ends
// it. An unclosed or empty one, or one with another byte, is malformed.
int readQuotedName(Cursor& c, uint8_t (&field)[kNameSize]) {
  advance(c);  // the "<"
  uint8_t name[kNameSize];
  size_t count = 0;
  for (unsigned char ch = advance(c); ch != '>'; ch = advance(c)) {
    if (!isQuotedNameByte(ch)) return kNameMalformed;
    if (count == kNameSize) return kNameTooLong;
    name[count++] = ch;
  }
  if (count == 0) return kNameMalformed;
  storeName(name, count, field);
  advance(c);
  return kNameOk;
}

// The names of a specification may be quoted; the name after a colon not.
int readSpecificationName(Cursor& c, uint8_t (&field)[kNameSize]) {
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
  if (negative || peek(c) == '+') advance(c);
  if (!isDigit(peek(c))) return false;
  const uint16_t h = readNumber(c);
  if (h > maxHours) return false;
  hours = withSign(h, negative);
  if (c.last != ':') return true;
  const uint16_t m = readNumber(c);
  if (m > 59) return false;
  minutes = withSign(m, negative);
  if (c.last != ':') return true;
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
  rule.kind = 1;
  const uint16_t day = readNumber(c);
  if (day == 0 || day > 365) return false;
  rule.dayNumber = static_cast<int16_t>(day);
  return true;
}

// zeroBased = number ; [0:365]
bool readZeroBasedDay(Cursor& c, TransitionRule& rule) {
  rule.kind = 2;
  const uint16_t day = readNumber(c);
  if (day > 365) return false;
  rule.dayNumber = static_cast<int16_t>(day);
  return true;
}

// monthWeekDay = "M" month "." week "." weekday ; [1:12] [1:5] [0:6]
// An empty weekday reads as 0, Sunday.
bool readMonthWeekDay(Cursor& c, TransitionRule& rule) {
  rule.kind = 3;
  const uint16_t month = readNumber(c);
  if (month == 0 || month > 12 || c.last != '.') return false;
  rule.month = static_cast<int16_t>(month);
  const uint16_t week = readNumber(c);
  if (week == 0 || week > 5 || c.last != '.') return false;
  rule.week = static_cast<int16_t>(week);
  const uint16_t weekday = readNumber(c);
  if (weekday > 6) return false;
  rule.weekday = static_cast<int16_t>(weekday);
  return true;
}

// rule = julian | zeroBased | monthWeekDay ; J and M upper case only
bool readTransitionRule(Cursor& c, TransitionRule& rule) {
  const unsigned char ch = advance(c);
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
  if (c.last != '/') return true;
  return readOffset(c, kMaxRuleTimeHours, rule.hour, rule.minute, rule.second);
}

int32_t offsetInSeconds(const driverlink::ZoneInfo& zone) {
  return (zone.offsetHours * 60 + zone.offsetMinutes) * 60 + zone.offsetSeconds;
}

// One hour less than standard time, split so that a negative offset carries
// its sign in every component: 0:30:00 gives -0:30:00 rather than -1:+30:00,
// which the status report would print as garbage. Parsed standard offsets
// lie within +-23:59:59, so the result fits the fields.
void setDefaultDaylightOffset(ZoneRule* rule) {
  const int32_t total = offsetInSeconds(rule->standard) - 3600;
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
int16_t parseRules(Cursor& c, ZoneRule* rule) {
  if (!readTransitionRule(c, rule->toDaylight) || c.last == '\0') return zoneFormatError;
  if (!readRuleTime(c, rule->toDaylight) || c.last != ',') return zoneFormatError;
  if (!readTransitionRule(c, rule->toStandard)) return zoneFormatError;
  if (!readRuleTime(c, rule->toStandard)) return zoneFormatError;
  return zoneParsed;
}

// spec = name offset [name [offset] [rules]] ; name = plain | "<" quoted ">"
int16_t parseSpecification(Cursor& c, ZoneRule* rule) {
  if (readSpecificationName(c, rule->standard.name) != kNameOk) return zoneFormatError;
  stepBack(c);
  if (!readOffset(c, rule->standard)) return zoneFormatError;
  stepBack(c);
  const int daylightName = readSpecificationName(c, rule->daylight.name);
  if (daylightName == kNameEmpty && c.last == '\0') {
    rule->toDaylight.kind = 0;
    rule->toStandard.kind = 0;
    return zoneParsed;
  }
  if (daylightName != kNameOk) return zoneFormatError;
  if (c.last == '\0' || c.last == ',') {
    setDefaultDaylightOffset(rule);
  } else {
    stepBack(c);
    if (!readOffset(c, rule->daylight)) return zoneFormatError;
  }
  if (c.last == '\0') return zoneParsed;
  if (c.last != ',') return zoneFormatError;
  return parseRules(c, rule);
}

bool sameNameIgnoringCase(const uint8_t (&a)[kNameSize], const uint8_t (&b)[kNameSize]) {
  for (size_t i = 0; i < kNameSize; ++i) {
    if (foldUpper(a[i]) != foldUpper(b[i])) return false;
  }
  return true;
}

void printListing() {
  std::printf(
      "Standard zones currently supported and their values.\n"
      "First zone sets defaults for all the others.\n"
      "ZONE            VALUE\n");
  for (size_t i = 0; i < predefinedZoneCount; ++i) {
    std::printf("%.15s%s\n", reinterpret_cast<const char*>(predefinedTable[i].standard.name),
                kPredefinedStrings[i]);
  }
}

// predefined = ":" name ; the rest of the argument is ignored
int16_t findPredefinedZone(Cursor& c, ZoneRule* rule) {
  if (readZoneName(c, rule->standard.name) != kNameOk) return zoneFormatError;
  for (const ZoneRule& candidate : predefinedTable) {
    if (sameNameIgnoringCase(rule->standard.name, candidate.standard.name)) {
      *rule = candidate;
      return zoneParsed;
    }
  }
  const bool listingRequested = rule->standard.name[0] == '?';
  if (!listingRequested) std::printf("Unrecognized zone name in : %s\n", c.text);
  printListing();
  return listingRequested ? zoneListingShown : zoneUnknownName;
}

}  // namespace

int loadPredefinedZones() {
  for (size_t i = 0; i < predefinedZoneCount; ++i) {
    if (parseZoneRule(kPredefinedStrings[i], &predefinedTable[i]) != zoneParsed) {
      std::printf("\nInternal error in pre-defined TZ string.\n%s\n", kPredefinedStrings[i]);
      return 3;
    }
  }
  return 0;
}

const ZoneRule& predefinedZone(size_t index) {
  return predefinedTable[index < predefinedZoneCount ? index : 0];
}

int16_t parseZoneRule(const char* argument, ZoneRule* rule) {
  Cursor c{argument, std::strlen(argument), 0, 0};
  if (c.length < 3 || foldUpper(static_cast<unsigned char>(argument[1])) != 'Z' ||
      argument[2] != '=') {
    return zoneFormatError;
  }
  if (rule != &predefinedTable[0]) *rule = predefinedTable[0];
  c.position = 3;
  if (peek(c) == ':') {
    advance(c);
    return findPredefinedZone(c, rule);
  }
  return parseSpecification(c, rule);
}

}  // namespace zone
