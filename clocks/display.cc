/*
 * Turns a D= argument into a DisplaySetting, then writes that setting into a driver status.
 * parseDisplay checks the "D=" prefix and an optional N, then readFields reads the position,
 * attribute and hour fields in order from one shared Cursor. After each field, its reader uses
 * lastChar to report whether more follows. applyDisplay edits only the status fields that the
 * setting holds, and refusedUnderWindows is a separate check on the DOS Windows query.
 */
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

// Any character other than NUL or "," after a field makes the whole argument Invalid, e.g. "D=5x".
Field afterField(char lastChar) {
  if (isEnd(lastChar)) return Field::Done;
  return lastChar == ',' ? Field::More : Field::Invalid;
}

// position = decimal 0-255, then "," or the end
Field readPosition(Cursor& cursor, std::optional<int16_t>& position) {
  int16_t value = 0;
  if (!textscan::readField(cursor, 0, maxPosition, &value)) return Field::Invalid;
  position = value;
  return afterField(cursor.lastChar);
}

// attribute = hexdigit [hexdigit], then "," or the end
Field readAttribute(Cursor& cursor, std::optional<int16_t>& attribute) {
  // With two digits ("1F,") the value is 1*16+15 = 31, and one more read puts the "," into
  // lastChar. With one digit ("7,") the failed second read has already consumed the ",".
  const int high = hexValue(textscan::readChar(cursor));
  if (high < 0) return Field::Invalid;
  attribute = static_cast<int16_t>(high);
  const int low = hexValue(textscan::readChar(cursor));
  if (low >= 0) {
    attribute = static_cast<int16_t>(high * 16 + low);
    textscan::readChar(cursor);
  }
  return afterField(cursor.lastChar);
}

// form = "12" | "24", ending the text
Result readHourForm(Cursor& cursor, DisplaySetting& setting) {
  const uint16_t form = textscan::readNumber(cursor);
  if (form != 12 && form != 24) return Result::Invalid;
  setting.twentyFourHour = form == 24;
  return isEnd(cursor.lastChar) ? Result::Valid : Result::Invalid;
}

// The position, attribute and hour form after "D=" or "D=N".
Result readFields(Cursor& cursor, DisplaySetting& setting) {
  // Any position selects the 24-hour form unless ",12" follows.
  setting.twentyFourHour = true;
  // Each later field is read only while the previous one ended in ",". So "D=5" sets only the
  // column, and the hour form is the last possible field.
  Field field = readPosition(cursor, setting.column);
  if (field == Field::More) field = readPosition(cursor, setting.row);
  if (field == Field::More) field = readAttribute(cursor, setting.attribute);
  if (field == Field::More) return readHourForm(cursor, setting);
  return field == Field::Done ? Result::Valid : Result::Invalid;
}

uint16_t withBit(uint16_t flags, uint16_t bit, bool set) {
  // Example: flags 0x0C01, bit 0x0800, set false gives 0x0401.
  return static_cast<uint16_t>(set ? flags | bit : flags & ~bit);
}

}  // namespace

Result parseDisplay(const char* argument, DisplaySetting* setting) {
  if (argument == nullptr || setting == nullptr || isEnd(argument[0]) || argument[1] != '=') {
    return Result::NotAFunction;
  }
  DisplaySetting parsed;
  Cursor cursor{argument, 2};
  // Reading argument[2] is in bounds because argument[1] is "=", so index 2 is at least the
  // terminating NUL.
  if (textscan::foldUpper(argument[2]) == 'N') {
    parsed.on = false;
    cursor.position = 3;
  }
  // "D=" or "D=N" alone skips readFields, so twentyFourHour stays empty and the hour bit is kept.
  if (!isEnd(argument[cursor.position])) {
    const Result result = readFields(cursor, parsed);
    if (result != Result::Valid) return result;
  }
  *setting = parsed;
  return Result::Valid;
}

void applyDisplay(const DisplaySetting& setting, driverlink::DriverStatus& status) {
  status.optionFlags = withBit(status.optionFlags, driverlink::flagDisplay, setting.on);
  if (setting.twentyFourHour) {
    status.optionFlags = withBit(status.optionFlags, driverlink::flagDisplay24Hour, *setting.twentyFourHour);
  }
  if (setting.column) status.displayX = *setting.column;
  if (setting.row) status.displayY = *setting.row;
  if (setting.attribute) status.displayAttribute = *setting.attribute;
}

bool refusedUnderWindows() {
  // Any reply other than the unchanged function number counts as Windows running.
  if (dos::windowsQuery() == windowsAbsent) return false;
  std::printf("%s", windowsMessage);
  return true;
}

}  // namespace tym::display
