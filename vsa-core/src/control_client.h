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

// Waits up to `timeoutMs` for the first worker's signal on the worker-ready semaphore, watching the
// service meanwhile. 0 ready (the count taken), 7 timed out, 9 the service failed: it wrote its
// start-up error (the first line goes to `cause`) or it ran and has ended.
int VsaWaitForFirstWorker(int timeoutMs, std::string* cause);

// The cause of the last failed start of the service by this process ("" when unknown).
const std::string& VsaControlStartError();

// Watcher of an engine request's wait (see qfzmq_client::keep_waiting): keeps waiting while the
// service runs; when it has ended, restarts it within the restart budget and has the request sent
// again at once, or gives the request up when the restart failed. `holdsStartup` points to a bool
// that is true when the caller holds the start-up semaphore already.
int VsaKeepWaitingForService(void* holdsStartup);
