// The DOS services beside the clock: the CLOCK$ device and its IOCTL calls,
// the multiplex query, conventional memory and file attributes. On Linux
// they are answered by the simulated PC (the machine that SIMPC_DIR names)
// and the host's files; a machine that cannot be used ends the process
// (failure.h).
//
// Results follow DOS: a call that DOS could refuse returns 0 on success or a
// positive DOS error code (1 invalid function, 2 file not found, 3 path not
// found, 5 access denied, 6 invalid handle), negated where the call returns
// a count or a handle.
#pragma once

#include <cstddef>
#include <cstdint>

#include "dos/failure.h"

namespace dos {

// Open a device or file by name for reading and writing (INT 21h 3Dh).
// Returns a handle above 0, or the negated DOS error code. "CLOCK$" (any
// case) is the clock driver; any other name fails with 2.
int16_t openDevice(const char* name);

// Close a handle (INT 21h 3Eh). Returns 0, or the negated DOS error code (6
// for a handle that is not open).
int16_t closeHandle(int16_t handle);

// IOCTL read from / write to a character device (INT 21h 4402h/4403h).
// Return the byte count that DOS reports, or the negated DOS error code.
int32_t ioctlRead(int16_t handle, uint8_t* buffer, uint16_t length);
int32_t ioctlWrite(int16_t handle, const uint8_t* buffer, uint16_t length);

// A sequence that puts the driver into a temporary connection mode keeps
// the mode it returns to in the machine before it switches, and forgets it
// once it switched back, so that a run killed in between leaves it for the
// next run. restoreInterruptedConnection, called by a program at its start,
// puts such a mode back: the machine sets it itself (no driver command, so
// a password does not stand in the way), logs a line and forgets it. True,
// with the mode put back and the one the driver was left in, when the mode
// differed; false when there was nothing to put back.
void keepConnectionToRestore(int16_t mode);
void forgetConnectionToRestore();
bool restoreInterruptedConnection(int16_t* restored, int16_t* leftIn);

// The multiplex query INT 2Fh AX=1700h: returns 0x1700 when Windows is not
// running, another value while it is.
uint16_t windowsQuery();

// Copies length bytes of conventional memory at segment:offset (linear
// address segment * 16 + offset) into buffer. Memory outside the driver's
// resident image reads as zero bytes.
void readMemory(uint16_t segment, uint16_t offset, uint8_t* buffer, size_t length);

// File attributes (INT 21h 4300h).
inline constexpr uint16_t attrReadOnly = 0x01;
inline constexpr uint16_t attrHidden = 0x02;
inline constexpr uint16_t attrSystem = 0x04;
inline constexpr uint16_t attrVolume = 0x08;
inline constexpr uint16_t attrDirectory = 0x10;
inline constexpr uint16_t attrArchive = 0x20;
// Returns 0 and fills attributes, or a DOS error code. On Linux a file
// reads as attrReadOnly when its owner may not write it, and a directory as
// attrDirectory; the other bits are never set.
int getAttributes(const char* path, uint16_t* attributes);

}  // namespace dos
