// Fuzz target: the replies of a control service's worker as vsa-core reads them. The first byte
// chooses the engine initialisation reply (taken into the init templates) or the scan reply (mapped
// to a result and a virus entry); the rest is the reply frame.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "engine_request.h"
#include "records.h"
#include "reply_mapping.h"
#include "save_init.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const bool init = data[0] & 1;
  ++data;
  --size;
  if (init) {
    SeaInitReply reply;
    VsaReadInitReply(data, size, &reply);
    VsaSaveInit(reply);
    VsaClearInitTemplates();
    return 0;
  }
  // Only a reply that answers its request is read; the others must be told apart safely.
  SeaRequest request{};
  request.JobID = size > 0 ? data[0] : 0;
  if (!VsaIsScanReplyFor(request, data, size) && size == sizeof(SeaReply)) {
    uint32_t type;
    memcpy(&type, data, sizeof type);
    if (type == SeaReplyType(request.JobID)) __builtin_trap();
  }
  SeaReply reply;
  VsaReadScanReply(data, size, &reply);
  auto* info = static_cast<VSA_SCANINFO*>(calloc(1, sizeof(VSA_SCANINFO)));
  VSA_SCANPARAM sp{};
  sp.StructSize = VSA_SCANPARAM_SIZE;
  sp.ObjectLength = size;
  std::string message;
  VsaMapScanReply(&sp, info, "object", 0, &reply, &message);
  VsaFreeScanInfo(&info);
  return 0;
}
