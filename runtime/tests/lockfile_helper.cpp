// Helper program of the lock-file tests: one instance of a program that holds an instance lock.
//   lockfile_helper <path> [wait]
// Opens the lock file, takes a byte and prints "<position> <count>"; with "wait" it first waits
// for a line on standard input, so several helpers can start their attempt at the same moment.
// Then it answers lines: "count" prints FLCountLocks, "close" prints FLCloseLockFile. It ends on
// end of input, holding its byte until then.
#include <cstdio>
#include <cstring>
#include <string>

#include "runtime/lockfile.h"

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  char line[64];
  if (argc > 2 && std::strcmp(argv[2], "wait") == 0 && !std::fgets(line, sizeof line, stdin)) return 3;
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
