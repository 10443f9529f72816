/*
 * Checks hundredthsText: both PlusSign settings, zero, two-digit padding of hundredths, the int16
 * extremes, and INT32_MIN, whose magnitude only fits 64 bits.
 */
#include "driverlink/amount.h"

#include <gtest/gtest.h>

namespace driverlink {
namespace {

TEST(HundredthsText, SignSecondsAndTwoDigits) {
  const struct {
    int32_t value;
    PlusSign plus;
    const char* text;
  } cases[] = {
      {0, PlusSign::Omitted, "0.00"},         {0, PlusSign::Shown, "+0.00"},
      {7, PlusSign::Shown, "+0.07"},          {-7, PlusSign::Shown, "-0.07"},
      {-7, PlusSign::Omitted, "-0.07"},       {125, PlusSign::Omitted, "1.25"},
      {-100, PlusSign::Omitted, "-1.00"},     {-32768, PlusSign::Shown, "-327.68"},
      {32767, PlusSign::Shown, "+327.67"},    {INT32_MIN, PlusSign::Omitted, "-21474836.48"},
  };
  for (const auto& c : cases) EXPECT_EQ(hundredthsText(c.value, c.plus), c.text) << c.value;
}

}  // namespace
}  // namespace driverlink
