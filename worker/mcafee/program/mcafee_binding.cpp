// mcafee-worker's engine slots: bring the engine up from the live version folder, describe it,
// scan, and report findings to the shared ePO log when the control service asks for it.
#include "mcafee_binding.h"

#include <cerrno>
#include <cstdio>
#include <string>

#include "platform/names.h"
#include "platform/paths.h"
#include "platform/system.h"
#include "runtime/epologwriter.h"
#include "runtime/log.h"

// The destructor runs ShutDown as well, so the library is unloaded and the ePO semaphore closed
// even when the skeleton never reached its own call; ShutDown leaves the handle at nullptr, so a
// second run does not hand the already closed handle to QFsem_close.
McAfeeBinding::~McAfeeBinding() { ShutDown(); }

// Returns 0 when the library cannot be loaded and 1 when the engine refuses to start, each after
// passing the cause to SeaNoteStartFailure; kReady only after both steps succeeded. The worker
// test sees these as exit codes 0 and 1.
int McAfeeBinding::BringUp(const SeaWorkerContext& context) {
  // Both must be set before loading, because the library and its virus data are found below
  // <basedir>/mcafee/<timestamp>.
  engine_.basedir = context.basedir;
  engine_.timestamp = context.install_timestamp;
  if (SeaLoadlib_libengine(&engine_) != 0) {
    QFTrcLog(2, "Cannot load library mscan64a.so: %s. Terminating", engine_.load_error.c_str());
    SeaNoteStartFailure(context, "Cannot load library mscan64a.so: " + engine_.load_error);
    return 0;
  }
  if (int status = SeaStartEngine(&engine_); status != 0) {
    SeaNoteStartFailure(context, "Engine failed to initialize (error: " + std::to_string(status) +
                                     "): " + engine_.start_error);
    return 1;
  }
  // Set only after a successful start, and only the value 1 turns ePO records on; any other value
  // leaves them off.
  epolog_ = context.epolog == 1;
  host_name_ = context.host_name;
  // <basedir>/<kMcAfeeDir>/<kEpoLogFile>, which the worker test reads as <basedir>/mcafee/epolog.
  epolog_path_ = qf::platform::path_join(qf::platform::path_join(context.basedir, qf::names::kMcAfeeDir),
                                         qf::names::kEpoLogFile);
  return kReady;
}

// The text keeps the format's CR LF line ends; the line-feed translation is added by the writer.
std::string McAfeeBinding::EngineDetails(const SeaWorkerContext&) { return SeaMcAfeeEngineDetails(engine_); }

void McAfeeBinding::FillInitReply(const SeaWorkerContext&, SeaInitReply* reply) {
  SeaMcAfeeFillInitReply(engine_, reply);
}

void McAfeeBinding::StartReply(SeaReply* reply) { SeaMcAfeeStartReply(reply); }

void McAfeeBinding::Scan(const SeaScanJob& job, SeaReply* reply) {
  // job.length is the request's Len already bounded by the data frame, so the engine never reads
  // past the received bytes.
  SeaScanObject(&engine_, *job.request, job.data, job.length, reply);
}

// The ePO log's semaphore is opened, never created, and only handed to the writer.
void McAfeeBinding::AfterReadySignal(const SeaWorkerContext&) {
  // Without ePO logging the semaphore is never opened and stays nullptr.
  if (!epolog_) return;
  // Opened without a create flag, so it must already exist. A failure is reported on standard
  // error and in the trace but does not stop the worker: records are still written, with whatever
  // handle this left.
  epolog_semaphore_ = QFsem_open(EPO_LOG_SEMAPHORE, 0, QF_SEM_MODE, 0, 0);
  if (epolog_semaphore_) {
    QFTrcLog(7, "EPOlog %s mutex opened: 0x%x", EPO_LOG_SEMAPHORE,
             static_cast<unsigned>(reinterpret_cast<uintptr_t>(epolog_semaphore_)));
    return;
  }
  // errno is read here, right after the failed open and before any trace call could change it.
  std::fprintf(stderr, "*** DEBUG *** Failed to open EPOlog mutex %s: %s\r\n", EPO_LOG_SEMAPHORE,
               qf::platform::error_text(errno).c_str());
  QFTrcLog(3, "Failed to open EPOlog mutex");
}

// Runs after the engine's result is known and before the reply goes out; the record writer's -1 is
// ignored, so the reply is sent either way.
void McAfeeBinding::BeforeReply(const SeaRequest& request, const SeaReply& reply) {
  if (!epolog_) return;
  SeaMcAfeeEpoRecord(engine_, epolog_path_, epolog_semaphore_, host_name_, request, reply);
}

void McAfeeBinding::ShutDown() {
  // The engine is unloaded first; the semaphore is closed after it.
  SeaUnloadEngine(&engine_);
  QFsem_close(epolog_semaphore_);
  epolog_semaphore_ = nullptr;
}
