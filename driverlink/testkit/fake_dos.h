// Test support: a scripted stand-in for the DOS layer, linked into the driver
// link's unit tests in place of the real one, so that every byte a test sends and
// every result DOS gives back is under the test's control.
#pragma once

#include <cstdint>
#include <vector>

#include "dos/dos.h"

namespace driverlink::testkit {

struct FakeDos {
  int16_t openResult = 5;           // handle above 0, or negated DOS error
  int openCalls = 0;
  std::vector<int16_t> handlesUsed;  // handle of every IOCTL call, in order
  std::vector<int16_t> closedHandles;  // handle of every close, in order
  // IOCTL write: every message as sent; the count reported is the message
  // length unless writeResult is set (>= 0 a count, < 0 a negated error).
  std::vector<std::vector<uint8_t>> messages;
  bool overrideWrite = false;
  int32_t writeResult = 0;
  // IOCTL read: fills what was asked from statusBytes, even on a short
  // count or an error; the count reported is readResult (default: all asked).
  std::vector<uint8_t> statusBytes = std::vector<uint8_t>(132, 0);
  bool overrideRead = false;
  int32_t readResult = 0;
  // Successive getDate/getTime answers; the last one repeats.
  std::vector<dos::DosDate> dates = {{1993, 5, 1, 6}};
  std::vector<dos::DosTime> times = {{12, 0, 0, 50}};
  size_t dateReads = 0;
  size_t timeReads = 0;
};

// The one fake DOS that the dos:: calls answer from; resetFakeDos gives
// every test a fresh one.
extern FakeDos fakeDos;
void resetFakeDos();

}  // namespace driverlink::testkit
