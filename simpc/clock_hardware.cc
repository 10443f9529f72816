#include "simpc/clock_hardware.h"

#include <fcntl.h>
#include <linux/rtc.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/timex.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "simpc/clock_source.h"
#include "simpc/driver.h"

namespace simpc {

namespace {

// --- the host's real clocks ---

int64_t timespecMicros(const timespec& ts) { return int64_t{ts.tv_sec} * microsPerSecond + ts.tv_nsec / 1000; }

timespec microsTimespec(int64_t micros) {
  return timespec{static_cast<time_t>(floorDivide(micros, microsPerSecond)),
                  static_cast<long>(floorModulo(micros, microsPerSecond) * 1000)};
}

// Without O_NONBLOCK a FIFO would wait for a writer, and a terminal line
// for its carrier; whatever opens is then refused unless it is a character
// device, before any ioctl or read could wait on it.
int hostOpenRtc(const char* path) {
  const int fd = open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return -errno;
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISCHR(st.st_mode)) {
    close(fd);
    return notCharacterDevice;
  }
  return fd;
}

void hostCloseRtc(int fd) { close(fd); }

int hostReadRtc(int fd, CivilTime* time) {
  rtc_time tm{};
  if (ioctl(fd, RTC_RD_TIME, &tm) != 0) return -errno;
  *time = CivilTime{tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, 0};
  return 0;
}

int hostSetRtc(int fd, const CivilTime& time) {
  rtc_time tm{};
  tm.tm_year = time.year - 1900;
  tm.tm_mon = time.month - 1;
  tm.tm_mday = time.day;
  tm.tm_hour = time.hour;
  tm.tm_min = time.minute;
  tm.tm_sec = time.second;
  tm.tm_isdst = -1;
  return ioctl(fd, RTC_SET_TIME, &tm) == 0 ? 0 : -errno;
}

int64_t hostMonotonic() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return timespecMicros(ts);
}

// Sleeps to a millisecond before the moment, then spins to it: a sleep can
// end late by the timer slack and the scheduler's whims.
void hostSleepUntil(int64_t monotonicMicros) {
  const timespec wake = microsTimespec(monotonicMicros - 1000);
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &wake, nullptr) == EINTR) {
  }
  while (hostMonotonic() < monotonicMicros) {
  }
}

void hostNap(int64_t micros) {
  const timespec pause = microsTimespec(micros);
  nanosleep(&pause, nullptr);
}

int64_t hostRealtime() { return hostNowMicros(); }

int hostSetRealtime(int64_t micros) {
  const timespec ts = microsTimespec(micros);
  return clock_settime(CLOCK_REALTIME, &ts) == 0 ? 0 : -errno;
}

int hostNtpSynchronised() {
  timex tx{};
  const int state = adjtimex(&tx);
  if (state < 0) return -errno;
  return state != TIME_ERROR && (tx.status & STA_UNSYNC) == 0 ? 1 : 0;
}

const HostClockOps realOps = {
    hostOpenRtc,    hostCloseRtc, hostReadRtc,  hostSetRtc,      hostMonotonic,
    hostSleepUntil, hostNap,      hostRealtime, hostSetRealtime, hostNtpSynchronised,
};

// --- what the process knows of the RTC ---

// An RTC that has not changed second for this long is not running.
inline constexpr int64_t stoppedAfterMicros = 1500000;
// Pause between two reads while the RTC's phase is unknown: about a thousand
// reads in a second, a few per cent of a processor at most.
inline constexpr int64_t pollPauseMicros = 1000;
// A change seen between two reads this far apart is pinned well enough; a
// wider gap (the process woke late) is narrowed at the next change.
inline constexpr int64_t pinnedMicros = 2000;
// Narrowing: the reads without pause begin this long before the change that
// the first one foretold, and give up this long after it.
inline constexpr int64_t narrowMarginMicros = 5000;
inline constexpr int narrowAttempts = 2;
// A set whose call began later than this after its planned moment, or
// took longer than setDurationMicros, is made again a second later (the
// process was held up).
inline constexpr int64_t setLatenessMicros = 1000;
inline constexpr int64_t setDurationMicros = 4000;
inline constexpr int setAttempts = 3;
// A set that would move the RTC by less than this is not made.
inline constexpr int64_t unchangedMicros = 1000;

struct RtcState {
  const HostClockOps* ops = &realOps;
  std::string device;  // of fd
  int fd = -1;
  bool known = false;       // the phase below is learned
  bool stopped = false;     // the RTC did not change second: read it each time
  int64_t edgeMonotonic = 0;  // a moment at which the RTC began a second ...
  int64_t edgeValue = 0;      // ... showing this (civil microseconds, whole second)
};
RtcState rtc;

std::string reasonOf(int negatedErrno) {
  return negatedErrno == notCharacterDevice ? "not a character device, refused" : std::strerror(-negatedErrno);
}

void forgetRtc() {
  if (rtc.fd >= 0) rtc.ops->closeRtc(rtc.fd);
  rtc.fd = -1;
  rtc.device.clear();
  rtc.known = false;
  rtc.stopped = false;
}

bool openDevice(const std::string& device, std::string* error) {
  if (rtc.fd >= 0 && rtc.device == device) return true;
  forgetRtc();
  const int fd = rtc.ops->openRtc(device.c_str());
  if (fd < 0) {
    *error = device + ": cannot open the RTC: " + reasonOf(fd);
    return false;
  }
  rtc.fd = fd;
  rtc.device = device;
  return true;
}

bool readSeconds(int64_t* micros, std::string* error) {
  CivilTime t{};
  const int result = rtc.ops->readRtc(rtc.fd, &t);
  if (result < 0 || !isValidDate(t.year, t.month, t.day) || t.hour < 0 || t.hour > 23 || t.minute < 0 ||
      t.minute > 59 || t.second < 0 || t.second > 59) {
    *error = rtc.device + ": cannot read the RTC: " +
             (result < 0 ? reasonOf(result) : std::string("it holds no valid date and time"));
    return false;
  }
  t.microsecond = 0;
  *micros = civilToMicros(t);
  return true;
}

// The change of second lies between the end of the last read showing the
// old second and the end of the first showing the new one. The narrowest of
// those gaps is kept.
bool learnByPolling(std::string* error) {
  int64_t shown = 0;
  if (!readSeconds(&shown, error)) return false;
  int64_t lastOld = rtc.ops->monotonicMicros();
  const int64_t start = lastOld;
  int64_t giveUp = start + stoppedAfterMicros;
  int64_t best = INT64_MAX;
  bool narrowing = false;
  for (int narrowed = 0;;) {
    if (!narrowing) rtc.ops->nap(pollPauseMicros);
    int64_t seen = 0;
    if (!readSeconds(&seen, error)) return false;
    const int64_t at = rtc.ops->monotonicMicros();
    if (seen == shown) {
      if (at <= giveUp) {
        lastOld = at;
        continue;
      }
      // A narrowing that missed its change keeps what the first one found.
      if (best == INT64_MAX) rtc.stopped = true;
      return true;
    }
    if (at - lastOld < best) {
      best = at - lastOld;
      rtc.edgeMonotonic = lastOld + best / 2;
      rtc.edgeValue = seen;
    }
    if (best <= pinnedMicros || narrowed++ == narrowAttempts) return true;
    // The next change comes a second after this one.
    const int64_t next = rtc.edgeMonotonic + microsPerSecond;
    rtc.ops->sleepUntil(next - narrowMarginMicros);
    if (!readSeconds(&shown, error)) return false;
    lastOld = rtc.ops->monotonicMicros();
    giveUp = next + narrowMarginMicros;
    narrowing = true;
  }
}

bool learnPhase(const std::string& device, std::string* error) {
  if (!openDevice(device, error)) return false;
  if (rtc.known) return true;
  error->clear();
  rtc.stopped = false;
  if (!learnByPolling(error)) return false;
  rtc.known = true;
  return true;
}

// --- the source ---

int64_t hardwareNow(const Machine&) { return rtc.ops->monotonicMicros(); }

int64_t hardwareReadCalendar(const Machine& machine, int64_t now) {
  std::string error;
  if (!learnPhase(machine.rtcDevice, &error)) return 0;
  if (rtc.stopped) {
    int64_t seconds = 0;
    return readSeconds(&seconds, &error) ? seconds : 0;
  }
  return rtc.edgeValue + (now - rtc.edgeMonotonic);
}

// The system clock at machine time now, in UTC.
int64_t systemClockAt(int64_t now) { return rtc.ops->realtimeMicros() - (rtc.ops->monotonicMicros() - now); }

int64_t hardwareReadDos(const Machine& machine, int64_t now) {
  return systemClockAt(now) - zoneOffsetMicros(machine.driver);
}

void say(std::string* why, const std::string& text) {
  if (why != nullptr) *why = text;
}

// Makes the RTC show valueMicros at machine time now: its second changes
// then fall at now - fraction + k seconds, showing floor(value) + k. The
// write of floor(value) + k - 1 made rtcSetDelayMicros before the k-th of
// them starts that second; the first such moment still ahead is taken.
bool hardwareSetCalendar(Machine& machine, int64_t now, int64_t valueMicros, std::string* why) {
  const CivilTime wanted = microsToCivil(valueMicros);
  if (wanted.year < 1980 || wanted.year > 2099) {
    say(why, "the calendar clock (RTC) was not set: the year " + std::to_string(wanted.year) +
                 " lies outside 1980-2099");
    return false;
  }
  std::string error;
  if (!openDevice(machine.rtcDevice, &error)) {
    say(why, "the calendar clock (RTC) was not set: " + error);
    return false;
  }
  if (rtc.known && !rtc.stopped) {
    const int64_t shown = rtc.edgeValue + (now - rtc.edgeMonotonic);
    if (shown - valueMicros < unchangedMicros && valueMicros - shown < unchangedMicros) return true;
  }
  const int64_t fraction = floorModulo(valueMicros, microsPerSecond);
  const int64_t firstEdge = now - fraction;
  const int64_t whole = valueMicros - fraction;
  int64_t k = 1 + floorDivide(rtc.ops->monotonicMicros() + rtcSetDelayMicros - firstEdge, microsPerSecond);
  for (int attempt = 1;; ++attempt, ++k) {
    const int64_t writeAt = firstEdge + k * microsPerSecond - rtcSetDelayMicros;
    rtc.ops->sleepUntil(writeAt);
    const int64_t began = rtc.ops->monotonicMicros();
    if (began - writeAt > setLatenessMicros && attempt < setAttempts) continue;
    const int result = rtc.ops->setRtc(rtc.fd, microsToCivil(whole + (k - 1) * microsPerSecond));
    if (result < 0) {
      say(why, "the calendar clock (RTC) was not set: " + rtc.device + ": " + reasonOf(result) +
                   (result == -EACCES || result == -EPERM ? " (setting it needs root or CAP_SYS_TIME)" : ""));
      return false;
    }
    // Held up inside the call: the RTC's phase is then not the wanted one.
    if (rtc.ops->monotonicMicros() - began > setDurationMicros && attempt < setAttempts) continue;
    rtc.known = true;
    rtc.stopped = false;
    rtc.edgeMonotonic = firstEdge + k * microsPerSecond;
    rtc.edgeValue = whole + k * microsPerSecond;
    return true;
  }
}

bool hardwareSetDos(Machine& machine, int64_t now, int64_t valueMicros, std::string* why) {
  const int64_t utc = valueMicros + zoneOffsetMicros(machine.driver);
  const int result = rtc.ops->setRealtime(utc + (rtc.ops->monotonicMicros() - now));
  if (result < 0) {
    say(why, std::string("the DOS clock (system clock) was not set: ") + reasonOf(result) +
                 (result == -EPERM || result == -EACCES ? " (setting it needs root or CAP_SYS_TIME)" : ""));
    return false;
  }
  return true;
}

}  // namespace

const ClockSource hardwareClockSource = {
    "hardware", hardwareNow, hardwareReadCalendar, hardwareReadDos, hardwareSetCalendar, hardwareSetDos,
};

const HostClockOps& realHostClocks() { return realOps; }

void useHostClocks(const HostClockOps* ops) {
  forgetRtc();
  rtc.ops = ops != nullptr ? ops : &realOps;
}

bool newHardwareMachine(const std::string& device, Machine* machine, std::string* error) {
  if (device.empty() || device.size() >= rtcDeviceCapacity) {
    *error = "the RTC device path must have 1 to " + std::to_string(rtcDeviceCapacity - 1) + " bytes";
    return false;
  }
  forgetRtc();
  int64_t seconds = 0;
  if (!openDevice(device, error) || !readSeconds(&seconds, error)) return false;
  Machine m = newMachine(false, 1000);
  m.hardwareMode = true;
  std::memcpy(m.rtcDevice, device.data(), device.size());
  *machine = m;
  return true;
}

bool prepareHardwareCalendar(const Machine& machine, std::string* error) {
  return !machine.hardwareMode || learnPhase(machine.rtcDevice, error);
}

void hardwarePause(int64_t micros) { rtc.ops->nap(micros); }

bool systemClockSynchronised() { return rtc.ops->ntpSynchronised() == 1; }

bool adjtimeSaysLocal(const char* path) {
  std::FILE* file = std::fopen(path, "r");
  if (file == nullptr) return false;
  char line[256];
  int number = 0;
  bool local = false;
  while (std::fgets(line, sizeof line, file) != nullptr) {
    if (++number == 3) local = std::strncmp(line, "LOCAL", 5) == 0;
  }
  std::fclose(file);
  return local;
}

}  // namespace simpc
