// The ICAP back-ends in the slots of the worker skeleton: icap-worker is the skeleton with this
// binding.
#pragma once

#include "icap_worker/binding.h"
#include "worker/binding.h"

class IcapBinding : public SeaBinding {
 public:
  int BringUp(const SeaWorkerContext& context) override;
  void FillInitReply(const SeaWorkerContext& context, SeaInitReply* reply) override;
  void Scan(const SeaScanJob& job, SeaReply* reply) override;
  void ShutDown() override { SeaUnloadLibraries(&worker_); }

 private:
  SeaIcapWorker worker_;
};
