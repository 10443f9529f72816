// The simulated PC: its record, its clocks, and its storage on disk.
//
// One machine is one directory: SIMPC_DIR, or when that is unset or empty
// $XDG_STATE_HOME/simpc (when that is an absolute path), or ~/.local/state/simpc
// ($HOME's; /.local/state/simpc when HOME is unset or empty, as no user
// database is looked up). It holds
//   state  the machine record, see encodeState. A change is kept either by
//          replacing the file (a temporary under an unpredictable name,
//          fsync, rename, fsync of the directory) or, for a program's clock
//          reading, by one write in place; either way a process killed at
//          any moment leaves the old record or the new;
//   lock   the advisory lock (flock) that makes every access atomic;
//   log    the driver's log, one LF-ended line per IOCTL write or DOS set.
//          Only its first Machine::logLength bytes are the machine's: the
//          state that holds a change also holds the log's length with that
//          change's lines, so a process killed between the two leaves lines
//          of a change that never took place beyond it, which no reader
//          shows and the next change cuts off.
// A missing directory or state is created with the defaults of a new live
// machine (every directory made on the way 0700, every file 0600); a state
// that cannot be read is an error, never reset.
// The directory must be the user's own (the effective user's) and writable
// by no one else, as ssh insists for a home; otherwise every access fails
// with the reason. Its files are opened never through a symbolic link and
// only when they are regular files, and the state is read no further than a
// state can be long, so a planted link, FIFO, device or huge file is refused
// at once. Temporaries left by a killed process are removed by a later one.
// A process that waits for the lock says so on standard error after a
// second ("waiting for the simulated PC held by process N") and gives up
// after 30 seconds.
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
#include <functional>
#include <string>
#include <vector>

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

struct Machine {
  bool virtualMode;
  bool hardwareMode;         // the host's RTC and system clock (virtualMode is then false)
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

// The largest drift, either way: 100000 ppm, a tenth of a second per second.
inline constexpr int64_t maxDriftPpb = 100000000;

// Host real time, microseconds since 1970-01-01 UTC.
int64_t hostNowMicros();
// The machine time now (see clock_source.h; not advanced here).
int64_t machineNow(const Machine& machine);
// Virtual mode: move machine time on by the step, as every reading by a
// program does first. Returns the machine time of the reading.
int64_t beginReading(Machine& machine);

int64_t readClock(const ClockAnchor& clock, bool stopped, int64_t now);
// The clocks through the machine's clock source (clock_source.h). A set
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

// The state file's bytes, little-endian: "SIMPCST\n", format version (u32),
// payload length (u32), payload, FNV-1a checksum of the payload (u32).
// Format 2 added the hardware mode; a format 1 state reads as its live or
// virtual machine. Format 3 appends the drift block (driftPpb and
// trueOffsetMicros, 16 bytes) and the log's length (u64); an older state
// reads with no drift, in virtual mode true time at the calendar clock's
// value as loaded, and logLengthUnknown.
std::vector<uint8_t> encodeState(const Machine& machine);
// Fails with a reason (truncated, foreign, newer format, corrupt ...).
bool decodeState(const uint8_t* bytes, size_t length, Machine* machine, std::string* reason);

// The machine directory as the environment names it.
std::string machineDirectory();

// Loads the machine (creating it when missing). In one process the loaded
// record is kept, and while a stat and one read of the state file show it
// unchanged it is returned without taking the lock, so repeated pure reads
// stay cheap. On failure the error is "PATH: reason".
bool loadMachine(Machine* machine, std::string* error);

// How updateMachine keeps a change that logs nothing. A program's clock
// reading (virtual time, or the DOS clock in connection mode 3) comes up to a
// thousand times a second and is written in place without fsync; simpc's own
// changes replace the state file and reach the disk. A change that logs is
// always kept durably.
enum class Keep { reading, durable };

// Runs change on the machine under the exclusive lock, saves the record when
// it changed, and appends the log lines that change added (each without its
// LF). The log lines and the change are kept together, in one replacement of
// the state (which holds the log's new length): a failure leaves the machine
// and its log as they were, except that a failure to sync the directory
// after the new state is in place is reported with both kept. *kept (when
// not null) tells which: true when the change is in the state, also when
// the result is false for that late failure; false when the lock, the
// state or the log could not be used and nothing changed. The change's own
// logLength is ignored.
using MachineChange = std::function<void(Machine& machine, std::vector<std::string>& logLines)>;
bool updateMachine(const MachineChange& change, std::string* error, Keep keep = Keep::reading,
                   bool* kept = nullptr);

// What replaceMachine found in place of the new machine.
struct ReplacedMachine {
  bool existed = false;   // there was a state
  bool readable = false;  // and it could be read: machine holds it
  Machine machine{};
  std::string problem;    // an existing state that could not be read: "PATH: reason"
};

// Replaces the machine by the given record (an unreadable state is
// overwritten) and empties the log. *replaced (when not null) tells what was
// there, read under the same lock.
bool replaceMachine(const Machine& machine, std::string* error, ReplacedMachine* replaced = nullptr);

// Hands the log, as the state stands (its first logLength bytes), to sink
// block by block; sink returns true only once the bytes are out (written,
// not buffered), false for a failed write, which ends the streaming. When
// clear is set and every block went out, exactly the lines handed out are
// then removed from the log: lines that changes appended meanwhile stay,
// and a log that a reset or another clear replaced meanwhile is left alone.
// The removal replaces the log file (a temporary renamed over it) and then
// the state with the log's new length; killed between the two, the state
// counts more than the log holds, which a reader allows for. Nothing is
// removed when a block did not go out, so a reader that went away loses no
// line. The lock is not held while sink runs, so a slow reader holds up no
// one.
using LogSink = std::function<bool(const char* bytes, size_t length)>;
bool streamLog(const LogSink& sink, bool clear, std::string* error);
// The whole log in memory, as streamLog gives it.
bool readLog(std::string* text, bool clear, std::string* error);

// How long a process waits for the machine's lock before it says so, and
// before it gives up with an error (1 and 30 seconds unless set here).
void setLockWait(int64_t noticeAfterMicros, int64_t giveUpAfterMicros);

}  // namespace simpc
