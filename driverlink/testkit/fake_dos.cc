#include "driverlink/testkit/fake_dos.h"

#include <algorithm>

namespace driverlink::testkit {

FakeDos fakeDos;

void resetFakeDos() { fakeDos = FakeDos{}; }

}  // namespace driverlink::testkit

namespace dos {

using driverlink::testkit::fakeDos;

DosDate getDate() {
  size_t i = std::min(fakeDos.dateReads++, fakeDos.dates.size() - 1);
  return fakeDos.dates[i];
}

DosTime getTime() {
  size_t i = std::min(fakeDos.timeReads++, fakeDos.times.size() - 1);
  return fakeDos.times[i];
}

int16_t openDevice(const char* /*name*/) {
  ++fakeDos.openCalls;
  return fakeDos.openResult;
}

int16_t closeHandle(int16_t handle) {
  fakeDos.closedHandles.push_back(handle);
  return 0;
}

int32_t ioctlRead(int16_t handle, uint8_t* buffer, uint16_t length) {
  fakeDos.handlesUsed.push_back(handle);
  if (handle <= 0) return -6;
  int32_t count = fakeDos.overrideRead ? fakeDos.readResult : length;
  // Fills all it was asked for whatever count it reports, as a careless
  // driver might; the channel must not trust bytes past the count.
  std::copy_n(fakeDos.statusBytes.begin(),
              std::min<size_t>(length, fakeDos.statusBytes.size()), buffer);
  return count;
}

int32_t ioctlWrite(int16_t handle, const uint8_t* buffer, uint16_t length) {
  fakeDos.handlesUsed.push_back(handle);
  if (handle <= 0) return -6;
  fakeDos.messages.emplace_back(buffer, buffer + length);
  return fakeDos.overrideWrite ? fakeDos.writeResult : length;
}

// No killed run ever left a mode here.
bool restoreInterruptedConnection(int16_t* /*restored*/, int16_t* /*leftIn*/) { return false; }

}  // namespace dos
