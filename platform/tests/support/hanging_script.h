// Test support for the bounded alert scripts: a script that starts a child, writes both process
// ids and hangs with SIGTERM ignored in both (a child started by a shell that ignores a signal
// ignores it too), and the test of whether such a process still runs.
#pragma once

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "platform/system.h"

namespace qf::testing {

// Writes `path` (mode 0755): "<script pid> <child pid>" go to `pids` once both run; then it waits.
inline void write_hanging_script(const std::string& path, const std::string& pids) {
  std::ofstream(path) << "#!/bin/sh\ntrap '' TERM\nsleep 600 &\necho \"$$ $!\" > '" << pids << ".tmp'\nmv '" << pids
                      << ".tmp' '" << pids << "'\nwait\n";
  ::chmod(path.c_str(), 0755);
}

// Running: it exists and has not ended (a zombie waits only for its parent to reap it).
inline bool process_runs(pid_t pid) {
  if (pid <= 0 || ::kill(pid, 0) != 0) return false;
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  std::getline(in, stat);
  const size_t close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

// Polls `done` until it holds; false when it still does not after `limit_ms` (a safety net for a
// broken build, far beyond what any passing run needs).
template <typename Predicate>
bool holds_eventually(Predicate done, int limit_ms = 60000) {
  const int64_t until = qf::platform::monotonic_ms() + limit_ms;
  while (!done()) {
    if (qf::platform::monotonic_ms() > until) return false;
    ::usleep(20000);
  }
  return true;
}

// Whether the script that wrote `pids` has been ended with its child, once its runner returned:
// the script at once (the runner reaps it), the child as soon as the kernel has delivered the
// group's SIGKILL.
inline ::testing::AssertionResult hanging_script_ended(const std::string& pids) {
  std::ifstream in(pids);
  long script = 0, child = 0;
  in >> script >> child;
  if (script <= 0 || child <= 0) return ::testing::AssertionFailure() << "the script did not start in its time";
  if (process_runs(static_cast<pid_t>(script))) return ::testing::AssertionFailure() << "the script still runs";
  if (!holds_eventually([&] { return !process_runs(static_cast<pid_t>(child)); })) {
    return ::testing::AssertionFailure() << "the script's child outlived it";
  }
  return ::testing::AssertionSuccess();
}

}  // namespace qf::testing
