#include "tym/password.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace tym {
namespace {

using password::PasswordField;

std::string text(const PasswordField& field) {
  return std::string(reinterpret_cast<const char*>(field), sizeof field);
}

const std::string rules =
    "Passwords are 1 - 8 characters, case sensitive.\n"
    "Press Enter immediately to skip changing passwords.\n"
    "      Enter new password: ";
const std::string again = "\nEnter new password again: ";
const std::string mismatch = "\nPasswords do not match.  Try again.\n";

// Standard input comes from a temporary file holding the keys; standard
// output is captured. A dialogue that never ends is killed by the alarm
// instead of hanging the suite.
class PasswordTest : public ::testing::Test {
 protected:
  void SetUp() override {
    savedInput_ = dup(STDIN_FILENO);
    ASSERT_GE(savedInput_, 0);
    alarm(20);
  }
  void TearDown() override {
    alarm(0);
    dup2(savedInput_, STDIN_FILENO);
    close(savedInput_);
  }

  static void feed(const std::string& keys) {
    char name[] = "/tmp/password_keys.XXXXXX";
    const int fd = mkstemp(name);
    ASSERT_GE(fd, 0);
    unlink(name);
    ASSERT_EQ(write(fd, keys.data(), keys.size()), static_cast<ssize_t>(keys.size()));
    ASSERT_EQ(lseek(fd, 0, SEEK_SET), 0);
    ASSERT_EQ(dup2(fd, STDIN_FILENO), STDIN_FILENO);
    close(fd);
  }

  // Runs the dialogue on keys into field, which starts filled with 'z';
  // returns what it printed.
  static std::string ask(const std::string& keys, bool newPassword, PasswordField& field, bool* result) {
    feed(keys);
    std::memset(field, 'z', sizeof field);
    ::testing::internal::CaptureStdout();
    *result = password::askPassword(newPassword, field);
    return ::testing::internal::GetCapturedStdout();
  }

  int savedInput_ = -1;
};

TEST_F(PasswordTest, EntryEditing) {
  const struct {
    std::string keys;
    int count;
    std::string field;
    bool ended;
  } cases[] = {
      {"Ab C\r", 4, "Ab C    ", false},  // case and inner spaces kept
      {"abc\n", 3, "abc     ", false},   // LF is Enter too
      {"abcdefghij\r", 8, "abcdefgh", false},
      {"abcdefghij\b\r", 7, "abcdefg ", false},  // ignored keys are not taken back
      {"abc\bde\r", 4, "abde    ", false},
      {"abc\x7f" "de\r", 4, "abde    ", false},
      {std::string("abc\0Kde\r", 8), 4, "abde    ", false},  // extended left arrow
      {"abc\x1b[Dde\r", 4, "abde    ", false},                // the same from a terminal
      {"abc\x1bODde\r", 4, "abde    ", false},
      {std::string("\b\0Kab\r", 6), 2, "ab      ", false},  // nothing to take back
      // The second code of any other extended key is a character, never Enter.
      {std::string("a\0Hb\0\rc\r", 8), 5, "aHb\rc   ", false},
      {"\r", 0, "        ", false},
      // The end of input ends the entry as Enter does.
      {"abc", 3, "abc     ", true},
      {std::string("ab\0", 3), 2, "ab      ", true},
      {"", 0, "        ", true},
  };
  for (const auto& c : cases) {
    feed(c.keys);
    PasswordField field;
    std::memset(field, 'z', sizeof field);
    bool ended = !c.ended;
    EXPECT_EQ(password::readPassword(field, &ended), c.count) << c.keys;
    EXPECT_EQ(text(field), c.field) << c.keys;
    EXPECT_EQ(ended, c.ended) << c.keys;
  }
}

TEST_F(PasswordTest, EntryStopsAtEnter) {
  feed("ab\rcd\r");
  PasswordField field;
  EXPECT_EQ(password::readPassword(field), 2);
  EXPECT_EQ(password::readPassword(field), 2);
  EXPECT_EQ(text(field), "cd      ");
}

TEST_F(PasswordTest, CurrentPasswordIsAlwaysReturnedAndNeverShown) {
  PasswordField field;
  bool result = false;
  EXPECT_EQ(ask("Secret9\r", false, field, &result), "Enter current password: \n");
  EXPECT_TRUE(result);
  EXPECT_EQ(text(field), "Secret9 ");

  // Nothing typed is sent as eight blanks, not as zero bytes.
  EXPECT_EQ(ask("\r", false, field, &result), "Enter current password: \n");
  EXPECT_TRUE(result);
  EXPECT_EQ(text(field), "        ");
  EXPECT_EQ(ask("", false, field, &result), "Enter current password: \n");
  EXPECT_TRUE(result);
  EXPECT_EQ(text(field), "        ");
}

TEST_F(PasswordTest, NewPasswordDialogue) {
  const struct {
    const char* name;
    std::string keys;
    std::string output;  // exact: no byte of any password may appear
    const char* password;  // nullptr: skipped
  } cases[] = {
      {"confirmed", "pass\rpass\r", rules + again + "\n", "pass    "},
      {"trailing spaces are padding", "ab\rab  \r", rules + again + "\n", "ab      "},
      {"mismatch, then retry", "one\rtwo\rthree\rthree\r",
       rules + again + mismatch + rules + again + "\n", "three   "},
      {"Enter at once skips", "\r", rules + "\n", nullptr},
      {"skip after a mismatch", "one\rtwo\r\r", rules + again + mismatch + rules + "\n", nullptr},
      // Input that runs out never sets a password and never loops.
      {"end in first entry", "abc", rules + "\n", nullptr},
      {"end before confirming", "abc\r", rules + again + "\n", nullptr},
      {"end inside confirmation", "abc\rabc", rules + again + "\n", nullptr},
      {"blank entry, then end", "  \r", rules + again + "\n", nullptr},
      {"end after a mismatch", "one\rtwo\r", rules + again + mismatch + rules + "\n", nullptr},
  };
  for (const auto& c : cases) {
    PasswordField field;
    bool result = false;
    EXPECT_EQ(ask(c.keys, true, field, &result), c.output) << c.name;
    EXPECT_EQ(result, c.password != nullptr) << c.name;
    EXPECT_EQ(text(field), c.password != nullptr ? c.password : std::string(8, '\0')) << c.name;
  }
}

TEST_F(PasswordTest, WipeLeavesOnlyZeroBytes) {
  PasswordField field;
  bool result = false;
  ask("hunter2\r", false, field, &result);
  password::wipe(field);
  EXPECT_EQ(text(field), std::string(8, '\0'));
}

}  // namespace
}  // namespace tym
