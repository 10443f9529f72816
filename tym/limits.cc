#include "tym/limits.h"

#include "driverlink/status.h"
#include "tym/textscan.h"

namespace tym::limits {

namespace {

// [sign] hh[:mm[:ss]] from the fourth character into limit. Returns the
// parser's result: 1 for a field out of range, else the character left over.
int readLimit(const char* argument, char sign, int16_t (&limit)[3]) {
  textscan::Cursor cursor{argument, 3};
  textscan::skip(cursor, sign);
  if (textscan::readTimeOfDay(cursor, &limit[0], &limit[1], &limit[2]) != 0) return 1;
  return static_cast<unsigned char>(cursor.lastChar);
}

}  // namespace

int parseTimeChangeLimits(const char* argument, uint16_t* optionFlags, int16_t (&backwardLimit)[3],
                          int16_t (&forwardLimit)[3]) {
  if (textscan::charAt(argument, 1) != '=') return 1;
  switch (textscan::foldUpper(textscan::charAt(argument, 2))) {
    case 'A':
      *optionFlags |= driverlink::flagNoTimeChanges;
      break;
    case 'N':
      *optionFlags &= static_cast<uint16_t>(~driverlink::flagNoTimeChanges);
      break;
    case 'R':
      *optionFlags &= static_cast<uint16_t>(~(driverlink::flagBackwardLimit | driverlink::flagForwardLimit));
      break;
    case 'B':
      *optionFlags |= driverlink::flagBackwardLimit;
      return readLimit(argument, '-', backwardLimit);
    case 'F':
      *optionFlags |= driverlink::flagForwardLimit;
      return readLimit(argument, '+', forwardLimit);
    default:
      return 1;
  }
  // A, N and R take no more text: whatever follows the letter is left over.
  return static_cast<unsigned char>(argument[3]);
}

}  // namespace tym::limits
