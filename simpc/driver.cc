/*
 * Turns a machine's driver settings into the 132-byte status record and the CLOCK$ image and back
 * again. It obeys the six write commands on those settings and logs each write with its password
 * bytes masked, then reads such a log line back into words. DOS clock reads and writes follow the
 * connection mode: mode 0 leaves the calendar clock alone, mode 2 resyncs the DOS clock after a
 * minute, mode 3 follows the calendar on each read, and a write in any mode but 0 sets both clocks
 * or neither. Every time change is checked first against the clock range and then against the
 * option flags' limits. Passwords are kept only as crypt hashes, and the last comparison is cached
 * in one slot for the whole process.
 */
#include "simpc/driver.h"

#include <crypt.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "simpc/civil.h"
#include "simpc/clock_source.h"

namespace simpc {

namespace {

// putRecord's last word lies at bytes 130-131, so the record must be exactly 132 bytes for every
// offset to fit.
static_assert(statusRecordSize == 132, "the status record is a 132-byte wire format");

inline constexpr uint16_t deviceAttribute = 0x8008;  // character device, clock device
// These are header words of the image that encodeImage writes; decodeImage checks only the
// attribute, the device name and the layout version.
inline constexpr uint16_t residentLinkOffset = 0x0023;
inline constexpr uint16_t residentLinkSegment = 0x0070;
inline constexpr uint16_t strategyOffset = 0x0180;
inline constexpr uint16_t interruptOffset = 0x018B;
inline constexpr uint16_t imageLayoutVersion = 1;
// The settings record starts at 32 and its 132 bytes end at 164, where the password flag byte
// sits; the hash follows at 165.
inline constexpr size_t imageSettingsAt = 32;
inline constexpr size_t imagePasswordFlagAt = 164;
inline constexpr size_t imageHashAt = 165;
inline constexpr uint8_t deviceName[8] = {'C', 'L', 'O', 'C', 'K', '$', ' ', ' '};
// The hash must end before the strategy entry byte, or the far return that encodeImage writes
// there would overwrite it.
static_assert(imageHashAt + passwordHashCapacity <= strategyOffset, "the settings precede the code");
static_assert(interruptOffset < imageSize, "the entry points lie inside the image");

// Little-endian: 0x1234 is written as the bytes 34 12.
void putU16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v & 0xFF);
  p[1] = static_cast<uint8_t>(v >> 8);
}
void putI16(uint8_t* p, int16_t v) { putU16(p, static_cast<uint16_t>(v)); }
uint16_t getU16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
// Two's complement, written out rather than left to a conversion.
int16_t getI16(const uint8_t* p) {
  const int32_t u = getU16(p);
  // For example, 0xFFFE (65534) becomes 65534 - 65536 = -2.
  return static_cast<int16_t>(u >= 0x8000 ? u - 0x10000 : u);
}

// A zone is three signed words (hours, minutes, seconds) followed by the name bytes from offset 6;
// getZone reads the same layout back.
void putZone(uint8_t* p, const ZoneSetting& z) {
  putI16(p, z.offsetHours);
  putI16(p + 2, z.offsetMinutes);
  putI16(p + 4, z.offsetSeconds);
  std::memcpy(p + 6, z.name, sizeof z.name);
}
ZoneSetting getZone(const uint8_t* p) {
  ZoneSetting z{};
  z.offsetHours = getI16(p);
  z.offsetMinutes = getI16(p + 2);
  z.offsetSeconds = getI16(p + 4);
  std::memcpy(z.name, p + 6, sizeof z.name);
  return z;
}

// The record with the settings and the given calendar fields (7 words).
void putRecord(uint8_t* out, const DriverSettings& s, const int16_t calendar[7]) {
  putI16(out + 0, s.connection);
  putU16(out + 2, s.optionFlags);
  // Calendar words sit at 4-17 in the order encodeStatus fills them: year, month, day, hour,
  // minute, second, hundredths.
  for (int i = 0; i < 7; ++i) putI16(out + 4 + 2 * i, calendar[i]);
  putZone(out + 18, s.standardZone);
  putZone(out + 56, s.daylightZone);
  for (int i = 0; i < 3; ++i) {
    putI16(out + 94 + 2 * i, s.backwardLimit[i]);
    putI16(out + 100 + 2 * i, s.forwardLimit[i]);
  }
  putI16(out + 106, s.displayX);
  putI16(out + 108, s.displayY);
  putI16(out + 110, s.displayAttribute);
  std::memcpy(out + 112, s.driverVersion, sizeof s.driverVersion);
  putI16(out + 118, s.clockType);
  putU16(out + 120, s.clockBase);
  putU16(out + 122, s.readOffset);
  putU16(out + 124, s.write0Offset);
  putU16(out + 126, s.write1Offset);
  putU16(out + 128, s.driverSegment);
  putU16(out + 130, s.driverSize);
}

// Reads every settings field of putRecord's layout but skips the calendar words at 4-17, which
// decodeStatus checks and converts itself.
DriverSettings getSettings(const uint8_t* in) {
  DriverSettings s{};
  s.connection = getI16(in + 0);
  s.optionFlags = getU16(in + 2);
  s.standardZone = getZone(in + 18);
  s.daylightZone = getZone(in + 56);
  for (int i = 0; i < 3; ++i) {
    s.backwardLimit[i] = getI16(in + 94 + 2 * i);
    s.forwardLimit[i] = getI16(in + 100 + 2 * i);
  }
  s.displayX = getI16(in + 106);
  s.displayY = getI16(in + 108);
  s.displayAttribute = getI16(in + 110);
  std::memcpy(s.driverVersion, in + 112, sizeof s.driverVersion);
  s.clockType = getI16(in + 118);
  s.clockBase = getU16(in + 120);
  s.readOffset = getU16(in + 122);
  s.write0Offset = getU16(in + 124);
  s.write1Offset = getU16(in + 126);
  s.driverSegment = getU16(in + 128);
  s.driverSize = getU16(in + 130);
  return s;
}

// Each part is checked on its own and the signs need not agree, so -1 hour with +30 minutes
// passes.
bool isZoneInRange(const ZoneSetting& z) {
  return z.offsetHours >= -23 && z.offsetHours <= 23 && z.offsetMinutes >= -59 && z.offsetMinutes <= 59 &&
         z.offsetSeconds >= -59 && z.offsetSeconds <= 59;
}

// A limit is a non-negative hh:mm:ss; its direction comes from whether it is the backward or the
// forward field.
bool isLimitInRange(const int16_t limit[3]) {
  return limit[0] >= 0 && limit[0] <= 23 && limit[1] >= 0 && limit[1] <= 59 && limit[2] >= 0 && limit[2] <= 59;
}

// For example, 01:30:00 gives 3600 + 1800 = 5400 seconds, expressed in microseconds.
int64_t limitMicros(const int16_t limit[3]) {
  return (int64_t{limit[0]} * 3600 + int64_t{limit[1]} * 60 + int64_t{limit[2]}) * microsPerSecond;
}

// The 8 password bytes as the text that is hashed: hex, so that NUL and
// any other byte take part.
std::string passwordPhrase(const uint8_t password[passwordSize]) {
  // The phrase is always twice passwordSize characters, so bytes 00 ff give "00ff".
  static const char digits[] = "0123456789abcdef";
  std::string phrase;
  for (size_t i = 0; i < passwordSize; ++i) {
    phrase += digits[password[i] >> 4];
    phrase += digits[password[i] & 0x0F];
  }
  return phrase;
}

// crypt_r's work area is tens of kilobytes: kept off the stack.
std::string cryptHash(const std::string& phrase, const char* setting) {
  auto data = std::make_unique<crypt_data>();
  const char* hash = crypt_r(phrase.c_str(), setting, data.get());
  // crypt_r reports failure with null or with a hash beginning with '*'; both come back as an
  // empty string, which every caller treats as failure.
  if (hash == nullptr || hash[0] == '*') return {};
  return hash;
}

// Returns true when all n bytes are NUL or all are blanks; n of 0 also gives true.
bool isBlankOrZero(const uint8_t* p, size_t n) {
  bool zero = true;
  bool blank = true;
  for (size_t i = 0; i < n; ++i) {
    zero = zero && p[i] == 0;
    blank = blank && p[i] == 0x20;
  }
  return zero || blank;
}

// A masked byte still takes two characters ("**"), so the byte count survives in the log line and
// parseLoggedBytes reads it back as -1.
void appendHex(std::string& text, const uint8_t* p, size_t n, bool masked) {
  static const char digits[] = "0123456789abcdef";
  for (size_t i = 0; i < n; ++i) {
    text += masked ? '*' : digits[p[i] >> 4];
    text += masked ? '*' : digits[p[i] & 0x0F];
  }
}

// The move is measured from the DOS clock's reading at now.
bool restrictionsAllow(const Machine& machine, int64_t now, int64_t localMicros) {
  return restrictionsAllowFrom(machine, readDos(machine, now), localMicros);
}

// Sets the DOS clock and, in modes 1-3, the calendar clock to localMicros,
// both or neither.
bool setBothClocks(Machine& machine, int64_t now, int64_t localMicros, std::string* why) {
  const DriverSettings& s = machine.driver;
  // The reading is taken before any set so that a failed calendar set can put the DOS clock back.
  const int64_t before = readDos(machine, now);
  // A DOS set gives hundredths. A DOS clock read exactly (a real PC's system
  // clock) that already shows that hundredth is not set back to its start:
  // S=D, which sets it to its own reading, would lose the time since, and so
  // would the calendar clock set from it, which then takes the DOS clock's
  // own time.
  const bool shown =
      clockSourceOf(machine).exactReadings && before >= localMicros && before - localMicros < microsPerHundredth;
  // When the hundredth is already shown, the DOS clock is left running; otherwise a failed DOS set
  // ends here with nothing changed.
  if (!shown && !setDos(machine, now, localMicros, why)) return false;
  // Connection 0 leaves the calendar clock alone. Other modes pass the local time on as UTC by
  // adding the zone offset, so with an offset of 5 hours, local 10:00 sets the calendar to 15:00.
  if (s.connection != 0) {
    if (!setCalendar(machine, now, (shown ? before : localMicros) + zoneOffsetMicros(s), why)) {
      // Half a set is no set: the DOS clock goes back to where it ran.
      setDos(machine, now, before);
      return false;
    }
    // lastResetMicros marks the last moment the clocks were brought together; mode 2 in dosReading
    // counts its 60 seconds from it.
    machine.lastResetMicros = now;
  }
  return true;
}

}  // namespace

void encodeStatus(const Machine& machine, int64_t now, uint8_t out[statusRecordSize]) {
  const CivilTime t = microsToCivil(readCalendar(machine, now));
  const int16_t calendar[7] = {static_cast<int16_t>(t.year),   static_cast<int16_t>(t.month),
                               static_cast<int16_t>(t.day),    static_cast<int16_t>(t.hour),
                               static_cast<int16_t>(t.minute), static_cast<int16_t>(t.second),
                               static_cast<int16_t>(t.microsecond / microsPerHundredth)};
  putRecord(out, machine.driver, calendar);
}

// Only the calendar words are checked; the settings are taken as they stand. On failure, *settings
// and *calendarMicros are left untouched.
bool decodeStatus(const uint8_t in[statusRecordSize], DriverSettings* settings, int64_t* calendarMicros,
                  std::string* reason) {
  int16_t c[7];
  for (int i = 0; i < 7; ++i) c[i] = getI16(in + 4 + 2 * i);
  if (c[0] < 1000 || c[0] > 9999 || !isValidDate(c[0], c[1], c[2]) || c[3] < 0 || c[3] > 23 || c[4] < 0 ||
      c[4] > 59 || c[5] < 0 || c[5] > 59 || c[6] < 0 || c[6] > 99) {
    *reason = "the calendar time is not a valid date and time";
    return false;
  }
  *settings = getSettings(in);
  *calendarMicros = civilToMicros(CivilTime{c[0], c[1], c[2], c[3], c[4], c[5], c[6] * 10000});
  return true;
}

// Each entry is the whole message length, counting the 8-byte password field and the code word; 0
// means there is no such command. For example, code 1 is 8 + 2 + 2 = 12, and code 2 is 10 plus two
// 38-byte zones, which makes 86.
size_t commandLength(uint16_t code) {
  static const size_t lengths[7] = {0, 12, 86, 12, 22, 16, 18};
  return code <= 6 ? lengths[code] : 0;
}

// The message holds the password field at 0-7, the code word at 8 and the arguments from 10. It
// returns false when the length, code, password or an argument is wrong, and in those cases no
// setting changes.
bool obeyCommand(Machine& machine, int64_t now, const uint8_t* message, size_t length) {
  (void)now;
  if (length < 10) return false;
  const uint16_t code = getU16(message + 8);
  if (commandLength(code) == 0 || length != commandLength(code)) return false;
  DriverSettings& s = machine.driver;
  // The password is checked before any argument is read, and only while the option flag is on;
  // passwordMatches also passes when no hash is stored.
  if ((s.optionFlags & optionPassword) != 0 && !passwordMatches(machine, message)) return false;
  const uint8_t* p = message + 10;
  switch (code) {
    case 1: {
      const int16_t mode = getI16(p);
      if (mode < 0 || mode > 3) return false;
      s.connection = mode;
      // Entering mode 3 arms one sync, but only for sources that ask for it; any other mode clears
      // a pending sync.
      machine.systemClockSyncPending = clockSourceOf(machine).syncOnModeThree && mode == 3;
      return true;
    }
    case 2: {
      const ZoneSetting standard = getZone(p);
      const ZoneSetting daylight = getZone(p + 38);
      if (!isZoneInRange(standard) || !isZoneInRange(daylight)) return false;
      s.standardZone = standard;
      s.daylightZone = daylight;
      return true;
    }
    case 3:
      // The flags are taken as given, with no check on which bits are set.
      s.optionFlags = getU16(p);
      return true;
    case 4: {
      int16_t backward[3];
      int16_t forward[3];
      for (int i = 0; i < 3; ++i) {
        backward[i] = getI16(p + 2 * i);
        forward[i] = getI16(p + 6 + 2 * i);
      }
      if (!isLimitInRange(backward) || !isLimitInRange(forward)) return false;
      std::memcpy(s.backwardLimit, backward, sizeof backward);
      std::memcpy(s.forwardLimit, forward, sizeof forward);
      return true;
    }
    case 5:
      s.displayX = getI16(p);
      s.displayY = getI16(p + 2);
      s.displayAttribute = getI16(p + 4);
      return true;
    case 6: {
      std::string error;
      // The command hashes the new bytes; on failure the error text is not kept, and the command
      // only reports false.
      return setPassword(machine, p, &error);
    }
    default:
      return false;
  }
}

// The line is "write ", then the message in hex, then "obeyed" or "refused". The password field is
// masked unless it is all zeros or all blanks, so that a missing password stays visible.
std::string writeLogLine(const uint8_t* message, size_t length, bool obeyed) {
  std::string line = "write ";
  const size_t field = length < passwordSize ? length : passwordSize;
  appendHex(line, message, field, !isBlankOrZero(message, field));
  size_t at = field;
  // The new password of code 6 is a secret wherever the message is cut.
  if (length >= 10 && getU16(message + 8) == 6) {
    appendHex(line, message + 8, 2, false);
    // If a code 6 message is cut short, for example to 14 bytes, only 4 new-password bytes exist,
    // and only those are masked.
    const size_t secret = length - 10 < passwordSize ? length - 10 : passwordSize;
    appendHex(line, message + 10, secret, !isBlankOrZero(message + 10, secret));
    at = 10 + secret;
  }
  // Whatever lies past the masked part is written plainly; for a full 18-byte code 6 message
  // nothing is left.
  appendHex(line, message + at, length - at, false);
  line += obeyed ? " obeyed" : " refused";
  return line;
}

namespace {

// A message read back from its log line: each byte, or -1 where it was
// masked.
using LoggedBytes = std::vector<int>;

// Only lowercase digits are accepted, which matches what appendHex writes.
int loggedHex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Bytes are appended to *bytes. A pair that mixes '*' with a digit, or holds any other character,
// fails the whole parse.
bool parseLoggedBytes(const std::string& hex, LoggedBytes* bytes) {
  if (hex.size() % 2 != 0) return false;
  for (size_t i = 0; i < hex.size(); i += 2) {
    if (hex[i] == '*' && hex[i + 1] == '*') {
      bytes->push_back(-1);
      continue;
    }
    const int high = loggedHex(hex[i]);
    const int low = loggedHex(hex[i + 1]);
    if (high < 0 || low < 0) return false;
    bytes->push_back(high << 4 | low);
  }
  return true;
}

// The word at offset, signed, when neither byte was masked.
bool loggedWord(const LoggedBytes& b, size_t at, int* value) {
  // The test at + 1 >= size rejects a word whose high byte lies past the end.
  if (at + 1 >= b.size() || b[at] < 0 || b[at + 1] < 0) return false;
  const int u = b[at] | b[at + 1] << 8;
  *value = u >= 0x8000 ? u - 0x10000 : u;
  return true;
}

std::string wordsOf(const LoggedBytes& b, size_t at) {
  int v = 0;
  return loggedWord(b, at, &v) ? std::to_string(v) : std::string("?");
}

// "hh:mm:ss" of three words, "-" before a negative one.
std::string hmsOf(const LoggedBytes& b, size_t at) {
  int h = 0;
  int m = 0;
  int s = 0;
  if (!loggedWord(b, at, &h) || !loggedWord(b, at + 2, &m) || !loggedWord(b, at + 4, &s)) return "?";
  const bool negative = h < 0 || m < 0 || s < 0;
  char text[48];
  // The sign is written once for the whole time, so -1, -30, 0 shows as "-01:30:00".
  std::snprintf(text, sizeof text, "%s%02d:%02d:%02d", negative ? "-" : "", negative ? -h : h, negative ? -m : m,
                negative ? -s : s);
  return text;
}

std::string zoneOf(const LoggedBytes& b, size_t at) {
  std::string name;
  // The name is bytes 6-37 of the zone. Reading stops at a NUL or at the end of the logged bytes,
  // and masked or non-printable bytes show as '?'.
  for (size_t i = at + 6; i < at + 38 && i < b.size() && b[i] != 0; ++i) {
    name += b[i] >= 0x20 && b[i] < 0x7F ? static_cast<char>(b[i]) : '?';
  }
  // For an all-blank name, npos + 1 wraps to 0 and the whole name is erased.
  name.erase(name.find_last_not_of(' ') + 1);  // TYM fills the name with blanks
  return "\"" + name + "\" offset " + hmsOf(b, at);
}

std::string flagsOf(const LoggedBytes& b, size_t at) {
  int v = 0;
  if (!loggedWord(b, at, &v)) return "?";
  const unsigned flags = static_cast<unsigned>(v) & 0xFFFFu;
  char hex[8];
  std::snprintf(hex, sizeof hex, "%04X", flags);
  static const struct {
    uint16_t bit;
    const char* name;
  } names[] = {{optionNoTimeChanges, "all time changes restricted"}, {optionBackwardLimit, "backward limit"},
               {optionForwardLimit, "forward limit"},   {optionPassword, "password protection"},
               {optionDisplay, "display on"},            {optionDisplay24Hour, "24-hour display"},
               {optionDaylight, "daylight saving time"}};
  std::string words;
  for (const auto& n : names) {
    // Bits missing from this table appear only in the hex digits.
    if ((flags & n.bit) != 0) words += (words.empty() ? "" : ", ") + std::string(n.name);
  }
  return std::string(hex) + " (" + (words.empty() ? "none" : words) + ")";
}

// The display attribute word as the two hex digits that D= takes.
std::string attributeOf(const LoggedBytes& b, size_t at) {
  int v = 0;
  if (!loggedWord(b, at, &v)) return "?";
  char hex[8];
  // The value is masked to 16 bits, so a word above 0xFF prints more than two digits.
  std::snprintf(hex, sizeof hex, "%02X", static_cast<unsigned>(v) & 0xFFFFu);
  return hex;
}

// Any masked byte means a password was given. Otherwise an all-NUL field counts as none, and so
// does an empty range, which reads as zeros.
std::string passwordFieldOf(const LoggedBytes& b, size_t at, size_t size) {
  bool zero = true;
  bool blank = true;
  for (size_t i = at; i < at + size && i < b.size(); ++i) {
    if (b[i] < 0) return "given (masked)";
    zero = zero && b[i] == 0;
    blank = blank && b[i] == 0x20;
  }
  return zero ? "none (zeros)" : blank ? "none (blanks)" : "given";
}

}  // namespace

// Reverses writeLogLine. Anything not of that form gives "". Otherwise the result describes the
// command, the state of the password field and the outcome. A length that doesn't fit the code is
// reported, not decoded.
std::string describeLogLine(const std::string& line) {
  static const std::string prefix = "write ";
  if (line.compare(0, prefix.size(), prefix) != 0) return "";
  // The hex run ends at the first space after the prefix, and the rest of the line is the outcome
  // word.
  const size_t space = line.find(' ', prefix.size());
  if (space == std::string::npos) return "";
  const std::string outcome = line.substr(space + 1);
  LoggedBytes b;
  if (!parseLoggedBytes(line.substr(prefix.size(), space - prefix.size()), &b)) return "";
  int code = -1;
  const bool hasCode = loggedWord(b, 8, &code);
  std::string what;
  if (!hasCode || code < 1 || code > 6) {
    what = "unknown command" + (hasCode ? " " + std::to_string(code) : std::string()) + ", " +
           std::to_string(b.size()) + " bytes";
  } else if (b.size() != commandLength(static_cast<uint16_t>(code))) {
    what = "command " + std::to_string(code) + " of " + std::to_string(b.size()) + " bytes, not " +
           std::to_string(commandLength(static_cast<uint16_t>(code)));
  } else {
    static const char* const connections[4] = {"disconnected", "writes only", "writes and periodic reads",
                                               "all writes and reads"};
    int mode = 0;
    switch (code) {
      case 1:
        loggedWord(b, 10, &mode);
        what = "set connection: mode " + wordsOf(b, 10) +
               (mode >= 0 && mode <= 3 ? std::string(" (") + connections[mode] + ")" : std::string());
        break;
      case 2:
        // The standard zone lies at 10-47 and the daylight zone at 48-85, each 38 bytes as in the
        // record.
        what = "set zones: standard " + zoneOf(b, 10) + ", daylight " + zoneOf(b, 48);
        break;
      case 3:
        what = "set option flags: " + flagsOf(b, 10);
        break;
      case 4:
        what = "set limits: backward " + hmsOf(b, 10) + ", forward " + hmsOf(b, 16);
        break;
      case 5:
        what = "set display: column " + wordsOf(b, 10) + ", row " + wordsOf(b, 12) + ", attribute " +
               attributeOf(b, 14);
        break;
      default:
        what = "set password: new password " + passwordFieldOf(b, 10, passwordSize);
        break;
    }
  }
  // The password field covers at most the first passwordSize bytes, and fewer for a shorter
  // message.
  return what + "; password field " + passwordFieldOf(b, 0, passwordSize < b.size() ? passwordSize : b.size()) +
         "; " + outcome;
}

bool setPassword(Machine& machine, const uint8_t password[passwordSize], std::string* error) {
  char setting[CRYPT_GENSALT_OUTPUT_SIZE];
  // A null prefix with a count of 0 asks libcrypt for its default hashing method and a fresh
  // random salt.
  if (crypt_gensalt_rn(nullptr, 0, nullptr, 0, setting, sizeof setting) == nullptr) {
    *error = "cannot make a password salt";
    return false;
  }
  const std::string hash = cryptHash(passwordPhrase(password), setting);
  // The hash must leave room for a terminating NUL within passwordHashCapacity.
  if (hash.empty() || hash.size() >= passwordHashCapacity) {
    *error = "cannot hash the password";
    return false;
  }
  // Clearing the buffer first leaves the new hash NUL-padded, with no bytes of a longer old hash
  // left behind.
  std::memset(machine.passwordHash, 0, sizeof machine.passwordHash);
  std::memcpy(machine.passwordHash, hash.data(), hash.size());
  return true;
}

namespace {

// The hash is made to be slow (tens of milliseconds): a run sends every
// command of a protected driver with the same password field, so the last
// comparison in this process is kept and not made again for the same hash
// and field. Nothing of it is stored outside the process.
struct PasswordCheck {
  std::string hash;                    // the stored hash compared with
  uint8_t password[passwordSize] = {};  // the field it was compared for
  bool matches = false;
};
// This is one process-wide slot, not tied to any machine; its hash string tells which stored hash
// it belongs to.
PasswordCheck lastPasswordCheck;

}  // namespace

bool passwordMatches(const Machine& machine, const uint8_t password[passwordSize]) {
  // An empty stored hash means no password, so any field matches.
  if (machine.passwordHash[0] == '\0') return true;
  PasswordCheck& last = lastPasswordCheck;
  // The cache is used only for the same stored hash and the same password bytes. Because
  // setPassword salts afresh, a new password changes the hash and misses the cache.
  if (!last.hash.empty() && last.hash == machine.passwordHash &&
      std::memcmp(last.password, password, passwordSize) == 0) {
    return last.matches;
  }
  const std::string hash = cryptHash(passwordPhrase(password), machine.passwordHash);
  last.hash = machine.passwordHash;
  std::memcpy(last.password, password, passwordSize);
  // Passing the stored hash as the setting reuses its salt, so an equal result means the same
  // password.
  last.matches = !hash.empty() && hash == machine.passwordHash;
  return last.matches;
}

// Both times are cut to hundredths first, so the move is what the DOS clock's display would show.
// For example, 10:00:00.005 to 09:59:59.999 becomes 10:00:00.00 to 09:59:59.99, a move of -10000
// µs. A move exactly equal to a limit is allowed.
bool restrictionsAllowFrom(const Machine& machine, int64_t fromMicros, int64_t localMicros) {
  const DriverSettings& s = machine.driver;
  const int64_t shownNow = floorDivide(fromMicros, microsPerHundredth) * microsPerHundredth;
  const int64_t shownNew = floorDivide(localMicros, microsPerHundredth) * microsPerHundredth;
  const int64_t move = shownNew - shownNow;
  if ((s.optionFlags & optionNoTimeChanges) != 0) return false;
  if ((s.optionFlags & optionBackwardLimit) != 0 && move < 0 && -move > limitMicros(s.backwardLimit)) return false;
  return (s.optionFlags & optionForwardLimit) == 0 || move <= limitMicros(s.forwardLimit);
}

// The daylight flag picks the zone. The offset is added to local time to give UTC in
// setBothClocks, and subtracted from the calendar's UTC in dosReading.
int64_t zoneOffsetMicros(const DriverSettings& s) {
  const ZoneSetting& z = (s.optionFlags & optionDaylight) != 0 ? s.daylightZone : s.standardZone;
  return (int64_t{z.offsetHours} * 3600 + int64_t{z.offsetMinutes} * 60 + int64_t{z.offsetSeconds}) *
         microsPerSecond;
}

// Modes 0 and 1 read the DOS clock as it runs. Mode 2 first resyncs it from the calendar clock
// once more than 60 s have passed since the last reset. Mode 3 follows the calendar clock on every
// read. A source's own dosReading replaces all of this.
int64_t dosReading(Machine& machine, int64_t now, std::string* why, bool* syncRefused) {
  const ClockSource& source = clockSourceOf(machine);
  if (source.dosReading != nullptr) return source.dosReading(machine, now, why, syncRefused);
  const int16_t mode = machine.driver.connection;
  // Local time from the calendar clock near an end of the range may lie
  // beyond it: the DOS clock stands at the end instead.
  const int64_t fromCalendar = clampToClockRange(readCalendar(machine, now) - zoneOffsetMicros(machine.driver));
  // A mode outside 0-3 (only `simpc load` can set one) acts as mode 3, as
  // the status report names it.
  if (mode < 0 || mode > 2) {
    const int64_t dos = readDos(machine, now);
    // Only a real change is stored, so that a pure read stays a read.
    if (dos == fromCalendar) return fromCalendar;
    // The DOS clock takes the calendar's time as a write would set it: a
    // move that the restrictions forbid leaves it, and the read tells its
    // own time, so that a program sees that the clocks were not set. A
    // difference within the hundredth shown is no move.
    const bool sameShown = floorDivide(dos, microsPerHundredth) == floorDivide(fromCalendar, microsPerHundredth);
    if (!sameShown && !restrictionsAllowFrom(machine, dos, fromCalendar)) return dos;
    // Unlike a write, a read sets only the DOS clock, since the calendar clock is where the time
    // came from.
    setDos(machine, now, fromCalendar);
    return fromCalendar;
  }
  // For example, with lastResetMicros at 0 and now at 61 s, the DOS clock is set and the count
  // restarts; at exactly 60 s there is no sync.
  if (mode == 2 && now - machine.lastResetMicros > 60 * microsPerSecond) {
    setDos(machine, now, fromCalendar);
    machine.lastResetMicros = now;
  }
  return readDos(machine, now);
}

namespace {

// Whether a DOS write to localMicros keeps both clocks it sets within their
// range: the DOS clock in local time, and in modes 1-3 the calendar clock
// in UTC. *why says which end would be passed.
bool withinClockRange(const Machine& machine, int64_t localMicros, std::string* why) {
  // In mode 0 a write leaves the calendar clock alone, so only the local time has to fit the
  // range.
  const bool passesOn = machine.driver.connection != 0;
  const int64_t utc = localMicros + zoneOffsetMicros(machine.driver);
  if (isInClockRange(localMicros) && (!passesOn || isInClockRange(utc))) return true;
  if (why != nullptr) {
    const bool dosOut = !isInClockRange(localMicros);
    *why = std::string("the set would take the ") + (dosOut ? "DOS clock" : "calendar clock") + " to " +
           formatTimeText(dosOut ? localMicros : utc) + ", outside 1980-01-01 00:00:00.00 to 2099-12-31 " +
           "23:59:59.99; refused";
  }
  return false;
}

}  // namespace

DosWrite dosWrite(Machine& machine, int64_t now, int64_t localMicros, std::string* why) {
  // The range check comes first and gives refused with a reason. The restrictions give ignored
  // without one. Only after both are the clocks touched.
  if (!withinClockRange(machine, localMicros, why)) return DosWrite::refused;
  if (!restrictionsAllow(machine, now, localMicros)) return DosWrite::ignored;
  return setBothClocks(machine, now, localMicros, why) ? DosWrite::obeyed : DosWrite::refused;
}

// All steps are composed on one reading of the DOS clock, so the restrictions compare the final
// time with the time before the first step. Any invalid step refuses the whole write before
// anything is set.
DosWrite dosWriteSteps(Machine& machine, int64_t now, const DosWriteStep* steps, size_t count, std::string* why) {
  const int64_t from = readDos(machine, now);
  int64_t local = from;
  for (size_t i = 0; i < count; ++i) {
    if (!steps[i].valid) return DosWrite::refused;
    local = steps[i].compose(local, steps[i].value);
  }
  if (!withinClockRange(machine, local, why)) return DosWrite::refused;
  if (!restrictionsAllowFrom(machine, from, local)) return DosWrite::ignored;
  return setBothClocks(machine, now, local, why) ? DosWrite::obeyed : DosWrite::refused;
}

void keepConnectionToRestore(Machine& machine, int16_t mode) {
  // A mode outside 0-3 is not kept, and restoring becomes false.
  machine.restoring = mode >= 0 && mode <= 3;
  machine.connectionToRestore = machine.restoring ? mode : 0;
}

void forgetConnectionToRestore(Machine& machine) {
  machine.restoring = false;
  machine.connectionToRestore = 0;
}

// The kept mode is always cleared, even when nothing is restored, so a second call does nothing;
// *leftIn is always filled. The function returns true and fills *logLine only when the kept mode
// differs from the current one.
bool restoreInterruptedConnection(Machine& machine, int16_t* leftIn, std::string* logLine) {
  const bool restoring = machine.restoring;
  const int16_t mode = machine.connectionToRestore;
  forgetConnectionToRestore(machine);
  *leftIn = machine.driver.connection;
  if (!restoring || mode == *leftIn) return false;
  machine.driver.connection = mode;
  // This follows the same sync rule as command 1 in obeyCommand.
  machine.systemClockSyncPending = clockSourceOf(machine).syncOnModeThree && mode == 3;
  *logLine = "restore connection " + std::to_string(mode) + " (an interrupted run left mode " +
             std::to_string(*leftIn) + ")";
  return true;
}

// The image is zero-filled, then given a device header, a settings record whose calendar words are
// all 0, the password flag and the hash; every other byte stays 0.
void encodeImage(const Machine& machine, uint8_t out[imageSize]) {
  std::memset(out, 0, imageSize);
  putU16(out + 0, residentLinkOffset);
  putU16(out + 2, residentLinkSegment);
  putU16(out + 4, deviceAttribute);
  putU16(out + 6, strategyOffset);
  putU16(out + 8, interruptOffset);
  std::memcpy(out + 10, deviceName, sizeof deviceName);
  putU16(out + 18, imageLayoutVersion);
  const int16_t noTime[7] = {0, 0, 0, 0, 0, 0, 0};
  putRecord(out + imageSettingsAt, machine.driver, noTime);
  // The flag is 1 when a hash is stored; decodeImage then requires the hash to begin with '$'.
  out[imagePasswordFlagAt] = machine.passwordHash[0] != '\0' ? 1 : 0;
  std::memcpy(out + imageHashAt, machine.passwordHash, passwordHashCapacity);
  out[strategyOffset] = 0xCB;  // far return: the entry points do nothing here
  out[interruptOffset] = 0xCB;
}

// Size, header, layout and the password field are all checked before any output is written; the
// settings themselves are not range-checked.
bool decodeImage(const uint8_t* bytes, size_t length, DriverSettings* settings,
                 char passwordHash[passwordHashCapacity], std::string* reason) {
  if (length != imageSize) {
    *reason = "size " + std::to_string(length) + " bytes, expected " + std::to_string(imageSize);
    return false;
  }
  if (getU16(bytes + 4) != deviceAttribute || std::memcmp(bytes + 10, deviceName, sizeof deviceName) != 0) {
    *reason = "no CLOCK$ device header";
    return false;
  }
  if (getU16(bytes + 18) != imageLayoutVersion) {
    *reason = "unknown image layout " + std::to_string(getU16(bytes + 18));
    return false;
  }
  const uint8_t hasPassword = bytes[imagePasswordFlagAt];
  const uint8_t* hash = bytes + imageHashAt;
  // A NUL must lie within the hash's capacity so that later string use of it stays inside the
  // buffer.
  const bool terminated = std::memchr(hash, 0, passwordHashCapacity) != nullptr;
  // Flag 0 needs an empty hash and flag 1 a hash beginning with '$'; any other flag value fails in
  // the test below.
  const bool hashAsFlagged = hasPassword == 0 ? hash[0] == '\0' : hash[0] == '$';
  if (hasPassword > 1 || !terminated || !hashAsFlagged) {
    *reason = "damaged password field";
    return false;
  }
  *settings = getSettings(bytes + imageSettingsAt);
  std::memcpy(passwordHash, hash, passwordHashCapacity);
  return true;
}

}  // namespace simpc
