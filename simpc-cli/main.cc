// simpc: create, inspect and drive the simulated PC.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "simpc/civil.h"
#include "simpc/clock_hardware.h"
#include "simpc/clock_source.h"
#include "simpc/driver.h"
#include "simpc/machine.h"
#include "project_version.h"

namespace {

// Bad arguments; also used by advance past the clocks' range and by drift or truth on a hardware
// machine.
inline constexpr int exitUsage = 2;
// A set the host refused, or a file or RTC that could not be read.
inline constexpr int exitFailed = 1;
// The machine could not be loaded or updated; the error text comes from simpc.
inline constexpr int exitMachine = 4;
// Output that did not reach its reader (a full disk, a closed pipe), as tym
// and tymdemo end then.
inline constexpr int exitOutputFailed = 3;

constexpr const char* version = projectVersion;

// Printed after every usage error's message, and alone for --help.
const char usageText[] =
    "usage: simpc init [--virtual] [--step MS] [--calendar TIME] [--dos TIME]\n"
    "                  [--drift PPM]\n"
    "       simpc init --hardware [--rtc DEVICE]\n"
    "       simpc show | status | load HEX\n"
    "       simpc calendar [TIME] | dos [TIME] | advance SECONDS\n"
    "       simpc drift [PPM] | truth\n"
    "       simpc password TEXT | password --none\n"
    "       simpc windows on|off | fault NAME on|off\n"
    "       simpc log [--clear] [--decoded] | install FILE\n"
    "       simpc --help | --version\n"
    "TIME is YYYY-MM-DD hh:mm:ss[.cc], 1980 to 2099; fault NAME is no-device,\n"
    "no-ioctl, short-read, stopped-calendar or stopped-dos. PPM is the calendar\n"
    "clock's drift in parts per million, positive when it gains.\n";

// The output's fate, once the command is done: a failed write ends with
// exitOutputFailed instead of 0, said on standard error; another code
// already says that something needs a look, and stays.
int finish(int code) {
  // errno is cleared first so that a failure reports the flush's own errno; when ferror is set but
  // errno stayed 0, "write error" stands in for it.
  errno = 0;
  if (std::fflush(stdout) == 0 && std::ferror(stdout) == 0) return code;
  std::fprintf(stderr, "simpc: the output could not be written: %s\n",
               errno != 0 ? std::strerror(errno) : "write error");
  // A run that had succeeded ends with exitOutputFailed; any other code is returned as it was.
  return code == 0 ? exitOutputFailed : code;
}

int usage(const std::string& message) {
  std::fprintf(stderr, "simpc: %s\n%s", message.c_str(), usageText);
  return exitUsage;
}

int machineError(const std::string& error) {
  std::fprintf(stderr, "simpc: %s\n", error.c_str());
  return exitMachine;
}

using Args = std::vector<std::string>;

// A clock time that DOS can hold: its dates run from 1980 to 2099.
bool parseClockTime(const std::string& text, int64_t* micros) {
  int64_t value = 0;
  // The text is parsed first and then its civil year checked, so a well-formed time in 2100 is
  // still refused.
  if (!simpc::parseTimeText(text.c_str(), &value)) return false;
  const int year = simpc::microsToCivil(value).year;
  if (year < 1980 || year > 2099) return false;
  *micros = value;
  return true;
}

// TIME may come as one argument or as its date and time apart.
bool parseTimeFrom(const Args& args, size_t from, int64_t* micros) {
  std::string text;
  // Joins the remaining arguments with single spaces: "2000-01-01" and "12:00:00" become
  // "2000-01-01 12:00:00", the same as one quoted argument.
  for (size_t i = from; i < args.size(); ++i) text += (i > from ? " " : "") + args[i];
  return parseClockTime(text, micros);
}

// Runs the change through updateMachine with Keep::durable; on failure the exit code is set and
// the error printed. Callers test code == 0 before acting on what their change recorded, since
// after a failed update that is not in effect.
bool update(const simpc::MachineChange& change, int* exitCode) {
  std::string error;
  if (simpc::updateMachine(change, &error, simpc::Keep::durable)) return true;
  *exitCode = machineError(error);
  return false;
}

// "on" or "off".
bool parseSwitch(const std::string& text, bool* on) {
  if (text != "on" && text != "off") return false;
  *on = text == "on";
  return true;
}

// SECONDS: digits, optionally a point and one or two digits.
bool parseSeconds(const std::string& text, int64_t* micros) {
  // Example: "1.5" reads whole 1 and then one decimal, 5, scaled to 50 hundredths; "1.50" gives
  // the same, while "1.", ".5" and "1.505" are refused.
  size_t i = 0;
  int64_t whole = 0;
  while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
    // Checked before each multiply, so whole stays far from int64 overflow however many digits
    // follow.
    if (whole > 100000000000LL) return false;  // beyond three thousand years
    whole = whole * 10 + (text[i++] - '0');
  }
  if (i == 0) return false;
  int64_t hundredths = 0;
  if (i < text.size() && text[i] == '.') {
    const size_t digits = text.size() - i - 1;
    if (digits < 1 || digits > 2) return false;
    for (size_t k = i + 1; k < text.size(); ++k) {
      if (text[k] < '0' || text[k] > '9') return false;
      hundredths = hundredths * 10 + (text[k] - '0');
    }
    // A single decimal counts tenths, so it is scaled to hundredths.
    if (digits == 1) hundredths *= 10;
    i = text.size();
  }
  if (i != text.size()) return false;
  *micros = whole * simpc::microsPerSecond + hundredths * simpc::microsPerHundredth;
  return true;
}

// PPM: an optional sign, digits, optionally a point and up to three digits,
// within +-100000; in parts per billion.
bool parsePpm(const std::string& text, int64_t* ppb) {
  // A leading sign is skipped over; i starts at 1 when there is one, so "-" alone has no digits
  // and is refused.
  size_t i = text.empty() || (text[0] != '+' && text[0] != '-') ? 0 : 1;
  const bool negative = i == 1 && text[0] == '-';
  int64_t value = 0;
  const size_t digitsFrom = i;
  while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
    value = value * 10 + (text[i++] - '0');
    // Checked on the whole part, so a long run of digits cannot overflow value; the real bound is
    // applied after scaling.
    if (value > simpc::maxDriftPpb) return false;
  }
  if (i == digitsFrom) return false;
  // Whole PPM to parts per billion; each decimal then adds at 100, 10 and 1 ppb. Example: "-2.5"
  // gives 2000 plus 5 × 100, which is 2500, returned as -2500.
  value *= 1000;
  if (i < text.size() && text[i] == '.') {
    const size_t decimals = text.size() - i - 1;
    if (decimals < 1 || decimals > 3) return false;
    int64_t scale = 100;
    for (++i; i < text.size(); ++i, scale /= 10) {
      if (text[i] < '0' || text[i] > '9') return false;
      value += (text[i] - '0') * scale;
    }
  }
  if (i != text.size() || value > simpc::maxDriftPpb) return false;
  *ppb = negative ? -value : value;
  return true;
}

// A drift as PPM with three decimals, signed unless zero: "+10.000".
std::string ppmText(int64_t ppb) {
  const int64_t size = ppb < 0 ? -ppb : ppb;
  char text[32];
  // Example: 2500 prints "+2.500", -2500 "-2.500" and 0 "0.000" with no sign.
  std::snprintf(text, sizeof text, "%s%lld.%03lld", ppb > 0 ? "+" : ppb < 0 ? "-" : "",
                static_cast<long long>(size / 1000), static_cast<long long>(size % 1000));
  return text;
}

// Signed seconds to the millisecond (truncated toward zero): "+0.864".
std::string errorText(int64_t micros) {
  // Truncates to whole milliseconds first, so -500 µs becomes 0 ms and prints "+0.000": the minus
  // appears only when something is left after truncation.
  const int64_t millis = (micros < 0 ? -micros : micros) / 1000;
  char text[40];
  std::snprintf(text, sizeof text, "%s%lld.%03lld", micros < 0 && millis > 0 ? "-" : "+",
                static_cast<long long>(millis / 1000), static_cast<long long>(millis % 1000));
  return text;
}

// -1 marks any character that is not a hex digit; upper and lower case both count.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// --- subcommands ---

std::string limitText(const int16_t limit[3]) {
  // The three limit values as hh:mm:ss, each padded to two digits.
  char text[40];
  std::snprintf(text, sizeof text, "%02d:%02d:%02d", limit[0], limit[1], limit[2]);
  return text;
}

// init is a reset that tests rely on, so it never refuses; but a machine
// that someone set up (a password, restrictions) is not lost unsaid.
void reportReplaced(const simpc::ReplacedMachine& old) {
  // Nothing existed, so nothing is reported.
  if (!old.existed) return;
  const std::string dir = simpc::machineDirectory();
  if (!old.readable) {
    std::fprintf(stderr, "simpc: init replaced a machine that could not be read: %s\n", old.problem.c_str());
    return;
  }
  const simpc::Machine& m = old.machine;
  const uint16_t flags = m.driver.optionFlags;
  const std::string mode = simpc::clockSourceOf(m).describe(m);
  // A non-zero first byte of the hash counts as a password being set, the same test that show
  // uses.
  std::string password = m.passwordHash[0] != '\0' ? "a password" : "no password";
  password += (flags & simpc::optionPassword) != 0 ? ", protection enabled" : "";
  std::string restrictions;
  // Joins restrictions with ", ", so one restriction prints alone and several as a list.
  const auto add = [&](const std::string& text) { restrictions += (restrictions.empty() ? "" : ", ") + text; };
  if ((flags & simpc::optionNoTimeChanges) != 0) add("all time changes");
  if ((flags & simpc::optionBackwardLimit) != 0) add("back beyond " + limitText(m.driver.backwardLimit));
  if ((flags & simpc::optionForwardLimit) != 0) add("forward beyond " + limitText(m.driver.forwardLimit));
  std::fprintf(stderr, "simpc: init replaced the machine in %s: %s, connection mode %d; %s; %s\n", dir.c_str(),
               mode.c_str(), m.driver.connection, password.c_str(),
               restrictions.empty() ? "no restrictions" : ("restrictions: " + restrictions).c_str());
}

// A hardware machine: the host's RTC and system clock, never set by init.
int initHardware(const Args& args) {
  // Starts at the default device; a later --rtc replaces it, and a repeated --rtc leaves the last
  // one.
  std::string device = simpc::defaultRtcDevice;
  for (size_t i = 1; i < args.size(); ++i) {
    // --hardware may stand anywhere, since runInit sends every init that names it here.
    if (args[i] == "--hardware") continue;
    if (args[i] == "--drift") return usage("--drift is not for hardware mode: the RTC drifts by itself");
    if (args[i] != "--rtc") return usage("--hardware takes only --rtc DEVICE");
    if (i + 1 >= args.size()) return usage("--rtc needs a value");
    device = args[++i];
  }
  simpc::Machine m{};
  std::string error;
  // On a failure here nothing has been replaced, so it ends with exitFailed rather than
  // exitMachine.
  if (!simpc::newHardwareMachine(device, &m, &error)) {
    std::fprintf(stderr, "simpc: init --hardware: %s\n", error.c_str());
    return exitFailed;
  }
  simpc::ReplacedMachine old;
  if (!simpc::replaceMachine(m, &error, &old)) return machineError(error);
  reportReplaced(old);
  return 0;
}

// What init was asked for, beyond hardware mode.
struct InitOptions {
  bool virtualMode = false;
  bool stepGiven = false;
  // The default step is 1 ms.
  int64_t step = 1000;
  bool calendarGiven = false;
  bool dosGiven = false;
  int64_t calendar = 0;
  int64_t dos = 0;
  int64_t drift = 0;
};

// The value of one of init's options that take one; an empty text, or the
// usage message for a bad value.
std::string takeInitValue(const std::string& option, const std::string& v, InitOptions* o) {
  if (option == "--drift") {
    if (!parsePpm(v, &o->drift)) return "bad drift (PPM, -100000 to 100000, up to three decimals): " + v;
    return "";
  }
  if (option == "--step") {
    // At most seven digits, so multiplying by 1000 cannot overflow; "0" passes this test and is
    // refused by the next check.
    if (v.empty() || v.size() > 7 || v.find_first_not_of("0123456789") != std::string::npos) return "bad step: " + v;
    o->step = std::stoll(v) * 1000;
    if (o->step <= 0) return "the step must be at least 1 ms";
    o->stepGiven = true;
    return "";
  }
  int64_t micros = 0;
  if (!parseClockTime(v, &micros)) return "bad time (YYYY-MM-DD hh:mm:ss[.cc], 1980 to 2099): " + v;
  (option == "--calendar" ? o->calendar : o->dos) = micros;
  (option == "--calendar" ? o->calendarGiven : o->dosGiven) = true;
  return "";
}

// init's options, but for --hardware; an empty text, or the usage message.
std::string parseInitOptions(const Args& args, InitOptions* o) {
  // Starts at 1 to skip the "init" word itself.
  for (size_t i = 1; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--virtual") {
      o->virtualMode = true;
    } else if (a == "--step" || a == "--calendar" || a == "--dos" || a == "--drift") {
      if (i + 1 >= args.size()) return a + " needs a value";
      const std::string problem = takeInitValue(a, args[++i], o);
      if (!problem.empty()) return problem;
    } else if (a == "--rtc") {
      return "--rtc needs --hardware";
    } else {
      return "unknown option for init: " + a;
    }
  }
  // Checked after all options, so the order of --step and --virtual does not matter.
  if (o->stepGiven && !o->virtualMode) return "--step needs --virtual";
  return "";
}

int runInit(const Args& args) {
  // --hardware anywhere sends the whole command to initHardware, whose options differ from the
  // ones below.
  for (const std::string& a : args) {
    if (a == "--hardware") return initHardware(args);
  }
  InitOptions o;
  const std::string problem = parseInitOptions(args, &o);
  if (!problem.empty()) return usage(problem);
  simpc::Machine m = simpc::newMachine(o.virtualMode, o.step);
  // All sets below use this one machine time, so the calendar, drift and DOS clock start from the
  // same instant.
  const int64_t now = simpc::machineNow(m);
  if (o.calendarGiven) {
    simpc::setCalendar(m, now, o.calendar);
    // The clock's first value, not a set: true time starts there too.
    if (o.virtualMode) m.trueOffsetMicros = o.calendar - now;
  }
  // Drift is set even when it is 0, always at the same now.
  simpc::setDrift(m, now, o.drift);
  if (o.dosGiven) {
    simpc::setDos(m, now, o.dos);
  } else if (o.calendarGiven) {
    // Without --dos, the DOS clock follows --calendar as local time, its UTC value minus the zone
    // offset, clamped into the clocks' range; with an offset of +3600 s, DOS reads one hour behind
    // the calendar.
    simpc::setDos(m, now, simpc::clampToClockRange(o.calendar - simpc::zoneOffsetMicros(m.driver)));
  }
  // The new machine records now as the time of its last reset.
  m.lastResetMicros = now;
  std::string error;
  simpc::ReplacedMachine old;
  if (!simpc::replaceMachine(m, &error, &old)) return machineError(error);
  reportReplaced(old);
  return 0;
}

// A hardware machine's calendar clock is read from the RTC's phase, which a
// process learns once; an RTC that cannot be read ends the command.
bool prepareCalendar(const simpc::Machine& m, int* exitCode) {
  std::string error;
  if (simpc::clockSourceOf(m).prepareCalendar(m, &error)) return true;
  std::fprintf(stderr, "simpc: %s\n", error.c_str());
  *exitCode = exitFailed;
  return false;
}

// A set that the host refused, said as the DOS layer says it.
int refusal(const std::string& why) {
  std::fprintf(stderr, "simpc: %s\n", why.c_str());
  return exitFailed;
}

// On failure the error is printed and the exit code set, so callers only return it.
bool loadOrReport(simpc::Machine* m, int* exitCode) {
  std::string error;
  if (simpc::loadMachine(m, &error)) return true;
  *exitCode = machineError(error);
  return false;
}

std::string zoneName(const simpc::ZoneSetting& z) {
  std::string name;
  // Stops at the first NUL, and shows any byte outside printable ASCII as '?', so the name cannot
  // put control bytes on the terminal.
  for (uint8_t c : z.name) {
    if (c == 0) break;
    name += c >= 0x20 && c < 0x7F ? static_cast<char>(c) : '?';
  }
  return name;
}

std::string offsetText(int16_t h, int16_t m, int16_t s) {
  // Any negative component makes the whole offset negative, printed once with the magnitudes: (-5,
  // -30, 0) prints "-05:30:00".
  const bool negative = h < 0 || m < 0 || s < 0;
  char text[48];
  std::snprintf(text, sizeof text, "%s%02d:%02d:%02d", negative ? "-" : "", negative ? -h : h, negative ? -m : m,
                negative ? -s : s);
  return text;
}

const char* colourName(int colour) {
  static const char* const names[16] = {"black",      "blue",        "green",       "cyan",
                                        "red",        "magenta",     "brown",       "light grey",
                                        "dark grey",  "light blue",  "light green", "light cyan",
                                        "light red",  "light magenta", "yellow",    "white"};
  // Only the low four bits index the table. Example: attribute 0x1E gives foreground 0x0E, yellow,
  // and background (0x1E >> 4) & 0x07, which is 1, blue.
  return names[colour & 0x0F];
}

const char* connectionName(int16_t mode) {
  // 0 to 2 are named; any other value prints as all writes and reads.
  switch (mode) {
    case 0: return "Disconnected";
    case 1: return "Writes only";
    case 2: return "Writes and periodic reads";
    default: return "All writes and reads";
  }
}

// What hardware mode learned of the RTC and keeps: how a set moves its
// phase, the offset its readings add, and another program's set.
void showRtcKnowledge(const simpc::Machine& m) {
  const simpc::RtcKnowledge& k = m.rtc;
  // Three cases: a set keeps the RTC's phase, a delay learned from a set is known, or the 500 ms
  // delay is assumed.
  if (k.keepsPhase) {
    std::printf("RTC sets        : keep the RTC's phase (its divider is not restarted); its\n"
                "                  second changes lie off the set time's by the offset below\n");
  } else if (k.setDelayMicros > 0) {
    std::printf("RTC sets        : the RTC starts its new second %.1f ms after a set (learned)\n",
                static_cast<double>(k.setDelayMicros) / 1000.0);
  } else {
    std::printf("RTC sets        : the RTC starts its new second 500 ms after a set (assumed\n"
                "                  until a set's verification shows otherwise)\n");
  }
  // Either the host shows a set made elsewhere now, or one was found earlier and recorded; both
  // show the other-writer lines in place of the offset.
  const bool elsewhere = simpc::rtcSetElsewhere() || k.otherWriterFoundMicros != 0;
  if (!elsewhere) {
    std::printf("RTC offset      : %+.1f ms (added to every reading of the RTC)\n",
                static_cast<double>(k.offsetMicros) / 1000.0);
  } else {
    const int64_t found = k.otherWriterFoundMicros != 0 ? k.otherWriterFoundMicros : simpc::hostNowMicros();
    std::printf("Other writer    : another program set the RTC since it was last set or read\n"
                "                  here (found %s UTC); its offset is dropped, and\n"
                "                  TYM's drift records stay as they are\n",
                simpc::formatTimeText(found - simpc::floorModulo(found, simpc::microsPerSecond)).substr(0, 19).c_str());
  }
}

// The mode and clock lines of a hardware machine: what its clocks are, how
// they read now, and what on the host stands in their way.
int showHardwareClocks(const simpc::Machine& m) {
  std::printf("Mode            : hardware (this PC: the calendar clock is the RTC %s on UTC,\n"
              "                  the DOS clock the system clock); a DOS read never sets the\n"
              "                  system clock, except once after a command into mode 3 (S=C);\n"
              "                  in mode 3 DOS reads are answered from the RTC\n",
              m.rtcDevice);
  std::string error;
  int result = 0;
  // If the RTC cannot be read, the DOS clock and the host's warnings are still printed; only the
  // exit code records the failure.
  if (simpc::prepareHardwareCalendar(m, &error)) {
    const int64_t now = simpc::machineNow(m);
    std::printf("Calendar clock  : %s UTC (RTC)\n", simpc::formatTimeText(simpc::readCalendar(m, now)).c_str());
    showRtcKnowledge(m);
  } else {
    std::printf("Calendar clock  : cannot be read: %s\n", error.c_str());
    result = exitFailed;
  }
  const int64_t now = simpc::machineNow(m);
  const int64_t local = simpc::readDos(m, now);
  std::printf("DOS clock       : %s local (system clock %s UTC)\n", simpc::formatTimeText(local).c_str(),
              simpc::formatTimeText(local + simpc::zoneOffsetMicros(m.driver)).c_str());
  if (simpc::adjtimeSaysLocal()) {
    std::printf("Warning         : /etc/adjtime says the RTC keeps local time; hardware mode\n"
                "                  supports only an RTC on UTC\n");
  }
  if (simpc::systemClockSynchronised()) {
    std::printf("Time sync       : the system clock is synchronised (NTP); the kernel copies it\n"
                "                  into the RTC every 11 minutes, which defeats RTC drift records\n");
  } else {
    std::printf("Time sync       : the system clock is not synchronised (no NTP writes the RTC)\n");
  }
  return result;
}

// A clock that reached an end of its range stands there until it is set.
const char* rangeEndNote(int64_t value) {
  // Compares with the exact ends, so only a clock standing at an end gets a note.
  if (value == simpc::lastClockMicros) return " (at the end of its range: it stands there until set)";
  if (value == simpc::firstClockMicros) return " (at the start of its range)";
  return "";
}

// The mode and clock lines of a virtual or live machine at machine time now.
void showSimulatedClocks(const simpc::Machine& m, int64_t now) {
  if (m.mode == simpc::MachineMode::virtualTime) {
    // The step is held in microseconds and printed as milliseconds: 1500 prints "1.500".
    std::printf("Mode            : virtual, step %lld.%03lld ms per reading\n",
                static_cast<long long>(m.stepMicros / 1000), static_cast<long long>(m.stepMicros % 1000));
  } else {
    std::printf("Mode            : live (host time)\n");
  }
  const int64_t calendar = simpc::readCalendar(m, now);
  const int64_t dos = simpc::readDos(m, now);
  std::printf("Calendar clock  : %s UTC%s%s\n", simpc::formatTimeText(calendar).c_str(),
              (m.faults & simpc::faultStoppedCalendar) != 0 ? " (stopped)" : "", rangeEndNote(calendar));
  std::printf("DOS clock       : %s local%s%s\n", simpc::formatTimeText(dos).c_str(),
              (m.faults & simpc::faultStoppedDos) != 0 ? " (stopped)" : "", rangeEndNote(dos));
  // The error is the calendar clock minus true time, so a clock that gains shows a positive error.
  std::printf("Calendar drift  : %s ppm; error against true time %s s\n", ppmText(m.driftPpb).c_str(),
              errorText(simpc::readCalendar(m, now) - simpc::trueTime(m, now)).c_str());
}

// The driver's settings, as its status record holds them, and its password.
void showDriverSettings(const simpc::Machine& m) {
  const simpc::DriverSettings& s = m.driver;
  std::printf("Connection      : %d (%s)\n", s.connection, connectionName(s.connection));
  std::printf("Option flags    : %04X\n", s.optionFlags);
  // The daylight flag chooses which of the two zone lines carries "(in effect)".
  const bool daylight = (s.optionFlags & simpc::optionDaylight) != 0;
  std::printf("Standard zone   : \"%s\" offset %s%s\n", zoneName(s.standardZone).c_str(),
              offsetText(s.standardZone.offsetHours, s.standardZone.offsetMinutes, s.standardZone.offsetSeconds)
                  .c_str(),
              daylight ? "" : " (in effect)");
  std::printf("Daylight zone   : \"%s\" offset %s%s\n", zoneName(s.daylightZone).c_str(),
              offsetText(s.daylightZone.offsetHours, s.daylightZone.offsetMinutes, s.daylightZone.offsetSeconds)
                  .c_str(),
              daylight ? " (in effect)" : "");
  std::printf("Time changes    : %s\n", (s.optionFlags & simpc::optionNoTimeChanges) != 0 ? "all ignored" : "allowed");
  std::printf("Backward limit  : %s%s\n", offsetText(s.backwardLimit[0], s.backwardLimit[1], s.backwardLimit[2]).c_str(),
              (s.optionFlags & simpc::optionBackwardLimit) != 0 ? " (in force)" : " (not in force)");
  std::printf("Forward limit   : %s%s\n", offsetText(s.forwardLimit[0], s.forwardLimit[1], s.forwardLimit[2]).c_str(),
              (s.optionFlags & simpc::optionForwardLimit) != 0 ? " (in force)" : " (not in force)");
  std::printf("Display         : %s; column %d, row %d, attribute %02X (%s on %s%s), %s-hour form\n",
              (s.optionFlags & simpc::optionDisplay) != 0 ? "on, drawn by the driver" : "off",
              s.displayX, s.displayY, static_cast<unsigned>(s.displayAttribute) & 0xFFFFu,
              colourName(s.displayAttribute & 0x0F), colourName((s.displayAttribute >> 4) & 0x07),
              (s.displayAttribute & 0x80) != 0 ? ", blinking" : "",
              (s.optionFlags & simpc::optionDisplay24Hour) != 0 ? "24" : "12");
  std::printf("Protection      : %s; %s\n", (s.optionFlags & simpc::optionPassword) != 0 ? "enabled" : "disabled",
              m.passwordHash[0] != '\0' ? "a password is set (kept hashed)" : "no password set");
  // %.6s reads at most six bytes, so the version field needs no terminating NUL.
  std::printf("Driver version  : \"%.6s\"\n", reinterpret_cast<const char*>(s.driverVersion));
  std::printf("Clock hardware  : type %d, base %04X, read %04X, write-0 %04X, write-1 %04X\n", s.clockType,
              s.clockBase, s.readOffset, s.write0Offset, s.write1Offset);
  std::printf("Resident image  : segment %04X, %u bytes reported, %zu bytes resident\n", s.driverSegment,
              unsigned{s.driverSize}, simpc::imageSize);
}

// Prints everything it can; the result is non-zero only when a hardware machine's RTC could not be
// read.
int runShow(const Args& args) {
  if (args.size() != 1) return usage("show takes no arguments");
  simpc::Machine m{};
  int code = 0;
  if (!loadOrReport(&m, &code)) return code;
  const int64_t now = simpc::machineNow(m);
  std::printf("Machine         : %s\n", simpc::machineDirectory().c_str());
  int result = 0;
  if (m.mode == simpc::MachineMode::hardware) {
    result = showHardwareClocks(m);
  } else {
    showSimulatedClocks(m, now);
  }
  showDriverSettings(m);
  std::printf("Windows         : %s\n", m.windows ? "running" : "not running");
  static const char* const faultNames[5] = {"no-device", "no-ioctl", "short-read", "stopped-calendar",
                                            "stopped-dos"};
  std::string faults;
  // Bit i of faults belongs to faultNames[i], lowest bit first, joined with ", ".
  for (int i = 0; i < 5; ++i) {
    if ((m.faults >> i & 1) != 0) faults += (faults.empty() ? "" : ", ") + std::string(faultNames[i]);
  }
  std::printf("Faults          : %s\n", faults.empty() ? "none" : faults.c_str());
  return result;
}

int runStatus(const Args& args) {
  if (args.size() != 1) return usage("status takes no arguments");
  simpc::Machine m{};
  int code = 0;
  // encodeStatus reads the calendar clock, so a hardware machine's calendar must be prepared
  // first.
  if (!loadOrReport(&m, &code) || !prepareCalendar(m, &code)) return code;
  uint8_t record[simpc::statusRecordSize];
  simpc::encodeStatus(m, simpc::machineNow(m), record);
  // Two lowercase hex digits per byte on one line, the form that load takes back.
  for (uint8_t b : record) std::printf("%02x", b);
  std::printf("\n");
  return 0;
}

int runLoad(const Args& args) {
  // Exactly two hex digits per byte of the record, checked before any digit is decoded.
  if (args.size() != 2 || args[1].size() != 2 * simpc::statusRecordSize) {
    return usage("load needs one status record of 264 hex digits");
  }
  uint8_t record[simpc::statusRecordSize];
  for (size_t i = 0; i < simpc::statusRecordSize; ++i) {
    const int high = hexValue(args[1][2 * i]);
    const int low = hexValue(args[1][2 * i + 1]);
    if (high < 0 || low < 0) return usage("load: not a hex digit in the record");
    // The first digit of each pair is the high nibble.
    record[i] = static_cast<uint8_t>(high << 4 | low);
  }
  simpc::DriverSettings settings{};
  int64_t calendar = 0;
  std::string reason;
  if (!simpc::decodeStatus(record, &settings, &calendar, &reason)) return usage("load: " + reason);
  const int year = simpc::microsToCivil(calendar).year;
  // A record that decodes but whose calendar time DOS cannot hold is refused before the machine is
  // touched.
  if (year < 1980 || year > 2099) return usage("load: the calendar time lies outside 1980 to 2099");
  int code = 0;
  std::string why;
  update(
      [&](simpc::Machine& m, std::vector<std::string>&) {
        // The RTC first: a refused set changes nothing at all.
        if (simpc::setCalendar(m, simpc::machineNow(m), calendar, &why)) m.driver = settings;
      },
      &code);
  // The refusal is reported only when the update itself succeeded; otherwise the machine's error
  // code stands.
  return code == 0 && !why.empty() ? refusal(why) : code;
}

int runClock(const Args& args, bool calendarClock) {
  int code = 0;
  // With no TIME the clock is read and printed; only the calendar clock needs preparing.
  if (args.size() == 1) {
    simpc::Machine m{};
    if (!loadOrReport(&m, &code) || (calendarClock && !prepareCalendar(m, &code))) return code;
    const int64_t now = simpc::machineNow(m);
    const int64_t value = calendarClock ? simpc::readCalendar(m, now) : simpc::readDos(m, now);
    std::printf("%s\n", simpc::formatTimeText(value).c_str());
    return 0;
  }
  int64_t value = 0;
  if (!parseTimeFrom(args, 1, &value)) return usage("bad time; expected YYYY-MM-DD hh:mm:ss[.cc], 1980 to 2099");
  std::string why;
  update(
      [&](simpc::Machine& m, std::vector<std::string>&) {
        const int64_t now = simpc::machineNow(m);
        if (calendarClock) {
          // why is filled only when the host refuses the set; it is reported after the update.
          simpc::setCalendar(m, now, value, &why);
        } else {
          simpc::setDos(m, now, value, &why);
        }
      },
      &code);
  return code == 0 && !why.empty() ? refusal(why) : code;
}

int runAdvance(const Args& args) {
  int64_t micros = 0;
  if (args.size() != 2 || !parseSeconds(args[1], &micros)) {
    return usage("advance needs SECONDS, a number with up to two decimals");
  }
  int code = 0;
  bool live = false;
  bool hardware = false;
  bool beyond = false;
  update(
      [&](simpc::Machine& m, std::vector<std::string>&) {
        // A clock source that does not advance leaves the machine unchanged; the reason is
        // reported after the update.
        live = !simpc::clockSourceOf(m).advances;
        hardware = m.mode == simpc::MachineMode::hardware;
        if (live) return;
        // The clocks hold only what DOS can: the last moment of 2099. The
        // check comes first, so machine time itself never runs out of range.
        const int64_t last = simpc::lastClockMicros;
        const int64_t now = m.virtualNowMicros;
        // A calendar clock that gains gets there sooner than the advance.
        const int64_t calendarGain = micros + simpc::driftMicros(micros, m.driftPpb);
        // Example: with the DOS clock 10 s before the last moment, advancing 10 s is allowed,
        // since 10 is not more than 10, and 11 s is refused; the calendar clock is checked with
        // its drift added.
        beyond = calendarGain > last - simpc::readCalendar(m, now) || micros > last - simpc::readDos(m, now);
        if (!beyond) m.virtualNowMicros += micros;
      },
      &code);
  if (code == 0 && beyond) {
    std::fprintf(stderr, "simpc: advance: a clock would pass 2099-12-31 23:59:59.99, the last time DOS holds\n");
    return exitUsage;
  }
  // Hardware is tested before live, so a hardware machine gets its own message even if its clock
  // source also does not advance.
  if (code == 0 && hardware) {
    std::fprintf(stderr, "simpc: advance: the machine is in hardware mode; its clocks are this PC's RTC and "
                         "system clock, which run on their own\n");
    return exitFailed;
  }
  if (code == 0 && live) {
    std::fprintf(stderr, "simpc: advance: the machine is in live mode; its clocks follow the host\n");
    return exitFailed;
  }
  return code;
}

// Drift and true time belong to the simulated clocks; a hardware machine's
// RTC drifts by itself, against a truth no one here knows.
int refuseHardware(const std::string& command) {
  std::fprintf(stderr, "simpc: %s: the machine is in hardware mode; its RTC drifts by itself\n", command.c_str());
  return exitUsage;
}

int runDrift(const Args& args) {
  int64_t ppb = 0;
  // Zero or one argument: none reads the drift, one sets it.
  if (args.size() > 2 || (args.size() == 2 && !parsePpm(args[1], &ppb))) {
    return usage("drift takes PPM, -100000 to 100000 with up to three decimals");
  }
  int code = 0;
  if (args.size() == 1) {
    simpc::Machine m{};
    if (!loadOrReport(&m, &code)) return code;
    // A source that keeps no drift is refused before anything is printed.
    if (!simpc::clockSourceOf(m).keepsDrift) return refuseHardware("drift");
    std::printf("%s\n", ppmText(m.driftPpb).c_str());
    return 0;
  }
  bool hardware = false;
  update(
      [&](simpc::Machine& m, std::vector<std::string>&) {
        hardware = !simpc::clockSourceOf(m).keepsDrift;
        // Drift is set at the current machine time, so time already passed keeps the drift it ran
        // with.
        if (!hardware) simpc::setDrift(m, simpc::machineNow(m), ppb);
      },
      &code);
  return code == 0 && hardware ? refuseHardware("drift") : code;
}

int runTruth(const Args& args) {
  if (args.size() != 1) return usage("truth takes no arguments");
  simpc::Machine m{};
  int code = 0;
  if (!loadOrReport(&m, &code)) return code;
  if (!simpc::clockSourceOf(m).keepsDrift) return refuseHardware("truth");
  std::printf("%s\n", simpc::formatTimeText(simpc::trueTime(m, simpc::machineNow(m))).c_str());
  return 0;
}

int runPassword(const Args& args) {
  if (args.size() != 2) return usage("password needs TEXT or --none");
  const std::string& text = args[1];
  const bool none = text == "--none";
  // --none bypasses the length check; any other text must be 1 to passwordSize bytes.
  if (!none && (text.empty() || text.size() > simpc::passwordSize)) {
    return usage("a password is 1 to 8 bytes");
  }
  uint8_t password[simpc::passwordSize];
  // The password is padded with spaces to its full size: "abc" becomes "abc" followed by five
  // spaces.
  std::memset(password, ' ', sizeof password);
  // For --none no bytes are copied, leaving all spaces; that buffer is not used on this path.
  std::memcpy(password, text.data(), none ? 0 : text.size());
  int code = 0;
  std::string error;
  update(
      [&](simpc::Machine& m, std::vector<std::string>&) {
        if (none) {
          // A zeroed hash is what show and reportReplaced read as no password set.
          std::memset(m.passwordHash, 0, sizeof m.passwordHash);
        } else if (!simpc::setPassword(m, password, &error)) {
          // The change sets code itself when setPassword refuses; update sets it only when the
          // machine cannot be updated.
          code = exitFailed;
        }
      },
      &code);
  // setPassword's error is printed here, after update has finished.
  if (!error.empty()) std::fprintf(stderr, "simpc: password: %s\n", error.c_str());
  return code;
}

int runWindows(const Args& args) {
  bool on = false;
  if (args.size() != 2 || !parseSwitch(args[1], &on)) return usage("windows needs on or off");
  int code = 0;
  update([&](simpc::Machine& m, std::vector<std::string>&) { m.windows = on; }, &code);
  return code;
}

int runFault(const Args& args) {
  // names and bits are parallel arrays: names[i] selects bits[i].
  static const char* const names[5] = {"no-device", "no-ioctl", "short-read", "stopped-calendar", "stopped-dos"};
  static const uint8_t bits[5] = {simpc::faultNoDevice, simpc::faultNoIoctl, simpc::faultShortRead,
                                  simpc::faultStoppedCalendar, simpc::faultStoppedDos};
  bool on = false;
  if (args.size() != 3 || !parseSwitch(args[2], &on)) return usage("fault needs NAME and on or off");
  int which = -1;
  for (int i = 0; i < 5; ++i) {
    if (args[1] == names[i]) which = i;
  }
  if (which < 0) return usage("unknown fault: " + args[1]);
  int code = 0;
  // Only turning a stop fault on can be refused; turning any fault off, or turning on the others,
  // always goes through.
  const bool stopping = on && (bits[which] & (simpc::faultStoppedCalendar | simpc::faultStoppedDos)) != 0;
  bool refused = false;
  update(
      [&](simpc::Machine& m, std::vector<std::string>&) {
        // Decided inside the change from the loaded machine's clock source, so the refusal is
        // reported only after update succeeds.
        refused = stopping && !simpc::clockSourceOf(m).clocksStop;
        if (!refused) simpc::setFault(m, bits[which], on, simpc::machineNow(m));
      },
      &code);
  if (code == 0 && refused) {
    std::fprintf(stderr, "simpc: fault %s: the machine is in hardware mode; this PC's %s cannot be stopped\n",
                 names[which], bits[which] == simpc::faultStoppedCalendar ? "RTC" : "system clock");
    return exitFailed;
  }
  return code;
}

// Writes bytes to standard output and flushes them, so that what the log
// hands on counts as out only once it is.
bool writeOut(const char* bytes, size_t length) {
  // The flush is part of success, so a failure surfaces at the block that caused it.
  return std::fwrite(bytes, 1, length, stdout) == length && std::fflush(stdout) == 0;
}

int runLog(const Args& args) {
  bool clear = false;
  bool decoded = false;
  for (size_t i = 1; i < args.size(); ++i) {
    // Each flag may appear once; a repeat is a usage error like an unknown word.
    if (args[i] == "--clear" && !clear) {
      clear = true;
    } else if (args[i] == "--decoded" && !decoded) {
      decoded = true;
    } else {
      return usage("log takes only --clear and --decoded");
    }
  }
  std::string error;
  int printError = 0;
  std::string partial;  // --decoded: the start of a line that the next block ends
  const auto print = [&](const char* bytes, size_t length) {
    bool ok = true;
    if (!decoded) {
      ok = writeOut(bytes, length);
    } else {
      // Blocks may end mid-line. Example: with "a\nb" buffered, line "a" is printed with its
      // description and "b" waits for the next block's newline.
      partial.append(bytes, length);
      std::string out;
      size_t start = 0;
      for (size_t end = partial.find('\n'); end != std::string::npos; end = partial.find('\n', start)) {
        const std::string line = partial.substr(start, end - start);
        out += line + "\n";
        const std::string words = simpc::describeLogLine(line);
        // A line is followed by an indented description only when describeLogLine returns one.
        if (!words.empty()) out += "  " + words + "\n";
        start = end + 1;
      }
      partial.erase(0, start);
      ok = writeOut(out.data(), out.size());
    }
    // errno is saved at the moment the write failed, before later calls can change it.
    if (!ok) printError = errno;
    return ok;
  };
  if (simpc::streamLog(print, clear, &error)) return 0;
  // With no print failure recorded, the failure came from reading the log itself.
  if (printError == 0) return machineError(error);
  std::fprintf(stderr, "simpc: the output could not be written: %s\n", std::strerror(printError));
  if (clear) std::fprintf(stderr, "simpc: log not cleared\n");
  std::clearerr(stdout);  // said once, here
  return exitOutputFailed;
}

int runInstall(const Args& args) {
  if (args.size() != 2) return usage("install needs FILE");
  std::FILE* file = std::fopen(args[1].c_str(), "rb");
  if (file == nullptr) {
    std::fprintf(stderr, "simpc: %s: %s\n", args[1].c_str(), std::strerror(errno));
    return exitFailed;
  }
  // One byte more than an image, so that a file longer than imageSize shows in got.
  std::vector<uint8_t> bytes(simpc::imageSize + 1);
  const size_t got = std::fread(bytes.data(), 1, bytes.size(), file);
  // Read failure is taken before fclose, since the stream cannot be asked afterwards.
  const bool readFailed = std::ferror(file) != 0;
  std::fclose(file);
  simpc::DriverSettings settings{};
  char hash[simpc::passwordHashCapacity];
  // Stands as the reason when the read failed and decodeImage was never called.
  std::string reason = "cannot be read";
  if (readFailed || !simpc::decodeImage(bytes.data(), got, &settings, hash, &reason)) {
    std::fprintf(stderr, "simpc: %s: not a valid driver image: %s\n", args[1].c_str(), reason.c_str());
    return exitFailed;
  }
  int code = 0;
  update(
      [&](simpc::Machine& m, std::vector<std::string>&) {
        // The copy is loaded where the resident driver already lies.
        settings.driverSegment = m.driver.driverSegment;
        // The reported size is set to the resident image's size, whatever the decoded settings
        // held.
        settings.driverSize = static_cast<uint16_t>(simpc::imageSize);
        m.driver = settings;
        std::memcpy(m.passwordHash, hash, sizeof hash);
      },
      &code);
  return code;
}

// args excludes the program name, so args[0] is the subcommand and each run* function checks its
// own argument count.
int runCommand(const Args& args) {
  if (args.empty()) return usage("a subcommand is needed");
  const std::string& command = args[0];
  if (command == "--help" || command == "-h") {
    std::fputs(usageText, stdout);
    return 0;
  }
  if (command == "--version") {
    std::printf("simpc %s\n", version);
    return 0;
  }
  if (command == "init") return runInit(args);
  if (command == "show") return runShow(args);
  if (command == "status") return runStatus(args);
  if (command == "load") return runLoad(args);
  if (command == "calendar") return runClock(args, true);
  if (command == "dos") return runClock(args, false);
  if (command == "advance") return runAdvance(args);
  if (command == "drift") return runDrift(args);
  if (command == "truth") return runTruth(args);
  if (command == "password") return runPassword(args);
  if (command == "windows") return runWindows(args);
  if (command == "fault") return runFault(args);
  if (command == "log") return runLog(args);
  if (command == "install") return runInstall(args);
  return usage("unknown subcommand: " + command);
}

}  // namespace

// Every result passes through finish, so a failed write to standard output changes a 0 exit code
// on every path.
int main(int argc, char** argv) { return finish(runCommand(Args(argv + 1, argv + argc))); }
