/*
 * Adapts the ICAP functions to the worker skeleton. BringUp prepares the shared SeaIcapWorker in a
 * fixed order: slot-based alternation, server list, client library, parser plug-in, TLS and
 * back-end verification. FillInitReply and Scan only forward to the binding functions with that
 * same record. Only a client library that fails to load stops start-up; the other steps log and go
 * on.
 */
#include "icap_program.h"

#include "runtime/log.h"

int IcapBinding::BringUp(const SeaWorkerContext& context) {
  worker_.basedir = context.basedir;
  // Workers of one service start on different back-ends.
  worker_.alternation = static_cast<uint32_t>(context.number - 1);
  SeaParseParameter(&worker_, context.servers.c_str());
  if (SeaLoadlib_libcheckpost(&worker_) != 0) {
    QFTrcLog(2, "Cannot load library libcheckpost: %s. Terminating", worker_.load_error.c_str());
    SeaNoteStartFailure(context, "Cannot load library libcheckpost: " + worker_.load_error);
    return 0;
  }
  worker_.initialize(SeaLogCallback, nullptr, nullptr, nullptr);
  if (SeaLoadlib_libqfparser(&worker_) == 0) {
    worker_.parser_initialize(SeaLogCallback);
    QFTrcLog(7, "Initialized Libqfparser");
  } else {
    // The plug-in is optional: start-up continues, and its header and html pointers stay null.
    QFTrcLog(2, "Cannot load library libqfparser: %s. Terminating", worker_.load_error.c_str());
  }
  worker_.tls = worker_.InitSSLengine();
  if (worker_.tls == nullptr) {
    QFTrcLog(2, "Failed to initialize SSL engine");
  } else {
    QFTrcLog(7, "SSL engine initialized, CTX=0x%lx", static_cast<unsigned long>(reinterpret_cast<uintptr_t>(worker_.tls)));
  }
  SeaInitializeBackends(&worker_);
  QFTrcLog(7, "ICAP Backend(s) initialized");
  return kReady;
}

void IcapBinding::FillInitReply(const SeaWorkerContext&, SeaInitReply* reply) { SeaIcapFillInitReply(worker_, reply); }

void IcapBinding::Scan(const SeaScanJob& job, SeaReply* reply) {
  SeaIcapScan(&worker_, job.action, *job.request, job.data, job.length, reply);
}
