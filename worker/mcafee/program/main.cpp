// mcafee-worker: a worker of mcafee-service that scans with the McAfee engine library of the live
// version folder.
#include "mcafee_binding.h"
#include "worker/program.h"
#include "worker/skeleton.h"

int main(int argc, char** argv) {
  McAfeeBinding binding;
  return SeaMain(kSeaMcAfeeWorker, binding, argc, argv);
}
