#include "clocks/display.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "driverlink/status.h"
#include "tym/testkit/virtual_pc.h"

namespace tym {
namespace {

using driverlink::flagDisplay;
using driverlink::flagDisplay24Hour;

// Bits D= must never touch: password protection and two driver-owned bits.
constexpr uint16_t otherBits = driverlink::flagPassword | 0x0101;

struct Fields {
  int16_t x;
  int16_t y;
  int16_t attribute;
  uint16_t flags;
};

std::string show(const Fields& f) {
  char text[64];
  std::snprintf(text, sizeof text, "x=%d y=%d a=%02X flags=%04X", f.x, f.y, f.attribute, unsigned{f.flags});
  return text;
}

// The parse, and when valid its setting put into the fields.
display::Result parse(const char* argument, Fields* f) {
  display::DisplaySetting setting;
  const display::Result result = display::parseDisplay(argument, &setting);
  if (result != display::Result::Valid) return result;
  driverlink::DriverStatus status{};
  status.displayX = f->x;
  status.displayY = f->y;
  status.displayAttribute = f->attribute;
  status.optionFlags = f->flags;
  display::applyDisplay(setting, status);
  *f = Fields{status.displayX, status.displayY, status.displayAttribute, status.optionFlags};
  return result;
}

TEST(DisplayTest, ValidFormsSetOnlyWhatTheyName) {
  // Display off in the 12-hour form, so every change of either bit shows.
  const Fields start{11, 22, 0x33, otherBits};
  const Fields startOn{11, 22, 0x33, otherBits | flagDisplay | flagDisplay24Hour};
  const uint16_t on24 = otherBits | flagDisplay | flagDisplay24Hour;
  const struct {
    const char* argument;
    Fields before;
    Fields after;
  } cases[] = {
      // Switching alone keeps every field and the hour form.
      {"D=", start, {11, 22, 0x33, otherBits | flagDisplay}},
      {"D=N", startOn, {11, 22, 0x33, otherBits | flagDisplay24Hour}},
      {"D=n", startOn, {11, 22, 0x33, otherBits | flagDisplay24Hour}},
      // A position selects the 24-hour form; unnamed fields stay.
      {"D=5", start, {5, 22, 0x33, on24}},
      {"D=5,7", start, {5, 7, 0x33, on24}},
      {"D=0,24,1F", start, {0, 24, 0x1F, on24}},
      {"D=0,24,1F,12", startOn, {0, 24, 0x1F, otherBits | flagDisplay}},
      {"D=0,24,1f,24", start, {0, 24, 0x1F, on24}},
      {"D=0,24,7", start, {0, 24, 0x07, on24}},
      {"D=N0,0,07", startOn, {0, 0, 0x07, otherBits | flagDisplay24Hour}},
      // Not compared with the screen size; 255 is the largest position.
      {"D=200,100,07", start, {200, 100, 0x07, on24}},
      {"D=255,255,FF", start, {255, 255, 0xFF, on24}},
      {"D=,,00", start, {0, 0, 0x00, on24}},
  };
  for (const auto& c : cases) {
    Fields f = c.before;
    EXPECT_EQ(parse(c.argument, &f), display::Result::Valid) << c.argument;
    EXPECT_EQ(show(f), show(c.after)) << c.argument;
  }
}

TEST(DisplayTest, InvalidForms) {
  const char* const cases[] = {
      "D=256,0,07", "D=0,256,07", "D=65536,0,07",  // above 255, also where 16 bits would wrap to 0
      "D=0;0,07",   "D=0,0;07",   "D=0,0,07;12",   // wrong separators
      "D=0,0,",     "D=0,0,G7",   "D=0,24,1G",     // attribute
      "D=0,24,1F7", "D=NN",       "D=5x",
      "D=0,24,1F,", "D=0,24,1F,13", "D=0,24,1F,012x",  // hour form
      "D=0,0,07,24\x03",  // a stray byte 3 must not pass for the Windows refusal
  };
  for (const char* argument : cases) {
    Fields f{11, 22, 0x33, otherBits};
    EXPECT_EQ(parse(argument, &f), display::Result::Invalid) << argument;
  }
  // Without "=" it is no D= function at all.
  for (const char* argument : {"D", "DN", "D:5", "D5"}) {
    Fields f{11, 22, 0x33, otherBits};
    EXPECT_EQ(parse(argument, &f), display::Result::NotAFunction) << argument;
  }
}

TEST(DisplayTest, OutOfRangeColumnIsNotStored) {
  Fields f{11, 22, 0x33, otherBits};
  EXPECT_EQ(parse("D=300,0,07", &f), display::Result::Invalid);
  EXPECT_EQ(f.x, 11);
}

// A virtual machine of its own, so the Windows query never reaches the
// user's simulated PC.
using DisplayPcTest = testkit::VirtualPcTest;

void setWindows(bool on) {
  testkit::change([on](simpc::Machine& m) { m.windows = on; });
}

TEST_F(DisplayPcTest, OnlyWindowsRefusesAndSaysSo) {
  setWindows(true);
  ::testing::internal::CaptureStdout();
  EXPECT_TRUE(display::refusedUnderWindows());
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "\nCannot use the D= function with Windows active.\n");

  setWindows(false);
  ::testing::internal::CaptureStdout();
  EXPECT_FALSE(display::refusedUnderWindows());
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
}

}  // namespace
}  // namespace tym
