// TYMDEMO: shows the clock driver's status and both clocks, and sets the
// connection mode. Arguments are handled one by one, left to right; each C=
// is sent at once, so an argument error later on the line leaves the earlier
// modes in place. A C= that the driver did not take is named at once, and
// the run, report printed, ends with exitChangeNotApplied.
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>

#include "driverlink/channel.h"
#include "driverlink/report.h"
#include "project_version.h"

namespace tymdemo {
namespace {

constexpr const char* version = projectVersion;

constexpr int exitOk = 0;
constexpr int exitBadArgument = 1;
// A requested change did not take effect: a batch file must never see 0.
constexpr int exitChangeNotApplied = 2;
// The report did not reach its reader (a full disk, a closed pipe).
constexpr int exitOutputFailed = 3;
// A connection mode that a killed run of TYM left was put back (said before
// the report): a warning, which every other code outranks. Not 1, which
// says that an argument was wrong.
constexpr int exitModePutBack = 5;

void printUsage() {
  printf("\nTYMDEMO usage:\n\n          TYMDEMO [C=A|D|R|W] [/?]\n\nTYMDEMO     - displays the connected status and \n              the current DOS and calendar clock times.\nTYMDEMO C=A - Connects the DOS and calendar clocks\n              for all operations.\nTYMDEMO C=D - Disconnects the clocks.\nTYMDEMO C=R - Connects the DOS and calendar clocks for\n              writes and periodic reads.\nTYMDEMO C=W - Connects the DOS and calendard clocks for writes.\nTYMDEMO /? - displays this message.\n");
}

// Folds a to z only, whatever the host's locale.
char upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

enum class Outcome { Next, NotApplied, Help, Error };

// TYMDEMO never sends a password, so a protected driver refuses its commands.
constexpr const char* refusedHint = "password protection may be on";

// Only the first three characters of a C= argument count, and only the one
// after "/" or "-" of an option. Each index is read only after the ones
// before it were found to be no terminator.
Outcome handleArgument(const char* argument) {
  char first = upper(argument[0]);
  if (first == 'C') {
    if (argument[1] != '=') return Outcome::Error;
    const std::optional<driverlink::Connection> mode = driverlink::connectionForLetter(argument[2]);
    if (!mode) return Outcome::Error;
    const driverlink::SendResult sent = driverlink::setConnection(*mode);
    if (driverlink::isTaken(sent)) return Outcome::Next;
    driverlink::printNotChanged("Connection mode", argument, driverlink::notTakenReason(sent, refusedHint));
    return Outcome::NotApplied;
  }
  if (first == '/' || first == '-') {
    return argument[1] == '?' ? Outcome::Help : Outcome::Error;
  }
  return Outcome::Error;
}

}  // namespace

int run(int argc, char** argv) {
  printf("TYMDEMO %s\n", version);
  const bool putBack = driverlink::putBackInterruptedConnection();
  int exitCode = putBack ? exitModePutBack : exitOk;
  for (int i = 1; i < argc; ++i) {
    switch (handleArgument(argv[i])) {
      case Outcome::Next:
        break;
      case Outcome::NotApplied:
        exitCode = exitChangeNotApplied;
        break;
      case Outcome::Help:
        printUsage();
        return putBack ? exitModePutBack : exitOk;
      case Outcome::Error:
        printf("\nIncorrect argument format: %s\n", argv[i]);
        printUsage();
        return exitBadArgument;
    }
  }
  driverlink::printDemoStatusReport();
  return exitCode;
}

// Other codes already say that something needs a look, and stay.
int finish(int code) {
  errno = 0;
  if (std::fflush(stdout) == 0 && std::ferror(stdout) == 0) return code;
  std::fprintf(stderr, "tymdemo: the output could not be written: %s\n",
               errno != 0 ? std::strerror(errno) : "write error");
  return code == exitOk ? exitOutputFailed : code;
}

}  // namespace tymdemo

// --version answers at once; --help and -h are the usage request "/?".
int main(int argc, char** argv) {
  static char usageRequest[] = "/?";
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--version") == 0) {
      printf("tymdemo %s\n", tymdemo::version);
      return tymdemo::finish(0);
    }
    if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) argv[i] = usageRequest;
  }
  driverlink::startChannel();
  const int code = tymdemo::run(argc, argv);
  driverlink::closeChannel();
  return tymdemo::finish(code);
}
