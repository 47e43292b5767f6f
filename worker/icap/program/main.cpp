// icap-worker: a worker of icap-service that hands every object to an ICAP server (RESPMOD) and
// reports the server's verdict.
#include "icap_program.h"
#include "worker/program.h"
#include "worker/skeleton.h"

int main(int argc, char** argv) {
  IcapBinding binding;
  return SeaMain(kSeaIcapWorker, binding, argc, argv);
}
