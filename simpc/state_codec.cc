/*
 * Turns a Machine record into the framed bytes of the state file and back. encodeState lays out
 * the payload field by field in little-endian order, with each format's additions placed after the
 * previous format's end. It then wraps the payload in the magic, the format number, the payload
 * length and an FNV-1a checksum of the payload. decodeState has checkFrame accept the frame and
 * name the format, reads the fields every format has, then reads each later block only when the
 * format includes it, at the offset where the older payload ended. Ranges are checked after
 * reading, and the caller's Machine is written only when every check passes.
 */
#include "simpc/state_codec.h"

#include <cstring>

#include "simpc/civil.h"

namespace simpc {

namespace {

// checkFrame compares this against as many leading bytes as the input has, so a short prefix of a
// real state is reported as truncated, not foreign.
inline constexpr uint8_t stateMagic[8] = {'S', 'I', 'M', 'P', 'C', 'S', 'T', '\n'};
// The format encodeState always writes; decodeState accepts 1 up to this value and rejects
// anything greater as newer.
inline constexpr uint32_t stateFormat = 5;
// The first payload byte: the mode.
inline constexpr uint8_t stateModeLive = 0;
// decodeState reads any other mode byte as live and then rejects it as an invalid field; format 1
// allows only 0 and 1.
inline constexpr uint8_t stateModeVirtual = 1;
inline constexpr uint8_t stateModeHardware = 2;

// These writers and the readers below are little-endian: putU32 of 0x01020304 appends 04 03 02 01,
// and getU32 reverses that.
void putU32(std::vector<uint8_t>& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
void putU64(std::vector<uint8_t>& out, uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
void putI64(std::vector<uint8_t>& out, int64_t v) { putU64(out, static_cast<uint64_t>(v)); }
uint32_t getU32(const uint8_t* p) {
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}
uint64_t getU64(const uint8_t* p) {
  uint64_t u = 0;
  // Walks from the last byte down, so each shift moves the bytes read so far up and p[0] ends in
  // the low byte.
  for (int i = 7; i >= 0; --i) u = u << 8 | p[i];
  return u;
}
int64_t getI64(const uint8_t* p) {
  return static_cast<int64_t>(getU64(p));  // two's complement by definition since C++20
}

// Anything that is neither virtual nor hardware is written as live.
uint8_t stateModeOf(MachineMode mode) {
  switch (mode) {
    case MachineMode::virtualTime: return stateModeVirtual;
    case MachineMode::hardware: return stateModeHardware;
    default: return stateModeLive;
  }
}

// 32-bit FNV-1a with its standard offset basis and prime; the multiplication wraps modulo 2^32, as
// unsigned arithmetic does.
uint32_t fnv1a(const uint8_t* p, size_t n) {
  uint32_t h = 2166136261u;
  for (size_t i = 0; i < n; ++i) h = (h ^ p[i]) * 16777619u;
  return h;
}

}  // namespace

std::vector<uint8_t> encodeState(const Machine& m) {
  std::vector<uint8_t> payload;
  // The payload offsets follow from this order: mode at 0, the seven 64-bit values at 1 to 56,
  // windows at 57, faults at 58, the image from 59. decodeState reads the same offsets.
  payload.push_back(stateModeOf(m.mode));
  for (int64_t v : {m.stepMicros, m.virtualNowMicros, m.calendar.valueMicros, m.calendar.referenceMicros,
                    m.dos.valueMicros, m.dos.referenceMicros, m.lastResetMicros}) {
    putI64(payload, v);
  }
  payload.push_back(m.windows ? 1 : 0);
  payload.push_back(m.faults);
  uint8_t image[imageSize];
  encodeImage(m, image);
  payload.insert(payload.end(), image, image + imageSize);
  // From here each group is one later format's block, in the order statePayloadSizeV1 to
  // statePayloadSize measure them.
  payload.push_back(m.systemClockSyncPending ? 1 : 0);
  payload.insert(payload.end(), m.rtcDevice, m.rtcDevice + rtcDeviceCapacity);
  putI64(payload, m.driftPpb);
  putI64(payload, m.trueOffsetMicros);
  // The log's length.
  putU64(payload, m.logLength);
  putI64(payload, m.rtc.setDelayMicros);
  payload.push_back(m.rtc.keepsPhase ? 1 : 0);
  putI64(payload, m.rtc.offsetMicros);
  putU64(payload, m.rtc.bootId);
  putI64(payload, m.rtc.edgeMonotonic);
  putI64(payload, m.rtc.edgeValue);
  putI64(payload, m.rtc.otherWriterFoundMicros);
  // Only a restoring machine with a connection mode from 0 to 3 is stored, as the mode plus 1
  // (mode 2 becomes 3). Every other case writes 0, which reads back as not restoring.
  const bool restoring = m.restoring && m.connectionToRestore >= 0 && m.connectionToRestore <= 3;
  payload.push_back(restoring ? static_cast<uint8_t>(m.connectionToRestore + 1) : 0);

  // The checksum covers only the payload; the header is checked through its magic, format and size
  // fields instead.
  std::vector<uint8_t> out(stateMagic, stateMagic + sizeof stateMagic);
  putU32(out, stateFormat);
  putU32(out, static_cast<uint32_t>(payload.size()));
  out.insert(out.end(), payload.begin(), payload.end());
  putU32(out, fnv1a(payload.data(), payload.size()));
  return out;
}

namespace {

// The payload's size in a format up to this simpc's own.
size_t payloadSizeOf(uint32_t format) {
  // Format 0 also falls to the default here; checkFrame rejects it separately after this lookup.
  switch (format) {
    case 1: return statePayloadSizeV1;
    case 2: return statePayloadSizeV2;
    case 3: return statePayloadSizeV3;
    case 4: return statePayloadSizeV4;
    default: return statePayloadSize;
  }
}

// Checks what frames the payload: the magic, the format, the sizes and the
// checksum. Returns the format, or 0 with the reason.
uint32_t checkFrame(const uint8_t* bytes, size_t length, std::string* reason) {
  // On empty input nothing is compared, so it falls through to the truncated report below.
  const size_t magicSeen = length < sizeof stateMagic ? length : sizeof stateMagic;
  if (magicSeen > 0 && std::memcmp(bytes, stateMagic, magicSeen) != 0) {
    *reason = "not a simulated PC state (foreign file)";
    return 0;
  }
  if (length < stateHeaderSize) {
    *reason = "truncated (" + std::to_string(length) + " bytes)";
    return 0;
  }
  // Header bytes 8 to 11 hold the format, and bytes 12 to 15 hold the payload length.
  const uint32_t format = getU32(bytes + 8);
  if (format > stateFormat) {
    *reason = "written in a newer format (" + std::to_string(format) + ") than this simpc reads (" +
              std::to_string(stateFormat) + ")";
    return 0;
  }
  const size_t payloadSize = payloadSizeOf(format);
  // Header, that format's payload and the four checksum bytes; the input must be exactly this
  // long.
  const size_t fileSize = stateHeaderSize + payloadSize + 4;
  if (format < 1 || getU32(bytes + 12) != payloadSize) {
    *reason = "corrupt (unknown format or payload size)";
    return 0;
  }
  if (length < fileSize) {
    *reason = "truncated (" + std::to_string(length) + " of " + std::to_string(fileSize) + " bytes)";
    return 0;
  }
  if (length > fileSize) {
    *reason = "corrupt (trailing bytes)";
    return 0;
  }
  const uint8_t* p = bytes + stateHeaderSize;
  if (fnv1a(p, payloadSize) != getU32(p + payloadSize)) {
    *reason = "corrupt (checksum mismatch)";
    return 0;
  }
  return format;
}

// Each block below reads its fields into m and tells whether they are valid.

// Format 2 on: the sync flag and the RTC device, which only a hardware
// machine names.
bool decodeHardwareBlock(const uint8_t* hardware, Machine& m) {
  m.systemClockSyncPending = hardware[0] == 1;
  std::memcpy(m.rtcDevice, hardware + 1, rtcDeviceCapacity);
  // The device name must end within its capacity; a name that fills every byte is rejected.
  const bool terminated = std::memchr(m.rtcDevice, 0, rtcDeviceCapacity) != nullptr;
  // A non-empty device is required in hardware mode and forbidden in the others, and the sync flag
  // must be 0 or 1.
  return hardware[0] <= 1 && terminated && (m.rtcDevice[0] != '\0') == (m.mode == MachineMode::hardware);
}

// Format 3 on: the drift block and the log's length. A hardware machine
// keeps no drift and no true time of its own.
bool decodeDriftBlock(const uint8_t* drift, Machine& m) {
  m.driftPpb = getI64(drift);
  m.trueOffsetMicros = getI64(drift + 8);
  m.logLength = getU64(drift + stateDriftBlockSize);
  return m.driftPpb >= -maxDriftPpb && m.driftPpb <= maxDriftPpb &&
         (m.mode != MachineMode::hardware || (m.driftPpb == 0 && m.trueOffsetMicros == 0));
}

// Format 4 on: what hardware mode learned of its RTC.
bool decodeRtcBlock(const uint8_t* known, Machine& m) {
  m.rtc.setDelayMicros = getI64(known);
  m.rtc.keepsPhase = known[8] == 1;
  m.rtc.offsetMicros = getI64(known + 9);
  m.rtc.bootId = getU64(known + 17);
  m.rtc.edgeMonotonic = getI64(known + 25);
  m.rtc.edgeValue = getI64(known + 33);
  m.rtc.otherWriterFoundMicros = getI64(known + 41);
  // The set delay must be 0 to 2000000 µs, and the offset strictly within ±1000000 µs.
  return known[8] <= 1 && m.rtc.setDelayMicros >= 0 && m.rtc.setDelayMicros <= 2000000 &&
         m.rtc.offsetMicros > -1000000 && m.rtc.offsetMicros < 1000000;
}

// Format 5 on: the connection mode that a sequence will return to.
bool decodeSequenceBlock(const uint8_t* block, Machine& m) {
  m.restoring = block[0] != 0;
  // Byte 0 means not restoring, with the mode left at 0; bytes 1 to 4 give modes 0 to 3, as
  // encodeState wrote them.
  m.connectionToRestore = static_cast<int16_t>(m.restoring ? block[0] - 1 : 0);
  return block[0] <= 4;
}

// Every moment on the time line within its limit, and the step too, so
// that no sum of them overflows (a hand-built state with a valid checksum
// may hold anything).
bool timeFieldsValid(const Machine& m) {
  // This runs before any arithmetic on these values, including the offset that decodeState derives
  // for older formats.
  const auto onTimeLine = [](int64_t v) { return v >= -timeLineLimitMicros && v <= timeLineLimitMicros; };
  for (int64_t v : {m.virtualNowMicros, m.calendar.valueMicros, m.calendar.referenceMicros, m.dos.valueMicros,
                    m.dos.referenceMicros, m.lastResetMicros, m.trueOffsetMicros, m.rtc.edgeMonotonic,
                    m.rtc.edgeValue, m.rtc.otherWriterFoundMicros}) {
    if (!onTimeLine(v)) return false;
  }
  return m.stepMicros >= 0 && m.stepMicros <= maxStepMicros;
}

}  // namespace

bool decodeState(const uint8_t* bytes, size_t length, Machine* machine, std::string* reason) {
  const uint32_t format = checkFrame(bytes, length, reason);
  if (format == 0) return false;
  const uint8_t* p = bytes + stateHeaderSize;
  // Decoding goes into a local, so a failed decode leaves *machine as it was.
  Machine m{};
  m.mode = p[0] == stateModeVirtual ? MachineMode::virtualTime
           : p[0] == stateModeHardware ? MachineMode::hardware
                                       : MachineMode::live;
  m.stepMicros = getI64(p + 1);
  m.virtualNowMicros = getI64(p + 9);
  m.calendar = {getI64(p + 17), getI64(p + 25)};
  m.dos = {getI64(p + 33), getI64(p + 41)};
  m.lastResetMicros = getI64(p + 49);
  m.windows = p[57] == 1;
  m.faults = p[58];
  std::string imageReason;
  // Each block decoder stands left of &&, so it still runs and fills m after an earlier field
  // proved invalid; only the verdicts are combined.
  bool fieldsValid = format == 1 ? p[0] <= stateModeVirtual : p[0] <= stateModeHardware;
  if (format >= 2) fieldsValid = decodeHardwareBlock(p + statePayloadSizeV1, m) && fieldsValid;
  // Set before the drift block, which overwrites it from format 3 on; formats 1 and 2 keep this
  // marker.
  m.logLength = logLengthUnknown;
  if (format >= 3) fieldsValid = decodeDriftBlock(p + statePayloadSizeV2, m) && fieldsValid;
  if (format >= 4) fieldsValid = decodeRtcBlock(p + statePayloadSizeV3, m) && fieldsValid;
  if (format >= 5) fieldsValid = decodeSequenceBlock(p + statePayloadSizeV4, m) && fieldsValid;
  // Checked ahead of the other fields, so an out-of-range time is named as such even when other
  // fields are invalid too.
  if (!timeFieldsValid(m)) {
    *reason = "corrupt (a time or the step beyond what a machine keeps)";
    return false;
  }
  // Formats 1 and 2 carry no true-time offset. In virtual mode it is set to readClock at the
  // current machine time minus that time, passing on the stopped-calendar fault; live and hardware
  // keep 0.
  if (format < 3 && m.mode == MachineMode::virtualTime) {
    // Nothing better is known of true time than the clock itself.
    m.trueOffsetMicros = readClock(m.calendar, (m.faults & faultStoppedCalendar) != 0, m.virtualNowMicros) -
                         m.virtualNowMicros;
  }
  // Last come the windows flag, fault bits outside faultMask, and the image, whose decoder adds
  // its own reason to the message.
  if (!fieldsValid || p[57] > 1 || (m.faults & ~faultMask) != 0 || m.stepMicros < 0 ||
      !decodeImage(p + 59, imageSize, &m.driver, m.passwordHash, &imageReason)) {
    *reason = "corrupt (invalid field" + (imageReason.empty() ? std::string() : ": " + imageReason) + ")";
    return false;
  }
  *machine = m;
  return true;
}

}  // namespace simpc
