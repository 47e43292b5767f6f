// The program every worker runs: read the command line, open the trace, connect to the worker
// queue, bring the engine up through the binding, start the watcher, tell vsa-core and the broker
// that the worker is ready, then serve one request at a time until told to stop.
#pragma once

#include "worker/binding.h"
#include "worker/program.h"

// Runs a worker program with its binding; returns the process exit code.
int SeaMain(const SeaProgram& program, SeaBinding& binding, int argc, char** argv);
