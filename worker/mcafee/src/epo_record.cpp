// mcafee-worker reports its own findings to ePO: one record per blocked or cleaned object in the
// shared ePO log, with the engine and virus-data versions that found it.
#include <cstring>

#include "internal.h"
#include "runtime/epologwriter.h"
#include "runtime/log.h"

namespace {

// The longest threat-name text of a record.
constexpr size_t kThreatNameMax = 1023;

}  // namespace

int SeaMcAfeeEpoRecord(const SeaMcAfeeEngine& engine, const std::string& epolog_path, QFSem semaphore,
                       const std::string& host_name, const SeaRequest& request, const SeaReply& reply) {
  int event = 0;
  const char* action = nullptr;
  if (reply.rc == SEA_RC_INFECTED || reply.rc == SEA_RC_CLEAN_FAILED) {
    event = EPO_EVENT_DETECT;
    action = "blocked";
  } else if (reply.rc == SEA_RC_CLEANED) {
    event = EPO_EVENT_DETECT_CLEANED;
    action = "cleaned";
  } else {
    return 0;
  }
  // Fields of the request and reply may fill their arrays without a terminator.
  std::string sid(request.SID, strnlen(request.SID, sizeof request.SID));
  std::string object(request.Object, strnlen(request.Object, sizeof request.Object));
  std::string virus(reply.virusname, strnlen(reply.virusname, sizeof reply.virusname));
  std::string threat = host_name + "/" + sid + ": " + virus;
  if (threat.size() > kThreatNameMax) threat.resize(kThreatNameMax);
  if (WriteEPOlogLine(epolog_path.c_str(), semaphore, EPO_SOURCE_SEA, event, object.c_str(), threat.c_str(), "virus",
                      "av.detect", action, engine.EngineVersion.c_str(), engine.DATVersion.c_str()) != 0) {
    QFTrcLog(3, "Failed to write EPO log");
    return -1;
  }
  return 0;
}
