// Helper program of the lock-file tests: one instance of a program that holds an instance lock.
//   lockfile_helper <path> [wait] [trace]
// Opens the lock file, takes a byte and prints "<position> <count>". With "trace" it first opens
// the trace as an updater does; with "wait" it then prints "waiting" and waits for a line on
// standard input, so that several helpers start their attempt at the same moment.
// Then it answers lines: "count" prints FLCountLocks, "close" prints FLCloseLockFile. It ends on
// end of input, holding its byte until then.
#include <cstdio>
#include <cstring>
#include <string>

#include "runtime/lockfile.h"
#include "runtime/log.h"

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  bool wait = false;
  for (int i = 2; i < argc; ++i) {
    if (std::strcmp(argv[i], "wait") == 0) wait = true;
    if (std::strcmp(argv[i], "trace") == 0) QFTrcInit(nullptr, QF_TRC_SUFFIX_UPDATER);
  }
  char line[64];
  if (wait) {
    std::printf("waiting\n");
    std::fflush(stdout);
    if (!std::fgets(line, sizeof line, stdin)) return 3;
  }
  FLOpenLockFile(argv[1]);
  int position = FlGetLock();
  int count = FLCountLocks();
  std::printf("%d %d\n", position, count);
  std::fflush(stdout);
  while (std::fgets(line, sizeof line, stdin)) {
    std::string command(line, std::strcspn(line, "\r\n"));
    if (command == "count") std::printf("%d\n", FLCountLocks());
    if (command == "close") std::printf("%d\n", FLCloseLockFile());
    std::fflush(stdout);
  }
  return 0;
}
