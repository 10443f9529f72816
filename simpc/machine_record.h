// The simulated PC's record and its clocks.
//
// Time: in live and virtual mode each clock is kept as an anchor, its value
// (civil microseconds, see civil.h) at a moment of machine time. Machine time
// is the host's real time in microseconds since 1970 (live mode) or a stored
// counter that moves only on readings and `simpc advance` (virtual mode). A
// stopped clock (fault) reads its anchor value. The calendar clock may drift:
// it runs at (1 + driftPpb * 1e-9) seconds per second of true time, which is
// machine time plus trueOffsetMicros (so the host's UTC in live mode, and in
// virtual mode what a calendar clock never set and never drifting would
// show); a set gives the clock a value, never a rate. In hardware mode the clocks
// are the host's RTC and system clock (clock_hardware.h). Each mode is a
// clock source (clock_source.h).
#pragma once

#include <cstdint>
#include <string>

namespace simpc {

// Fault bits of Machine::faults.
inline constexpr uint8_t faultNoDevice = 0x01;         // opening CLOCK$ fails with DOS error 2
inline constexpr uint8_t faultNoIoctl = 0x02;          // IOCTL calls fail with DOS error 1
inline constexpr uint8_t faultShortRead = 0x04;        // a status read returns 64 bytes at most
inline constexpr uint8_t faultStoppedCalendar = 0x08;  // the calendar clock stands still
inline constexpr uint8_t faultStoppedDos = 0x10;       // the DOS clock stands still
inline constexpr uint8_t faultMask = 0x1F;

// optionFlags bits that the simulated driver acts on.
inline constexpr uint16_t optionBackwardLimit = 0x8000;
inline constexpr uint16_t optionForwardLimit = 0x4000;
inline constexpr uint16_t optionNoTimeChanges = 0x2000;
inline constexpr uint16_t optionPassword = 0x1000;
inline constexpr uint16_t optionDisplay = 0x0800;
inline constexpr uint16_t optionDisplay24Hour = 0x0400;
inline constexpr uint16_t optionDaylight = 0x0200;

// A zone as the driver holds it: UTC = local time + offset (hours, minutes
// and seconds, each signed); the name is 32 bytes with no terminator.
struct ZoneSetting {
  int16_t offsetHours;
  int16_t offsetMinutes;
  int16_t offsetSeconds;
  uint8_t name[32];
};

// Every setting of the driver: the status record's fields other than the
// calendar time, in the record's order.
struct DriverSettings {
  int16_t connection;        // 0 none, 1 writes, 2 writes and periodic reads, 3 all
  uint16_t optionFlags;      // option* bits above; the others are only stored
  ZoneSetting standardZone;
  ZoneSetting daylightZone;  // in effect while optionDaylight is set
  int16_t backwardLimit[3];  // hours, minutes, seconds
  int16_t forwardLimit[3];   // hours, minutes, seconds
  int16_t displayX;          // column, first = 0
  int16_t displayY;          // row, top = 0
  int16_t displayAttribute;  // background bits 4-7, text bits 0-3
  uint8_t driverVersion[6];  // text, NUL filled
  int16_t clockType;         // index of the clock-type table
  uint16_t clockBase;
  uint16_t readOffset;
  uint16_t write0Offset;
  uint16_t write1Offset;
  uint16_t driverSegment;    // where the resident image lies (segment:0)
  uint16_t driverSize;       // bytes of the resident image as reported
};

// A clock: it showed valueMicros (civil microseconds) at machine time
// referenceMicros.
struct ClockAnchor {
  int64_t valueMicros;
  int64_t referenceMicros;
};

// A crypt(3) hash string, NUL-terminated; empty when no password is set.
inline constexpr size_t passwordHashCapacity = 128;
// The RTC device path of a hardware machine, NUL-terminated.
inline constexpr size_t rtcDeviceCapacity = 64;

// Hardware mode: what the machine learned of its RTC, kept so that later runs
// start right (see clock_hardware.h). All zero on a new machine.
struct RtcKnowledge {
  // From an RTC_SET_TIME call to the RTC's first change of second, as a set's
  // own verification measured it; 0 while not learned (rtcSetDelayMicros).
  int64_t setDelayMicros;
  // A set keeps the RTC's running divider: its changes of second stay where
  // they were, whatever the timing of the write (the kernel on AMD and Hygon).
  bool keepsPhase;
  // Added to every reading of the RTC: where its changes of second cannot be
  // moved, they lie this far from the set time's second boundaries (within
  // +-half a second). 0 where the chip takes its phase from the set.
  int64_t offsetMicros;
  // The fingerprint of the last set or learning of the phase: in the host's
  // boot bootId (a hash of its boot id; 0 none), the RTC began a second at
  // monotonic moment edgeMonotonic showing edgeValue (civil microseconds).
  uint64_t bootId;
  int64_t edgeMonotonic;
  int64_t edgeValue;
  // The system clock (UTC, microseconds since 1970) when a run found the
  // phase moved since the fingerprint: another program set the RTC. 0 when
  // none did since the last set made here.
  int64_t otherWriterFoundMicros;
};

// Where a machine's clocks come from; each mode is a clock source
// (clock_source.h).
enum class MachineMode : uint8_t {
  live,         // anchored clocks on the host's real time
  virtualTime,  // anchored clocks on a stored time that only readings and `simpc advance` move
  hardware,     // the host's RTC and system clock
};

struct Machine {
  MachineMode mode;
  int64_t stepMicros;        // virtual mode: machine time added before each reading, >= 0
  int64_t virtualNowMicros;  // virtual mode: the machine time
  ClockAnchor calendar;      // UTC
  ClockAnchor dos;           // local time
  int64_t lastResetMicros;   // machine time of the last mode-2 reset of the DOS clock
  bool windows;              // Windows active for the multiplex query
  uint8_t faults;            // fault* bits
  DriverSettings driver;
  char passwordHash[passwordHashCapacity];
  char rtcDevice[rtcDeviceCapacity];  // hardware mode: the calendar clock's device
  // Hardware mode: a command put the driver into connection mode 3, so the
  // next DOS read sets the system clock from the RTC once (this is how S=C
  // sets it); other DOS reads never set it (see dosReading).
  bool systemClockSyncPending;
  RtcKnowledge rtc;  // hardware mode; all zero otherwise
  // While a program's sequence has the driver in a temporary connection mode
  // (TYM's S=C, S=D and daylight switch): restoring is set, and
  // connectionToRestore (0-3) is the mode to return to. A run killed in the
  // sequence leaves them for the next run to put back
  // (restoreInterruptedConnection, driver.h).
  bool restoring;
  int16_t connectionToRestore;

  // Live and virtual mode (both zero in hardware mode, where the RTC drifts
  // by itself): the calendar clock's drift against true time in parts per
  // billion, positive when it gains, within +-maxDriftPpb; and true time as
  // civil microseconds (UTC) minus machine time: 0 in live mode.
  int64_t driftPpb;
  int64_t trueOffsetMicros;

  // --- kept by the storage, not by a change (updateMachine sets it) ---
  // Bytes of the log file that belong to this state (see the log above);
  // logLengthUnknown in a state of a format before it, whose log counts as
  // the file stands.
  uint64_t logLength;
};
inline constexpr uint64_t logLengthUnknown = UINT64_MAX;

// Every moment a machine keeps (machine time, a clock's anchor, true time's
// offset, what hardware mode learned of its RTC) lies within +-this many
// microseconds: 2200-01-01 on the civil scale, and 1740 back. The clocks
// themselves show only 1980 to 2099 (civil.h); the margin is for machine
// time, which starts at 0 in virtual mode and at the host's boot in
// hardware mode. Sums of a few such moments cannot overflow.
inline constexpr int64_t timeLineLimitMicros = 7258118400LL * 1000000;
// The longest step of a virtual reading: 10000 seconds.
inline constexpr int64_t maxStepMicros = 10000LL * 1000000;

// The largest drift, either way: 100000 ppm, a tenth of a second per second.
inline constexpr int64_t maxDriftPpb = 100000000;

// Host real time, microseconds since 1970-01-01 UTC.
int64_t hostNowMicros();
// The machine time now (see clock_source.h; not advanced here).
int64_t machineNow(const Machine& machine);
// Virtual mode: move machine time on by the step, as every reading by a
// program does first (never beyond timeLineLimitMicros, where time stands).
// Returns the machine time of the reading.
int64_t beginReading(Machine& machine);

int64_t readClock(const ClockAnchor& clock, bool stopped, int64_t now);
// The clocks through the machine's clock source (clock_source.h). A reading
// never lies outside the clocks' range (civil.h): a clock that reached an end
// stands there until it is set. A set
// returns false when the host refuses it: the clock is then unchanged and
// *why (when not null) says which clock could not be set and why.
int64_t readCalendar(const Machine& machine, int64_t now);
int64_t readDos(const Machine& machine, int64_t now);
bool setCalendar(Machine& machine, int64_t now, int64_t valueMicros, std::string* why = nullptr);
bool setDos(Machine& machine, int64_t now, int64_t valueMicros, std::string* why = nullptr);
// Switches fault bits; the clocks read the same before and after.
void setFault(Machine& machine, uint8_t fault, bool on, int64_t now);
// True time (UTC, civil microseconds) at machine time now.
int64_t trueTime(const Machine& machine, int64_t now);
// What a clock running at 1 + ppb * 1e-9 gains over elapsed microseconds of
// true time, beyond elapsed itself (truncated toward zero; no overflow for
// any elapsed time and |ppb| <= maxDriftPpb).
int64_t driftMicros(int64_t elapsedMicros, int64_t ppb);
// A new drift rate from now on: the calendar clock keeps the value it shows
// now, so the error gathered so far stays. Live and virtual mode only.
void setDrift(Machine& machine, int64_t now, int64_t ppb);

// The driver settings of a new machine: mode 3, flags 0x0400, display 72/0
// attribute 0x1F, the project's version (project_version.h), NUL filled,
// zones empty with zero offsets.
DriverSettings defaultDriverSettings();
// A new machine. Live mode: calendar = host UTC, DOS = host local time, the
// standard zone = the host's current zone. Virtual mode: machine time 0,
// calendar 1993-05-01 12:00:00.50 and DOS the same (zero offsets). No drift;
// true time starts where the calendar clock does.
Machine newMachine(bool virtualMode, int64_t stepMicros);

}  // namespace simpc
