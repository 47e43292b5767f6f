// Answers to control messages.
#include "control.h"

#include <cstdio>
#include <cstring>

CtlControlReply CtlAnswerControlMessage(const CtlControlMessage& message, bool* shutdown) {
  CtlControlReply reply;
  // The reply goes out as raw bytes, so zeroing it first clears the rest of the text and any
  // padding.
  std::memset(&reply, 0, sizeof reply);
  // The reply's type is derived from the request's JobID, so the reply answers that job.
  reply.mtype = SeaReplyType(message.JobID);
  *shutdown = message.action == CTL_SHUTDOWN;
  if (*shutdown) {
    reply.rc = 0;
    std::snprintf(reply.text, sizeof reply.text, "OK");
  } else {
    reply.rc = -1;
    std::snprintf(reply.text, sizeof reply.text, "Unknown message action %d received", message.action);
  }
  return reply;
}
