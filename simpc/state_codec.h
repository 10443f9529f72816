// The state file's bytes: the machine record as storage keeps it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "simpc/driver.h"
#include "simpc/machine_record.h"

namespace simpc {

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

// The sizes of the format. Format 1 ends after the image; format 2 adds the
// sync flag and the RTC device; format 3 the drift block (drift rate, true
// time's offset) and the log's length; format 4 the RTC knowledge of
// hardware mode; format 5 the connection mode to restore (one byte: 0
// none, else the mode plus 1; an older state has none).
inline constexpr size_t stateHeaderSize = 16;
inline constexpr size_t statePayloadSizeV1 = 1 + 7 * 8 + 1 + 1 + imageSize;
inline constexpr size_t statePayloadSizeV2 = statePayloadSizeV1 + 1 + rtcDeviceCapacity;
inline constexpr size_t stateDriftBlockSize = 2 * 8;
inline constexpr size_t statePayloadSizeV3 = statePayloadSizeV2 + stateDriftBlockSize + 8;
inline constexpr size_t stateRtcBlockSize = 6 * 8 + 1;
inline constexpr size_t statePayloadSizeV4 = statePayloadSizeV3 + stateRtcBlockSize;
inline constexpr size_t stateSequenceBlockSize = 1;
inline constexpr size_t statePayloadSize = statePayloadSizeV4 + stateSequenceBlockSize;
// A state of the current format, the longest there is.
inline constexpr size_t stateFileSize = stateHeaderSize + statePayloadSize + 4;

}  // namespace simpc
