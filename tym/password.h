// Password entry at the console: the keyboard entry of one password and the
// two dialogues, current password and new password.
//
// A password is 1 to 8 bytes, stored as typed (case kept, one byte per key
// code) and padded on the right with spaces to 8 bytes, with no terminator;
// trailing spaces typed by the user are indistinguishable from the padding.
// Keys are read without echo through dos::readKey (standard input).
//
// Secrets: nothing typed is ever echoed, printed, logged or written to a
// file by this module. The module keeps no password: the caller owns the
// field it asks into and wipes it (wipe) once the password is handed to the
// driver channel, which keeps its own copy until driverlink::closeChannel.
// The dialogue's confirmation field is wiped before askPassword returns.
#pragma once

#include <cstdint>

#include "driverlink/channel.h"

namespace tym::password {

// One password field: 8 bytes, space padded, no terminator.
using PasswordField = uint8_t[driverlink::passwordSize];

// Reads one entry into field, without echo, until Enter (key 13 or 10) or
// the end of input, which ends the entry as Enter does. Backspace (8 or 127,
// or the extended left-arrow key 0,75) forgets the last character, if any.
// Any other key code, including the second code of another extended key
// (0 then the scan code, which is never taken as Enter), is stored as the
// next character while fewer than 8 are held, and is ignored after that.
// The rest of field is then filled with spaces.
// Returns the number of characters entered, 0-8. When inputEnded is not
// null, *inputEnded says whether the end of input was reached.
int readPassword(PasswordField& field, bool* inputEnded = nullptr);

// newPassword false: prints "Enter current password: ", reads the entry
// into field and a newline, and always returns true (field holds eight
// spaces when nothing was typed: an empty password is sent as blanks, not as
// zero bytes).
//
// newPassword true: the new-password dialogue. Prints the rules and asks for
// the password twice, again and again until both entries are equal in all 8
// bytes. Returns true with the new password in field, or false when the
// user skips by pressing Enter at once at the first prompt, or when the end
// of input is reached anywhere in the dialogue (an unconfirmed password is
// never set, and a dialogue on exhausted input cannot repeat for ever).
// On false field holds no typed byte (all zero).
//
// Prompts and messages go to standard output; dos::readKey flushes it before
// each wait.
//
// The pass driver uses it as:
//   password::PasswordField entered;
//   if (password::askPassword(true, entered)) {
//     driverlink::setPassword(entered); /* then set flagPassword, setOptionFlags */
//   }
//   password::wipe(entered);
[[nodiscard]] bool askPassword(bool newPassword, PasswordField& field);

// Sets every byte of field to zero, by a write the compiler cannot drop.
void wipe(PasswordField& field);

}  // namespace tym::password
