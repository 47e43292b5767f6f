// The control queue's records: a 12-byte request that may ask the control service to stop all
// workers, and the 1028-byte reply. No program of the system sends one; it serves an
// administration tool.
#pragma once

#include <cstdint>

#include "runtime/wire.h"

// The reply to a control message: "OK" for a shutdown, rc -1 and "Unknown message action %d
// received" for anything else. `shutdown` tells whether the workers are to be stopped.
CtlControlReply CtlAnswerControlMessage(const CtlControlMessage& message, bool* shutdown);
