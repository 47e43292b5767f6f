// Keeping the updater and the ePO event sender running. The process handle of the last start is
// kept, and the wait on it also reaps the program once it has ended.
#include "helpers.h"

#include <signal.h>

#include "cmdline.h"
#include "pool.h"
#include "runtime/log.h"

namespace {

constexpr int kRunningWaitMs = 250;

}  // namespace

int CtlHelper::CheckAndStart(const std::vector<std::string>& argv) {
  if (process_.valid() && process_.wait(kRunningWaitMs) != qf::platform::WaitResult::kExited) {
    return 0;
  }
  std::string line = CtlCommandLineText(argv);
  QFTrcLog(7, "%s(): Creating Process %s with commandline %s", function_.c_str(), file_.c_str(), line.c_str());
  int err = 0;
  qf::platform::SpawnOptions options;
  options.parent_death_signal = SIGKILL;
  qf::platform::Process started = qf::platform::spawn(argv, options, &err);
  if (!started.valid()) {
    QFTrcLog(3, "%s(): Failed to start %s: %d", function_.c_str(), file_.c_str(), err);
    return kCtlLaunchFailed;
  }
  QFTrcLog(6, "%s(): Started %s with PID %d", function_.c_str(), file_.c_str(), static_cast<int>(started.pid()));
  process_ = std::move(started);
  return 0;
}

void CtlHelper::Stop(int grace_ms) {
  if (!process_.valid() || process_.wait(0) == qf::platform::WaitResult::kExited) {
    return;
  }
  const int pid = static_cast<int>(process_.pid());
  QFTrcLog(6, "Ending %s with PID %d", file_.c_str(), pid);
  if (qf::platform::end_process(process_, grace_ms)) {
    QFTrcLog(6, "%s with PID %d has ended", file_.c_str(), pid);
  } else {
    QFTrcLog(3, "%s with PID %d could not be ended", file_.c_str(), pid);
  }
}
