// Time-change limits: the R= function, which records in the driver's status
// whether time changes are refused and how far one change may move the clock.
//
//   R=A            refuse every time change (sets flagNoTimeChanges)
//   R=N            allow time changes again (clears flagNoTimeChanges)
//   R=B[-]hh:mm:ss ignore changes backwards by more than this (flagBackwardLimit)
//   R=F[+]hh:mm:ss ignore changes forwards by more than this (flagForwardLimit)
//   R=R            remove both limits (clears both limit flags; the limit
//                  values stay and are sent again unchanged)
//
// The letter is not case-sensitive; minutes and seconds may be left out
// ("R=B1" is one hour). Only F skips a "+" and only B a "-": "R=F-1:00:00"
// is invalid. The driver enforces the limits; TYM only records them, in its
// copy of the driver status, which the run sends.
#pragma once

#include <cstdint>

#include "driverlink/status.h"
#include "text/textscan.h"

namespace tym::limits {

// The letter of an R= argument.
enum class Change : uint8_t {
  refuseAll,      // A
  allowAll,       // N
  removeLimits,   // R
  limitBackward,  // B, with its limit
  limitForward,   // F, with its limit
};

// What an R= argument asks for.
struct Restriction {
  Change change = Change::allowAll;
  int16_t limit[3] = {0, 0, 0};  // B and F: hours 0-23, minutes 0-59, seconds 0-59
};

// Parses a whole R= argument into *restriction, which is changed only when
// the result is Valid. TrailingText when text follows the letter of A, N or
// R, or the time of B or F.
textscan::ParseResult parseTimeChangeLimits(const char* argument, Restriction* restriction);

// Puts restriction into status: its optionFlags (only flagNoTimeChanges,
// flagBackwardLimit and flagForwardLimit, as the letter says) and, for B or
// F, that limit group (always positive; the flag says the direction). Bits
// and the limit that the letter does not name keep their values.
void applyRestriction(const Restriction& restriction, driverlink::DriverStatus& status);

}  // namespace tym::limits
