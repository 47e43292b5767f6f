// sophos-worker: a worker of sophos-service that scans with the SAVI engine library of the live
// version folder.
#include "sophos_binding.h"
#include "worker/program.h"
#include "worker/skeleton.h"

int main(int argc, char** argv) {
  SophosBinding binding;
  return SeaMain(kSeaSophosWorker, binding, argc, argv);
}
