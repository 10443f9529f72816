#include "clocks/dstswitch.h"

#include <cstdint>

#include "dos/dos.h"
#include "driverlink/channel.h"
#include "driverlink/status.h"
#include "clocks/clockset.h"
#include "time/daylight.h"

namespace tym::dstswitch {

namespace {

// Keeps the first command that was not taken: it explains what went wrong.
void note(driverlink::SendResult* first, const driverlink::SendResult& sent) {
  if (driverlink::isTaken(*first) && !driverlink::isTaken(sent)) *first = sent;
}

}  // namespace

SwitchResult applyDaylightSwitch(const zone::ZoneRule& rule) {
  constexpr driverlink::SendResult allTaken{driverlink::SendOutcome::Taken, 0};
  driverlink::DriverStatus status{};
  const driverlink::IoResult read = driverlink::readStatus(&status);
  // Without the calendar time there is nothing to decide on.
  if (!driverlink::isWholeStatus(read)) return SwitchResult{SwitchOutcome::StatusUnreadable, read, allTaken};

  const bool daylight = daylight::isDaylightTime(rule, status.calendarTime);
  uint16_t flags = static_cast<uint16_t>(status.optionFlags & ~driverlink::flagDaylight);
  if (daylight) flags |= driverlink::flagDaylight;
  driverlink::SendResult first = allTaken;
  note(&first, driverlink::setOptionFlags(flags));

  // As in the S= sequences, a signal acts once the mode is back.
  // A kill cannot wait: the machine keeps the mode to return to.
  dos::holdEndingSignals();
  dos::keepConnectionToRestore(static_cast<int16_t>(status.connection));
  note(&first, driverlink::setConnection(driverlink::Connection::AllWritesAndReads));
  driverlink::ClockTime unused{};
  uint64_t sampledAt = 0;
  clockset::sampleAtLatestSecondChange(false, &unused, &sampledAt);
  note(&first, driverlink::setConnection(status.connection));
  dos::forgetConnectionToRestore();
  dos::releaseEndingSignals();

  driverlink::DriverStatus after{};
  driverlink::readStatus(&after);
  const bool bitSet = ((after.optionFlags & driverlink::flagDaylight) != 0) == daylight;
  if (!bitSet) return SwitchResult{SwitchOutcome::BitNotSet, read, first};
  const driverlink::ZoneInfo& inEffect = daylight ? after.daylightZone : after.standardZone;
  if (!clockset::dosShowsCalendarTime(zone::offsetSeconds(inEffect))) {
    return SwitchResult{SwitchOutcome::DosClockNotLocal, read, first};
  }
  return SwitchResult{SwitchOutcome::Done, read, first};
}

}  // namespace tym::dstswitch
