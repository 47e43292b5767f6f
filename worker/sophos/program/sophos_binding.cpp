// sophos-worker's engine slots: bring the engine up from the live version folder, describe it and
// scan.
#include "sophos_binding.h"

#include <cstring>

#include "runtime/log.h"

// ShutDown also runs on destruction, which unloads the engine.
SophosBinding::~SophosBinding() { ShutDown(); }

int SophosBinding::BringUp(const SeaWorkerContext& context) {
  engine_.basedir = context.basedir;
  engine_.timestamp = context.install_timestamp;
  // When the library cannot be loaded, the failure is traced and noted as a start failure, and 0
  // is returned instead of kReady.
  if (SeaLoadlib_libengine(&engine_) != 0) {
    QFTrcLog(2, "Cannot load library SAVI.so: %s. Terminating", engine_.load_error.c_str());
    SeaNoteStartFailure(context, "Cannot load library SAVI.so: " + engine_.load_error);
    return 0;
  }
  // The exit codes 5 or 6 of a failed start-up are passed on; only success turns into kReady.
  int code = SeaStartSavi(&engine_);
  return code == 0 ? kReady : code;
}

std::string SophosBinding::EngineDetails(const SeaWorkerContext& context) {
  return SeaSophosEngineDetails(engine_, context.install_timestamp);
}

void SophosBinding::FillInitReply(const SeaWorkerContext&, SeaInitReply* reply) {
  SeaSophosFillInitReply(engine_, reply);
}

void SophosBinding::Scan(const SeaScanJob& job, SeaReply* reply) {
  // Object need not be terminated, so strnlen stops at the array's size.
  std::string_view object(job.request->Object, strnlen(job.request->Object, sizeof job.request->Object));
  SeaSophosScan(&engine_, job.action, object, job.request->Parameter, job.data, job.length, reply);
}

void SophosBinding::ShutDown() { SeaUnloadSavi(&engine_); }
