// The counting side of the heartbeat file: every live client appends one character a second
// under the heartbeat semaphore; the control service counts the characters and empties the file on
// every pass. No character since the last count means no client is left.
#pragma once

#include <string>

#include "runtime/semaphore.h"

// Number of heartbeats since the last count, and empties the file; -1 when it could not be
// emptied. Waits up to `wait_ms` for the semaphore and counts anyway when it is not obtained.
int CtlCountHeartbeats(const std::string& file, QFSem semaphore, int wait_ms = 5000);

// Empties the file; 0, or -1 on failure. Takes no semaphore: the clients cannot append before the
// service has released it for the first time.
int CtlInitializeHeartbeatFile(const std::string& file);
