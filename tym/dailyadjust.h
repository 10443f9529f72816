// Applying the daily adjustment: the drift that A= (hundredths of a second per
// day) accumulates since the L= record's time, plus the remainder carried in
// that record.
//
// Two uses:
//   correct the clock (manualRecord == nullptr): whole seconds of the amount
//     are applied to the calendar clock through DOS while the driver is
//     connected, the fraction is carried in the L= record, and the L= record
//     takes the calendar clock's new time;
//   reduce an M= record (manualRecord given): the amount that the daily
//     adjustment accounts for up to the M= record's time is taken off its
//     correction, so that it keeps only the drift not yet accounted for.
//
// The elapsed time counts every year between the L= record and the present
// (leap years by the DOS rule: every fourth year). Working values are 64-bit,
// so no amount can overflow; |amount| is limited to maxAppliedHundredths
// when the clock is corrected.
//
// Messages (standard output):
//   "\nTime of adjustment of over 30 minutes calculated.\nAdjustment not
//    performed.  Your clock should be reset.\n\n"      amount beyond 30 min
//   "Adjustment of clock needed.  Clocks must be connected.\nAdjustment not
//    performed.\n"                                     driver in mode 0
//   "\nCalendar clock adjusted by %d seconds.\n\n"     after a correction
// The sample that positions the correction may also print a clock-stopped
// line (see clockset.h).
#pragma once

#include <cstdint>

#include "driverlink/status.h"

namespace dailyadjust {

// 30 minutes in hundredths: the largest amount applied to the clock.
inline constexpr int32_t maxAppliedHundredths = 180000;

// adjustment: hundredths of a second per day, positive = the clock loses
// time and is moved forward. lastRecord: the L= record (time of the last
// adjustment and its unapplied remainder in hundredths, -99 to 99 after a
// correction); updated in place. manualRecord: nullptr to correct the clock,
// else the M= record whose correction (hundredths) is reduced, saturating at
// -32767 and +32767.
//
// Nothing is due, and nothing changes or is printed, when lastRecord is empty
// (year 0), when the present (the calendar clock, or manualRecord's time) is
// not after lastRecord's time, or when the amount plus one hundredth is under
// one whole second (amounts from -100 to +98).
//
// Correcting: the amount plus one hundredth is split, truncating toward zero,
// into whole seconds s and a remainder r of the same sign. lastRecord's
// correction becomes r; the DOS time and then the DOS date are set to a
// sample taken at the start of a calendar-clock second moved by s seconds
// (across the year's start or end when needed), and lastRecord's time becomes
// the calendar clock's time read afterwards. While the driver is disconnected
// (connection 0) the clock is left alone and lastRecord is not changed at
// all: its time stays, so a kept remainder would count the same drift twice.
// Over 30 minutes, lastRecord is not changed either.
void applyDailyAdjustment(int16_t adjustment, driverlink::AdjustmentEntry* lastRecord,
                          driverlink::AdjustmentEntry* manualRecord);

}  // namespace dailyadjust
