// Test support for the clock-setting modules on a real PC's clocks: a
// hardware machine in a throw-away SIMPC_DIR whose RTC and system clock are
// the fake ones of simpc/testkit/fake_host_clocks.h. The RTC shows whole
// seconds and starts its new second half a second after a set, so a set
// waits for the moment that puts the RTC's seconds on the set time's
// boundaries, up to a second; time passes only as the fake is used.
#pragma once

#include <string>

#include "simpc/clock_hardware.h"
#include "simpc/testkit/fake_host_clocks.h"
#include "tym/testkit/virtual_pc.h"

namespace tym::testkit {

// The RTC shows 2026-03-29 00:58:07 from 0.6875 s ago, the system clock
// shows the same time and the driver is in mode 3 with the zone an hour
// east of UTC (CET). A test that runs several cases calls restart() for
// each: every case then starts on a new machine that has not learned the
// RTC's phase, as a run does.
struct HardwarePcTest : VirtualPcTest {
  void SetUp() override {
    VirtualPcTest::SetUp();
    simpc::testkit::FakePc& fake = simpc::testkit::pc;
    fake = simpc::testkit::FakePc{};
    fake.monotonicCost = 50;  // time passes while a clock is watched
    fake.rtcEdge = fake.mono - 687'500;
    fake.rtcBase = at("2026-03-29 00:58:07");
    fake.realtimeOffset = fake.rtcBase - fake.rtcEdge;
    simpc::startHardwareSource(simpc::testkit::fakeHostClocks);
    simpc::Machine m{};
    std::string error;
    ASSERT_TRUE(simpc::newHardwareMachine("/dev/rtc0", &m, &error)) << error;
    m.driver.standardZone = simpc::ZoneSetting{-1, 0, 0, {'C', 'E', 'T'}};
    ASSERT_TRUE(simpc::replaceMachine(m, &error)) << error;
    simpc::startHardwareSource(simpc::testkit::fakeHostClocks);  // forget the phase the machine's creation learned
  }
  void TearDown() override {
    simpc::finishHardwareSource();
    VirtualPcTest::TearDown();
  }
  void restart() {
    TearDown();
    SetUp();
  }
};

}  // namespace tym::testkit
