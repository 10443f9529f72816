// The daylight saving switch: decides from a zone rule whether daylight time
// is in effect at the calendar clock's present time, gives the driver that
// decision as option bit 0x0200, and has the DOS clock take the local time
// of the zone now in effect.
//
// The driver never learns the rule, only the bit; the decision is made afresh
// on every run with a TZ=, so a switch takes effect at the first such run
// after the switching instant.
#pragma once

#include <cstdint>

#include "driverlink/channel.h"
#include "time/zone.h"

namespace tym::dstswitch {

// What became of a switch. It is judged by what the driver and the clocks
// show afterwards, not by the commands alone: a command refused while it had
// nothing to change (a protected driver, the bit already right and the DOS
// clock already on local time) is no failure.
enum class SwitchOutcome : uint8_t {
  Done,              // the bit is as decided and the DOS clock on local time
  StatusUnreadable,  // the first status read failed (read says why); nothing
                     // was decided and nothing sent
  BitNotSet,         // the driver's bit is not the decided one
  DosClockNotLocal,  // the DOS clock does not show the local time of the
                     // zone in effect
};
struct [[nodiscard]] SwitchResult {
  SwitchOutcome outcome;
  driverlink::IoResult read;        // the first status read
  driverlink::SendResult command;   // the first command not taken, else Taken
};

// In this order:
//   1. a fresh driver status read (after any zones sent for the same TZ=;
//      the pass driver's own status record is neither read nor changed);
//      when it is not whole, the switch ends with StatusUnreadable;
//   2. the decision of daylight::isDaylightTime for the calendar time
//      of that read (a rule without daylight time is always standard time);
//   3. setOptionFlags with the flags as read, bit 0x0200 set for daylight
//      time and cleared otherwise, every other bit unchanged;
//   4. setConnection 3, then a sample at the DOS clock's latest change of
//      second (clockset::sampleAtLatestSecondChange), whose DOS reads in
//      mode 3 set the DOS clock from the calendar clock through the zone now
//      selected;
//   5. setConnection with the mode of the read in step 1 (a signal that ends
//      the run between steps 4 and 5 acts only after this one, as in the S=
//      sequences of clockset.h);
//   6. the check: a status read shows the decided bit, and the DOS clock the
//      calendar clock's time in the zone that bit selects.
SwitchResult applyDaylightSwitch(const zone::ZoneRule& rule);

}  // namespace tym::dstswitch
