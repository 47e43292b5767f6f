// The scan of one request: point the engine's records at the object, let the engine run, and
// settle what its events left in the reply. The worker never asks the engine to repair, so a
// clean request of anything but a clean object fails.
#include <cstring>

#include "internal.h"
#include "runtime/log.h"

void SeaMcAfeeStartReply(SeaReply* reply) {
  reply->rc = SEA_RC_OK;
  reply->infections = 0;
  reply->detection = 7;
  reply->category = 0;
  reply->cleanable = 1;
  std::memset(reply->text, 0, sizeof reply->text);
  std::memset(reply->virusname, 0, sizeof reply->virusname);
}

void SeaBeginScan(SeaMcAfeeEngine* engine, const SeaRequest& request, const uint8_t* data, size_t length,
                  SeaReply* reply) {
  SeaSetActiveEngine(engine);
  engine->request = &request;
  engine->result = reply;
  SeaMcAfeeStartReply(reply);
  engine->prefix.clear();
  std::memset(engine->scan_info.get(), 0, sizeof(AV_SCANINFO));
  // The request frame may fill the whole field without a terminator.
  engine->object_name.assign(request.Object, strnlen(request.Object, sizeof request.Object));

  AV_STREAM& s = engine->stream;
  s.length = length;
  s.position = 0;
  s.data = AvValue(data);
  s.length2 = length;
  s.name = AvValue(engine->object_name.c_str());
  AV_OBJECT& o = engine->object;
  std::memset(&o, 0, sizeof o);
  o.size = sizeof o;
  o.kind = AV_OBJECT_KIND_STREAM;
  o.access = AV_OBJECT_ACCESS_READ;
  o.stream = AvValue(&s);
  o.mode = AV_OBJECT_MODE;
}

void SeaScanObject(SeaMcAfeeEngine* engine, const SeaRequest& request, const uint8_t* data, size_t length,
                   SeaReply* reply) {
  SetExtractPolicy(&engine->scan_parameters, request.Parameter);
  // The object is the request's Len bytes, never more than the data frame holds.
  if (request.Len < length) length = request.Len;
  SeaBeginScan(engine, request, data, length, reply);
  QFTrcLog(7, "Starting scan...");
  uint16_t status = engine->AVScanObject ? engine->AVScanObject(engine->init_result.handle, &engine->scan_parameters, 0)
                                         : AV_STATUS_BAD_HANDLE;
  if (status != AV_OK) {
    QFTrcLog(3, "Scan failed (error: %d)", status);
    reply->rc = SEA_RC_SCAN_FAILED;
    if (request.action == static_cast<int32_t>(SeaAction::SCAN_BUFFER)) SeaCopyField(reply->text, "Scan failed");
  }
  if (request.action == static_cast<int32_t>(SeaAction::CLEAN_BUFFER) && reply->rc != SEA_RC_OK) {
    reply->rc = SEA_RC_CLEAN_FAILED;
    SeaCopyField(reply->text, "Clean failed");
    reply->cleanable = 0;
  }
  // Events after the scan (there should be none) find no scan to fill.
  engine->request = nullptr;
  engine->result = nullptr;
  SeaSetActiveEngine(nullptr);
}
