/*
 * Turns the rule's decision into the driver's daylight option bit, then briefly changes connection
 * mode so one sample resets the DOS clock.
 */
#include "tym/dstswitch.h"

#include <cstdint>

#include "driverlink/channel.h"
#include "driverlink/status.h"
#include "tym/clockset.h"
#include "tym/daylight.h"

namespace dstswitch {

namespace {

inline constexpr int16_t modeAllWritesAndReads = 3;

}  // namespace

void applyDaylightSwitch(const zone::ZoneRule& rule) {
  driverlink::DriverStatus status{};
  driverlink::readStatus(&status);

  // The bit is cleared first, so a standard-time result turns daylight off even after an earlier
  // run set it.
  uint16_t flags = static_cast<uint16_t>(status.optionFlags & ~driverlink::flagDaylight);
  if (daylightsaving::isDaylightTime(rule, status.calendarTime)) flags |= driverlink::flagDaylight;
  driverlink::setOptionFlags(flags);

  driverlink::setConnection(modeAllWritesAndReads);
  driverlink::ClockTime unused{};
  clockset::sampleAtSecondBoundary(false, &unused);
  driverlink::setConnection(status.connection);
}

}  // namespace dstswitch
