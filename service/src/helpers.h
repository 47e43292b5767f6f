// A program a control service keeps running beside its workers: the engine's updater or the ePO
// event sender. It is started when none runs and started again whenever it has ended. It ends
// with the control service: ended by it when the service stops, and killed by the system when the
// service ends in any other way, since its own look at its parent may come only after a download
// or a pass of many seconds.
#pragma once

#include <string>
#include <vector>

#include "platform/process.h"

class CtlHelper {
 public:
  // `function` names the keep-alive in the trace ("CtlCheckAndStartUpdateProcess"); `file` is the
  // program's file name as the trace shows it.
  CtlHelper(std::string function, std::string file) : function_(std::move(function)), file_(std::move(file)) {}

  // Starts the program with `argv` unless the one started last still runs after a wait of up to
  // 250 ms. 0 when it runs or was started; kCtlLaunchFailed when it could not be started (the
  // next call tries again).
  int CheckAndStart(const std::vector<std::string>& argv);

  // Ends the program started last, when it still runs: SIGTERM, at most `grace_ms` for its end,
  // then SIGKILL. It is not started again until the next CheckAndStart.
  void Stop(int grace_ms);

  // Process id of the program started last; 0 when none was.
  int pid() const { return process_.valid() ? process_.pid() : 0; }

 private:
  std::string function_;
  std::string file_;
  qf::platform::Process process_;
};
