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

// ---- MIME and extension policy ----------------------------------------------------------------

QF_PENDING int MimeFilter(VSA_SCANINFO*, VsaScanOptions*, uint64_t, const char*, const char*, char*) {
  not_available("MimeFilter", "no MIME or extension list applied");
  return 0;
}

QF_PENDING int32_t VsaMimeResultCode(const char*) {
  not_available("VsaMimeResultCode", "content code 500");
  return 500;
}

QF_PENDING bool VsaIsArchiveMimeType(const char*) {
  not_available("VsaIsArchiveMimeType", "no archive time-out");
  return false;
}

// ---- MIME detection helpers -------------------------------------------------------------------

QF_PENDING int MimeExBuffer(const char*, const uint8_t*, uint64_t, const char*, char*, char*, VSA_SCANINFO*, int) {
  not_available("MimeExBuffer", "MIME type left as detected");
  return 0;
}

// Without the sniffer secure mode cannot tell any type, and the scan fails rather than passes.
QF_PENDING const char* MimeSniff(const uint8_t*, uint64_t) {
  not_available("MimeSniff", "no MIME type");
  return nullptr;
}

QF_PENDING int QFValidateXMLBuffer(const uint8_t*, uint64_t, char*, char*) {
  not_available("QFValidateXMLBuffer", "not parsed");
  return 1;
}

// ---- Recognisers ------------------------------------------------------------------------------

QF_PENDING int IsBAI(const uint8_t*, uint64_t) {
  not_available("IsBAI", "not recognised as a BAI statement");
  return 0;
}
