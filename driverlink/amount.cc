#include "driverlink/amount.h"

#include <cstdio>

namespace driverlink {

std::string hundredthsText(int32_t value, PlusSign plus) {
  // 64 bits: the magnitude of the lowest 32-bit value does not fit 32.
  const int64_t magnitude = value < 0 ? -int64_t{value} : int64_t{value};
  const char* sign = value < 0 ? "-" : (plus == PlusSign::Shown ? "+" : "");
  char text[24];
  std::snprintf(text, sizeof text, "%s%lld.%.2lld", sign, static_cast<long long>(magnitude / 100),
                static_cast<long long>(magnitude % 100));
  return text;
}

}  // namespace driverlink
