/*
 * Parses an R= argument into a Restriction and then writes it into the driver status copy.
 * parseTimeChangeLimits needs '=' at index 1 and folds the letter at index 2 to upper case. For B
 * or F it reads an optional sign and a time of day from index 3. It fills a local Restriction and
 * copies it out only on Valid. applyRestriction then edits only the flag bits and the limit group
 * that the letter names, so callers parse first and apply only a Valid result.
 */
#include "clocks/limits.h"

#include "driverlink/status.h"
#include "text/textscan.h"

namespace tym::limits {

namespace {

using textscan::ParseResult;

// next is the character that ended the last thing read: Valid at the terminator, TrailingText
// otherwise; for A, N and R it is argument[3].
ParseResult endOfText(char next) { return next == '\0' ? ParseResult::Valid : ParseResult::TrailingText; }

// [sign] hh[:mm[:ss]] from the fourth character into limit.
ParseResult readLimit(const char* argument, char sign, int16_t (&limit)[3]) {
  // Index 3 is just past "R=" and the letter.
  textscan::Cursor cursor{argument, 3};
  // Only the sign passed in is skipped; any other leading character is left to readTimeOfDay.
  textscan::skip(cursor, sign);  // the sign is optional
  // Hours, minutes and seconds go straight into the caller's array, which is the local copy in
  // parseTimeChangeLimits, so a failure here never reaches *restriction.
  if (!textscan::readTimeOfDay(cursor, &limit[0], &limit[1], &limit[2])) return ParseResult::Invalid;
  // For "R=B1,2" the time stops at ',' and the result is TrailingText.
  return endOfText(cursor.lastChar);
}

void copyLimit(const int16_t (&from)[3], int16_t (&to)[3]) {
  for (int i = 0; i < 3; ++i) to[i] = from[i];
}

}  // namespace

// The result starts as Invalid, so an unknown letter leaves it Invalid through the default case.
ParseResult parseTimeChangeLimits(const char* argument, Restriction* restriction) {
  // "R-A" and "R" fail here before any letter is looked at.
  if (textscan::charAt(argument, 1) != '=') return ParseResult::Invalid;
  Restriction parsed;
  ParseResult result = ParseResult::Invalid;
  // Folding makes "r=r" and "R=b-1" read like their upper-case forms.
  switch (textscan::foldUpper(textscan::charAt(argument, 2))) {
    // A, N and R take no more text.
    case 'A': parsed.change = Change::refuseAll; result = endOfText(argument[3]); break;
    case 'N': parsed.change = Change::allowAll; result = endOfText(argument[3]); break;
    case 'R': parsed.change = Change::removeLimits; result = endOfText(argument[3]); break;
    case 'B': parsed.change = Change::limitBackward; result = readLimit(argument, '-', parsed.limit); break;
    case 'F': parsed.change = Change::limitForward; result = readLimit(argument, '+', parsed.limit); break;
    default: break;
  }
  // Only a Valid result is copied out; Invalid and TrailingText leave *restriction as it was.
  if (result == ParseResult::Valid) *restriction = parsed;
  return result;
}

void applyRestriction(const Restriction& restriction, driverlink::DriverStatus& status) {
  // A reference, so the flag edits land in status itself.
  uint16_t& flags = status.optionFlags;
  switch (restriction.change) {
    case Change::refuseAll: flags |= driverlink::flagNoTimeChanges; return;
    // ~ promotes to int; the cast keeps the mask to the 16 bits of optionFlags.
    case Change::allowAll: flags &= static_cast<uint16_t>(~driverlink::flagNoTimeChanges); return;
    case Change::removeLimits:
      // Both limit groups keep their values; only their flags are cleared.
      flags &= static_cast<uint16_t>(~(driverlink::flagBackwardLimit | driverlink::flagForwardLimit));
      return;
    case Change::limitBackward:
      flags |= driverlink::flagBackwardLimit;
      copyLimit(restriction.limit, status.backwardLimit);
      return;
    case Change::limitForward:
      flags |= driverlink::flagForwardLimit;
      copyLimit(restriction.limit, status.forwardLimit);
      return;
  }
}

}  // namespace tym::limits
