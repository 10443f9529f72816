// rtcedge: measures, inside the test VM, where the RTC's second changes fall
// against the system clock, and offers the few privileged helpers the
// scenarios need that busybox lacks.
//
//   rtcedge edges N [DEVICE]
//     Waits for N update interrupts of the RTC and prints, for each, how far
//     the RTC is ahead of the system clock in milliseconds: the RTC's new
//     second minus CLOCK_REALTIME read as the interrupt is delivered. 0 means
//     the two clocks change second together; +492 means the RTC changes its
//     second 492 ms before the system clock does. The first interrupt after
//     RTC_UIE_ON may come from a pending flag, so it is skipped.
//   rtcedge poll-edges N [DEVICE]
//     The same figures found without the interrupt: RTC_RD_TIME in a tight
//     loop around each change of second, the change taken between the last
//     read showing the old second and the first showing the new one. Under
//     emulation an interrupt reaches the program some milliseconds after the
//     RTC changed; a read sees the change as the emulated RTC makes it.
//   rtcedge set-rtc-at MS
//     A bare RTC_SET_TIME of the system clock's second, made when the system
//     clock is MS milliseconds into a second.
//   rtcedge as UID GID PROGRAM [ARG...]
//     Runs PROGRAM as that user with no capabilities left.
//   rtcedge sys-offset
//     CLOCK_REALTIME minus CLOCK_MONOTONIC in milliseconds: it changes only
//     when the system clock is set, so two readings tell whether and by how
//     much a program moved it.
//   rtcedge set-sys SECONDS[.FRACTION]
//     Sets the system clock (clock_settime) to that many seconds since 1970.
//   rtcedge adjust-sys MILLISECONDS
//     Moves the system clock by that many milliseconds (may be negative).
//   rtcedge timed OUTFILE PROGRAM [ARG...]
//     Runs PROGRAM with its standard output and error to OUTFILE and prints
//     its wall time in milliseconds (CLOCK_MONOTONIC, from before the fork to
//     its end); exits with the program's exit code.
//
// Exit 0 on success, 1 on a failure (said on standard error), 2 on misuse.
#include <fcntl.h>
#include <linux/rtc.h>
#include <sys/ioctl.h>
#include <time.h>
#include <unistd.h>
#include <grp.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

int fail(const char* what) {
  std::fprintf(stderr, "rtcedge: %s: %s\n", what, std::strerror(errno));
  return 1;
}

int64_t rtcToUnixSeconds(const rtc_time& tm) {
  // Days from civil (proleptic Gregorian), as the RTC keeps UTC.
  int64_t y = tm.tm_year + 1900;
  const int64_t m = tm.tm_mon + 1;
  const int64_t d = tm.tm_mday;
  y -= m <= 2 ? 1 : 0;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  const int64_t days = era * 146097 + doe - 719468;
  return days * 86400 + tm.tm_hour * 3600 + tm.tm_min * 60 + tm.tm_sec;
}

struct Edge {
  int64_t rtcSeconds;
  timespec system;
};

// Opens the device with update interrupts on. Returns -1 after saying why.
int openWithUpdates(const char* device) {
  const int fd = open(device, O_RDONLY);
  if (fd < 0) return fail(device), -1;
  if (ioctl(fd, RTC_UIE_ON, 0) != 0) {
    fail("RTC_UIE_ON");
    close(fd);
    return -1;
  }
  return fd;
}

bool nextEdge(int fd, Edge* edge) {
  unsigned long data = 0;
  if (read(fd, &data, sizeof data) != static_cast<ssize_t>(sizeof data)) return fail("read"), false;
  clock_gettime(CLOCK_REALTIME, &edge->system);
  rtc_time tm{};
  if (ioctl(fd, RTC_RD_TIME, &tm) != 0) return fail("RTC_RD_TIME"), false;
  edge->rtcSeconds = rtcToUnixSeconds(tm);
  return true;
}

int edges(int count, const char* device) {
  const int fd = openWithUpdates(device);
  if (fd < 0) return 1;
  Edge edge{};
  if (!nextEdge(fd, &edge)) return 1;  // possibly a stale flag
  for (int i = 0; i < count; ++i) {
    if (!nextEdge(fd, &edge)) return 1;
    const int64_t diffMicros =
        (edge.rtcSeconds - edge.system.tv_sec) * 1000000 - edge.system.tv_nsec / 1000;
    std::printf("%.3f\n", static_cast<double>(diffMicros) / 1000.0);
  }
  ioctl(fd, RTC_UIE_OFF, 0);
  close(fd);
  return 0;
}

int64_t realtimeMicros() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  return int64_t{now.tv_sec} * 1000000 + now.tv_nsec / 1000;
}

bool readRtcSeconds(int fd, int64_t* seconds) {
  rtc_time tm{};
  if (ioctl(fd, RTC_RD_TIME, &tm) != 0) return fail("RTC_RD_TIME"), false;
  *seconds = rtcToUnixSeconds(tm);
  return true;
}

// Polls for the next change of second; sleeps through most of the second
// once the first change has shown where the changes fall.
int pollEdges(int count, const char* device) {
  const int fd = open(device, O_RDONLY);
  if (fd < 0) return fail(device);
  int64_t seen = 0;
  if (!readRtcSeconds(fd, &seen)) return 1;
  int64_t lastOld = realtimeMicros();
  int64_t predicted = -1;  // system time of the next change, once known
  for (int found = -1; found < count;) {
    if (predicted >= 0) {
      const int64_t sleepMicros = predicted - 20000 - realtimeMicros();
      if (sleepMicros > 0) usleep(static_cast<useconds_t>(sleepMicros));
      if (!readRtcSeconds(fd, &seen)) return 1;
      lastOld = realtimeMicros();
      predicted = -1;
    }
    int64_t now = 0;
    if (!readRtcSeconds(fd, &now)) return 1;
    const int64_t at = realtimeMicros();
    if (now == seen) {
      lastOld = at;
      continue;
    }
    const int64_t change = lastOld + (at - lastOld) / 2;
    if (found >= 0) std::printf("%.3f\n", static_cast<double>(now * 1000000 - change) / 1000.0);
    ++found;
    seen = now;
    predicted = change + 1000000;
  }
  close(fd);
  return 0;
}

// Sets the RTC to the system clock's second when the system clock's fraction
// of a second reaches phaseMillis: the raw RTC_SET_TIME, for probing how the
// RTC starts its seconds after a set.
int setRtcAt(int phaseMillis, const char* device) {
  const int fd = open(device, O_RDONLY);
  if (fd < 0) return fail(device);
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  int64_t target = (int64_t{now.tv_sec} + 1) * 1000000 + phaseMillis * 1000;
  for (;;) {
    clock_gettime(CLOCK_REALTIME, &now);
    if (int64_t{now.tv_sec} * 1000000 + now.tv_nsec / 1000 >= target) break;
  }
  const time_t second = now.tv_sec;
  tm utc{};
  gmtime_r(&second, &utc);
  rtc_time rtc{};
  rtc.tm_sec = utc.tm_sec;
  rtc.tm_min = utc.tm_min;
  rtc.tm_hour = utc.tm_hour;
  rtc.tm_mday = utc.tm_mday;
  rtc.tm_mon = utc.tm_mon;
  rtc.tm_year = utc.tm_year;
  if (ioctl(fd, RTC_SET_TIME, &rtc) != 0) return fail("RTC_SET_TIME");
  close(fd);
  return 0;
}

int runAs(char** argv) {
  const uid_t uid = static_cast<uid_t>(std::strtoul(argv[0], nullptr, 10));
  const gid_t gid = static_cast<gid_t>(std::strtoul(argv[1], nullptr, 10));
  // A change of every user id from 0 drops all capabilities.
  if (setgroups(0, nullptr) != 0) return fail("setgroups");
  if (setresgid(gid, gid, gid) != 0) return fail("setresgid");
  if (setresuid(uid, uid, uid) != 0) return fail("setresuid");
  execvp(argv[2], argv + 2);
  return fail(argv[2]);
}

int setSystem(const timespec& ts) {
  if (clock_settime(CLOCK_REALTIME, &ts) != 0) return fail("clock_settime");
  return 0;
}

timespec fromMicros(int64_t micros) {
  timespec ts{};
  ts.tv_sec = micros / 1000000;
  ts.tv_nsec = static_cast<long>(micros % 1000000) * 1000;
  if (ts.tv_nsec < 0) {
    ts.tv_nsec += 1000000000;
    ts.tv_sec -= 1;
  }
  return ts;
}

int64_t monotonicMicros() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t{ts.tv_sec} * 1000000 + ts.tv_nsec / 1000;
}

int timed(char** argv) {
  const int64_t start = monotonicMicros();
  const pid_t child = fork();
  if (child < 0) return fail("fork");
  if (child == 0) {
    const int out = open(argv[0], O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (out < 0 || dup2(out, 1) < 0 || dup2(out, 2) < 0) _exit(127);
    execvp(argv[1], argv + 1);
    _exit(127);
  }
  int status = 0;
  if (waitpid(child, &status, 0) != child) return fail("waitpid");
  std::printf("%.1f\n", static_cast<double>(monotonicMicros() - start) / 1000.0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace

int main(int argc, char** argv) {
  const std::string command = argc > 1 ? argv[1] : "";
  const char* device = "/dev/rtc0";
  if (command == "edges" && argc >= 3) {
    if (argc >= 4) device = argv[3];
    return edges(std::atoi(argv[2]), device);
  }
  if (command == "poll-edges" && argc >= 3) {
    if (argc >= 4) device = argv[3];
    return pollEdges(std::atoi(argv[2]), device);
  }
  if (command == "set-rtc-at" && argc == 3) return setRtcAt(std::atoi(argv[2]), device);
  if (command == "as" && argc >= 5) return runAs(argv + 2);
  if (command == "timed" && argc >= 4) return timed(argv + 2);
  if (command == "sys-offset" && argc == 2) {
    timespec real{}, mono{};
    clock_gettime(CLOCK_REALTIME, &real);
    clock_gettime(CLOCK_MONOTONIC, &mono);
    const int64_t micros = (int64_t{real.tv_sec} - mono.tv_sec) * 1000000 + (real.tv_nsec - mono.tv_nsec) / 1000;
    std::printf("%.3f\n", static_cast<double>(micros) / 1000.0);
    return 0;
  }
  if (command == "set-sys" && argc == 3) {
    const double seconds = std::strtod(argv[2], nullptr);
    return setSystem(fromMicros(static_cast<int64_t>(seconds * 1e6)));
  }
  if (command == "adjust-sys" && argc == 3) {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    const int64_t micros = int64_t{now.tv_sec} * 1000000 + now.tv_nsec / 1000 +
                           static_cast<int64_t>(std::strtod(argv[2], nullptr) * 1000.0);
    return setSystem(fromMicros(micros));
  }
  std::fputs("usage: rtcedge edges N [DEVICE] | as UID GID PROGRAM [ARG...]"
              " | set-rtc-at MS | sys-offset | set-sys SECONDS | adjust-sys MILLISECONDS"
             " | timed OUTFILE PROGRAM [ARG...]\n",
             stderr);
  return 2;
}
