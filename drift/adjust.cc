#include "drift/adjust.h"

#include "time/calendar.h"
#include "text/textscan.h"

namespace tym::adjust {
namespace {

constexpr uint16_t maxWholeSeconds = 326;  // keeps sss.cc within a 16-bit count

using textscan::Cursor;
using textscan::isDigit;
using textscan::ParseResult;
using textscan::readChar;

int digitValue(char c) { return c - '0'; }

// amount = ["+" | "-"] seconds ["." [digit [digit]]]
// Returns false, *hundredths unchanged, when the seconds are too large;
// otherwise true with lastChar the character that ended the amount (what
// may follow it is the caller's grammar).
bool readAmount(Cursor& cursor, int16_t* hundredths) {
  bool negative = false;
  if (textscan::skip(cursor, '-')) {
    negative = true;
  } else {
    textscan::skip(cursor, '+');
  }
  const uint16_t seconds = textscan::readNumber(cursor);
  if (seconds > maxWholeSeconds) return false;
  int32_t value = seconds * 100;  // [0:32699] in the end
  if (cursor.lastChar == '.') {
    if (isDigit(readChar(cursor))) {
      value += 10 * digitValue(cursor.lastChar);
      if (isDigit(readChar(cursor))) {
        value += digitValue(cursor.lastChar);
        readChar(cursor);
      }
    }
  }
  *hundredths = static_cast<int16_t>(negative ? -value : value);
  return true;
}

// The result of an argument whose last element ended with lastChar.
ParseResult endOfText(char lastChar) {
  return lastChar == '\0' ? ParseResult::Valid : ParseResult::TrailingText;
}

// timeField = number in [low:high], followed by a separator unless it is the last
bool readTimeField(Cursor& cursor, uint16_t low, uint16_t high, bool last, int16_t* field) {
  return textscan::readField(cursor, low, high, field) && (last || cursor.lastChar != '\0');
}

// dateTime = date sep hour sep minute sep second ; each field is stored as
// soon as it is accepted. Returns true with lastChar the character after the
// seconds, or false when a field is out of range or the text ends before the
// seconds.
bool readDateTime(Cursor& cursor, drift::AdjustmentEntry* entry) {
  driverlink::ClockTime& t = entry->time;
  const bool valid = textscan::readDate(cursor, &t) && cursor.lastChar != '\0' &&
                     readTimeField(cursor, 0, 23, false, &t.hour) &&
                     readTimeField(cursor, 0, 59, false, &t.minute) &&
                     readTimeField(cursor, 0, 59, true, &t.second);
  return valid;
}

// "X=" at the start of an argument; also guards the read of position 1.
bool hasEqualsSign(const char* argument) {
  return argument != nullptr && argument[0] != '\0' && argument[1] == '=';
}

}  // namespace

ParseResult parseSecondsAndHundredths(const char* text, int16_t* hundredths) {
  if (text == nullptr || hundredths == nullptr) return ParseResult::Invalid;
  Cursor cursor{text, 0};
  if (!readAmount(cursor, hundredths)) return ParseResult::Invalid;
  return endOfText(cursor.lastChar);
}

// L=dateTime "," amount
ParseResult parseLastAdjustment(const char* argument, drift::AdjustmentEntry* lastRecord) {
  if (!hasEqualsSign(argument) || lastRecord == nullptr) return ParseResult::Invalid;
  Cursor cursor{argument, 2};
  if (!readDateTime(cursor, lastRecord) || cursor.lastChar != ',') return ParseResult::Invalid;
  if (!readAmount(cursor, &lastRecord->correction)) return ParseResult::Invalid;
  return endOfText(cursor.lastChar);
}

// M=amount ["," dateTime]
// M=amount ["," dateTime]
ParseResult parseManualAdjustment(const char* argument, drift::AdjustmentEntry* record, bool* dated) {
  if (record == nullptr || dated == nullptr || !hasEqualsSign(argument)) return ParseResult::Invalid;
  drift::AdjustmentEntry parsed = *record;
  Cursor cursor{argument, 2};
  if (!readAmount(cursor, &parsed.correction)) return ParseResult::Invalid;
  if (cursor.lastChar == ',') {
    if (!readDateTime(cursor, &parsed)) return ParseResult::Invalid;
    if (cursor.lastChar != '\0') return ParseResult::TrailingText;
    *dated = true;
  } else if (cursor.lastChar == '\0') {
    *dated = false;
  } else {
    return ParseResult::TrailingText;
  }
  *record = parsed;
  return ParseResult::Valid;
}

ParseResult addManualAdjustment(const char* argument, drift::DriftRecords* records,
                                const driverlink::ClockTime& calendarTime) {
  if (records == nullptr || records->manualCount < 0 || records->manualCount >= drift::manualCapacity) {
    return ParseResult::Invalid;
  }
  drift::AdjustmentEntry record{};
  bool dated = false;
  const ParseResult result = parseManualAdjustment(argument, &record, &dated);
  if (result != ParseResult::Valid) return result;
  if (!dated) record.time = calendarTime;
  (void)drift::insertManual(*records, record);
  return ParseResult::Valid;
}

int16_t saturatedHundredths(int64_t hundredths) {
  if (hundredths > maxHundredths) return maxHundredths;
  if (hundredths < -maxHundredths) return -maxHundredths;
  return static_cast<int16_t>(hundredths);
}

int16_t addHundredths(int16_t a, int16_t b) { return saturatedHundredths(int64_t{a} + int64_t{b}); }

}  // namespace tym::adjust
