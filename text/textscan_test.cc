/*
 * Table-driven tests of the scanner's contract: where readNumber saturates and leaves the cursor,
 * how stepBack undoes a read of the end, that charAt never passes a NUL, and which ranges and
 * separators readField, readDate and readTimeOfDay accept.
 */
#include "text/textscan.h"

#include <gtest/gtest.h>

#include <string>

namespace tym {
namespace {

using driverlink::ClockTime;

TEST(TextscanTest, ReadNumberStopsGrowingAt65535AndConsumesItsEnd) {
  const struct {
    std::string text;
    uint16_t value;
    char lastChar;
    size_t position;
  } cases[] = {
      {"", 0, '\0', 0},          {"x", 0, 'x', 1},       {"1993-05", 1993, '-', 5},
      {"65535", 65535, '\0', 5}, {"65536", 65535, '\0', 5}, {"67529,", 65535, ',', 6},
      {std::string(300, '9') + ":", 65535, ':', 301},     {"007", 7, '\0', 3},
  };
  for (const auto& c : cases) {
    // lastChar starts as 'q' so each case proves readNumber overwrote it; the position counts the
    // consumed terminator, e.g. 6 for "67529,", but stays put at the end, 0 for "".
    textscan::Cursor cursor{c.text.c_str(), 0, 'q'};
    EXPECT_EQ(textscan::readNumber(cursor), c.value) << c.text;
    EXPECT_EQ(cursor.lastChar, c.lastChar) << c.text;
    EXPECT_EQ(cursor.position, c.position) << c.text;
  }

  textscan::Cursor cursor{"5", 0};
  EXPECT_EQ(textscan::readNumber(cursor), 5);
  EXPECT_EQ(textscan::readNumber(cursor), 0);  // the end of the text is never passed
  EXPECT_EQ(cursor.position, 1u);
}

// Reading the end and stepping back must give the end again, not the last
// character: a name that ends the text would otherwise be read twice.
TEST(TextscanTest, StepBackOverTheEndReadsTheEndAgain) {
  textscan::Cursor cursor{"ab", 1};
  EXPECT_EQ(textscan::readChar(cursor), 'b');
  EXPECT_EQ(textscan::readChar(cursor), '\0');
  EXPECT_EQ(textscan::readChar(cursor), '\0');
  // The two reads of the end set ended only once, so this first stepBack just clears it and the
  // NUL is next again; the second one then moves back onto 'b'.
  textscan::stepBack(cursor);
  EXPECT_EQ(textscan::peek(cursor), '\0');
  EXPECT_FALSE(textscan::skip(cursor, '\0'));
  textscan::stepBack(cursor);
  EXPECT_EQ(textscan::readChar(cursor), 'b');

  textscan::Cursor start{"x", 0};
  // At position 0 with nothing read, stepBack changes nothing.
  textscan::stepBack(start);
  EXPECT_EQ(start.position, 0u);
  EXPECT_FALSE(textscan::skip(start, '-'));
  EXPECT_TRUE(textscan::skip(start, 'x'));
  EXPECT_EQ(start.lastChar, '\0');  // skipping is not reading
}

TEST(TextscanTest, CharAtAndFoldUpperNeverLeaveTheText) {
  // The 'z' lies inside the array, so reading index 2 would not fault; charAt must still return 0
  // because index 1 is the NUL.
  const char text[] = {'a', '\0', 'z'};  // nothing may be read after the NUL
  EXPECT_EQ(textscan::charAt(text, 0), 'a');
  EXPECT_EQ(textscan::charAt(text, 1), '\0');
  EXPECT_EQ(textscan::charAt(text, 2), '\0');
  EXPECT_EQ(textscan::charAt("", 5), '\0');

  const struct {
    char in, out;
  } folds[] = {{'a', 'A'}, {'z', 'Z'}, {'A', 'A'}, {'`', '`'}, {'{', '{'}, {'1', '1'}, {'\xe4', '\xe4'}};
  for (const auto& f : folds) EXPECT_EQ(textscan::foldUpper(f.in), f.out) << int{f.in};
}

TEST(TextscanTest, ReadFieldChecksItsRangeBeforeStoring) {
  const struct {
    const char* text;
    uint16_t low, high;
    bool ok;
  } cases[] = {
      {"0", 0, 0, true},     {"", 0, 59, true},      {"", 1, 12, false},  {"255", 0, 255, true},
      {"256", 0, 255, false}, {"65535", 0, 32767, false}, {"65536", 0, 32767, false},
  };
  for (const auto& c : cases) {
    textscan::Cursor cursor{c.text, 0};
    // -1 is outside every tested range, so an unchanged field shows that a failing readField
    // stored nothing.
    int16_t field = -1;
    EXPECT_EQ(textscan::readField(cursor, c.low, c.high, &field), c.ok) << c.text;
    if (!c.ok) {
      EXPECT_EQ(field, -1) << c.text;
    }
  }
}

TEST(TextscanTest, ReadDate) {
  const struct {
    const char* text;
    bool ok;
    char lastChar;
  } cases[] = {
      {"1993-05-01,", true, ','},  {"1980/1/31", true, '\0'}, {"2099x12x1 ", true, ' '},
      {"1979-05-01", false, 0},    {"2100-05-01", false, 0},  {"1993-13-01", false, 0},
      {"1993-00-01", false, 0},    {"1993-05-32", false, 0},  {"1993-05-00", false, 0},
      {"1993", false, 0},          {"1993-05", false, 0},     {"", false, 0},
      {"1993--05-01", false, 0},  // one character separates, no more
  };
  for (const auto& c : cases) {
    textscan::Cursor cursor{c.text, 0};
    ClockTime t{};
    ASSERT_EQ(textscan::readDate(cursor, &t), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(cursor.lastChar, c.lastChar) << c.text;
    }
  }
}

TEST(TextscanTest, ReadTimeOfDay) {
  const struct {
    const char* text;
    bool valid;
    int16_t hours, minutes, seconds;
    char lastChar;
  } cases[] = {
      {"12:34:56", true, 12, 34, 56, '\0'},
      {"23:59:59x", true, 23, 59, 59, 'x'},
      {"7", true, 7, 0, 0, '\0'},
      {"7,30", true, 7, 0, 0, ','},  // a comma ends the time
      {"1.2/3", true, 1, 2, 3, '\0'},  // any other character separates
      {"1:2:3:4", true, 1, 2, 3, ':'},
      {"24", false, 0, 0, 0, '\0'},
      {"0:60", false, 0, 0, 0, '\0'},
      {"0:0:60", false, 0, 0, 0, '\0'},
      {"65559", false, 0, 0, 0, '\0'},  // never wraps into range
  };
  for (const auto& c : cases) {
    textscan::Cursor cursor{c.text, 0};
    // The -1 presets show that readTimeOfDay zeroes all three first: "7,30" stops at the comma
    // with minutes and seconds 0, and "65559" saturates at 65535 instead of wrapping to 23.
    int16_t h = -1, m = -1, s = -1;
    ASSERT_EQ(textscan::readTimeOfDay(cursor, &h, &m, &s), c.valid) << c.text;
    // Failing cases check only the result, since fields before the bad one may already be stored.
    if (!c.valid) continue;
    EXPECT_EQ(h, c.hours) << c.text;
    EXPECT_EQ(m, c.minutes) << c.text;
    EXPECT_EQ(s, c.seconds) << c.text;
    EXPECT_EQ(cursor.lastChar, c.lastChar) << c.text;
  }
}

}  // namespace
}  // namespace tym
