// BIFF and PowerPoint record walks over one stream at a time; the stream is read piecewise (a
// record header, a few bytes of a body), never copied whole.
#include "content/office_records.h"

#include <cstring>
#include <set>
#include <vector>

#include "content/office_check.h"
#include "runtime/log.h"

namespace {

// BIFF record types.
constexpr uint16_t kBiffBof = 0x0809;
constexpr uint16_t kBiffEof = 0x000A;
constexpr uint16_t kBiffFilePass = 0x002F;
constexpr uint16_t kBiffBoundSheet = 0x0085;
// Sheet types (the high byte of a BOUNDSHEET's grbit).
constexpr uint8_t kSheetMacro = 1;
constexpr uint8_t kSheetVbaModule = 6;

// PowerPoint record types.
constexpr uint16_t kPptVbaInfo = 0x03FF;
constexpr uint16_t kPptVbaInfoAtom = 0x0400;
constexpr uint16_t kPptExOleEmbed = 0x0FCC;
constexpr uint16_t kPptExOleLink = 0x0FCE;
constexpr uint16_t kPptExControl = 0x0FEE;
constexpr uint16_t kPptCryptSession10 = 0x2F14;
constexpr uint16_t kPptUserEditAtom = 0x0FF5;
constexpr uint16_t kPptPersistDirectoryAtom = 0x1772;
constexpr uint16_t kPptCurrentUserAtom = 0x0FF6;
constexpr uint8_t kPptContainer = 0xF;  // recVer of every container
constexpr size_t kPptHeader = 8;
// Containers nest a few levels in real presentations; a deeper tree is taken as malformed.
constexpr size_t kPptMaxDepth = 64;

uint16_t le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
uint32_t le32(const uint8_t* p) { return static_cast<uint32_t>(le16(p)) | static_cast<uint32_t>(le16(p + 2)) << 16; }

struct PptHeader {
  uint8_t recVer = 0;
  uint16_t recType = 0;
  uint32_t recLen = 0;
};

// The record header at `at`; false when the stream cannot hold it.
bool pptHeaderAt(const VsaOleStream& s, uint64_t at, PptHeader* h) {
  uint8_t b[kPptHeader];
  if (at > s.size || s.size - at < kPptHeader || !s.read(at, sizeof b, b)) return false;
  h->recVer = b[0] & 0x0F;
  h->recType = le16(b + 2);
  h->recLen = le32(b + 4);
  return true;
}

bool pptWanted(int kind, const PptHeader& h) {
  if (kind == VSA_OLE_OBJECTPOOL) {
    return h.recVer == kPptContainer &&
           (h.recType == kPptExOleEmbed || h.recType == kPptExOleLink || h.recType == kPptExControl);
  }
  if (kind == VSA_OLE_ENCRYPTED) return h.recVer == kPptContainer && h.recType == kPptCryptSession10;
  return false;
}

// The offset of persist object `id` in the persist directory at `at`; 0 when the directory does
// not list it or is malformed. Every entry read spends one unit of `*budget`: directories of a
// crafted edit chain may overlap, and together they are read no more than the stream's length.
uint64_t persistOffset(const VsaOleStream& s, uint64_t at, uint32_t id, uint64_t* budget) {
  PptHeader h;
  if (!pptHeaderAt(s, at, &h) || h.recType != kPptPersistDirectoryAtom || h.recLen > s.size - at - kPptHeader) return 0;
  const uint64_t end = at + kPptHeader + h.recLen;
  for (uint64_t p = at + kPptHeader; end - p >= 4;) {
    if (*budget == 0) return 0;
    --*budget;
    uint8_t b[4];
    if (!s.read(p, 4, b)) return 0;
    const uint32_t first = le32(b) & 0xFFFFF;
    const uint32_t count = le32(b) >> 20;
    p += 4;
    if (static_cast<uint64_t>(count) * 4 > end - p) return 0;
    if (id >= first && id - first < count) {
      if (!s.read(p + static_cast<uint64_t>(id - first) * 4, 4, b)) return 0;
      return le32(b);
    }
    p += static_cast<uint64_t>(count) * 4;
  }
  return 0;
}

}  // namespace

VsaOleStream VsaOleStreamOf(const uint8_t* data, uint64_t size) {
  VsaOleStream s;
  s.size = data != nullptr ? size : 0;
  s.read = [data, size](uint64_t offset, size_t n, uint8_t* out) {
    if (data == nullptr || offset > size || size - offset < n) return false;
    std::memcpy(out, data + offset, n);
    return true;
  };
  return s;
}

int VsaBiffFinds(const VsaOleStream& workbook, int kind) {
  if (kind != VSA_OLE_MACROS && kind != VSA_OLE_ENCRYPTED) return 0;
  bool encrypted = false;
  for (uint64_t at = 0;;) {
    uint8_t header[4];
    if (workbook.size - at < sizeof header || !workbook.read(at, sizeof header, header)) {
      QFTrcLog(QF_TRC_INFO, "VsaSearchOleStorage(): workbook stream ends inside a record header at %llu - walk ended",
               static_cast<unsigned long long>(at));
      return 0;
    }
    const uint16_t type = le16(header);
    const uint16_t length = le16(header + 2);
    if (at == 0 && type != kBiffBof) return 0;  // no BIFF workbook
    at += sizeof header;
    if (workbook.size - at < length) {
      QFTrcLog(QF_TRC_INFO, "VsaSearchOleStorage(): BIFF record 0x%04X at %llu runs past the workbook stream - walk ended",
               type, static_cast<unsigned long long>(at - sizeof header));
      return 0;
    }
    if (type == kBiffEof) return 0;
    if (type == kBiffFilePass) {
      if (kind == VSA_OLE_ENCRYPTED) return 1;
      // The bodies that follow are encrypted; a sheet type read from them would be noise.
      encrypted = true;
    }
    if (type == kBiffBoundSheet && kind == VSA_OLE_MACROS && !encrypted && length >= 6) {
      uint8_t body[6];
      if (!workbook.read(at, sizeof body, body)) return 0;
      if (body[5] == kSheetMacro || body[5] == kSheetVbaModule) {
        QFTrcLog(QF_TRC_DEBUG, "VsaSearchOleStorage(): workbook declares a sheet of type %d", body[5]);
        return 1;
      }
    }
    at += length;
  }
}

int VsaPptFinds(const VsaOleStream& document, int kind) {
  struct Open {
    uint64_t end;
    uint16_t type;
  };
  std::vector<Open> open;  // the containers around `at`, innermost last
  bool unread = false;     // a container was too deep to be read
  for (uint64_t at = 0; at < document.size;) {
    while (!open.empty() && open.back().end == at) open.pop_back();
    const uint64_t limit = open.empty() ? document.size : open.back().end;
    PptHeader h;
    if (!pptHeaderAt(document, at, &h) || at + kPptHeader > limit || h.recLen > limit - at - kPptHeader) {
      QFTrcLog(QF_TRC_INFO, "VsaSearchOleStorage(): PowerPoint record at %llu is cut or overruns its container - walk ended",
               static_cast<unsigned long long>(at));
      return unread ? VSA_OLE_UNREAD : 0;
    }
    if (pptWanted(kind, h)) {
      QFTrcLog(QF_TRC_DEBUG, "VsaSearchOleStorage(): PowerPoint record 0x%04X at %llu", h.recType,
               static_cast<unsigned long long>(at));
      return 1;
    }
    if (kind == VSA_OLE_MACROS && h.recType == kPptVbaInfoAtom && h.recLen >= 8 && !open.empty() &&
        open.back().type == kPptVbaInfo) {
      uint8_t body[8];
      if (!document.read(at + kPptHeader, sizeof body, body)) return unread ? VSA_OLE_UNREAD : 0;
      if (le32(body + 4) == 1) {
        QFTrcLog(QF_TRC_DEBUG, "VsaSearchOleStorage(): VBAInfoAtom at %llu says fHasMacros", static_cast<unsigned long long>(at));
        return 1;
      }
    }
    // The session container holds an EncryptionInfo, not records: it is stepped over whole.
    if (h.recVer == kPptContainer && h.recType != kPptCryptSession10) {
      if (open.size() >= kPptMaxDepth) {
        // A container nested deeper than the bound is stepped over unread; the records after it
        // are still walked, and a finding there wins over what it may hold.
        QFTrcLog(QF_TRC_INFO, "VsaSearchOleStorage(): PowerPoint containers nest deeper than %zu levels at %llu - not read",
                 kPptMaxDepth, static_cast<unsigned long long>(at));
        unread = true;
        at += kPptHeader + h.recLen;
        continue;
      }
      open.push_back({at + kPptHeader + h.recLen, h.recType});
      at += kPptHeader;
    } else {
      at += kPptHeader + h.recLen;
    }
  }
  return unread ? VSA_OLE_UNREAD : 0;
}

int VsaPptCryptSession(const VsaOleStream& document, const VsaOleStream& currentUser) {
  // CurrentUserAtom: header, size, headerToken, offsetToCurrentEdit.
  uint8_t user[20];
  if (currentUser.size < sizeof user || !currentUser.read(0, sizeof user, user) || le16(user + 2) != kPptCurrentUserAtom) {
    return 0;
  }
  uint64_t edit = le32(user + 16);
  uint32_t session = 0;
  std::set<uint64_t> seen;  // edits and directories already read: a chain that refers back ends
  uint64_t budget = document.size / 4 + 1;
  for (bool current = true; edit != 0 || current; current = false) {
    PptHeader h;
    uint8_t body[32];
    if (!seen.insert(edit).second) {
      QFTrcLog(QF_TRC_INFO, "VsaSearchOleStorage(): PowerPoint edit at %llu met twice - walk ended",
               static_cast<unsigned long long>(edit));
      return 0;
    }
    if (!pptHeaderAt(document, edit, &h) || h.recType != kPptUserEditAtom || h.recLen < 28 ||
        !document.read(edit + kPptHeader, h.recLen >= 32 ? 32 : 28, body)) {
      QFTrcLog(QF_TRC_INFO, "VsaSearchOleStorage(): no UserEditAtom at %llu - walk ended", static_cast<unsigned long long>(edit));
      return 0;
    }
    if (current) {
      // encryptSessionPersistIdRef is there only in the edit of an encrypted presentation.
      if (h.recLen < 32 || le32(body + 28) == 0) return 0;
      session = le32(body + 28);
    }
    const uint64_t directory = le32(body + 12);
    if (seen.insert(directory | (uint64_t{1} << 63)).second) {
      const uint64_t object = persistOffset(document, directory, session, &budget);
      if (object != 0) {
        PptHeader c;
        return pptHeaderAt(document, object, &c) && c.recVer == kPptContainer && c.recType == kPptCryptSession10 ? 1 : 0;
      }
    }
    edit = le32(body + 8);  // offsetLastEdit
  }
  return 0;
}
