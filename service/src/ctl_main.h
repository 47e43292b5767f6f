// The body of a control service: the start-up (arguments or configuration, trace, instance files
// and semaphores, heartbeat file, broker, control queue, workers) and the supervision loop that
// keeps the workers alive, serves the control queue and decides when the service ends.
#pragma once

#include "program.h"
#include "stop_event.h"

// Process mode with eight or more arguments (argv[0] not counted), service mode with none. In
// service mode `stop` is the stop event the loop tests; process mode ignores it. Returns the
// process exit code.
int CtlMain(const CtlProgram& program, int argc, char** argv, CtlStopEvent* stop);
