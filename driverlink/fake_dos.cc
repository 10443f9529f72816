#include "driverlink/fake_dos.h"

#include <algorithm>

namespace fakedos {

State state;

void reset() { state = State{}; }

}  // namespace fakedos

namespace dos {

using fakedos::state;

DosDate getDate() {
  size_t i = std::min(state.dateReads++, state.dates.size() - 1);
  return state.dates[i];
}

DosTime getTime() {
  size_t i = std::min(state.timeReads++, state.times.size() - 1);
  return state.times[i];
}

int16_t openDevice(const char* /*name*/) {
  ++state.openCalls;
  return state.openResult;
}

int32_t ioctlRead(int16_t handle, uint8_t* buffer, uint16_t length) {
  state.handlesUsed.push_back(handle);
  if (handle <= 0) return -6;
  int32_t count = state.overrideRead ? state.readResult : length;
  // Fills all it was asked for whatever count it reports, as a careless
  // driver might; the channel must not trust bytes past the count.
  std::copy_n(state.statusBytes.begin(),
              std::min<size_t>(length, state.statusBytes.size()), buffer);
  return count;
}

int32_t ioctlWrite(int16_t handle, const uint8_t* buffer, uint16_t length) {
  state.handlesUsed.push_back(handle);
  if (handle <= 0) return -6;
  state.messages.emplace_back(buffer, buffer + length);
  return state.overrideWrite ? state.writeResult : length;
}

}  // namespace dos
