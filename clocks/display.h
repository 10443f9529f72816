// The D= function: where and how the driver keeps the time shown on the text
// screen. TYM draws nothing itself; it only edits the display fields and two
// option bits of its copy of the driver status, which the caller then sends.
//
//   D=             display on; nothing else changes
//   D=N            display off (N in either case); nothing else changes
//   D=[N]x         on (off with N) at column x, 24-hour form
//   D=[N]x,y       ... and row y
//   D=[N]x,y,a     ... and attribute a: one or two hex digits, background
//                  colour first, text colour second (1F: white on blue)
//   D=[N]x,y,a,12  ... in the 12-hour form (,24 gives the 24-hour form)
//
// Column and row are 0-255 (0 is the left column and the top line); they are
// not compared with the screen size. Empty numbers read as 0.
#pragma once

#include <cstdint>

namespace tym::display {

// Printed, before the caller's report of the argument, when D= is refused.
inline constexpr const char* windowsMessage = "\nCannot use the D= function with Windows active.\n";

// What a D= parse came to.
enum class [[nodiscard]] Result : uint8_t {
  Valid,
  Invalid,        // a missing "=", a column or row above 255, a separator
                  // other than ",", an attribute not starting with a hex
                  // digit, an hour form other than 12 or 24, or anything
                  // after it
  WindowsActive,  // refused: windowsMessage has been printed to standard output
};

// Parses a whole D= argument (NUL-terminated, "D" in any case first) into the
// display fields and the flags word of the caller's DriverStatus copy.
//
// displayX, displayY: column and row, set to 0-255 when given.
// displayAttribute: text attribute 0x00-0xFF, set when given.
// optionFlags: only driverlink::flagDisplay (0x0800, on/off) and
//   flagDisplay24Hour (0x0400, set = 24-hour form) are changed; every other
//   bit is left as the driver reported it. 0x0400 is touched only when a
//   position is given.
//
// Asks the DOS layer whether Windows is running (after checking the "=" and
// before parsing anything); under Windows every D=, D=N included, is refused.
//
// Fields are stored as they are accepted, so a failed parse may have changed
// some of them; the run ends then, so nothing sends them. A value out of its
// range is never stored. A null pointer among the arguments gives Invalid.
Result parseDisplay(const char* argument, int16_t* displayX, int16_t* displayY, int16_t* displayAttribute,
                    uint16_t* optionFlags);

}  // namespace tym::display
