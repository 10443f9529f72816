/*
 * Formats the driver status record and the DOS clock into labelled report lines, all written
 * through printf to standard output. printDriverLines checks the read result first. It then calls
 * the anonymous-namespace printers in a fixed order: clock type and hardware fields, connection,
 * time zone, adjustment figures, time-change restrictions, display and password, and calendar
 * time. printStatusReport and printDemoStatusReport both read the record with readStatus and both
 * end with the DOS time line. They differ only in how a negative zone offset is signed and whether
 * adjustment figures are passed. printNotChanged and putBackInterruptedConnection print single
 * notices outside the report.
 */
#include "driverlink/report.h"

#include <cstdio>

#include "dos/dos.h"
#include "driverlink/amount.h"
#include "driverlink/channel.h"

namespace driverlink {
namespace {

const char* const monthNames[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                    "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

const char* monthName(int month) {
  if (month < 1 || month > 12) return "???";
  return monthNames[month - 1];
}

// A word outside the four modes is shown as the last one.
const char* connectionName(Connection connection) {
  switch (connection) {
    case Connection::Disconnected: return "Disconnected";
    case Connection::WritesOnly: return "Writes only";
    case Connection::WritesAndPeriodicReads: return "Writes and periodic reads";
    // Falls out of the switch to the final return, so this mode and any unlisted word share one
    // string.
    case Connection::AllWritesAndReads: break;
  }
  return "All writes and reads";
}

// "Mmm dd hh:mm:ss yyyy\n": asctime's layout without the weekday, the day
// always zero-padded.
void printTimeLine(const char* format, int year, int month, int day, int hour,
                   int minute, int second) {
  // snprintf builds the time text first, so the caller's format can place it after its label with
  // a single %s. %.2d pads each field to two digits, so day 1 becomes 01.
  char text[64];
  snprintf(text, sizeof text, "%s %.2d %.2d:%.2d:%.2d %d\n", monthName(month),
           day, hour, minute, second, year);
  printf(format, text);
}

const char* asText(const uint8_t* bytes) {
  return reinterpret_cast<const char*>(bytes);
}

void printClockType(const DriverStatus& status) {
  // findClockType returns null for a type outside the table; that both names the type as unknown
  // and skips the hardware lines below.
  const ClockTypeInfo* type = findClockType(status.clockType);
  // %.6s stops after six bytes because driverVersion has no terminator when all six are used; a
  // shorter version ends at its first NUL. The clock type goes through uint16_t, so -1 prints as
  // FFFF rather than sign-extended.
  printf("\n      ZEDAR.OZI version : %.6s\n             Clock type : %X - %s\n",
         asText(status.driverVersion),
         static_cast<unsigned>(static_cast<uint16_t>(status.clockType)),
         type != nullptr ? type->name : "Unknown clock type");
  if (type == nullptr) return;
  // The table row's access kind decides which meaning of clockBase is printed; an AccessNone type
  // shows no hardware line at all.
  switch (type->access) {
    case AccessNone:
      break;
    case AccessIoPort:
      printf("       Base I/O address : %X\n", unsigned{status.clockBase});
      break;
    case AccessMemoryMapped:
      printf("    Base memory segment : %X\n            Read offset : %X\n"
             "         Write-0 offset : %X\n         Write-1 offset : %X\n",
             unsigned{status.clockBase}, unsigned{status.readOffset},
             unsigned{status.write0Offset}, unsigned{status.write1Offset});
      break;
    case AccessBaseYear:
      // A base year is shown in decimal, unlike the hex address and segment forms, e.g. 1980.
      printf("              Base year : %d\n", int{status.clockBase});
      break;
  }
}

// The zone lines print with %hd, so each field goes out as a short; a field
// is at most 23 or 59 in magnitude, negated or not.
short asShort(int value) { return static_cast<short>(value); }

void printZone(const DriverStatus& status, OffsetSign offsetSign) {
  // flagDaylight selects the daylight zone, otherwise the standard zone is used; only the zone in
  // effect is shown.
  const ZoneInfo& zone = (status.optionFlags & flagDaylight) != 0
                             ? status.daylightZone
                             : status.standardZone;
  // A name that is empty or starts with a space counts as no zone, so neither zone line is
  // printed. The %.32s below bounds a full 32-byte name that has no terminator.
  if (zone.name[0] == 0 || zone.name[0] == ' ') return;
  // Widened to int so that negating -32768 cannot overflow.
  int hours = zone.offsetHours;
  int minutes = zone.offsetMinutes;
  int seconds = zone.offsetSeconds;
  if (offsetSign == OffsetSign::Separate) {
    // Separate style: any negative component marks the whole offset negative. All three components
    // are then negated and a single "-" is written in front, so -5:-30:0 gives -05:30:00.
    bool negative = hours < 0 || minutes < 0 || seconds < 0;
    if (negative) {
      hours = -hours;
      minutes = -minutes;
      seconds = -seconds;
    }
    printf("              Time zone : %.32s\n       Time zone offset : %s%.2hd:%.2hd:%.2hd\n",
           asText(zone.name), negative ? "-" : "", asShort(hours), asShort(minutes), asShort(seconds));
  } else if (hours < 0) {
    printf("              Time zone : %.32s\n       Time zone offset : %.2hd:%.2hd:%.2hd\n",
           asText(zone.name), asShort(hours), asShort(-minutes), asShort(-seconds));
  } else if (hours == 0 && (minutes < 0 || seconds < 0)) {
    // Hours of 0 cannot carry the sign, and "00:-30:00" would misread.
    printf("              Time zone : %.32s\n       Time zone offset : -%.2hd:%.2hd:%.2hd\n",
           asText(zone.name), asShort(hours), asShort(-minutes), asShort(-seconds));
  } else {
    // Non-negative offsets print as stored, so 5:30:0 gives 05:30:00 in both styles.
    printf("              Time zone : %.32s\n       Time zone offset : %.2hd:%.2hd:%.2hd\n",
           asText(zone.name), asShort(hours), asShort(minutes), asShort(seconds));
  }
}

void printAdjustmentLine(const char* format, int16_t adjustment) {
  // The adjustment is in hundredths of a second; hundredthsText renders it as seconds, so -150
  // becomes -1.50.
  printf(format, hundredthsText(adjustment, PlusSign::Omitted).c_str());
}

void printAdjustments(const AdjustmentFigures* figures) {
  // A null figures pointer prints none of the three adjustment parts.
  if (figures == nullptr) return;
  printAdjustmentLine("     Current adjustment : %s seconds per day\n",
                      figures->current);
  // Printed through "%s" so that a percent sign in the statistics text is output as it is rather
  // than read as a conversion.
  printf("%s", figures->statistics.c_str());
  printAdjustmentLine("  Calculated adjustment : %s seconds per day\n",
                      figures->calculated);
}

void printRestrictions(const DriverStatus& status) {
  uint16_t flags = status.optionFlags;
  bool disabled = (flags & flagNoTimeChanges) != 0;
  bool backward = (flags & flagBackwardLimit) != 0;
  bool forward = (flags & flagForwardLimit) != 0;
  if (disabled || backward || forward) {
    // The six pieces join the set flags with commas. Disabled plus both limits gives "Disabled,
    // Limited backward, forward", and backward alone gives "Limited backward".
    printf("           Time changes : %s%s%s%s%s%s\n",
           disabled ? "Disabled" : "",
           disabled && (backward || forward) ? ", " : "",
           backward || forward ? "Limited " : "", backward ? "backward" : "",
           backward && forward ? ", " : "", forward ? "forward" : "");
  }
  // Each limit line depends only on its own flag, not on Disabled. The three words are hours,
  // minutes and seconds, each padded to two digits.
  if (backward) {
    printf("         Backward limit : -%.2d:%.2d:%.2d\n", status.backwardLimit[0],
           status.backwardLimit[1], status.backwardLimit[2]);
  }
  if (forward) {
    printf("          Forward limit : +%.2d:%.2d:%.2d\n", status.forwardLimit[0],
           status.forwardLimit[1], status.forwardLimit[2]);
  }
}

void printDisplayAndPassword(const DriverStatus& status) {
  if ((status.optionFlags & flagDisplay) != 0) {
    // The attribute is cast to uint16_t so a negative word prints as hex digits rather than
    // sign-extended, and %.2X shows 7 as 07. The 24-hour flag is consulted only when the display
    // flag is on.
    printf("Continuous time display : x=%d, y=%d, attribute=%.2X, %s-hour\n",
           status.displayX, status.displayY,
           static_cast<unsigned>(static_cast<uint16_t>(status.displayAttribute)),
           (status.optionFlags & flagDisplay24Hour) != 0 ? "24" : "12");
  }
  if ((status.optionFlags & flagPassword) != 0) {
    printf("    Password protection : Enabled\n");
  }
}

}  // namespace

void printDriverLines(const DriverStatus& status, const IoResult& readResult,
                      OffsetSign offsetSign, const AdjustmentFigures* figures) {
  // A DOS error is checked before the byte count. Either failure prints one line and returns
  // before any field of status is read, since the record then holds no driver data.
  if (readResult.dosError != 0) {
    printf("\n       ZEDAR.OZI status : cannot be read (DOS error %u)\n",
           unsigned{readResult.dosError});
    return;
  }
  // A read without a DOS error can still be short, e.g. 64 of the 132 bytes, and is reported with
  // both counts.
  if (!isWholeStatus(readResult)) {
    printf("\n       ZEDAR.OZI status : cannot be read (%u of %u bytes)\n",
           unsigned{readResult.count}, static_cast<unsigned>(driverStatusWireSize));
    return;
  }
  printClockType(status);
  printf("             Connection : %s\n", connectionName(status.connection));
  printZone(status, offsetSign);
  printAdjustments(figures);
  printRestrictions(status);
  printDisplayAndPassword(status);
  // The calendar time always comes last, after every conditional line.
  const ClockTime& t = status.calendarTime;
  printTimeLine("          Calendar time : %s", t.year, t.month, t.day, t.hour,
                t.minute, t.second);
}

void printDosTimeLine() {
  // A date read just before midnight and a time read just after it would
  // name a moment a day early; read the time again when the date moved.
  dos::DosDate date = dos::getDate();
  dos::DosTime time = dos::getTime();
  dos::DosDate after = dos::getDate();
  // Equal dates mean the time was read on that day. Otherwise the later date is kept with a
  // freshly read time, so Apr 30 followed by May 01 yields a May 01 time.
  if (after.year != date.year || after.month != date.month ||
      after.day != date.day) {
    date = after;
    time = dos::getTime();
  }
  printTimeLine("               DOS time : %s", date.year, date.month, date.day,
                time.hour, time.minute, time.second);
}

void printStatusReport(const AdjustmentFigures* figures) {
  // status is filled only by a whole read; printDriverLines reads none of its fields otherwise.
  DriverStatus status;
  const IoResult result = readStatus(&status);
  // Separate gives TYM's single leading sign for a negative zone offset.
  printDriverLines(status, result, OffsetSign::Separate, figures);
  printDosTimeLine();
}

void printDemoStatusReport() {
  DriverStatus status;
  const IoResult result = readStatus(&status);
  // OnHours and no adjustment figures give the demo's form of the same driver lines.
  printDriverLines(status, result, OffsetSign::OnHours, nullptr);
  printDosTimeLine();
}

void printNotChanged(const char* setting, const char* argument,
                     const std::string& reason) {
  // With setting "Connection mode", argument "C=A" and a reason clause, this prints one line after
  // an empty one, ending in a full stop added here.
  printf("\n%s not changed (%s): %s.\n", setting, argument, reason.c_str());
}

bool putBackInterruptedConnection() {
  int16_t restored = 0;
  int16_t leftIn = 0;
  // When nothing was put back, nothing is printed and the result is false.
  if (!dos::restoreInterruptedConnection(&restored, &leftIn)) return false;
  std::printf("\nNote: connection mode %d put back: an interrupted run had left the driver in mode %d.\n", restored,
              leftIn);
  return true;
}

}  // namespace driverlink
