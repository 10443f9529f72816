#include "tym/adjust.h"

#include "tym/calendar.h"

namespace adjust {
namespace {

constexpr uint16_t maxWholeSeconds = 326;  // keeps sss.cc within a 16-bit count

bool isDigit(char c) { return c >= '0' && c <= '9'; }

int digitValue(char c) { return c - '0'; }

// amount = ["+" | "-"] seconds ["." [digit [digit]]]
// Leaves the cursor after the character that ended the amount; see
// parseSecondsAndHundredths for the result.
int readAmount(Cursor& cursor, int16_t* hundredths) {
  bool negative = false;
  const char first = cursor.text[cursor.position];
  if (first == '-' || first == '+') {
    negative = first == '-';
    ++cursor.position;
  }
  const uint16_t seconds = readNumber(cursor);
  if (seconds > maxWholeSeconds) return 1;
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
  return static_cast<unsigned char>(cursor.lastChar);
}

// field = number in [low:high], followed by a separator unless it is the last
bool readField(Cursor& cursor, uint16_t low, uint16_t high, bool last, int16_t* field) {
  const uint16_t value = readNumber(cursor);
  if (value < low || value > high) return false;
  *field = static_cast<int16_t>(value);
  return last || cursor.lastChar != '\0';
}

// "X=" at the start of an argument; also guards the read of position 1.
bool hasEqualsSign(const char* argument) {
  return argument != nullptr && argument[0] != '\0' && argument[1] == '=';
}

// Index at which a record with time t goes: after every record of an earlier
// year, and after records of the same year that are not later than it.
int16_t insertionIndex(const driverlink::ClockTime& t, int16_t count,
                       const driverlink::AdjustmentEntry* entries) {
  const uint32_t seconds = calendar::secondsOfYear(t);
  for (int16_t j = 0; j < count; ++j) {
    const driverlink::ClockTime& other = entries[j].time;
    if (t.year < other.year) return j;
    if (t.year == other.year && calendar::secondsOfYear(other) > seconds) return j;
  }
  return count;
}

}  // namespace

char readChar(Cursor& cursor) {
  cursor.lastChar = cursor.text[cursor.position];
  if (cursor.lastChar != '\0') ++cursor.position;
  return cursor.lastChar;
}

uint16_t readNumber(Cursor& cursor) {
  uint16_t value = 0;
  while (isDigit(readChar(cursor))) {
    const int digit = digitValue(cursor.lastChar);
    value = value > (65535 - digit) / 10 ? uint16_t{65535} : static_cast<uint16_t>(value * 10 + digit);
  }
  return value;
}

int parseSecondsAndHundredths(const char* text, int16_t* hundredths) {
  if (text == nullptr || hundredths == nullptr) return 1;
  Cursor cursor{text, 0, '\0'};
  return readAmount(cursor, hundredths);
}

// dateTime = year sep month sep day sep hour sep minute sep second
int parseDateTime(Cursor& cursor, driverlink::AdjustmentEntry* entry) {
  if (entry == nullptr) return 1;
  driverlink::ClockTime& t = entry->time;
  const bool valid = readField(cursor, 1980, 2099, false, &t.year) &&
                     readField(cursor, 1, 12, false, &t.month) &&
                     readField(cursor, 1, 31, false, &t.day) &&
                     readField(cursor, 0, 23, false, &t.hour) &&
                     readField(cursor, 0, 59, false, &t.minute) &&
                     readField(cursor, 0, 59, true, &t.second);
  return valid ? 0 : 1;
}

// L=dateTime "," amount
int parseLastAdjustment(const char* argument, driverlink::AdjustmentEntry* lastRecord) {
  if (!hasEqualsSign(argument) || lastRecord == nullptr) return 1;
  Cursor cursor{argument, 2, '\0'};
  if (parseDateTime(cursor, lastRecord) != 0) return 1;
  if (cursor.lastChar != ',') return 1;
  return readAmount(cursor, &lastRecord->correction);
}

// M=amount ["," dateTime]
int addManualAdjustment(const char* argument, int16_t* count, driverlink::AdjustmentEntry* entries,
                        int16_t capacity, const driverlink::ClockTime& calendarTime) {
  if (count == nullptr || entries == nullptr || capacity < 3 || *count < 0 || *count >= capacity) {
    return 1;
  }
  if (!hasEqualsSign(argument)) return 1;

  driverlink::AdjustmentEntry record{};
  Cursor cursor{argument, 2, '\0'};
  const int ending = readAmount(cursor, &record.correction);
  if (ending == 0) {
    record.time = calendarTime;
  } else if (ending == ',') {
    if (parseDateTime(cursor, &record) != 0 || cursor.lastChar != '\0') return 1;
  } else {
    return 1;
  }

  int16_t n = *count;
  const int16_t at = insertionIndex(record.time, n, entries);
  for (int16_t j = n; j > at; --j) entries[j] = entries[j - 1];
  entries[at] = record;

  if (capacity - n == 1) {  // the table is full: join the two oldest intervals
    entries[1].correction = addHundredths(entries[1].correction, entries[2].correction);
    entries[1].time = entries[2].time;
    for (int16_t j = 2; j < n; ++j) entries[j] = entries[j + 1];
    n = static_cast<int16_t>(n - 1);
  }
  *count = static_cast<int16_t>(n + 1);
  return 0;
}

int16_t addHundredths(int16_t a, int16_t b) {
  const int32_t sum = int32_t{a} + int32_t{b};
  if (sum > maxHundredths) return maxHundredths;
  if (sum < -maxHundredths) return -maxHundredths;
  return static_cast<int16_t>(sum);
}

}  // namespace adjust
