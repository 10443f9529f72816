#include "tym/limits.h"

#include "driverlink/status.h"
#include "tym/adjust.h"
#include "tym/warning.h"

namespace limits {

namespace {

// The character at index i of text, or 0 past its end.
char charAt(const char* text, size_t i) {
  for (size_t k = 0; k < i; ++k) {
    if (text[k] == '\0') return '\0';
  }
  return text[i];
}

// [sign] hh[:mm[:ss]] from the fourth character into limit. Returns the
// parser's result: 1 for a field out of range, else the character left over.
int readLimit(const char* argument, char sign, int16_t (&limit)[3]) {
  adjust::Cursor cursor{argument, 3, '\0'};
  if (argument[3] == sign) cursor.position = 4;
  if (warning::readTimeOfDay(cursor, &limit[0], &limit[1], &limit[2]) != 0) return 1;
  return static_cast<unsigned char>(cursor.lastChar);
}

}  // namespace

int parseTimeChangeLimits(const char* argument, uint16_t* optionFlags, int16_t (&backwardLimit)[3],
                          int16_t (&forwardLimit)[3]) {
  if (charAt(argument, 1) != '=') return 1;
  switch (charAt(argument, 2)) {
    case 'A':
    case 'a':
      *optionFlags |= driverlink::flagNoTimeChanges;
      break;
    case 'N':
    case 'n':
      *optionFlags &= static_cast<uint16_t>(~driverlink::flagNoTimeChanges);
      break;
    case 'R':
    case 'r':
      *optionFlags &= static_cast<uint16_t>(~(driverlink::flagBackwardLimit | driverlink::flagForwardLimit));
      break;
    case 'B':
    case 'b':
      *optionFlags |= driverlink::flagBackwardLimit;
      return readLimit(argument, '-', backwardLimit);
    case 'F':
    case 'f':
      *optionFlags |= driverlink::flagForwardLimit;
      return readLimit(argument, '+', forwardLimit);
    default:
      return 1;
  }
  // A, N and R take no more text: whatever follows the letter is left over.
  return static_cast<unsigned char>(argument[3]);
}

}  // namespace limits
