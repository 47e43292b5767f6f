// The heartbeat thread: in a process that started (or restarted) the control service it appends
// one "*" a second to the heartbeat file, under the heartbeat semaphore, so that the control service
// knows a client is alive. It is the only thread vsa-core creates; at most one runs per process.
#pragma once

#include <string>

// Starts the thread when none runs. 0, or -1 when no thread could be started.
int VsaStartHeartbeat(const std::string& heartbeatFile);
bool VsaHeartbeatRunning();
// The running thread's handle as a number, for the trace (0 when none runs).
unsigned long VsaHeartbeatHandle();
// Clears the run flag and waits for the thread to end (at once when none runs).
void VsaStopHeartbeat();
