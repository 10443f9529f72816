// Amounts of hundredths of a second, as the driver's records hold them (the
// daily adjustment, a record's correction), written as text the one way the
// status report, the drift statistics and the command file show them:
// signed seconds and two digits of hundredths, "-1.25", "0.07".
#pragma once

#include <cstdint>
#include <string>

namespace driverlink {

enum class PlusSign : uint8_t { Omitted, Shown };

// value as [sign]seconds.hh: "-" before a negative amount; "+" before any
// other only when plus is Shown ("+0.00"). Exact for every 32-bit value.
std::string hundredthsText(int32_t value, PlusSign plus);

}  // namespace driverlink
