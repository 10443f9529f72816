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
// is invalid. The driver enforces the limits; TYM only records them.
#pragma once

#include <cstdint>

#include "text/textscan.h"

namespace tym::limits {

// Edits, in place, the optionFlags word and the two limit groups of a
// DriverStatus (hours 0-23, minutes 0-59, seconds 0-59, always positive; the
// flag says the direction). Bits and the limit that the letter does not name
// keep their values. TrailingText when text follows the letter of A, N or R,
// or the time of B or F. The flag of B and F is set before the time is read,
// so an invalid time may leave it set (the run then ends without sending
// anything).
textscan::ParseResult parseTimeChangeLimits(const char* argument, uint16_t* optionFlags, int16_t (&backwardLimit)[3],
                          int16_t (&forwardLimit)[3]);

}  // namespace tym::limits
