// Helper program of the ePO log tests: a process that appends records.
//   epolog_helper <path> <tag> <count> [<pause in microseconds>]
// Writes <count> records whose object name is "<tag>-<i>", pausing between records when asked
// (so a reader of the log surely runs while the records arrive), and exits with the number of
// appends that failed.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "runtime/epologwriter.h"

int main(int argc, char** argv) {
  if (argc != 4 && argc != 5) return 255;
  const int count = std::atoi(argv[3]);
  const int pauseUs = argc == 5 ? std::atoi(argv[4]) : 0;
  EPOlogSetLockWait(10000);  // the test judges loss, not waiting
  int failures = 0;
  for (int i = 0; i < count; ++i) {
    std::string target = std::string(argv[2]) + "-" + std::to_string(i);
    if (WriteEPOlogLine(argv[1], nullptr, EPO_SOURCE_SEA, EPO_EVENT_DETECT, target.c_str(), "host/SID: found",
                        "virus", "av.detect", "blocked", "6.0", "10.1") != 0)
      ++failures;
    if (pauseUs > 0) usleep(static_cast<useconds_t>(pauseUs));
  }
  return failures > 254 ? 254 : failures;
}
