#include "simpc/machine_record.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "simpc/civil.h"
#include "simpc/clock_source.h"
#include "simpc/driver.h"

namespace simpc {
namespace {

// The calendar clock gains exactly PPM * 1e-6 of the time advanced, however
// long, and true time moves with machine time alone.
TEST(MachineDrift, GainsItsRateOfTheTimeAdvanced) {
  struct Case {
    int64_t ppb;
    int64_t advancedMicros;
    int64_t gainMicros;
  };
  const int64_t day = microsPerDay;
  const Case cases[] = {
      {10000, day, 864000},                                     // +10 ppm: 0.864 s a day
      {-11574, day, -999993},                                   // about -1 s a day, truncated
      {1, microsPerSecond, 0},                                  // 1 ppb of a second: below a microsecond
      {maxDriftPpb, 36500 * day, 36500 * day / 10},             // a century at the largest rate
      {-maxDriftPpb, 36500 * day + 999999, -(36500 * day + 999999) / 10},
  };
  for (const Case& c : cases) {
    Machine m = newMachine(true, 1000);
    setDrift(m, m.virtualNowMicros, c.ppb);
    const int64_t calendarBefore = readCalendar(m, m.virtualNowMicros);
    const int64_t truthBefore = trueTime(m, m.virtualNowMicros);
    m.virtualNowMicros += c.advancedMicros;
    const int64_t now = m.virtualNowMicros;
    EXPECT_EQ(trueTime(m, now) - truthBefore, c.advancedMicros) << c.ppb;
    // The anchored clock itself: a century on, readCalendar would stand at
    // the end of the range.
    EXPECT_EQ(readAnchoredCalendar(m, now) - calendarBefore - c.advancedMicros, c.gainMicros) << c.ppb;
  }
}

// A set gives the calendar clock a value, not a rate, and does not move true
// time; a new rate keeps the error gathered so far; a stopped clock gains
// nothing.
TEST(MachineDrift, SetsKeepTheRateAndNewRatesTheError) {
  Machine m = newMachine(true, 1000);
  const int64_t start = readCalendar(m, 0);
  setDrift(m, 0, 10000);
  m.virtualNowMicros = microsPerDay;
  const int64_t set = civilToMicros(CivilTime{1995, 1, 1, 0, 0, 0, 0});
  setCalendar(m, m.virtualNowMicros, set);
  EXPECT_EQ(trueTime(m, m.virtualNowMicros), start + microsPerDay);
  m.virtualNowMicros += microsPerDay;
  EXPECT_EQ(readCalendar(m, m.virtualNowMicros), set + microsPerDay + 864000);

  Machine e = newMachine(true, 1000);
  setDrift(e, 0, 10000);
  e.virtualNowMicros = microsPerDay;
  const auto error = [&] { return readCalendar(e, e.virtualNowMicros) - trueTime(e, e.virtualNowMicros); };
  EXPECT_EQ(error(), 864000);
  setDrift(e, e.virtualNowMicros, -10000);
  EXPECT_EQ(error(), 864000);
  e.virtualNowMicros += microsPerDay;
  EXPECT_EQ(error(), 0);
  setFault(e, faultStoppedCalendar, true, e.virtualNowMicros);
  e.virtualNowMicros += microsPerDay;
  EXPECT_EQ(error(), -microsPerDay);
}

TEST(MachineNew, VirtualDefaults) {
  const Machine m = newMachine(true, 1000);
  uint8_t record[statusRecordSize];
  encodeStatus(m, 0, record);
  const uint8_t zeros[38] = {};
  EXPECT_EQ(std::memcmp(record + 18, zeros, 38), 0);
  EXPECT_EQ(std::memcmp(record + 56, zeros, 38), 0);
  EXPECT_EQ(readDos(m, 0), civilToMicros(CivilTime{1993, 5, 1, 12, 0, 0, 500000}));
  EXPECT_NE(m.driver.driverSegment, 0);
}

TEST(MachineNew, LiveFollowsTheHostZone) {
  setenv("TZ", "EST5EDT,M3.2.0,M11.1.0", 1);
  tzset();
  const Machine m = newMachine(false, 1000);
  const int64_t now = m.calendar.referenceMicros;
  const int64_t offset = readCalendar(m, now) - readDos(m, now);
  const ZoneSetting& z = m.driver.standardZone;
  EXPECT_EQ(offset, (z.offsetHours * 3600 + z.offsetMinutes * 60 + z.offsetSeconds) * microsPerSecond);
  EXPECT_TRUE(z.offsetHours == 5 || z.offsetHours == 4);
  EXPECT_TRUE(std::string(reinterpret_cast<const char*>(z.name), 3) == "EST" ||
              std::string(reinterpret_cast<const char*>(z.name), 3) == "EDT");
  unsetenv("TZ");
  tzset();
}

}  // namespace
}  // namespace simpc
