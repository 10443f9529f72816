// The D= function: where and how the driver keeps the time shown on the text
// screen. TYM draws nothing itself: a D= argument is parsed into what it asks
// for, which then edits the display fields and two option bits of the run's
// copy of the driver status, which the run sends.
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
// not compared with the screen size. Empty numbers read as 0. Under Windows
// every D= function, D=N included, is refused.
#pragma once

#include <cstdint>
#include <optional>

#include "driverlink/status.h"

namespace tym::display {

// Printed by refusedUnderWindows, before the run's report of the argument.
inline constexpr const char* windowsMessage = "\nCannot use the D= function with Windows active.\n";

// What a D= argument asks for; a field not given is left as the driver has it.
struct DisplaySetting {
  bool on = true;                       // D=N: off
  std::optional<int16_t> column;        // 0-255
  std::optional<int16_t> row;           // 0-255
  std::optional<int16_t> attribute;     // 0x00-0xFF
  std::optional<bool> twentyFourHour;   // given with every position: true unless ",12"
};

// What a D= parse came to.
enum class [[nodiscard]] Result : uint8_t {
  Valid,
  Invalid,        // after "D=": a column or row above 255, a separator other
                  // than ",", an attribute not starting with a hex digit, an
                  // hour form other than 12 or 24, or anything after it
  NotAFunction,   // no "=" second: no D= function at all, so refused
                  // whether Windows runs or not
};

// Parses a whole D= argument (NUL-terminated, "D" in any case first) into
// *setting, which is changed only when the result is Valid. Reads nothing
// but the text; a null pointer gives NotAFunction.
Result parseDisplay(const char* argument, DisplaySetting* setting);

// Puts setting into the display fields of status (displayX, displayY,
// displayAttribute, each only when given) and into two bits of its
// optionFlags: driverlink::flagDisplay (0x0800, on/off) and
// flagDisplay24Hour (0x0400, set = 24-hour form; only when a position is
// given). Every other bit is left as the driver reported it.
void applyDisplay(const DisplaySetting& setting, driverlink::DriverStatus& status);

// Asks the DOS layer whether Windows is running; when it is, prints
// windowsMessage to standard output and returns true. The run asks this for
// every D= function before it looks at the parse, so that one refused under
// Windows is said so first.
[[nodiscard]] bool refusedUnderWindows();

}  // namespace tym::display
