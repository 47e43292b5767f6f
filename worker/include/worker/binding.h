// The slots an engine binding fills. The worker skeleton owns the command line, the trace, the
// connection, the watcher and the request loop; a binding only brings its engine up, describes it
// (INIT reply, engine details file) and turns one buffer into one reply record.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "runtime/wire.h"
#include "worker/program.h"

// What the skeleton learnt at start-up; read-only for the binding.
struct SeaWorkerContext {
  const SeaProgram* program = nullptr;
  int number = 0;                 // slot number; 0 = test mode (McAfee, Sophos)
  std::string basedir;
  std::string install_timestamp;  // ten digits of the live version folder, or "default"
  std::string endpoint;           // worker queue
  std::string servers;            // ICAP server list ("" for the other programs)
  std::string confighash;
  int epolog = 0;                 // non-zero: write ePO records (McAfee)
  pid_t parent_pid = 0;           // only logged; the parent is watched through its handle
  std::string host_name;
  std::string sap_system;
  bool test_mode = false;
};

// Writes why this worker cannot start (one line, "<program>: <cause>") into the file its control
// service named, so that the service ends its start-up with that cause instead of starting the
// worker again and again; nothing when no file was named (a worker started by hand).
void SeaNoteStartFailure(const SeaWorkerContext& context, const std::string& cause);

// One object to scan or clean.
struct SeaScanJob {
  SeaAction action;            // SCAN_BUFFER or CLEAN_BUFFER
  const SeaRequest* request;   // the request record as received (missing bytes zero)
  uint8_t* data;               // the object's bytes; CLEAN_BUFFER may change them in place
  size_t length;               // the request's Len, never more than the data frame holds
};

class SeaBinding {
 public:
  // Returned by BringUp when the engine is ready.
  static constexpr int kReady = -1000;

  virtual ~SeaBinding() = default;

  // Loads the engine library and starts the engine. kReady, or the exit code the worker ends with
  // (a library that cannot be loaded ends the worker with 0, after the binding has logged why and
  // noted it with SeaNoteStartFailure). A failure the binding did not note is noted by the
  // skeleton with the first error line traced while this ran.
  virtual int BringUp(const SeaWorkerContext& context) = 0;

  // Text of the engine details file (<basedir>/<engine>/EngineDetails) with CR LF line ends, as
  // the format gives them; the skeleton writes it through a text stream. Only asked of programs
  // that write the file.
  virtual std::string EngineDetails(const SeaWorkerContext& context) { (void)context; return {}; }

  // Fills the engine fields of the INIT reply: EngineName, EngineVersion, DATVersion,
  // signatures. The skeleton sets mtype, status and the time fields.
  virtual void FillInitReply(const SeaWorkerContext& context, SeaInitReply* reply) = 0;

  // The values a scan reply starts from (the skeleton clears the record first).
  virtual void StartReply(SeaReply* reply) { (void)reply; }

  // Scans or cleans one object and fills rc, counts, text and virus name of the reply.
  virtual void Scan(const SeaScanJob& job, SeaReply* reply) = 0;

  // After the worker-ready semaphore was released (not in test mode).
  virtual void AfterReadySignal(const SeaWorkerContext& context) { (void)context; }

  // After a scan reply is complete, before it is sent.
  virtual void BeforeReply(const SeaRequest& request, const SeaReply& reply) { (void)request; (void)reply; }

  // Releases the engine when the worker ends.
  virtual void ShutDown() {}
};
