/*
 * Reads passwords from dos::readKey into space-padded fields. readPassword turns key codes into
 * stored bytes, backspaces and the end of an entry. askPassword prompts, calls readPassword once
 * or twice per round, compares new entries with sameField and wipes the fields it does not return.
 */
#include "tym/password.h"

#include <string.h>  // explicit_bzero

#include <cstdio>

#include "dos/dos.h"

namespace tym::password {

namespace {

constexpr int endOfInput = -1;
constexpr int extendedKey = 0;
constexpr int leftArrowScan = 75;
constexpr int backspace = 8;
constexpr int deleteKey = 127;  // what a terminal's Backspace sends
constexpr uint8_t padding = ' ';

bool isEnter(int key) { return key == 13 || key == 10; }

// Both fields equal in all 8 bytes; the padding takes part, so entries that
// differ only in trailing spaces are equal.
bool sameField(const PasswordField& a, const PasswordField& b) {
  // The loop always runs over all 8 bytes instead of returning at the first difference.
  bool same = true;
  for (size_t i = 0; i < driverlink::passwordSize; ++i) same = same && a[i] == b[i];
  return same;
}

}  // namespace

int readPassword(PasswordField& field, bool* inputEnded) {
  size_t count = 0;
  bool ended = false;
  for (;;) {
    int key = dos::readKey();
    if (key == endOfInput) {
      ended = true;
      break;
    }
    // An extended key arrives as 0 then its scan code. Only left-arrow is given a meaning; any
    // other scan code is stored like a typed byte.
    if (key == extendedKey) {
      key = dos::readKey();
      if (key == endOfInput) {
        ended = true;
        break;
      }
      if (key == leftArrowScan) key = backspace;
    } else if (isEnter(key)) {
      break;
    } else if (key == deleteKey) {
      key = backspace;
    }
    // The removed position is reset to padding at once, so no forgotten byte stays in the field;
    // with nothing held, the key does nothing.
    if (key == backspace) {
      if (count > 0) field[--count] = padding;
    } else if (count < driverlink::passwordSize) {
      field[count++] = static_cast<uint8_t>(key & 0xFF);
    }
  }
  for (size_t i = count; i < driverlink::passwordSize; ++i) field[i] = padding;
  if (inputEnded != nullptr) *inputEnded = ended;
  return static_cast<int>(count);
}

bool askPassword(bool newPassword, PasswordField& field) {
  if (!newPassword) {
    std::printf("Enter current password: ");
    readPassword(field);
    std::printf("\n");
    return true;
  }
  PasswordField again = {};
  for (;;) {
    std::printf(
        "Passwords are 1 - 8 characters, case sensitive.\n"
        "Press Enter immediately to skip changing passwords.\n"
        "      Enter new password: ");
    bool ended = false;
    // An empty first entry is the skip. End of input stops the dialogue even after characters were
    // typed, since that entry could never be confirmed.
    if (readPassword(field, &ended) == 0 || ended) break;
    std::printf("\nEnter new password again: ");
    readPassword(again, &ended);
    if (ended) break;
    if (sameField(field, again)) {
      wipe(again);
      std::printf("\n");
      return true;
    }
    std::printf("\nPasswords do not match.  Try again.\n");
  }
  wipe(again);
  wipe(field);
  std::printf("\n");
  return false;
}

void wipe(PasswordField& field) { explicit_bzero(field, sizeof field); }

}  // namespace tym::password
