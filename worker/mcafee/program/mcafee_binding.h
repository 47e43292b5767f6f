// The McAfee engine in the slots of the worker skeleton: mcafee-worker is the skeleton with this
// binding.
#pragma once

#include <string>

#include "mcafee/binding.h"
#include "runtime/semaphore.h"
#include "worker/binding.h"

// The skeleton's slots filled for McAfee: BringUp loads and starts engine_, which then serves
// Scan, the INIT reply and the engine details. The class cannot be copied, because it owns the
// loaded library and the semaphore handle.
class McAfeeBinding : public SeaBinding {
 public:
  McAfeeBinding() = default;
  McAfeeBinding(const McAfeeBinding&) = delete;
  McAfeeBinding& operator=(const McAfeeBinding&) = delete;
  ~McAfeeBinding() override;

  int BringUp(const SeaWorkerContext& context) override;
  std::string EngineDetails(const SeaWorkerContext& context) override;
  void FillInitReply(const SeaWorkerContext& context, SeaInitReply* reply) override;
  void StartReply(SeaReply* reply) override;
  void Scan(const SeaScanJob& job, SeaReply* reply) override;
  void AfterReadySignal(const SeaWorkerContext& context) override;
  void BeforeReply(const SeaRequest& request, const SeaReply& reply) override;
  void ShutDown() override;

 private:
  SeaMcAfeeEngine engine_;
  // Set by BringUp from the Epolog argument; it gates both the semaphore's opening and every ePO
  // record.
  bool epolog_ = false;
  std::string epolog_path_;
  std::string host_name_;
  // nullptr until AfterReadySignal opens it, and again after ShutDown.
  QFSem epolog_semaphore_ = nullptr;
};
