/*
 * In virtual mode, timer reads leave time still, a long pause returns at once, and one calendar
 * reading advances it 1000 microseconds.
 */
#include "dos/timer.h"

#include <gtest/gtest.h>

#include "dos/clock.h"
#include "dos/testkit/virtual_machine.h"

namespace {

using dos_testkit::DosTest;

TEST_F(DosTest, TimerFollowsVirtualTimeWithoutMovingIt) {
  const uint64_t start = dos::timerMicroseconds();
  EXPECT_EQ(dos::timerMicroseconds(), start);
  dos::sleepMicroseconds(5000000);  // returns at once
  dos::getTime();
  EXPECT_EQ(dos::timerMicroseconds(), start + 1000);
}

}  // namespace
