// Driver image save: /S[path\][file] writes a copy of the resident clock
// driver as it lies in memory, with every setting it holds at that moment,
// to a file (default CLOCK.NEW beside the executable) that can be installed
// in place of the driver.
//
// The file is the image byte for byte from its DOS device header on, except
// the first four bytes (the link to the next driver, filled in by DOS),
// which are FF FF FF FF as in a driver file. It is written to "<file>.$$$"
// beside the target and renamed over it (see safefile.h), so the target is
// never left partial and an older file of that name stays on failure. One run
// at a time writes it (the lock of its directory, see safefile.h), through
// the locked directory's descriptor: the directory written is the one
// checked.
//
// The image holds the driver's password hash: it is written with the
// permission bits imagePermissions (less the umask), and a file rewritten
// over an older one keeps no bit that the older one lacked.
#pragma once

#include <cstdint>
#include <string>

#include "files/progpath.h"

namespace tym::imagesave {

inline constexpr unsigned imagePermissions = 0600;

// Smallest image that holds a device header with its name (offsets 10-17).
inline constexpr uint16_t minimumImageSize = 18;

// Checking pass: the file that the text after the two characters of the /S
// argument names (defaults CLOCK, .NEW; see progpath::resolveFileArgument).
// Never fails.
[[nodiscard]] std::string resolveSaveName(const progpath::ProgramPaths& paths, const char* argument);

// Checking pass: whether path (as resolveSaveName gave it for paths) lies
// in a directory of the user's own, by the rule of safefile::checkPlace, so
// that no other user can plant a link or file there for the image to go
// through, and in one that can be found (progpath::placeProblemOf). A
// directory not yet made counts as the user's own. When not, the
// directory's path and the reason go to standard error, and the run must end
// before it changes anything.
[[nodiscard]] bool savePlaceIsOwn(const progpath::ProgramPaths& paths, const std::string& path);

// Applying pass: saves driverSize bytes of memory at driverSegment:0 (the
// values of the driver status) to path, as resolveSaveName gave it for the
// same paths. Returns Saved, printing nothing (except "/S error: " and the system's error text
// on standard error when the directory could not be flushed after the
// rename: the file is in place then). Otherwise prints one of
//   "\nCannot find ZEDAR.OZI to save.\n\n"  (no device header with the name
//       CLOCK$ there, or an image shorter than minimumImageSize)
//   "\nUnable to create file %s\n\n"        (the file cannot be made; also a
//       read-only file or a directory of that name, which DOS would refuse,
//       a directory that savePlaceIsOwn refuses or that was swapped while
//       the run waited for its lock, whose reason follows on standard
//       error, and a directory that cannot be opened, its system error text
//       after "/S error: ")
//   "\nUnable to correctly write file %s\n\n" followed on standard error by
//       "/S error: " and the system's error text (a write, flush, close or
//       rename failed)
// and returns Failed; the run must then end.
enum class [[nodiscard]] Result : uint8_t { Saved, Failed };
Result saveDriverImage(const progpath::ProgramPaths& paths, const std::string& path, uint16_t driverSegment,
                       uint16_t driverSize);

}  // namespace tym::imagesave
