// The SAVI engine in the slots of the worker skeleton: sophos-worker is the skeleton with this
// binding.
#pragma once

#include <string>

#include "sophos/binding.h"
#include "worker/binding.h"

class SophosBinding : public SeaBinding {
 public:
  SophosBinding() = default;
  SophosBinding(const SophosBinding&) = delete;
  SophosBinding& operator=(const SophosBinding&) = delete;
  ~SophosBinding() override;

  int BringUp(const SeaWorkerContext& context) override;
  std::string EngineDetails(const SeaWorkerContext& context) override;
  void FillInitReply(const SeaWorkerContext& context, SeaInitReply* reply) override;
  void Scan(const SeaScanJob& job, SeaReply* reply) override;
  void ShutDown() override;

 private:
  SeaSophosEngine engine_;
};
