// The records of mcafee-service in the ePO log. The writer cleans every field, so neither the
// host name nor the SAP system id can break a record.
#include "epo_reports.h"

#include "platform/names.h"
#include "platform/paths.h"
#include "runtime/epologwriter.h"
#include "runtime/log.h"

namespace {

constexpr size_t kEpoTextMax = 1023;

}  // namespace

// Closes the semaphore that SetUp opened; this runs at destruction whether or not SetUp was ever
// called.
CtlEpoReports::~CtlEpoReports() { QFsem_close(semaphore_); }

// Returns -1 when the ePO log semaphore cannot be opened, and PrepareStartUp then ends the
// start-up with that result. Only a successful call sets ready_, which Write needs before it
// writes any record.
int CtlEpoReports::SetUp(const CtlSettings& settings, const std::string& host_name) {
  host_name_ = host_name;
  QFTrcLog(7, "Logging to EPO");
  path_ = qf::platform::path_join(qf::platform::path_join(settings.basedir, qf::names::kMcAfeeDir),
                                  qf::names::kEpoLogFile);
  // In process mode vsa-core has created the semaphore; only a service has to make it.
  semaphore_ = QFsem_open(EPO_LOG_SEMAPHORE, settings.service_mode ? QF_O_CREAT : 0, QF_SEM_MODE, 1, 1);
  if (semaphore_ == nullptr) {
    QFTrcLog(7, "Failed to open EPOmutex semaphore: %s", LastErrorText());
    return -1;
  }
  QFTrcLog(7, "Created/Opened EOPmutex semaphore");
  ready_ = true;
  return 0;
}

void CtlEpoReports::Write(int event_id, const std::string& text, const char* category,
                          const std::string& engine_version, const std::string& dat_version) {
  // If SetUp never succeeded (the program has no ePO duty, or epolog is not 1), every record is
  // dropped here. AtEnd calls FailedStart or Ended without checking, so this test is what keeps
  // them silent.
  if (!ready_) {
    return;
  }
  std::string threat = CtlCut(text, kEpoTextMax);
  // A failed write is only traced; the service goes on running.
  if (WriteEPOlogLine(path_.c_str(), semaphore_, EPO_SOURCE_CTL, event_id, " ", threat.c_str(), "none", category,
                      "none", engine_version.c_str(), dat_version.c_str()) != 0) {
    QFTrcLog(3, "Failed to write EPO log");
  }
}

// StartConfirmed calls this after the start delay. The versions come from AfterWorkersStarted and
// may be "could not read".
void CtlEpoReports::Started(const CtlSettings& settings, const std::string& engine_version,
                            const std::string& dat_version) {
  Write(EPO_EVENT_SERVICE_START, host_name_ + "/" + settings.sap_system + ": quillfern service started",
        "ops.service.start", engine_version, dat_version);
}

// No engine or DAT version is known after a failed start, so both fields get a single blank.
void CtlEpoReports::FailedStart(const CtlSettings& settings) {
  Write(EPO_EVENT_SERVICE_ERROR,
        host_name_ + "/" + settings.sap_system + ": quillfern-mcafee service/mcafee-service failed to start",
        "ops.service.error", " ", " ");
}

void CtlEpoReports::Ended(const CtlSettings& settings) {
  std::string text = settings.service_mode ? ": quillfern-mcafee service shut down"
                                           : ": quillfern control (mcafee-service) shut down";
  Write(EPO_EVENT_SERVICE_END, host_name_ + "/" + settings.sap_system + text, "ops.service.end", " ", " ");
}
