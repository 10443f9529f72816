/*
 * Checks parseTimeChangeLimits and applyRestriction together. Each valid case starts from one
 * status with set flags and known limits and checks that only the part its letter names changed.
 * Each invalid case starts from a preset Restriction and checks both the result and that the
 * Restriction was left alone.
 */
#include "clocks/limits.h"

#include <gtest/gtest.h>

#include <array>

#include "driverlink/status.h"

namespace tym {
namespace {

using driverlink::flagBackwardLimit;
using driverlink::flagForwardLimit;
using driverlink::flagNoTimeChanges;

using Limit = std::array<int16_t, 3>;

// The record as the driver reported it: other bits set, both limits in use.
constexpr uint16_t startFlags = 0x0401 | flagNoTimeChanges | flagForwardLimit;
// The two start limits differ in every field, so a copy into the wrong group shows up.
constexpr Limit startBackward{2, 3, 4};
constexpr Limit startForward{5, 6, 7};

// Worked flags: startFlags already has flagNoTimeChanges and flagForwardLimit. So R=A and R=F
// change no bits, and R=R leaves 0x0401 with flagNoTimeChanges.
TEST(LimitsTest, EachLetterEditsOnlyItsPart) {
  const struct {
    const char* argument;
    uint16_t flags;
    Limit backward, forward;
  } cases[] = {
      {"R=A", startFlags, startBackward, startForward},
      {"R=N", startFlags & ~flagNoTimeChanges, startBackward, startForward},
      {"r=r", 0x0401 | flagNoTimeChanges, startBackward, startForward},
      {"R=B-1:00:00", startFlags | flagBackwardLimit, {1, 0, 0}, startForward},
      {"R=B1", startFlags | flagBackwardLimit, {1, 0, 0}, startForward},
      {"R=b-1", startFlags | flagBackwardLimit, {1, 0, 0}, startForward},
      {"R=B", startFlags | flagBackwardLimit, {0, 0, 0}, startForward},
      {"R=B23:59:59", startFlags | flagBackwardLimit, {23, 59, 59}, startForward},
      {"R=F+0:30", startFlags, startBackward, {0, 30, 0}},
      {"R=F0:0:45", startFlags, startBackward, {0, 0, 45}},
  };
  // The status is rebuilt for every case, so one case's edits cannot carry into the next.
  for (const auto& c : cases) {
    driverlink::DriverStatus status{};
    status.optionFlags = startFlags;
    for (int i = 0; i < 3; ++i) {
      status.backwardLimit[i] = startBackward[i];
      status.forwardLimit[i] = startForward[i];
    }
    limits::Restriction restriction;
    // ASSERT stops the test at a failed parse, since applying an unparsed Restriction would test
    // nothing.
    ASSERT_EQ(limits::parseTimeChangeLimits(c.argument, &restriction), textscan::ParseResult::Valid) << c.argument;
    limits::applyRestriction(restriction, status);
    EXPECT_EQ(status.optionFlags, c.flags) << c.argument;
    EXPECT_EQ((Limit{status.backwardLimit[0], status.backwardLimit[1], status.backwardLimit[2]}), c.backward)
        << c.argument;
    EXPECT_EQ((Limit{status.forwardLimit[0], status.forwardLimit[1], status.forwardLimit[2]}), c.forward)
        << c.argument;
  }

  // From a zeroed status, R=A must give exactly flagNoTimeChanges, with no other bit set.
  driverlink::DriverStatus status{};
  limits::Restriction restriction;
  ASSERT_EQ(limits::parseTimeChangeLimits("R=A", &restriction), textscan::ParseResult::Valid);
  limits::applyRestriction(restriction, status);
  EXPECT_EQ(status.optionFlags, flagNoTimeChanges);
}

// Both Invalid and TrailingText cases must leave the Restriction unchanged.
TEST(LimitsTest, InvalidArguments) {
  constexpr textscan::ParseResult Invalid = textscan::ParseResult::Invalid;
  constexpr textscan::ParseResult Trailing = textscan::ParseResult::TrailingText;
  const struct {
    const char* argument;
    textscan::ParseResult result;
  } cases[] = {
      {"R", Invalid},          {"R-A", Invalid},         {"R=", Invalid},         {"R=X", Invalid},
      {"R=AX", Trailing},     {"R=NN", Trailing},      {"R=R ", Trailing},     {"R=B1,2", Trailing},
      {"R=B24:00:00", Invalid}, {"R=F1:60", Invalid},    {"R=B0:0:60", Invalid},  {"R=F-1:00:00", Trailing},
      {"R=B99999", Invalid},  // never wraps into range
      {"R=B1:00:00:00", Trailing},
  };
  for (const auto& c : cases) {
    // limitForward with {1, 2, 3} differs from the defaults, so any write by a failed parse is
    // seen.
    limits::Restriction restriction{limits::Change::limitForward, {1, 2, 3}};
    EXPECT_EQ(limits::parseTimeChangeLimits(c.argument, &restriction), c.result) << c.argument;
    EXPECT_EQ(restriction.change, limits::Change::limitForward) << c.argument;  // untouched
    // Checking one limit field as well as the letter catches a partial write of the time.
    EXPECT_EQ(restriction.limit[2], 3) << c.argument;
  }
}

}  // namespace
}  // namespace tym
