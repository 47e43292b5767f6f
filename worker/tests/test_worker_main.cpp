// The test worker program: the worker skeleton with the script binding. It takes the row of the
// program table from the name it is started under, so a test links it as icap-worker,
// mcafee-worker or sophos-worker into a base directory and each control service starts it with
// that program's command line.
#include <cstdio>
#include <string>
#include <vector>

#include "platform/paths.h"
#include "script_binding.h"
#include "worker/program.h"
#include "worker/skeleton.h"

int main(int argc, char** argv) {
  std::string name(qf::platform::base_name(argc > 0 ? argv[0] : ""));
  const SeaProgram* program = SeaFindProgram(name);
  if (program == nullptr) {
    std::fprintf(stderr, "test-worker: start me as mcafee-worker, sophos-worker or icap-worker, not %s\n",
                 name.c_str());
    return 2;
  }
  ScriptBinding binding(std::vector<std::string>(argv, argv + argc));
  return SeaMain(*program, binding, argc, argv);
}
