#include "files/imagesave.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "dos/dos.h"
#include "files/progpath.h"
#include "files/safefile.h"

namespace tym::imagesave {

namespace {

// Device header: offset 0 the link to the next driver, offset 10 the name.
constexpr size_t linkSize = 4;
constexpr size_t nameOffset = 10;

// DOS cannot create over a read-only file or a directory.
bool creatable(const std::string& path) {
  uint16_t attributes = 0;
  if (dos::getAttributes(path.c_str(), &attributes) != 0) return true;
  return (attributes & (dos::attrReadOnly | dos::attrDirectory | dos::attrVolume | dos::attrSystem)) == 0;
}

// The image carries the driver's settings with its password hash, so it is
// private to its owner; a file rewritten over an older one never gets more
// permission bits than that one had.
mode_t imageMode(int directory, const std::string& name) {
  const mode_t mode = imagePermissions & safefile::newFileMode();
  struct stat st {};
  if (fstatat(directory, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode)) {
    return mode & st.st_mode;
  }
  return mode;
}

void printProblem(const std::string& problem) {
  std::fflush(stdout);
  std::fprintf(stderr, "%s\n", problem.c_str());
}

// Why the image may not go to host: the place cannot be found or is not the
// user's own. Empty when it may.
std::string placeProblem(const progpath::ProgramPaths& paths, const std::string& host) {
  if (std::string problem = progpath::placeProblemOf(paths, host); !problem.empty()) return problem;
  const safefile::PlaceCheck place = safefile::checkPlace(host);
  return place.outcome == safefile::PlaceOutcome::own ? "" : place.problem;
}

}  // namespace

std::string resolveSaveName(const progpath::ProgramPaths& paths, const char* argument) {
  const char* tail = argument != nullptr ? argument : "";
  for (int i = 0; i < 2 && *tail != '\0'; ++i) ++tail;
  return progpath::joinPath(progpath::resolveFileArgument(paths, tail, "CLOCK", ".NEW"));
}

bool savePlaceIsOwn(const progpath::ProgramPaths& paths, const std::string& path) {
  const std::string problem = placeProblem(paths, progpath::hostPath(path));
  if (problem.empty()) return true;
  printProblem(problem);
  return false;
}

Result saveDriverImage(const progpath::ProgramPaths& paths, const std::string& path, uint16_t driverSegment,
                       uint16_t driverSize) {
  const std::string host = progpath::hostPath(path);
  uint8_t header[minimumImageSize];
  dos::readMemory(driverSegment, 0, header, sizeof header);
  // The first and the sixth character of "CLOCK$" identify the driver.
  if (driverSize < minimumImageSize || header[nameOffset] != 'C' || header[nameOffset + 5] != '$') {
    std::printf("\nCannot find ZEDAR.OZI to save.\n\n");
    return Result::Failed;
  }
  if (!creatable(host)) {
    std::printf("\nUnable to create file %s\n\n", path.c_str());
    return Result::Failed;
  }
  // Checked again: the directory may have changed hands since the checking
  // pass.
  if (const std::string problem = placeProblem(paths, host); !problem.empty()) {
    std::printf("\nUnable to create file %s\n\n", path.c_str());
    printProblem(problem);
    return Result::Failed;
  }
  std::vector<uint8_t> image(driverSize);
  dos::readMemory(driverSegment, 0, image.data(), image.size());
  // The link of the last driver in a device driver file.
  std::memset(image.data(), 0xFF, linkSize);

  const std::string_view content(reinterpret_cast<const char*>(image.data()), image.size());
  progpath::makeFileDirectory(paths, host);
  // One run at a time writes the temporary beside the file.
  const safefile::Lock lock = safefile::lockDirectoryOf(host, path, safefile::lockTiming());
  if (lock.outcome == safefile::LockOutcome::timedOut) {
    std::printf("\nUnable to create file %s\n\n", path.c_str());
    std::fflush(stdout);
    std::fprintf(stderr, "/S error: another run of TYM kept it in use for %d seconds\n",
                 safefile::lockTiming().limitMillis / 1000);
    return Result::Failed;
  }
  // Refused: the directory checked is not the one locked, or no longer the
  // user's own; nothing is written there.
  if (lock.outcome == safefile::LockOutcome::refused) {
    std::printf("\nUnable to create file %s\n\n", path.c_str());
    printProblem(lock.problem);
    return Result::Failed;
  }
  if (lock.outcome != safefile::LockOutcome::held) {
    std::printf("\nUnable to create file %s\n\n", path.c_str());
    std::fflush(stdout);
    std::fprintf(stderr, "/S error: %s\n", std::strerror(lock.error));
    return Result::Failed;
  }
  const std::string name = host.substr(host.find_last_of('/') + 1);
  const safefile::Result result =
      safefile::replaceFile(lock.directory, name, name + ".$$$", content, imageMode(lock.directory, name));
  safefile::unlock(lock.token);
  switch (result.outcome) {
    case safefile::Outcome::replaced:
      return Result::Saved;
    case safefile::Outcome::directoryNotSynced:
      // The image is complete under its name; only its durability is in doubt.
      std::fflush(stdout);
      std::fprintf(stderr, "/S error: %s\n", std::strerror(result.error));
      return Result::Saved;
    case safefile::Outcome::createFailed:
      std::printf("\nUnable to create file %s\n\n", path.c_str());
      std::fflush(stdout);
      std::fprintf(stderr, "/S error: %s\n", std::strerror(result.error));
      return Result::Failed;
    case safefile::Outcome::writeFailed:
    case safefile::Outcome::renameFailed:
      break;
  }
  std::printf("\nUnable to correctly write file %s\n\n", path.c_str());
  std::fflush(stdout);
  std::fprintf(stderr, "/S error: %s\n", std::strerror(result.error));
  return Result::Failed;
}

}  // namespace tym::imagesave
