// The daylight saving switch: decides from a zone rule whether daylight time
// is in effect at the calendar clock's present time, gives the driver that
// decision as option bit 0x0200, and has the DOS clock take the local time
// of the zone now in effect.
//
// The driver never learns the rule, only the bit; the decision is made afresh
// on every run with a TZ=, so a switch takes effect at the first such run
// after the switching instant.
#pragma once

#include "tym/zone.h"

namespace dstswitch {

// In this order, results not examined:
//   1. a fresh driver status read (after any zones sent for the same TZ=;
//      the pass driver's own status record is neither read nor changed);
//   2. the decision of daylightsaving::isDaylightTime for the calendar time
//      of that read (a rule without daylight time is always standard time);
//   3. setOptionFlags with the flags as read, bit 0x0200 set for daylight
//      time and cleared otherwise, every other bit unchanged;
//   4. setConnection 3, then a sample watching the DOS clock, whose DOS reads
//      in mode 3 set the DOS clock from the calendar clock through the zone
//      now selected;
//   5. setConnection with the mode of the read in step 1.
void applyDaylightSwitch(const zone::ZoneRule& rule);

}  // namespace dstswitch
