#include "tym/daylight.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>

#include "tym/calendar.h"

namespace {

using driverlink::ClockTime;
using zone::TransitionRule;
using zone::ZoneRule;

class DaylightTest : public testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_EQ(zone::loadPredefinedZones(), 0); }
};

ZoneRule ruleOf(const std::string& argument) {
  ZoneRule rule{};
  EXPECT_EQ(zone::parseZoneRule(argument.c_str(), &rule), 0) << argument;
  return rule;
}

constexpr uint32_t kDay = 86400;

uint32_t at(uint32_t dayOfYear, int32_t secondsOfDay) {
  return dayOfYear * kDay + static_cast<uint32_t>(secondsOfDay);
}

TEST(TransitionSeconds, CasesTable) {
  struct Case {
    TransitionRule rule;  // kind, dayNumber, month, week, weekday, hour, minute, second
    int16_t year;
    uint32_t expected;
  };
  const Case cases[] = {
      {{3, 0, 4, 1, 0, 2, 0, 0}, 1993, at(94, 7200)},     // M4.1.0: 4 April
      {{3, 0, 10, 5, 0, 2, 0, 0}, 1993, at(304, 7200)},   // M10.5.0: 31 October
      {{3, 0, 3, 5, 0, 2, 0, 0}, 1992, at(89, 7200)},     // M3.5.0: 29 March, leap year
      {{3, 0, 12, 5, 0, 0, 0, 0}, 1994, at(359, 0)},      // 25 December
      {{3, 0, 12, 5, 0, 0, 0, 0}, 1995, at(365, 0)},      // 31 December
      {{3, 0, 2, 5, 0, 0, 0, 0}, 2004, at(60, 0)},        // 29 February
      {{3, 0, 2, 5, 0, 0, 0, 0}, 1993, at(59, 0)},        // 28 February
      {{3, 0, 1, 1, 1, 0, 0, 0}, 1980, at(7, 0)},         // Monday 7 January 1980
      {{1, 60, 0, 0, 0, 0, 0, 0}, 1993, at(60, 0)},       // J60: 1 March ...
      {{1, 60, 0, 0, 0, 0, 0, 0}, 1992, at(61, 0)},       // ... in every year
      {{1, 59, 0, 0, 0, 0, 0, 0}, 1992, at(59, 0)},       // J59: 28 February
      {{1, 365, 0, 0, 0, 0, 0, 0}, 2000, at(366, 0)},     // J365: 31 December
      {{2, 59, 0, 0, 0, 0, 0, 0}, 1993, at(60, 0)},       // 59: 1 March ...
      {{2, 59, 0, 0, 0, 0, 0, 0}, 1992, at(60, 0)},       // ... or 29 February
      {{2, 0, 0, 0, 0, 0, 0, 0}, 1993, at(1, 0)},         // 0: 1 January
      {{2, 365, 0, 0, 0, 23, 59, 59}, 1992, at(366, 86399)},
      {{3, 0, 4, 1, 0, 0, -30, 0}, 1993, at(94, -1800)},  // /-0:30
      {{2, 0, 0, 0, 0, 0, -30, -15}, 1993, at(1, -1815)},  // into day 0
      {{0, 0, 0, 0, 0, 2, 0, 0}, 1993, at(367, 7200)},    // no rule: after the year
      // Fields the parser never lets through are never a switch either.
      {{3, 0, 13, 1, 0, 2, 0, 0}, 1993, at(367, 7200)},
      {{3, 0, 0, 1, 0, 2, 0, 0}, 1993, at(367, 7200)},
      {{3, 0, 4, 6, 0, 2, 0, 0}, 1993, at(367, 7200)},
      {{3, 0, 4, 1, 7, 2, 0, 0}, 1993, at(367, 7200)},
      {{1, 0, 0, 0, 0, 2, 0, 0}, 1993, at(367, 7200)},
      {{2, -1, 0, 0, 0, 2, 0, 0}, 1993, at(367, 7200)},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(daylightsaving::transitionSeconds(c.rule, c.year), c.expected)
        << "kind " << c.rule.kind << " day " << c.rule.dayNumber << " M" << c.rule.month << "."
        << c.rule.week << "." << c.rule.weekday << " in " << c.year;
  }
}

// Every Mm.w.d of 1980-2099 against the host calendar: the right weekday,
// inside the month, the w-th occurrence, and week 5 the last one.
TEST(TransitionSeconds, MonthWeekDayMatchesHostCalendarEveryYear) {
  for (int16_t year = 1980; year <= 2099; ++year) {
    for (int16_t month = 1; month <= 12; ++month) {
      for (int16_t week = 1; week <= 5; ++week) {
        for (int16_t weekday = 0; weekday <= 6; ++weekday) {
          const TransitionRule rule{3, 0, month, week, weekday, 0, 0, 0};
          const uint32_t seconds = daylightsaving::transitionSeconds(rule, year);
          ASSERT_EQ(seconds % kDay, 0u);
          ClockTime date{year, 0, 0, 0, 0, 0, 0};
          calendar::setMonthAndDay(static_cast<uint16_t>(seconds / kDay), date);
          std::tm tm{};
          tm.tm_year = year - 1900;
          tm.tm_mon = month - 1;
          tm.tm_mday = date.day;
          const std::time_t t = timegm(&tm);
          std::tm check{};
          gmtime_r(&t, &check);
          const std::string where = "M" + std::to_string(month) + "." + std::to_string(week) +
                                    "." + std::to_string(weekday) + " " + std::to_string(year);
          ASSERT_EQ(date.month, month) << where;
          ASSERT_EQ(check.tm_mon, month - 1) << where;  // the day exists
          ASSERT_EQ(check.tm_wday, weekday) << where;
          if (week < 5) {
            ASSERT_EQ((date.day - 1) / 7 + 1, week) << where;
          } else {
            std::tm next = check;
            next.tm_mday += 7;
            timegm(&next);
            ASSERT_NE(next.tm_mon, month - 1) << where;
          }
        }
      }
    }
  }
}

ClockTime utc(int16_t year, int16_t month, int16_t day, int16_t hour, int16_t minute,
              int16_t second) {
  return {year, month, day, hour, minute, second, 0};
}

TEST_F(DaylightTest, DecisionAtTheSwitchingInstants) {
  struct Case {
    const char* argument;
    ClockTime time;
    bool daylight;
  };
  const Case cases[] = {
      // Switch read on the standard clock, back on the daylight clock.
      {"TZ=EST5EDT", utc(1993, 4, 4, 6, 59, 59), false},
      {"TZ=EST5EDT", utc(1993, 4, 4, 7, 0, 0), true},
      {"TZ=EST5EDT", utc(1993, 10, 31, 5, 59, 59), true},
      {"TZ=EST5EDT", utc(1993, 10, 31, 6, 0, 0), false},
      {"TZ=:MET", utc(1992, 3, 29, 0, 59, 59), false},
      {"TZ=:MET", utc(1992, 3, 29, 1, 0, 0), true},
      {"TZ=:MET", utc(1992, 9, 26, 23, 59, 59), true},  // 27 September 02:00 METDST
      {"TZ=:MET", utc(1992, 9, 27, 0, 0, 0), false},
      // Southern order: end before start.
      {"TZ=XST-10XDT,M10.5.0,M3.1.0", utc(1994, 1, 15, 12, 0, 0), true},
      {"TZ=XST-10XDT,M10.5.0,M3.1.0", utc(1994, 6, 15, 12, 0, 0), false},
      {"TZ=XST-10XDT,M10.5.0,M3.1.0", utc(1994, 12, 15, 12, 0, 0), true},
      {"TZ=XST-10XDT,M10.5.0,M3.1.0", utc(1994, 3, 5, 14, 59, 59), true},  // 6 March 02:00 XDT
      {"TZ=XST-10XDT,M10.5.0,M3.1.0", utc(1994, 3, 5, 15, 0, 0), false},
      // No daylight time at all.
      {"TZ=HST10", utc(1993, 7, 1, 12, 0, 0), false},
      {"TZ=EST5", utc(1993, 7, 1, 12, 0, 0), false},
      // start == end: daylight time all year.
      {"TZ=XST5XDT4,J100/0,J100/1", utc(1993, 1, 1, 0, 0, 0), true},
      {"TZ=XST5XDT4,J100/0,J100/1", utc(1993, 4, 10, 5, 0, 0), true},
      {"TZ=XST5XDT4,J100/0,J100/1", utc(1993, 12, 31, 23, 59, 59), true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(daylightsaving::isDaylightTime(ruleOf(c.argument), c.time), c.daylight)
        << c.argument << " at " << c.time.year << "-" << c.time.month << "-" << c.time.day
        << " " << c.time.hour << ":" << c.time.minute << ":" << c.time.second;
  }
}

TEST(OffsetSeconds, SignedComponentsAndSixteenBitWrap) {
  EXPECT_EQ(daylightsaving::offsetSeconds({5, 0, 0, {}}), 18000);
  EXPECT_EQ(daylightsaving::offsetSeconds({-5, -30, -15, {}}), -19815);
  EXPECT_EQ(daylightsaving::offsetSeconds({0, -30, 0, {}}), -1800);
  // 600 * 60 = 36000 wraps to -29536 minutes in 16 bits.
  EXPECT_EQ(daylightsaving::offsetSeconds({600, 0, 0, {}}), -29536 * 60);
}

driverlink::ZoneInfo zoneInfo(int16_t hours, const std::string& name, char fill) {
  driverlink::ZoneInfo z{hours, 0, 0, {}};
  for (size_t i = 0; i < sizeof z.name; ++i) {
    z.name[i] = static_cast<uint8_t>(i < name.size() ? name[i] : fill);
  }
  return z;
}

TEST_F(DaylightTest, ZonesDifferOnAnyOfTheirBytes) {
  const ZoneRule rule = ruleOf("TZ=EST5EDT");
  driverlink::DriverStatus status{};
  status.standardZone = zoneInfo(5, "EST", ' ');
  status.daylightZone = zoneInfo(4, "EDT", ' ');
  EXPECT_FALSE(daylightsaving::zonesDiffer(rule, status));

  struct Case {
    const char* what;
    void (*edit)(driverlink::DriverStatus&);
  };
  const Case cases[] = {
      {"name case", [](driverlink::DriverStatus& s) { s.standardZone.name[0] = 'e'; }},
      {"NUL filling", [](driverlink::DriverStatus& s) { s.daylightZone = zoneInfo(4, "EDT", 0); }},
      {"last name byte", [](driverlink::DriverStatus& s) { s.daylightZone.name[31] = 'X'; }},
      {"hours", [](driverlink::DriverStatus& s) { s.standardZone.offsetHours = 6; }},
      {"minutes", [](driverlink::DriverStatus& s) { s.daylightZone.offsetMinutes = 1; }},
      {"seconds", [](driverlink::DriverStatus& s) { s.standardZone.offsetSeconds = -1; }},
  };
  for (const Case& c : cases) {
    driverlink::DriverStatus changed = status;
    c.edit(changed);
    EXPECT_TRUE(daylightsaving::zonesDiffer(rule, changed)) << c.what;
  }
}

// The host C library is an independent implementation of POSIX TZ rules.
// Both sides are asked at every switching instant of 1980-2099, one second
// either side, and at one instant of every day.
//
// Both judge an instant with the rules of its UTC year, so a switch that the
// zone offset moves across New Year is missed alike by both (the last two
// rules): the switch of year Y that falls in UTC year Y - 1 or Y + 1 is
// never seen there. Where they differ by design, and so is left out here:
// - start == end: daylight time all year here, never in the C library (see
//   DecisionAtTheSwitchingInstants);
// - rules without explicit switching rules: zone 1's M4.1.0 and M10.5.0
//   here, the host's own default there;
// - rule hours above 23 or negative (/-1), which the C library accepts and
//   TZ= refuses; a negative time with hour 0 (/-0:30) is in both.
class HostLibraryTest : public DaylightTest {
 protected:
  void SetUp() override {
    const char* old = std::getenv("TZ");
    hadTz_ = old != nullptr;
    if (hadTz_) oldTz_ = old;
  }
  void TearDown() override {
    if (hadTz_) {
      setenv("TZ", oldTz_.c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  bool hadTz_ = false;
  std::string oldTz_;
};

ClockTime clockTimeOf(std::time_t t) {
  std::tm tm{};
  gmtime_r(&t, &tm);
  return utc(static_cast<int16_t>(tm.tm_year + 1900), static_cast<int16_t>(tm.tm_mon + 1),
             static_cast<int16_t>(tm.tm_mday), static_cast<int16_t>(tm.tm_hour),
             static_cast<int16_t>(tm.tm_min), static_cast<int16_t>(tm.tm_sec));
}

std::time_t startOfYear(int year) {
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mday = 1;
  return timegm(&tm);
}

// The instant of a seconds-of-year value of year (below 86400 is day 0).
std::time_t instantOf(int year, uint32_t seconds) {
  return startOfYear(year) + static_cast<std::time_t>(seconds) - kDay;
}

bool hostSaysDaylight(std::time_t t) {
  std::tm tm{};
  localtime_r(&t, &tm);
  return tm.tm_isdst > 0;
}

TEST_F(HostLibraryTest, DecisionAgreesWithHostCLibrary) {
  const char* const rules[] = {
      "XST5XDT,M4.1.0/2,M10.5.0/2",
      "XST5XDT,M3.2.0,M11.1.0",
      "XST-1XDT,M3.5.0,M9.5.0",
      "XST-10XDT,M10.5.0,M3.1.0",
      "XST-9:30XDT-10:30,M10.1.0/2:30:15,M4.1.0/3",
      "XST3:30XDT,J60/1,J300/3",
      "XST-5XDT,59,300/0:0:1",
      "XST8XDT7,M2.5.6/23:59:59,M12.5.0/23",
      "XST5XDT,M4.1.0/-0:30,M10.5.0/-0:0:1",  // before midnight
      "XST-2XDT,0/1,M6.1.0",     // start falls on 31 December UTC
      "XST10XDT,M6.1.0,J365/23",  // end falls on 1 January UTC
  };
  for (const char* posix : rules) {
    const ZoneRule rule = ruleOf(std::string("TZ=") + posix);
    setenv("TZ", posix, 1);
    tzset();
    int mismatches = 0;
    const auto check = [&](std::time_t t) {
      const bool ours = daylightsaving::isDaylightTime(rule, clockTimeOf(t));
      const bool host = hostSaysDaylight(t);
      if (ours != host && ++mismatches <= 5) {
        const ClockTime c = clockTimeOf(t);
        ADD_FAILURE() << posix << " at " << c.year << "-" << c.month << "-" << c.day << " "
                      << c.hour << ":" << c.minute << ":" << c.second << " UTC: ours " << ours
                      << ", host " << host;
      }
    };
    for (int16_t year = 1980; year <= 2099; ++year) {
      const uint32_t start = daylightsaving::transitionSeconds(rule.toDaylight, year) +
                             static_cast<uint32_t>(daylightsaving::offsetSeconds(rule.standard));
      const uint32_t end = daylightsaving::transitionSeconds(rule.toStandard, year) +
                           static_cast<uint32_t>(daylightsaving::offsetSeconds(rule.daylight));
      for (uint32_t instant : {start, end}) {
        const std::time_t t = instantOf(year, instant);
        check(t - 1);
        check(t);
        check(t + 1);
      }
      const std::time_t first = startOfYear(year);
      const int days = calendar::isLeapYear(year) ? 366 : 365;
      for (int day = 0; day < days; ++day) check(first + day * 86400 + (day * 7 % 24) * 3600);
    }
    EXPECT_EQ(mismatches, 0) << posix;
  }
}

}  // namespace
