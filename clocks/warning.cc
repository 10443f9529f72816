#include "clocks/warning.h"

#include <cstdio>

#include "driverlink/channel.h"
#include "dos/dos.h"
#include "time/calendar.h"
#include "text/textscan.h"

namespace tym::warning {

namespace {

using driverlink::ClockTime;

constexpr uint16_t maxRangeDays = 250;

using textscan::Cursor;

// range := d [sep hh:mm:ss]   (d days 0-250)
bool readRange(Cursor& cursor, calendar::Duration* range) {
  int16_t days = 0;
  int16_t hour = 0;
  int16_t minute = 0;
  int16_t second = 0;
  if (!textscan::readField(cursor, 0, maxRangeDays, &days)) return false;
  if (cursor.lastChar != '\0' && cursor.lastChar != ',' &&
      !textscan::readTimeOfDay(cursor, &hour, &minute, &second)) {
    return false;
  }
  *range = calendar::seconds(((int64_t{days} * 24 + hour) * 60 + minute) * 60 + second);
  return true;
}

// date := YYYY sep MM sep DD "," hh:mm:ss
bool readLastCheck(Cursor& cursor, ClockTime* time) {
  return textscan::readDate(cursor, time) && cursor.lastChar == ',' &&
         textscan::readTimeOfDay(cursor, &time->hour, &time->minute, &time->second);
}

// The calendar clock's present time; false, with a zeroed time, when the
// status cannot be read.
bool readCalendar(ClockTime* now) {
  driverlink::DriverStatus status{};
  const bool read = driverlink::isWholeStatus(driverlink::readStatus(&status));
  *now = status.calendarTime;
  return read;
}

ClockTime calendarNow() {
  ClockTime now{};
  (void)readCalendar(&now);  // a zeroed time is no last check (year 0)
  return now;
}

// Makes t the last check; a time in year 0 (a zeroed clock) is none.
void setLastCheck(const ClockTime& t, WarningRange* range) {
  range->lastCheck = calendar::secondOf(t);
  range->inForce = t.year != 0;
}

void waitForKey() {
  std::printf("Press any key to continue.\n\n");
  std::fflush(stdout);
  // An extended key arrives as 0 and then its scan code; both are taken.
  if (dos::readKey() == 0) dos::readKey();
}

void printWarning(const ClockTime& now, const WarningRange& range) {
  std::printf("\nWARNING:  Time is outside allowed range.\n  Current time of calendar clock is %d-%.2d-%.2d %.2d:%.2d:%.2d\n",
              now.year, now.month, now.day, now.hour, now.minute, now.second);
  const ClockTime last = calendar::clockTimeAt(range.lastCheck);
  std::printf("Previous time of calendar clock was %d-%.2d-%.2d %.2d:%.2d:%.2d\n\n", last.year, last.month,
              last.day, last.hour, last.minute, last.second);
}

// Days and time of day of an interval, as the command file writes it.
struct IntervalParts {
  unsigned days;
  int hour, minute, second;
};

IntervalParts splitInterval(calendar::Duration range) {
  const int64_t seconds = calendar::wholeSeconds(range);  // [0:251 days)
  return IntervalParts{static_cast<unsigned>(seconds / calendar::secondsPerDay),
                       static_cast<int>(seconds / 3600 % 24), static_cast<int>(seconds / 60 % 60),
                       static_cast<int>(seconds % 60)};
}

}  // namespace

textscan::ParseResult parseWarningRange(const char* argument, WarningArgument* parsed) {
  using textscan::ParseResult;
  if (textscan::charAt(argument, 1) != '=') return ParseResult::Invalid;
  WarningArgument read{{{0}, {0}, {0}, false, 1}, false};
  WarningRange& range = read.range;
  Cursor cursor{argument, 2};
  if (textscan::foldUpper(textscan::charAt(argument, 2)) == 'N') {
    range.pause = 0;
    cursor.position = 3;
  }
  textscan::skip(cursor, '-');  // the sign is optional
  if (!readRange(cursor, &range.backwardRange)) return ParseResult::Invalid;

  if (cursor.lastChar == ',') {
    textscan::skip(cursor, '+');  // the sign is optional
    if (!readRange(cursor, &range.forwardRange)) return ParseResult::Invalid;
    if (cursor.lastChar == ',') {
      ClockTime last{};
      if (!readLastCheck(cursor, &last)) return ParseResult::Invalid;
      setLastCheck(last, &range);
      read.dated = true;
    }
  }
  if (cursor.lastChar != '\0') return ParseResult::TrailingText;
  *parsed = read;
  return ParseResult::Valid;
}

WarningRange rangeInForce(const WarningArgument& parsed) {
  WarningRange range = parsed.range;
  if (!parsed.dated) setLastCheck(calendarNow(), &range);
  return range;
}

CheckResult checkWarningRange(WarningRange* range) {
  ClockTime now{};
  if (!readCalendar(&now)) {
    std::printf("\nWARNING:  Calendar clock cannot be read: time not checked.\n\n");
    if (range->pause != 0) waitForKey();
    return CheckResult::CalendarUnreadable;
  }
  const calendar::Instant present = calendar::secondOf(now);
  const bool outside =
      present < range->lastCheck - range->backwardRange || present > range->lastCheck + range->forwardRange;
  if (outside) {
    printWarning(now, *range);
    if (range->pause != 0) waitForKey();
    // The new last check is taken after the pause, however long it was.
    now = calendarNow();
  }
  setLastCheck(now, range);
  return outside ? CheckResult::Warned : CheckResult::InRange;
}

std::string formatWarningLine(const WarningRange& range) {
  const IntervalParts back = splitInterval(range.backwardRange);
  const IntervalParts forth = splitInterval(range.forwardRange);
  const ClockTime last = calendar::clockTimeAt(range.lastCheck);
  char fields[160];
  std::snprintf(fields, sizeof fields, "-%d/%.2d:%.2d:%.2d,+%d/%.2d:%.2d:%.2d,%d-%.2d-%.2d,%.2d:%.2d:%.2d\n",
                static_cast<int>(back.days), back.hour, back.minute, back.second,
                static_cast<int>(forth.days), forth.hour, forth.minute, forth.second, last.year, last.month,
                last.day, last.hour, last.minute, last.second);
  return std::string("W=") + (range.pause == 0 ? "N" : "") + fields;
}

}  // namespace tym::warning
