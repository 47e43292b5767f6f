// The program entry of a control service and its service mode. With arguments the program runs
// in process mode as a child of vsa-core; without, it runs as a service in the foreground under
// the service manager: SIGTERM and SIGINT are its stop control, taken by a signal thread that sets
// the stop event the supervision loop tests.
#pragma once

#include "program.h"

// The state a service reports, as the service manager knows them.
enum class CtlServiceState { kStopped = 1, kStartPending = 2, kStopPending = 3, kRunning = 4 };

// main() of every control service; returns the process exit code.
int CtlProgramEntry(const CtlProgram& program, int argc, char** argv);
