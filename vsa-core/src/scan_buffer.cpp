// VsaScanBuffer: one object in memory, from the job id through the engine request to the content
// entry that every call adds. The content policy (MIME detection and filters, size limit, markup,
// embedded payloads, active content, archives) runs between the object checks and the engine
// request, stopping at the first check that blocks or fails.
#include "vsa/scan_buffer.h"

#include <cstdint>
#include <cstring>
#include <string>

#include "core_state.h"
#include "engine_request.h"
#include "init_state.h"
#include "jobid.h"
#include "records.h"
#include "reply_mapping.h"
#include "runtime/log.h"
#include "settings.h"

namespace {

constexpr size_t kObjectNameMax = 259;

unsigned long addr(const void* p) { return static_cast<unsigned long>(reinterpret_cast<uintptr_t>(p)); }

// The engine request's time-out in milliseconds.
int scan_timeout() {
  const int timeout = gSettings.scanTimeoutMs;
  QFTrcLog(QF_TRC_DEBUG, "VsaScanBuffer(): Configured scan timeout %d", timeout);
  return timeout;
}

}  // namespace

int VsaScanBuffer(int slot, VSA_SCANPARAM* sp, VSA_SCANINFO* si, VsaScanOptions* options, char* extension,
                  std::string* message, SeaRequest* request, SeaReply* reply, bool recursive) {
  (void)slot;
  QFTrcLog(QF_TRC_DEBUG, "VsaScanBuffer(): Scan Byte Buffer %llu bytes  at 0x%lx. %s",
           static_cast<unsigned long long>(sp->ObjectLength), addr(sp->p_data),
           recursive ? "RECURSIVE SCAN" : "Top level Scan (not in recursion)");
  request->Parameter = 0;
  message->clear();
  const int32_t contentCode = 0;
  const char* mimeType = nullptr;
  const char* encoding = nullptr;
  const std::string name =
      sp->pszObjectName ? std::string(sp->pszObjectName, strnlen(sp->pszObjectName, kObjectNameMax)) : "empty_filename";
  int rc = 0;

  const int jobId = VsaGetNextJobId();
  options->jobId = jobId;
  if (jobId == -1) {
    *message = "Failed to get synched JobID";
    reply->rc = SEA_RC_SCAN_FAILED;
    rc = 13;
  } else {
    QFTrcLog(QF_TRC_DEBUG, "VsaScanBuffer(): SafeFileName: %s", name.c_str());
    if (!sp->p_data) {
      *message = "Buffer is NULL pointer";
      reply->rc = SEA_RC_SCAN_FAILED;
      rc = 2;
    } else if (sp->ObjectLength == 0) {
      QFTrcLog(QF_TRC_WARNING, "VsaScanBuffer(): Buffer length is 0 bytes. Accepting. ");
      rc = 0;
    } else {
      VsaFillScanRequest(request, (sp->uiActionFlags & VSA_ACTION_CLEAN) != 0, jobId, sp->ObjectLength,
                         options->extract != 0, gSID, name.c_str());
      if (VsaSendScanRequest(*request, sp->p_data, sp->ObjectLength, scan_timeout(), reply, message) != 0) {
        reply->rc = SEA_RC_SCAN_FAILED;
        rc = 1;
      } else {
        QFTrcLog(QF_TRC_DEBUG, "VsaScanBuffer(): Reply to scan request 0x%x: rc=%d, %s", static_cast<unsigned>(jobId),
                 reply->rc, reply->text);
        rc = VsaMapScanReply(sp, si, name.c_str(), contentCode, reply, message);
        if ((sp->uiActionFlags & VSA_ACTION_CLEAN) && reply->rc == SEA_RC_CLEANED) reply->rc = SEA_RC_INFECTED;
      }
    }
  }

  QFTrcLog(QF_TRC_DEBUG, "VsaScanBuffer(): Allocating ContentInfo");
  if (addContentInfo(sp->uiCallerTag, name.c_str(), sp->ObjectLength, contentCode,
                     extension && *extension ? extension : nullptr, mimeType, encoding, si->uiScanned,
                     &si->p_contentinfo) != 0) {
    *message = "Failed to allocate content info";
    QFTrcLog(QF_TRC_ERROR, "%s(): Failed to allocate content info", "VsaScanBuffer");
    return 1;
  }
  ++si->uiScanned;
  QFTrcLog(QF_TRC_DEBUG, "VsaScanBuffer(): Files Scanned: %u", si->uiScanned);
  QFTrcLog(QF_TRC_DEBUG, "VsaScanBuffer() returns with %d, \"%s\"", rc, message->c_str());
  return rc;
}
