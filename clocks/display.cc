#include "clocks/display.h"

#include <cstdio>

#include "dos/dos.h"
#include "driverlink/status.h"
#include "text/textscan.h"

namespace tym::display {

namespace {

using textscan::Cursor;

constexpr uint16_t windowsAbsent = 0x1700;  // INT 2Fh 1700h comes back unchanged
constexpr uint16_t maxPosition = 255;

bool isEnd(char c) { return c == '\0'; }

// Value 0-15 of a hex digit of either case, or -1.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Outcome of one field: more follows after a ",", the text ended, or invalid.
enum class Field { More, Done, Invalid };

Field afterField(char lastChar) {
  if (isEnd(lastChar)) return Field::Done;
  return lastChar == ',' ? Field::More : Field::Invalid;
}

// position = decimal 0-255, then "," or the end
Field readPosition(Cursor& cursor, int16_t* position) {
  if (!textscan::readField(cursor, 0, maxPosition, position)) return Field::Invalid;
  return afterField(cursor.lastChar);
}

// attribute = hexdigit [hexdigit], then "," or the end
Field readAttribute(Cursor& cursor, int16_t* attribute) {
  const int high = hexValue(textscan::readChar(cursor));
  if (high < 0) return Field::Invalid;
  *attribute = static_cast<int16_t>(high);
  const int low = hexValue(textscan::readChar(cursor));
  if (low >= 0) {
    *attribute = static_cast<int16_t>(high * 16 + low);
    textscan::readChar(cursor);
  }
  return afterField(cursor.lastChar);
}

// form = "12" | "24", ending the text
Result readHourForm(Cursor& cursor, uint16_t* optionFlags) {
  const uint16_t form = textscan::readNumber(cursor);
  if (form == 12) {
    *optionFlags = static_cast<uint16_t>(*optionFlags & ~driverlink::flagDisplay24Hour);
  } else if (form == 24) {
    *optionFlags = static_cast<uint16_t>(*optionFlags | driverlink::flagDisplay24Hour);
  } else {
    return Result::Invalid;
  }
  return isEnd(cursor.lastChar) ? Result::Valid : Result::Invalid;
}

}  // namespace

Result parseDisplay(const char* argument, int16_t* displayX, int16_t* displayY, int16_t* displayAttribute,
                    uint16_t* optionFlags) {
  if (argument == nullptr || displayX == nullptr || displayY == nullptr || displayAttribute == nullptr ||
      optionFlags == nullptr) {
    return Result::Invalid;
  }
  if (isEnd(argument[0]) || argument[1] != '=') return Result::Invalid;
  if (dos::windowsQuery() != windowsAbsent) {
    std::printf("%s", windowsMessage);
    return Result::WindowsActive;
  }

  Cursor cursor{argument, 2};
  if (textscan::foldUpper(argument[2]) == 'N') {
    *optionFlags = static_cast<uint16_t>(*optionFlags & ~driverlink::flagDisplay);
    cursor.position = 3;
  } else {
    *optionFlags = static_cast<uint16_t>(*optionFlags | driverlink::flagDisplay);
  }
  if (isEnd(argument[cursor.position])) return Result::Valid;

  // Any position selects the 24-hour form unless ",12" follows.
  *optionFlags = static_cast<uint16_t>(*optionFlags | driverlink::flagDisplay24Hour);
  Field field = readPosition(cursor, displayX);
  if (field == Field::More) field = readPosition(cursor, displayY);
  if (field == Field::More) field = readAttribute(cursor, displayAttribute);
  if (field == Field::More) return readHourForm(cursor, optionFlags);
  return field == Field::Done ? Result::Valid : Result::Invalid;
}

}  // namespace tym::display
