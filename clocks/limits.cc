#include "clocks/limits.h"

#include "driverlink/status.h"
#include "text/textscan.h"

namespace tym::limits {

namespace {

using textscan::ParseResult;

ParseResult endOfText(char next) { return next == '\0' ? ParseResult::Valid : ParseResult::TrailingText; }

// [sign] hh[:mm[:ss]] from the fourth character into limit.
ParseResult readLimit(const char* argument, char sign, int16_t (&limit)[3]) {
  textscan::Cursor cursor{argument, 3};
  textscan::skip(cursor, sign);  // the sign is optional
  if (!textscan::readTimeOfDay(cursor, &limit[0], &limit[1], &limit[2])) return ParseResult::Invalid;
  return endOfText(cursor.lastChar);
}

}  // namespace

ParseResult parseTimeChangeLimits(const char* argument, uint16_t* optionFlags, int16_t (&backwardLimit)[3],
                                  int16_t (&forwardLimit)[3]) {
  if (textscan::charAt(argument, 1) != '=') return ParseResult::Invalid;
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
      return ParseResult::Invalid;
  }
  // A, N and R take no more text.
  return endOfText(argument[3]);
}

}  // namespace tym::limits
