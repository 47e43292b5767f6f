// Fuzzes the control queue's request: any first frame is read as a control message and answered;
// the reply must stay a terminated text followed by zeros.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "control.h"
#include "runtime/wire.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  CtlControlMessage message = CtlReadControlMessage(data, size);
  bool shutdown = false;
  CtlControlReply reply = CtlAnswerControlMessage(message, &shutdown);
  size_t end = strnlen(reply.text, sizeof reply.text);
  if (end == sizeof reply.text) abort();
  for (size_t i = end; i < sizeof reply.text; ++i) {
    if (reply.text[i] != '\0') abort();
  }
  if (shutdown != (message.action == CTL_SHUTDOWN) || reply.mtype != message.JobID + 0x8002u) abort();
  return 0;
}
