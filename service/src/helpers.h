// A program a control service keeps running beside its workers: the engine's updater or the ePO
// event sender. It is started when none runs and started again whenever it has ended; the control
// service never stops it, since each of these programs ends by itself once its parent is gone.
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

  // Process id of the program started last; 0 when none was.
  int pid() const { return process_.valid() ? process_.pid() : 0; }

 private:
  std::string function_;
  std::string file_;
  qf::platform::Process process_;
};
