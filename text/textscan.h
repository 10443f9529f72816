// Text scanner: the one cursor, number reader, date and time-of-day readers
// and ASCII case folding that every argument and file parser of TYM uses.
//
// Arguments are NUL-terminated byte strings of any content. Nothing here
// reads past the terminating NUL, however the calls are combined: the end of
// the text reads as 0 for as long as one keeps reading.
//
// Numbers are unsigned decimal runs. A run that is too long for 16 bits stays
// at 65535 (all of its digits are still consumed), so it fails every range
// check instead of wrapping into an accepted value.
#pragma once

#include <cstddef>
#include <cstdint>

#include "driverlink/status.h"

namespace tym::textscan {

// What a parse of a whole argument came to. The parsers of A=, L=, M=, R=
// and W= give it; D= and TZ= have results of their own (display.h, zone.h).
enum class [[nodiscard]] ParseResult : uint8_t {
  Valid,
  Invalid,       // a field is missing, malformed or out of its range
  TrailingText,  // every field was valid, but text that the grammar does not
                 // allow follows them
};

// letter = "a".."z" ; folded to "A".."Z". Every other byte, those above 127
// included, stays as it is (DOS arguments are not locale text).
constexpr char foldUpper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

// digit = "0".."9"
constexpr bool isDigit(char c) { return c >= '0' && c <= '9'; }

// The character at index i of text, or 0 when the text ends before it. Every
// index below i is checked first, so a short text is never read past its end.
[[nodiscard]] char charAt(const char* text, size_t i);

// A read position in a NUL-terminated text. Build one as {text, start}.
struct Cursor {
  const char* text;     // the whole text, NUL-terminated
  size_t position = 0;  // index of the next character; stays on the NUL
  char lastChar = 0;    // the character most recently read; 0 at the end
  bool ended = false;   // the NUL itself has been read (stepBack undoes it)
};

// The character at the cursor without reading it; 0 at the end.
[[nodiscard]] char peek(const Cursor& cursor);

// Reads the character at the cursor into lastChar and returns it; advances
// unless it is the end of the text. Callers that only step over a character
// may drop the result: lastChar keeps it.
char readChar(Cursor& cursor);

// Un-reads the latest character, so that the one that ended one element may
// start the next. Does nothing at the start of the text.
void stepBack(Cursor& cursor);

// optional = [c] ; consumes c when it is next (c is never the end).
// Returns whether it was there (an optional sign may be dropped unread).
// lastChar is not changed.
bool skip(Cursor& cursor, char c);

// number = *digit ; its value, 0 when there are no digits, 65535 at most.
// The character after the digits is consumed and left in lastChar.
[[nodiscard]] uint16_t readNumber(Cursor& cursor);

// field = number, in [low:high] ; stored in *field only when in range.
// Returns whether it was; lastChar is the character after the digits.
[[nodiscard]] bool readField(Cursor& cursor, uint16_t low, uint16_t high, int16_t* field);

// date = year sep month sep day ; year [1980:2099], month [1:12], day [1:31]
// in any month; sep is any one character but the end. Each field is stored
// in *time as soon as it is accepted (the time of day is not touched).
// Returns false for a field out of range or a text that ends after the year
// or the month; otherwise true, with lastChar the character after the day
// (what may follow it is the caller's grammar).
[[nodiscard]] bool readDate(Cursor& cursor, driverlink::ClockTime* time);

// timeOfDay = hh [sep mm [sep ss]] ; hh [0:23], mm and ss [0:59], an empty
// field reads as 0; sep is any character but the end and ",". The end or a
// "," after a field stops the reading there and leaves the later fields 0.
// All three are set to 0 first. Returns true, with lastChar the character
// that ended the last field read, or false for a field out of range.
[[nodiscard]] bool readTimeOfDay(Cursor& cursor, int16_t* hours, int16_t* minutes, int16_t* seconds);

}  // namespace tym::textscan
