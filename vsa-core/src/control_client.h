// The client side of the control service: start it (detached, with its argument vector), find out
// through its lock file whether it runs, restart it within a small budget, and wait until its
// first worker reports ready on the worker-ready semaphore.
#pragma once

#include <string>
#include <vector>

// 0 started (or nothing to start), 7 the first worker did not report in time, 9 cannot start.
int VsaStartControlProcess();

// 0 runs (or cannot tell), -1 does not run (restart 0), 1 restarted, -2 restart failed.
int VsaCheckControlProcess(int restart);

// 0 restarted, -1 failed. With the budget used up it fails at once, without waiting.
int RestartCTL();

// Does nothing; kept for the updated-installation path of the initialisation.
int VsaStopControlProcess();

// The control service's arguments after the program path: workers, base directory, scan-queue
// port (hexadecimal), temporary directory, configuration id, ICAP servers ("none" when empty),
// this process's id and the maximum number of client processes.
std::vector<std::string> VsaControlArguments();
