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

#include "simpc/clock_hardware_mode.h"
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

// FNV-1a of the kernel's boot id: the monotonic clock's moments compare only
// within one boot. 0 when it cannot be read.
uint64_t hostBootId() {
  std::FILE* file = std::fopen("/proc/sys/kernel/random/boot_id", "r");
  if (file == nullptr) return 0;
  char text[64] = {};
  const size_t length = std::fread(text, 1, sizeof text - 1, file);
  std::fclose(file);
  uint64_t hash = 14695981039346656037u;
  for (size_t i = 0; i < length; ++i) hash = (hash ^ static_cast<uint8_t>(text[i])) * 1099511628211u;
  return length == 0 ? 0 : hash;
}

const HostClockOps realOps = {
    hostOpenRtc,    hostCloseRtc, hostReadRtc,  hostSetRtc,      hostMonotonic,
    hostSleepUntil, hostNap,      hostRealtime, hostSetRealtime, hostNtpSynchronised,
    hostBootId,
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
// A phase known less closely than this is pinned again at a change that a
// reading waits for (repinAtChange).
inline constexpr int64_t repinAboveMicros = 250;
// A set whose call began later than this after its planned moment, or
// took longer than setDurationMicros, is made again a second later (the
// process was held up).
inline constexpr int64_t setLatenessMicros = 1000;
inline constexpr int64_t setDurationMicros = 4000;
inline constexpr int lateRetries = 2;
// A set is verified by its first change of second: one that lands further
// than this from where it should, and further than behaviourMicros from
// the chip's behaviour as assumed, is learned from and made again, up to
// setWrites writes in all.
inline constexpr int64_t setToleranceMicros = 2000;
inline constexpr int64_t behaviourMicros = 20000;
inline constexpr int setWrites = 3;
// Watching for that change: reads without pause from this long before it.
inline constexpr int64_t watchMarginMicros = 5000;
// Where the RTC keeps its phase, the write keeps this far from its changes of
// second, so that it cannot fall into the change it is to precede.
inline constexpr int64_t writeAfterEdgeMicros = 5000;
inline constexpr int64_t writeBeforeEdgeMicros = 20000;
// The phase found at a learning may differ from the fingerprint's by the two
// learnings' uncertainty, this much, and the RTC's own drift, up to
// phaseDriftPerMillion of the time between them; beyond half that, nothing
// can be told.
inline constexpr int64_t phaseToleranceMicros = 5000;
inline constexpr int64_t phaseDriftPerMillion = 50;
inline constexpr int64_t phaseVerdictLimitMicros = 250000;
// A learning watches for the change that the fingerprint foretells only
// while the foretelling is this close (some 5 minutes after it was taken).
inline constexpr int64_t foretoldWindowLimitMicros = 20000;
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
  int64_t edgeUncertainty = 0;  // +- of edgeMonotonic
  int64_t repinTried = 0;       // the change at which repinAtChange last looked
  bool findingsDue = false;   // a learning the machine has not kept (keepHardwareFindings)
  bool setElsewhere = false;  // that learning found the phase moved since the fingerprint
  bool offsetStale = false;   // so the machine's offset no longer holds, until a set here
  int64_t foundAt = 0;        // the system clock then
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
  rtc.findingsDue = false;
  rtc.setElsewhere = false;
  rtc.offsetStale = false;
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

// A read of the RTC and the monotonic moment it began. The chip is read at
// some moment of the call, which a busy host can hold up before it returns:
// a change of second therefore lies between the start of the last read
// showing the old second and the end of the first showing the new one.
bool readSecondsFrom(int64_t* micros, int64_t* began, std::string* error) {
  *began = rtc.ops->monotonicMicros();
  return readSeconds(micros, error);
}

// The change of second lies between the start of the last read showing the
// old second and the end of the first showing the new one. The narrowest of
// those gaps is kept.
bool learnByPolling(std::string* error) {
  int64_t shown = 0;
  int64_t lastOld = 0;
  if (!readSecondsFrom(&shown, &lastOld, error)) return false;
  const int64_t start = lastOld;
  int64_t giveUp = start + stoppedAfterMicros;
  int64_t best = INT64_MAX;
  bool narrowing = false;
  for (int narrowed = 0;;) {
    if (!narrowing) rtc.ops->nap(pollPauseMicros);
    int64_t seen = 0;
    int64_t began = 0;
    if (!readSecondsFrom(&seen, &began, error)) return false;
    const int64_t at = rtc.ops->monotonicMicros();
    if (seen == shown) {
      if (at <= giveUp) {
        lastOld = began;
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
      rtc.edgeUncertainty = best / 2;
    }
    if (best <= pinnedMicros || narrowed++ == narrowAttempts) return true;
    // The next change comes a second after this one.
    const int64_t next = rtc.edgeMonotonic + microsPerSecond;
    rtc.ops->sleepUntil(next - narrowMarginMicros);
    if (!readSecondsFrom(&shown, &lastOld, error)) return false;
    giveUp = next + narrowMarginMicros;
    narrowing = true;
  }
}

// The sub-second part of a span, folded into (-0.5 s, 0.5 s].
int64_t subSecond(int64_t micros) {
  const int64_t fraction = floorModulo(micros, microsPerSecond);
  return fraction > microsPerSecond / 2 ? fraction - microsPerSecond : fraction;
}

int64_t magnitude(int64_t v) { return v < 0 ? -v : v; }

// Whether the phase just learned lies where the fingerprint's, carried on,
// puts it: the RTC's changes of second keep their place between sets, but
// for its drift. Whole seconds are not looked at (a jump of seconds is the
// business of the range check of the programs). Only within one boot: the
// monotonic clock starts again at every boot.
bool phaseMovedSince(const RtcKnowledge& known, uint64_t boot) {
  if (known.bootId == 0 || boot == 0 || known.bootId != boot) return false;
  const int64_t elapsed = rtc.edgeMonotonic - known.edgeMonotonic;
  const int64_t allowance =
      phaseToleranceMicros + rtc.edgeUncertainty + magnitude(elapsed) / 1000000 * phaseDriftPerMillion;
  if (allowance >= phaseVerdictLimitMicros) return false;
  return magnitude(subSecond(elapsed - (rtc.edgeValue - known.edgeValue))) > allowance;
}

// How closely the fingerprint foretells the RTC's changes of second at
// monotonic moment now: the learnings' uncertainty and the RTC's drift since,
// as phaseMovedSince allows them; -1 when it foretells nothing (another
// boot, none kept, or too long ago to be worth a watch).
int64_t foretoldWithin(const RtcKnowledge& known, uint64_t boot, int64_t now) {
  if (known.bootId == 0 || boot == 0 || known.bootId != boot) return -1;
  const int64_t window = phaseToleranceMicros + magnitude(now - known.edgeMonotonic) / 1000000 * phaseDriftPerMillion;
  return window <= foretoldWindowLimitMicros ? window : -1;
}

// The learning where the fingerprint foretells the next change: reads
// without pause around it pin it as closely as they come, in the one change
// that a learning waits for anyway. 1 when pinned; 0 when no change came
// there (another writer moved the phase; a late wake-up) or the reads were
// held up, for the polling to find; -1 when the RTC cannot be read.
int learnAtForetoldChange(const RtcKnowledge& known, uint64_t boot, std::string* error) {
  const int64_t now = rtc.ops->monotonicMicros();
  const int64_t window = foretoldWithin(known, boot, now);
  if (window < 0) return 0;
  // The first foretold change that the reads can begin before.
  const int64_t next =
      known.edgeMonotonic + (floorDivide(now + window - known.edgeMonotonic, microsPerSecond) + 1) * microsPerSecond;
  rtc.ops->sleepUntil(next - window);
  int64_t shown = 0;
  int64_t lastOld = 0;
  if (!readSecondsFrom(&shown, &lastOld, error)) return -1;
  for (;;) {
    int64_t seen = 0;
    int64_t began = 0;
    if (!readSecondsFrom(&seen, &began, error)) return -1;
    const int64_t at = rtc.ops->monotonicMicros();
    if (seen == shown) {
      if (at > next + window) return 0;
      lastOld = began;
      continue;
    }
    if (at - lastOld > pinnedMicros) return 0;
    rtc.edgeMonotonic = lastOld + (at - lastOld) / 2;
    rtc.edgeValue = seen;
    rtc.edgeUncertainty = (at - lastOld) / 2;
    return 1;
  }
}

bool learnPhase(const Machine& machine, std::string* error) {
  if (!openDevice(machine.rtcDevice, error)) return false;
  if (rtc.known) return true;
  error->clear();
  rtc.stopped = false;
  const int foretold = learnAtForetoldChange(machine.rtc, rtc.ops->bootId(), error);
  if (foretold < 0 || (foretold == 0 && !learnByPolling(error))) return false;
  rtc.known = true;
  if (!rtc.stopped) {
    rtc.findingsDue = true;
    rtc.setElsewhere = phaseMovedSince(machine.rtc, rtc.ops->bootId());
    rtc.offsetStale = rtc.setElsewhere;
    if (rtc.setElsewhere) rtc.foundAt = rtc.ops->realtimeMicros();
  }
  return true;
}

// What is added to the RTC's readings: the kept offset, unless another
// writer has set the RTC since it was measured.
int64_t offsetOf(const Machine& machine) { return rtc.offsetStale ? 0 : machine.rtc.offsetMicros; }

// --- the source ---

int64_t hardwareNow(const Machine&) { return rtc.ops->monotonicMicros(); }

// A phase learned by reads a millisecond apart is pinned again, by reads
// without pause, when a reading comes just before the change that it
// foretells: a run that waits for a new second of the calendar clock (S=C,
// the daily correction) has its readings there anyway, so that wait serves
// both. Once per change at most.
void repinAtChange(int64_t now) {
  if (rtc.stopped || rtc.edgeUncertainty <= repinAboveMicros) return;
  const int64_t next =
      rtc.edgeMonotonic + (floorDivide(now - rtc.edgeMonotonic, microsPerSecond) + 1) * microsPerSecond;
  const int64_t window = narrowMarginMicros + rtc.edgeUncertainty;
  if (next - now > window || next == rtc.repinTried) return;
  rtc.repinTried = next;
  std::string error;
  int64_t shown = 0;
  int64_t lastOld = 0;
  if (!readSecondsFrom(&shown, &lastOld, &error)) return;
  for (;;) {
    int64_t seen = 0;
    int64_t began = 0;
    if (!readSecondsFrom(&seen, &began, &error)) return;
    const int64_t at = rtc.ops->monotonicMicros();
    if (seen == shown) {
      if (at > next + window) return;
      lastOld = began;
      continue;
    }
    // Only a change seen more narrowly than the learning saw its own.
    if ((at - lastOld) / 2 < rtc.edgeUncertainty) {
      rtc.edgeMonotonic = lastOld + (at - lastOld) / 2;
      rtc.edgeValue = seen;
      rtc.edgeUncertainty = (at - lastOld) / 2;
    }
    return;
  }
}

int64_t hardwareReadCalendar(const Machine& machine, int64_t now) {
  std::string error;
  if (!learnPhase(machine, &error)) return 0;
  repinAtChange(now);
  if (rtc.stopped) {
    int64_t seconds = 0;
    return readSeconds(&seconds, &error) ? seconds : 0;
  }
  return rtc.edgeValue + (now - rtc.edgeMonotonic) + offsetOf(machine);
}

// The system clock at machine time now, in UTC.
int64_t systemClockAt(int64_t now) { return rtc.ops->realtimeMicros() - (rtc.ops->monotonicMicros() - now); }

int64_t hardwareReadDos(const Machine& machine, int64_t now) {
  return systemClockAt(now) - zoneOffsetMicros(machine.driver);
}

void say(std::string* why, const std::string& text) {
  if (why != nullptr) *why = text;
}

// One write of a set: when it is made, what it writes, and the change of
// second that it should bring, with what the RTC shows from then on.
struct SetPlan {
  int64_t writeAt;
  int64_t written;
  int64_t edge;
  int64_t shown;
};

// A chip that starts its new second `delay` after a write: its second
// changes then fall at now - fraction + k seconds, showing floor(value) + k.
// The write of floor(value) + k - 1 made `delay` before the k-th of them
// starts that second; the first such moment still ahead is taken, so a
// write held up past its moment takes the next second's, not one later.
SetPlan planByDelay(int64_t now, int64_t valueMicros, int64_t delay) {
  const int64_t fraction = floorModulo(valueMicros, microsPerSecond);
  const int64_t firstEdge = now - fraction;
  const int64_t whole = valueMicros - fraction;
  const int64_t k = 1 + floorDivide(rtc.ops->monotonicMicros() + delay - firstEdge, microsPerSecond);
  return SetPlan{firstEdge + k * microsPerSecond - delay, whole + (k - 1) * microsPerSecond,
                 firstEdge + k * microsPerSecond, whole + k * microsPerSecond};
}

// A chip that keeps its phase: its next change of second stays where it
// was, so the write (kept clear of the changes) gives it the whole second
// nearest to the set time there; the rest is the offset that readings add.
SetPlan planKeepingPhase(int64_t now, int64_t valueMicros) {
  int64_t writeAt = rtc.ops->monotonicMicros();
  int64_t edge = rtc.edgeMonotonic + (floorDivide(writeAt - rtc.edgeMonotonic, microsPerSecond) + 1) * microsPerSecond;
  if (writeAt < edge - microsPerSecond + writeAfterEdgeMicros) writeAt = edge - microsPerSecond + writeAfterEdgeMicros;
  if (writeAt > edge - writeBeforeEdgeMicros) {
    writeAt = edge + writeAfterEdgeMicros;
    edge += microsPerSecond;
  }
  const int64_t atEdge = valueMicros + (edge - now);
  const int64_t shown = atEdge - floorModulo(atEdge + microsPerSecond / 2, microsPerSecond) + microsPerSecond / 2;
  return SetPlan{writeAt, shown - microsPerSecond, edge, shown};
}

// The first change of second after a write of `written`: read without pause
// from just before the expected one, else every millisecond (up to
// stoppedAfterMicros after the write). A change already passed when the
// watch begins is found a second later and counted back.
bool watchFirstChange(const SetPlan& plan, int64_t wroteAt, int64_t* edge, int64_t* shown, std::string* error) {
  rtc.ops->sleepUntil(plan.edge - watchMarginMicros);
  int64_t last = plan.written;
  int64_t seen = 0;
  int64_t lastOld = 0;
  if (!readSecondsFrom(&seen, &lastOld, error)) return false;
  if (seen != plan.written) last = seen;
  const int64_t spinUntil = plan.edge + watchMarginMicros;
  const int64_t giveUp = wroteAt + stoppedAfterMicros + microsPerSecond;
  for (;;) {
    if (lastOld > spinUntil || last != plan.written) rtc.ops->nap(pollPauseMicros);
    int64_t began = 0;
    if (!readSecondsFrom(&seen, &began, error)) return false;
    const int64_t readAt = rtc.ops->monotonicMicros();
    if (seen == last) {
      if (readAt > giveUp) return false;
      lastOld = began;
      continue;
    }
    *edge = lastOld + (readAt - lastOld) / 2;
    *shown = seen;
    // Counted back to the first change after the write.
    const int64_t later = seen - (plan.written + microsPerSecond);
    *edge -= later;
    *shown -= later;
    return true;
  }
}

// Whether the RTC can take a set of valueMicros: a year DOS takes and a
// device that opens; otherwise *why says what stopped it.
bool canSetRtc(const Machine& machine, int64_t valueMicros, std::string* why) {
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
  return true;
}

// True when the RTC already shows valueMicros at machine time now, to the
// millisecond: the set is as good as made, and its offset stands.
bool alreadyShown(Machine& machine, int64_t now, int64_t valueMicros) {
  const int64_t shown = rtc.edgeValue + (now - rtc.edgeMonotonic) + offsetOf(machine);
  if (magnitude(shown - valueMicros) >= unchangedMicros) return false;
  machine.rtc.offsetMicros = offsetOf(machine);
  machine.rtc.otherWriterFoundMicros = 0;
  rtc.offsetStale = false;
  return true;
}

// One RTC_SET_TIME of the plan's value; false after *why when refused.
bool writeRtc(const SetPlan& plan, std::string* why) {
  const int result = rtc.ops->setRtc(rtc.fd, microsToCivil(plan.written));
  if (result >= 0) return true;
  say(why, "the calendar clock (RTC) was not set: " + rtc.device + ": " + reasonOf(result) +
               (result == -EACCES || result == -EPERM ? " (setting it needs root or CAP_SYS_TIME)" : ""));
  return false;
}

// After a write: the phase is the plan's until its first change is seen,
// and that is the machine's fingerprint of the set.
void keepPlannedPhase(RtcKnowledge& known, const SetPlan& plan, bool keeping, int64_t now, int64_t valueMicros) {
  rtc.known = true;
  rtc.stopped = false;
  rtc.offsetStale = false;
  rtc.findingsDue = false;
  rtc.edgeMonotonic = plan.edge;
  rtc.edgeValue = plan.shown;
  rtc.edgeUncertainty = 0;
  known.otherWriterFoundMicros = 0;
  known.offsetMicros = keeping ? valueMicros + (plan.edge - now) - plan.shown : 0;
  known.bootId = rtc.ops->bootId();
  known.edgeMonotonic = plan.edge;
  known.edgeValue = plan.shown;
}

// The set's first change as seen: the phase from then on, and what readings
// add (the set time at that change, less what the RTC shows from it).
void keepSeenPhase(RtcKnowledge& known, int64_t edge, int64_t shown, int64_t now, int64_t valueMicros) {
  rtc.edgeMonotonic = edge;
  rtc.edgeValue = shown;
  known.edgeMonotonic = edge;
  known.edgeValue = shown;
  known.offsetMicros = valueMicros + (edge - now) - shown;
  if (known.offsetMicros <= -microsPerSecond || known.offsetMicros >= microsPerSecond) known.offsetMicros = 0;
}

// A write made between began and ended whose first change fell at edge.
struct SeenWrite {
  int64_t began;
  int64_t ended;
  int64_t edge;
  int64_t oldEdge;  // the phase before the write
};

// Learns from what the chip did, for another write: a change at its old
// place, one that the write did not move, is a chip that keeps its phase;
// any other is the chip's delay from the write. A delay as assumed, within
// the chip's own spread, is not learned from: another write would land no
// nearer, and the offset keeps the readings right. False when nothing was
// learned.
bool learnChip(RtcKnowledge& known, const SetPlan& plan, const SeenWrite& seen, bool keeping, int64_t delay) {
  const bool oldPlace = magnitude(subSecond(seen.edge - seen.oldEdge)) <= setToleranceMicros &&
                        magnitude(subSecond(plan.edge - seen.oldEdge)) > behaviourMicros;
  if (oldPlace) {
    known.keepsPhase = true;
    return true;
  }
  const int64_t measured = seen.edge - (seen.began + seen.ended) / 2;
  if ((keeping || magnitude(measured - delay) > behaviourMicros) && measured > 0 && measured <= stoppedAfterMicros) {
    known.keepsPhase = false;
    known.setDelayMicros = measured;
    return true;
  }
  return false;
}

// A write held up (overrun beyond limit) where the chip takes its phase from
// the write is made again at the next second's moment, up to lateRetries
// times a set; a chip that keeps its phase needs no timing.
bool retryLate(bool keeping, int64_t overrun, int64_t limit, int* late) {
  return !keeping && overrun > limit && (*late)++ < lateRetries;
}

// Makes the RTC show valueMicros at machine time now, and verifies it by the
// set's first change of second: where that lies more than
// setToleranceMicros from where it should, the chip's behaviour is learned
// from it (the delay from the write to the change, or that the change kept
// its old place) into machine.rtc, and the set is made again. What remains
// (the chip that keeps its phase: up to half a second) is the offset that
// readings add.
bool hardwareSetCalendar(Machine& machine, int64_t now, int64_t valueMicros, std::string* why) {
  if (!canSetRtc(machine, valueMicros, why)) return false;
  // The old phase tells a chip that keeps it. An RTC that cannot be read is
  // set all the same, unverified.
  std::string error;
  (void)learnPhase(machine, &error);
  const bool verify = rtc.known && !rtc.stopped;
  if (verify && alreadyShown(machine, now, valueMicros)) return true;
  RtcKnowledge& known = machine.rtc;
  int late = 0;
  for (int writes = 1;; ++writes) {
    const int64_t delay = known.setDelayMicros > 0 ? known.setDelayMicros : rtcSetDelayMicros;
    const bool keeping = known.keepsPhase && verify;
    const SetPlan plan = keeping ? planKeepingPhase(now, valueMicros) : planByDelay(now, valueMicros, delay);
    rtc.ops->sleepUntil(plan.writeAt);
    const int64_t began = rtc.ops->monotonicMicros();
    // A late wake-up: the moment has passed; the next second's is taken.
    if (retryLate(keeping, began - plan.writeAt, setLatenessMicros, &late)) {
      --writes;
      continue;
    }
    if (!writeRtc(plan, why)) return false;
    const int64_t ended = rtc.ops->monotonicMicros();
    const int64_t oldEdge = rtc.edgeMonotonic;
    keepPlannedPhase(known, plan, keeping, now, valueMicros);
    // Held up inside the call: the RTC's phase is then not the wanted one.
    if (retryLate(keeping, ended - began, setDurationMicros, &late)) continue;
    int64_t edge = 0;
    int64_t shown = 0;
    if (!verify || !watchFirstChange(plan, ended, &edge, &shown, &error)) return true;
    keepSeenPhase(known, edge, shown, now, valueMicros);
    const bool landed = magnitude(edge - plan.edge) <= setToleranceMicros && shown == plan.shown;
    if (landed || writes >= setWrites) return true;
    if (!learnChip(known, plan, SeenWrite{began, ended, edge, oldEdge}, keeping, delay)) return true;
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
    prepareHardwareCalendar, hardwareDosReading, rtcSetElsewhere, calendarPhaseKnown, keepHardwareFindings,
    systemClockSynchronised, nullptr, hardwarePause,
    true, true, true, false, false, false, describeHardware,
};

const HostClockOps& realHostClocks() { return realOps; }

void startHardwareSource(const HostClockOps& ops) {
  forgetRtc();
  rtc.ops = &ops;
}

void finishHardwareSource() {
  forgetRtc();
  rtc.ops = &realOps;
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
  m.mode = MachineMode::hardware;
  std::memcpy(m.rtcDevice, device.data(), device.size());
  *machine = m;
  return true;
}

bool prepareHardwareCalendar(const Machine& machine, std::string* error) {
  return machine.mode != MachineMode::hardware || learnPhase(machine, error);
}

void keepHardwareFindings(Machine& machine) {
  if (machine.mode != MachineMode::hardware || !rtc.findingsDue || rtc.device != machine.rtcDevice) return;
  rtc.findingsDue = false;
  machine.rtc.bootId = rtc.ops->bootId();
  machine.rtc.edgeMonotonic = rtc.edgeMonotonic;
  machine.rtc.edgeValue = rtc.edgeValue;
  if (rtc.setElsewhere) {
    if (machine.rtc.otherWriterFoundMicros == 0) machine.rtc.otherWriterFoundMicros = rtc.foundAt;
    machine.rtc.offsetMicros = 0;
  }
}

bool calendarPhaseKnown() { return rtc.known && !rtc.stopped; }

bool rtcSetElsewhere() { return rtc.setElsewhere; }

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
