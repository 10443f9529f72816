/*
 * Moves a Cursor over NUL-terminated text; each number read also consumes the character after its
 * digits into lastChar, which the date and time readers test as their separator. At the NUL the
 * position stops and ended is set instead, so further reads keep returning 0.
 */
#include "text/textscan.h"

namespace tym::textscan {
namespace {

bool endsTimeField(char c) { return c == '\0' || c == ','; }

}  // namespace

char charAt(const char* text, size_t i) {
  for (size_t k = 0; k < i; ++k) {
    if (text[k] == '\0') return '\0';
  }
  return text[i];
}

char peek(const Cursor& cursor) { return cursor.ended ? '\0' : cursor.text[cursor.position]; }

char readChar(Cursor& cursor) {
  cursor.lastChar = peek(cursor);
  if (cursor.lastChar != '\0') {
    ++cursor.position;
  } else {
    cursor.ended = true;
  }
  return cursor.lastChar;
}

void stepBack(Cursor& cursor) {
  if (cursor.ended) {
    cursor.ended = false;  // the NUL is the character to read again
  } else if (cursor.position > 0) {
    --cursor.position;
  }
}

bool skip(Cursor& cursor, char c) {
  if (c == '\0' || peek(cursor) != c) return false;
  ++cursor.position;
  return true;
}

uint16_t readNumber(Cursor& cursor) {
  uint16_t value = 0;
  while (isDigit(readChar(cursor))) {
    const int digit = cursor.lastChar - '0';
    // Saturates: value*10+digit exceeds 65535 exactly when value > (65535-digit)/10; e.g. 6553
    // with digit 6 gives 65535, and once there every further digit keeps it.
    value = value > (65535 - digit) / 10 ? uint16_t{65535} : static_cast<uint16_t>(value * 10 + digit);
  }
  return value;
}

bool readField(Cursor& cursor, uint16_t low, uint16_t high, int16_t* field) {
  const uint16_t value = readNumber(cursor);
  if (value < low || value > high) return false;
  *field = static_cast<int16_t>(value);  // high is at most 32767 at every call
  return true;
}

bool readDate(Cursor& cursor, driverlink::ClockTime* time) {
  // The lastChar tests reject a text that ends after the year or the month; any other character is
  // the separator, already consumed by readNumber.
  return readField(cursor, 1980, 2099, &time->year) && cursor.lastChar != '\0' &&
         readField(cursor, 1, 12, &time->month) && cursor.lastChar != '\0' &&
         readField(cursor, 1, 31, &time->day);
}

bool readTimeOfDay(Cursor& cursor, int16_t* hours, int16_t* minutes, int16_t* seconds) {
  *hours = 0;
  *minutes = 0;
  *seconds = 0;
  if (!readField(cursor, 0, 23, hours)) return false;
  if (endsTimeField(cursor.lastChar)) return true;
  if (!readField(cursor, 0, 59, minutes)) return false;
  if (endsTimeField(cursor.lastChar)) return true;
  return readField(cursor, 0, 59, seconds);
}

}  // namespace tym::textscan
