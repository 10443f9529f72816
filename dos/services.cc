#include "dos/services.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "dos/machine_access.h"
#include "dos/timer.h"
#include "simpc/clock_source.h"
#include "simpc/driver.h"
#include "simpc/machine.h"

namespace dos {

namespace {

// DOS gives a process handles 5 to 19 after the five standard ones.
inline constexpr int16_t firstHandle = 5;
inline constexpr int16_t lastHandle = 19;

// The run state of the device services: the open CLOCK$ handles.
struct DeviceState {
  uint32_t openHandles = 0;  // bit n: handle n is an open CLOCK$ handle
};
DeviceState state;

bool isClockHandle(int16_t handle) {
  return handle >= firstHandle && handle <= lastHandle && (state.openHandles >> handle & 1u) != 0;
}

bool isClockName(const char* name) {
  static const char clock[] = "CLOCK$";
  for (size_t i = 0; i < sizeof clock; ++i) {
    const char c = name[i];
    const char upper = c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
    if (upper != clock[i]) return false;
  }
  return true;
}

// DOS error of a failed host file call: 2 when only the last component is
// missing, 3 when the directory part is, 5 for everything refused.
int fileError(const char* path, int error) {
  if (error == ENOTDIR || error == ENAMETOOLONG) return 3;
  if (error != ENOENT) return 5;
  std::string dir = path;
  const size_t slash = dir.find_last_of('/');
  if (slash == std::string::npos) return 2;
  dir.resize(slash == 0 ? 1 : slash);
  struct stat st {};
  return stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) ? 2 : 3;
}

}  // namespace

int16_t openDevice(const char* name) {
  if (name == nullptr || !isClockName(name)) return -2;
  if ((machineNow().faults & simpc::faultNoDevice) != 0) return -2;
  for (int16_t handle = firstHandle; handle <= lastHandle; ++handle) {
    if ((state.openHandles >> handle & 1u) == 0) {
      state.openHandles |= 1u << handle;
      return handle;
    }
  }
  return -4;  // too many open files
}

int16_t closeHandle(int16_t handle) {
  if (!isClockHandle(handle)) return -6;
  state.openHandles &= ~(1u << handle);
  return 0;
}

int32_t ioctlRead(int16_t handle, uint8_t* buffer, uint16_t length) {
  if (!isClockHandle(handle)) return -6;
  simpc::Machine machine = machineNow();
  if ((machine.faults & simpc::faultNoIoctl) != 0) return -1;
  uint8_t record[simpc::statusRecordSize];
  if (machine.mode == simpc::MachineMode::virtualTime) {
    // Every reading moves virtual time on, so it is a change of the machine.
    update([&](simpc::Machine& m, std::vector<std::string>&) {
      simpc::encodeStatus(m, simpc::beginReading(m), record);
      machine = m;
    });
  } else {
    std::string error;
    const simpc::ClockSource& source = simpc::clockSourceOf(machine);
    // A learning of the calendar clock's phase watches for a change of
    // second: a busy machine must not delay its reads there.
    const bool learning = source.calendarPhaseKnown != nullptr && !source.calendarPhaseKnown();
    if (learning) beginUrgentWait();
    const bool prepared = source.prepareCalendar(machine, &error);
    if (learning) endUrgentWait();
    if (!prepared) machineFailure(error);
    simpc::encodeStatus(machine, simpc::machineNow(machine), record);
  }
  size_t count = length < simpc::statusRecordSize ? length : simpc::statusRecordSize;
  if ((machine.faults & simpc::faultShortRead) != 0 && count > simpc::shortReadSize) count = simpc::shortReadSize;
  std::memcpy(buffer, record, count);
  return static_cast<int32_t>(count);
}

int32_t ioctlWrite(int16_t handle, const uint8_t* buffer, uint16_t length) {
  if (!isClockHandle(handle)) return -6;
  bool failed = false;
  bool obeyed = false;
  update([&](simpc::Machine& m, std::vector<std::string>& log) {
    // The call fails in DOS before the driver sees it: nothing to log.
    failed = (m.faults & simpc::faultNoIoctl) != 0;
    if (failed) return;
    obeyed = simpc::obeyCommand(m, simpc::machineNow(m), buffer, length);
    log.push_back(simpc::writeLogLine(buffer, length, obeyed));
  });
  if (failed) return -1;
  return obeyed ? length : 0;
}

void keepConnectionToRestore(int16_t mode) {
  update([&](simpc::Machine& m, std::vector<std::string>&) { simpc::keepConnectionToRestore(m, mode); });
}

void forgetConnectionToRestore() {
  update([](simpc::Machine& m, std::vector<std::string>&) { simpc::forgetConnectionToRestore(m); });
}

bool restoreInterruptedConnection(int16_t* restored, int16_t* leftIn) {
  // Most runs find nothing: a look without the lock is enough for them.
  if (!machineNow().restoring) return false;
  bool put = false;
  update([&](simpc::Machine& m, std::vector<std::string>& log) {
    *restored = m.connectionToRestore;
    std::string line;
    put = simpc::restoreInterruptedConnection(m, leftIn, &line);
    if (put) log.push_back(line);
  });
  return put;
}

uint16_t windowsQuery() { return machineNow().windows ? 0x0A03 : 0x1700; }  // Windows 3.10 answers 0A03h

void readMemory(uint16_t segment, uint16_t offset, uint8_t* buffer, size_t length) {
  std::memset(buffer, 0, length);
  const simpc::Machine machine = machineNow();
  uint8_t image[simpc::imageSize];
  simpc::encodeImage(machine, image);
  const uint64_t start = uint64_t{segment} * 16 + offset;
  const uint64_t imageStart = uint64_t{machine.driver.driverSegment} * 16;
  const uint64_t imageEnd = imageStart + simpc::imageSize;
  for (size_t i = 0; i < length; ++i) {
    const uint64_t at = start + i;
    if (at >= imageStart && at < imageEnd) buffer[i] = image[at - imageStart];
  }
}

int getAttributes(const char* path, uint16_t* attributes) {
  struct stat st {};
  if (stat(path, &st) != 0) return fileError(path, errno);
  uint16_t a = 0;
  if (S_ISDIR(st.st_mode)) a |= attrDirectory;
  if ((st.st_mode & S_IWUSR) == 0) a |= attrReadOnly;
  *attributes = a;
  return 0;
}

}  // namespace dos
