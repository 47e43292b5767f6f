// The nested scan that every embedded payload shares (base64 objects, uuencoded blocks, data URLs,
// srcdoc documents): the decoded bytes go through the buffer scan as an object of their own, with
// records of their own, the outer scan's options and the host's MIME and active-content requests.
// The nesting depth is bounded by the buffer scan itself, so a payload inside a payload inside ...
// ends there; the number of nested objects one scan looks into is bounded here.
// libb64 declares its C functions without C linkage of their own.
extern "C" {
#include <b64/cdecode.h>
}

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <new>
#include <string>

#include "content/embedded.h"
#include "records.h"
#include "runtime/log.h"
#include "scan_depth.h"

namespace {

struct ScanInfoDeleter {
  void operator()(VSA_SCANINFO* si) const { VsaFreeScanInfo(&si); }
};

}  // namespace

uint64_t EmbeddedBase64Decode(const char* text, uint64_t length, uint8_t* output) {
  base64_decodestate state;
  base64_init_decodestate(&state);
  uint64_t produced = 0;
  // libb64 counts in int: long inputs go through in pieces, the state carrying the partial group.
  constexpr uint64_t kPiece = 1u << 30;
  for (uint64_t at = 0; at < length; at += kPiece) {
    const int n = static_cast<int>(std::min(kPiece, length - at));
    produced += static_cast<uint64_t>(
        base64_decode_block(text + at, n, reinterpret_cast<char*>(output + produced), &state));
  }
  return produced;
}

int VsaScanEmbedded(int slot, VsaScanOptions* options, const char* objectName, const char* contentText,
                    const char* mimeType, const uint8_t* data, uint64_t length, const char* extensionName,
                    bool extensionForContentOnly, const char* charset) {
  // Each nested object costs a scan of its own with an engine request; a page of a few bytes per
  // data URL must not buy an unbounded number of them. Beyond the limit the object is not looked
  // into, and the scan that found it reads the limit and ends its walk.
  if (!VsaCountNestedObject()) {
    QFTrcLog(QF_TRC_WARNING, "scanallembedded(): %s not scanned: more than %d nested objects in one scan", objectName,
             VSA_NESTED_OBJECT_LIMIT);
    return 14;
  }
  std::unique_ptr<SeaReply> reply(new (std::nothrow) SeaReply{});
  if (!reply) {
    QFTrcLog(QF_TRC_ERROR, "scanallembedded(): Memory allocation failed (reply_msg)");
    return 1;
  }
  std::unique_ptr<SeaRequest> request(new (std::nothrow) SeaRequest{});
  if (!request) {
    QFTrcLog(QF_TRC_ERROR, "scanallembedded(): Memory allocation failed (scan)");
    return 1;
  }
  // Freed by VsaFreeScanInfo, which releases the struct with free().
  std::unique_ptr<VSA_SCANINFO, ScanInfoDeleter> si(static_cast<VSA_SCANINFO*>(std::calloc(1, sizeof(VSA_SCANINFO))));
  if (!si) {
    QFTrcLog(QF_TRC_ERROR, "scanallembedded(): Memory allocation failed (scan)");
    return 1;
  }
  si->StructSize = sizeof(VSA_SCANINFO);
  QFTrcLog(QF_TRC_DEBUG, "scanallembedded(): allocated ScanInfo structure at %p", static_cast<void*>(si.get()));
  if (addContentInfo(0, contentText, length, 0, nullptr, mimeType, nullptr, 0, &si->p_contentinfo) != 0) {
    QFTrcLog(QF_TRC_ERROR, "scanallembedded(): Memory allocation failed (scan)");
    return 1;
  }
  si->uiScanned = 1;

  std::string name = objectName;
  VSA_SCANPARAM param{};
  param.StructSize = sizeof(VSA_SCANPARAM);
  param.iObjectType = VSA_OBJECT_BUFFER;
  param.uiActionFlags = VsaNestedActionFlags(options->actionFlags);
  param.pszObjectName = name.data();
  // The buffer scan refuses a NULL pointer; an empty payload still has an address.
  static const uint8_t kEmpty = 0;
  param.p_data = const_cast<uint8_t*>(data ? data : &kEmpty);
  param.ObjectLength = length;

  char extension[VSA_EXTENSION_SIZE] = {};
  std::string message;
  const int r = VsaScanBuffer(slot, &param, si.get(), options, extension, &message, request.get(), reply.get(), true,
                              extensionName, extensionForContentOnly, charset);
  // The inner finding becomes the outer scan's blocking reason: the host's message names what was
  // found inside ("base64 encoded content: Executable found"), not only where.
  if ((r == -6 || r == -3 || r == -2) && si->uiInfections > 0 && si->p_virusinfo) {
    const char* detection = si->p_virusinfo[si->uiInfections - 1].pszVirusName;
    std::snprintf(options->blockingReason, sizeof options->blockingReason, "%s", detection ? detection : "");
  }
  return r;
}
