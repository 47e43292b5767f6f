// HandleSAPCAR: unpacks a SAPCAR archive in memory and scans every regular-file member through the
// buffer scan as an object of its own, named "<archive>/<member>". The first member that is not
// accepted decides for the archive. Nothing of the archive passes unscanned: when its entries
// cannot all be listed, the archive goes to the engine as a whole first; a member is unpacked only
// within the size limit and a plausible compression ratio, so no declared size can make the host
// allocate more than the limits allow.
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "content/mime_policy.h"
#include "content/sapcar_front.h"
#include "content/sapcar_whole.h"
#include "records.h"
#include "runtime/log.h"
#include "sapcar/sapcar.h"

namespace {

constexpr size_t kMemberNameMax = 4094;
constexpr char kFn[] = "HandleSAPCAR";

struct ListDeleter {
  void operator()(SapcarEntry* list) const { SapcarFreeEntries(list); }
};
using EntryList = std::unique_ptr<SapcarEntry, ListDeleter>;

class ArchiveScan {
 public:
  ArchiveScan(int slot, VSA_SCANPARAM* sp, VSA_SCANINFO* si, VsaScanOptions* options, std::string* message,
              SeaRequest* request, SeaReply* reply)
      : slot_(slot), sp_(sp), si_(si), options_(options), message_(message), request_(request), reply_(reply) {}

  int run() {
    uint64_t listed = 0;
    EntryList list(SapcarOpenBufferListed(sp_->p_data, sp_->ObjectLength, &listed));
    if (!list || listed != sp_->ObjectLength) {
      const int r = scanWhole(listed);
      if (r != 0) return r;
    }
    int index = 0;
    for (const SapcarEntry* e = list.get(); e; e = e->next, ++index) {
      if (e->kind == SAPCAR_KIND_DIRECTORY) continue;
      if (e->kind != SAPCAR_KIND_FILE) {
        QFTrcLog(QF_TRC_WARNING,
                 "%s(): Only regular files and subdirectories  in CAR archives are supported - NOT SCANNED", kFn);
        return notScanned("SAPCAR archive holds entries other than files and folders - not scanned");
      }
      const int r = scanMember(*e, index);
      if (r != 0) return r;
    }
    return 0;
  }

 private:
  // The archive itself through the buffer scan, which sends it to the engine as it would any
  // other object: the bytes the list does not account for may hold anything.
  int scanWhole(uint64_t listed) {
    QFTrcLog(QF_TRC_WARNING,
             "%s(): Only %" PRIu64 " of %" PRIu64 " bytes of the archive could be listed - scanning it as a whole",
             kFn, listed, static_cast<uint64_t>(sp_->ObjectLength));
    SapcarWholeScan marker(sp_->p_data, sp_->ObjectLength);
    VSA_SCANPARAM whole = *sp_;
    char extension[VSA_EXTENSION_SIZE] = {};
    const int r = VsaScanBuffer(slot_, &whole, si_, options_, extension, message_, request_, reply_, true);
    if (r != 0) QFTrcLog(QF_TRC_WARNING, "%s(): Recursive call to VscanBuffer returns %d", kFn, r);
    return r;
  }

  int scanMember(const SapcarEntry& e, int index) {
    QFTrcLog(QF_TRC_DEBUG, "%s():Extracting file number %d - %s (%" PRIu64 " bytes compressed, %" PRIu64
             " bytes uncompressed", kFn, index, e.name, e.packed, e.size);
    std::string name = std::string(sp_->pszObjectName ? sp_->pszObjectName : "") + '/' + e.name;
    if (name.size() > kMemberNameMax) name.resize(kMemberNameMax);

    // Refused before anything is allocated for them.
    const int64_t maxKb = options_->maxSizeKb;
    const bool overLimit = maxKb != -1 && static_cast<uint64_t>(maxKb) * 1024u < e.size;
    if (overLimit || e.size > SAPCAR_MEMBER_HARD_LIMIT) {
      QFTrcLog(QF_TRC_WARNING, "%s(): %s declares %" PRIu64 " bytes - Maximum file size exceeded", kFn, e.name, e.size);
      return block(name, e.size, "Maximum file size exceeded", 0, 0, "Maximum file size exceeded");
    }
    const uint64_t packed = e.packed ? e.packed : 1;
    const bool lzc = (SapcarEntryAlgorithms(sp_->p_data, sp_->ObjectLength, index) & (1u << SAP_ALGORITHM_LZC)) != 0;
    if (e.size / packed > (lzc ? SAPCAR_LZC_RATIO_LIMIT : SAPCAR_RATIO_LIMIT)) {
      QFTrcLog(QF_TRC_WARNING, "%s(): %s declares %" PRIu64 " bytes in %" PRIu64
               " packed - Plausible compression ratio exceeded - likely a bomb", kFn, e.name, e.size, e.packed);
      return block(name, e.size, "Invalid ZIP compression ratio", 5, 10, "Invalid ZIP compression ratio");
    }

    // One byte more than declared, so that a member of size 0 still has data to point to.
    std::unique_ptr<uint8_t[]> buffer(new (std::nothrow) uint8_t[e.size + 1]);
    if (!buffer) {
      QFTrcLog(QF_TRC_ERROR, "%s(): Failed to allocate decompressed buffer", kFn);
      return failed("Failed to allocate decompressed buffer");
    }
    const uint64_t count = SapcarExtractBufferEntry(sp_->p_data, sp_->ObjectLength, index, buffer.get(), e.size);
    if (count != e.size) {
      QFTrcLog(QF_TRC_WARNING, "%s(): Size inconsistency while extracting %s. Extracted %" PRIu64
               ", supposed size_ %" PRIu64 " ", kFn, e.name, count, e.size);
    }
    VSA_SCANPARAM member = *sp_;
    member.uiActionFlags = VsaNestedActionFlags(sp_->uiActionFlags);
    member.p_data = buffer.get();
    member.ObjectLength = count;
    member.pszObjectName = name.data();
    char extension[VSA_EXTENSION_SIZE] = {};
    const int r = VsaScanBuffer(slot_, &member, si_, options_, extension, message_, request_, reply_, true);
    if (r != 0) QFTrcLog(QF_TRC_WARNING, "%s(): Recursive call to VscanBuffer returns %d", kFn, r);
    return r;
  }

  // A member refused by policy before it was unpacked, recorded as the buffer scan records its
  // own policy blocks.
  int block(const std::string& name, uint64_t size, const char* virusName, int detection, int category,
            const char* message) {
    if (SetVirusInfo(si_, name.c_str(), size, virusName, 0, virusName, 6, detection, VSA_CONTENT_SAPCAR, category) !=
        0) {
      return failed("Failed to allocate virus info");
    }
    reply_->rc = SEA_RC_BLOCKED_BY_POLICY;
    ++reply_->infections;
    *message_ = message;
    return -6;
  }

  int notScanned(const char* text) {
    reply_->rc = SEA_RC_NOT_SCANNED;
    std::snprintf(reply_->text, sizeof reply_->text, "%s", text);
    *message_ = text;
    return VSA_E_NOT_SCANNED;
  }

  int failed(const char* text) {
    reply_->rc = SEA_RC_SCAN_FAILED;
    *message_ = text;
    return VSA_E_SCAN_FAILED;
  }

  const int slot_;
  VSA_SCANPARAM* const sp_;
  VSA_SCANINFO* const si_;
  VsaScanOptions* const options_;
  std::string* const message_;
  SeaRequest* const request_;
  SeaReply* const reply_;
};

}  // namespace

int HandleSAPCAR(int slot, VSA_SCANPARAM* scanParam, VSA_SCANINFO* scanInfo, VsaScanOptions* options, char*,
                 std::string* message, SeaRequest* request, SeaReply* reply, bool) {
  return ArchiveScan(slot, scanParam, scanInfo, options, message, request, reply).run();
}
