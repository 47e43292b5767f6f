// Content checks the buffer scan already calls but that this build does not carry yet. Each one
// answers "nothing found" or "cannot tell" and says so in the trace; none of them ever reports a
// finding. They are weak definitions: a check's own definition (same name and signature, declared
// in content/) takes the place of its block here at link time, and the buffer scan stays as it is.
#include <cstdint>
#include <cstdio>
#include <string>

#include "content/active_content.h"
#include "content/embedded.h"
#include "content/html_detect.h"
#include "content/mime_exceptions.h"
#include "content/mime_policy.h"
#include "content/mime_sniff.h"
#include "content/recognisers.h"
#include "content/sapcar_front.h"
#include "content/traversal.h"
#include "content/xml_validate.h"
#include "runtime/log.h"

// The definition a check's own replaces.
#define QF_PENDING [[gnu::weak]]

namespace {

void not_available(const char* check, const char* consequence) {
  QFTrcLog(QF_TRC_DEBUG, "%s(): not available in this build - %s", check, consequence);
}

}  // namespace

// ---- Markup -----------------------------------------------------------------------------------

QF_PENDING int DetectHTML(const uint8_t*, uint64_t, int) {
  not_available("DetectHTML", "no markup found");
  return 0;
}

// ---- Encryption and active content ------------------------------------------------------------

QF_PENDING int QFCheckEncrypted(const uint8_t*, uint64_t, const char*, const char*) {
  not_available("QFCheckEncrypted", "encryption not checked");
  return 0;
}

QF_PENDING int VsaCheckActiveContent(int, const uint8_t*, uint64_t, const char*, VSA_SCANINFO*, int32_t,
                                     VsaScanOptions*, const char*, const char*, const char*) {
  not_available("VsaCheckActiveContent", "no active-content filter applied");
  return 0;
}

// ---- Embedded payloads ------------------------------------------------------------------------

QF_PENDING int scan_base64(int, const uint8_t*, uint64_t, VsaScanOptions*, const char*, const char*) {
  not_available("scan_base64", "nothing decoded");
  return 14;
}

QF_PENDING int scan_uuencoded(int, const uint8_t*, uint64_t, VsaScanOptions*, const char*, const char*) {
  not_available("scan_uuencoded", "nothing decoded");
  return 14;
}

QF_PENDING int findDataURL(int, const uint8_t*, uint64_t, VsaScanOptions*) {
  not_available("findDataURL", "no data URL decoded");
  return 0;
}

// ---- Archives ---------------------------------------------------------------------------------

QF_PENDING int CheckBufferForDirectoryTraversal(const uint8_t*, uint64_t, const char*, const char*, char*) {
  not_available("CheckBufferForDirectoryTraversal", "member names not checked");
  return 0;
}

// The archive is not sent to the engine as a whole (its members are compressed), so without the
// reader nothing of it has been scanned: it is reported as not scanned, never as clean.
QF_PENDING int HandleSAPCAR(int, VSA_SCANPARAM*, VSA_SCANINFO*, VsaScanOptions*, char*, std::string* message,
                            SeaRequest*, SeaReply* reply, bool) {
  not_available("HandleSAPCAR", "archive not unpacked, not scanned");
  static const char kText[] = "SAPCAR archive not scanned: SAPCAR reader not available";
  reply->rc = SEA_RC_NOT_SCANNED;
  std::snprintf(reply->text, sizeof reply->text, "%s", kText);
  *message = kText;
  return 14;
}
