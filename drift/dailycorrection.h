// The daily correction: the calendar clock is moved by the drift that A=
// (hundredths of a second per day) accumulates since the L= record's time,
// plus the remainder carried in that record. Whole seconds of the amount
// are applied to the calendar clock through DOS while the driver is
// connected, the fraction is carried in the L= record, and the L= record
// takes the calendar clock's new time.
//
// The elapsed time is measured on the calendar's time line, so it counts
// every year between the L= record and the present. Working values are
// 64-bit, so no amount can overflow; |amount| is limited to
// maxAppliedHundredths when the clock is corrected.
//
// Messages (standard output):
//   "\nTime of adjustment of over 30 minutes calculated.\nAdjustment not
//    performed.  Your clock should be reset.\n\n"      amount beyond 30 min
//   "Adjustment of clock needed.  Clocks must be connected.\nAdjustment not
//    performed.\n"                                     driver in mode 0
//   "\nCalendar clock adjusted by %d seconds.\n\n"     after a correction
//   "\nCalendar clock not adjusted by %d seconds: the clock did not take the
//    change\n(time changes restricted?).  The adjustment is kept for a later
//    run.\n\n"                                        the set left it alone
//   "\nCalendar clock not adjusted by %d seconds: the set left it at
//    YYYY-MM-DD hh:mm:ss, not YYYY-MM-DD hh:mm:ss\n(part of the set
//    refused?).  The adjustment is kept for a later run.\nYour clock should
//    be reset.\n\n"                                  it moved elsewhere
//   "\nThe calendar clock is not running.\nAdjustment not performed.\n"
//                                                     no change of second
//   "Adjustment of clock not performed: it could not be recorded.\n"
//   "\nCalendar clock not adjusted by %d seconds: the machine failed at the
//    set.\n\n"                                         see machineFailed
//   the NTP warning of warnOfNetworkTime                before a correction
#pragma once

#include <cstdint>
#include <functional>
#include <optional>

#include "driverlink/status.h"
#include "drift/records.h"
#include "clocks/clockset.h"

namespace tym::dailycorrection {

// 30 minutes in hundredths: the largest amount applied to the clock.
inline constexpr int32_t maxAppliedHundredths = 180000;

// Which record a RecordKeeper is given.
enum class Stage : uint8_t {
  BeforeSet,  // the record as it will stand once the clock has taken the
              // correction, kept before the clock is touched: until it is
              // kept again as Settled, a reader cannot know whether the set
              // happened (the run may be killed in between)
  Settled,    // the record as it stands: after the set, the clock's new time;
              // after a set not taken, the record as it was before
};

// Keeps the L= record where the next run finds it (the command file), so
// that a correction is recorded or not made. Returns true when the record is
// kept (or has no place to be kept), false after a message of its own.
using RecordKeeper = std::function<bool(const drift::AdjustmentEntry& lastRecord, Stage stage)>;

// Sets the DOS clock; clockset::setDosClock but in tests, which put a
// machine that fails in its place.
using ClockSetter = clockset::DosClockSet (*)(const driverlink::ClockTime& t);

enum class [[nodiscard]] Result {
  unchanged,    // nothing due (nothing printed)
  notPerformed,  // due but not made, with its message: over 30 minutes,
                 // the driver disconnected, or the calendar clock not
                 // running; the L= record is not changed
  adjusted,     // the calendar clock took the correction
  adjustedUnconfirmed,  // it took it, but keeping the record again as
                        // Settled failed (the keeper said so): the record
                        // kept before the set stands, still marked, until
                        // the run writes it otherwise
  notApplied,   // the clock was set but did not move as due (restrictions,
                // a refused or half-refused set); lastRecord as it was
  notRecorded,  // the keeper failed; the run must end as a failed update
  clockUnreadable,  // the driver status cannot be read (no driver, or its
                    // calendar clock reads year 0): nothing is known to be
                    // due, nothing was printed or changed
  machineFailed,    // the machine failed at the set (said on standard
                    // error); lastRecord as it was and kept so unless the
                    // keeper said otherwise; the run must end with
                    // dos::exitMachineFailure
};

// The drift due at now: hundredths that adjustment (hundredths per day,
// positive = the clock loses time) accumulates from lastRecord's time to
// now, plus lastRecord's remainder. Whole days count in full, the part-day
// in proportion, each truncated toward zero. Nothing is due (nullopt) when
// lastRecord is empty (year 0: measuring from then would turn the whole
// era into drift) or now is not after its time.
std::optional<int64_t> amountDue(int16_t adjustment, const drift::AdjustmentEntry& lastRecord,
                                 const driverlink::ClockTime& now);

// records: the run's drift records. Their daily adjustment (hundredths of a
// second per day, as for amountDue) and their L= record (time of the last
// adjustment and its unapplied remainder in hundredths, -99 to 99 after a
// correction) are used; the L= record, called lastRecord below, is updated
// in place, and the M= table is not touched.
//
// Nothing changes or is printed when nothing is due at the calendar clock's
// present time, or when the amount plus one hundredth is under one whole
// second (amounts from -100 to +98).
//
// The amount plus one hundredth is split, truncating toward zero, into
// whole seconds s and a remainder r of the same sign. The sample is the
// calendar clock's own reading at its latest change of second
// (clockset::sampleCalendarAtLatestSecondChange), in every connection mode:
// the DOS clock's time plays no part, so a DOS clock apart from the calendar
// clock does not move it. A calendar clock that does not change its second
// is not corrected (notPerformed). The target is the sample moved by s
// seconds. Then keep (when given) is called with the record as it will
// stand (BeforeSet): the target and r; when it fails, the clock is left
// alone (notRecorded). Then, with nothing that waits in between, setClock
// sets the DOS time and date to the target plus the time since the sample,
// converted to local time by the zone in effect (the driver's standard or
// daylight zone, as its daylight bit says), which the driver passes on to
// the calendar clock. The calendar clock is then read, and judged against
// its own course: it took the change when it stands within a second of the
// target run on to the reading and nearer it than its own course without
// the set; it did not move when it stands within a second of that course;
// anything else is a set that moved it elsewhere (half refused), said with
// where it stands. When it took the change, lastRecord becomes that time
// and r, kept again as Settled (adjusted, or adjustedUnconfirmed when that
// fails). When it did not, or moved elsewhere, lastRecord stays as it was
// and keep is called with it (Settled, notApplied). When the machine failed
// at the set, the same (machineFailed). So a correction is made once, or not
// at all with the old record kept, or, only when the run is killed or
// crashes between the two calls of keep, left marked BeforeSet for the next
// run to say.
// SIGINT, SIGTERM and SIGHUP are held from just before the first call of
// keep to just after the second: one that comes then ends the run
// afterwards, as it would have.
// While the driver is disconnected (connection 0) the clock is left alone
// and lastRecord is not changed at all: its time stays, so a kept remainder
// would count the same drift twice. Over 30 minutes, lastRecord is not
// changed either, so the message comes again at every run until the clock
// is reset and a new record made (an M= reading or a new A=). Each of these
// is notPerformed.
Result correctClock(drift::DriftRecords& records, RecordKeeper keep = nullptr,
                    ClockSetter setClock = clockset::setDosClock);

// On a real PC whose kernel keeps the system clock synchronised (NTP), the
// kernel also writes the RTC every 11 minutes: a drift record or correction
// of the calendar clock then means nothing. Prints one line saying so, once
// per run, before the first such record or correction; nothing elsewhere.
void warnOfNetworkTime();

}  // namespace tym::dailycorrection
