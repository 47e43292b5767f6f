// mcafee-service's reports to the shared ePO log: its start (with the engine and virus-data
// versions its workers run), a failed start and its end. The log's semaphore is opened at start-up
// (created in service mode, where no client has made it) and handed to the writer.
#pragma once

#include <string>

#include "runtime/semaphore.h"
#include "settings.h"

class CtlEpoReports {
 public:
  CtlEpoReports() = default;
  ~CtlEpoReports();
  CtlEpoReports(const CtlEpoReports&) = delete;
  CtlEpoReports& operator=(const CtlEpoReports&) = delete;

  // The ePO set-up of the start-up: log path and semaphore. 0, or -1 when the semaphore cannot be
  // opened (the control service then ends at once, without a record).
  int SetUp(const CtlSettings& settings, const std::string& host_name);

  // The records; nothing is written before a successful SetUp.
  void Started(const CtlSettings& settings, const std::string& engine_version, const std::string& dat_version);
  void FailedStart(const CtlSettings& settings);
  void Ended(const CtlSettings& settings);

  const std::string& path() const { return path_; }

 private:
  void Write(int event_id, const std::string& text, const char* category, const std::string& engine_version,
             const std::string& dat_version);

  bool ready_ = false;
  std::string host_name_;
  std::string path_;
  QFSem semaphore_ = nullptr;
};
