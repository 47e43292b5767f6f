// Option record of one scan. A host text option is copied by its length field, but never past the
// end of the host's text: the length field and the text can disagree, and reading beyond the
// terminator would read the host's memory.
#include "scan_options.h"

#include <cstdlib>
#include <cstring>

#include "alloc.h"
#include "runtime/log.h"
#include "settings.h"

namespace {

// A configuration text that was never set becomes NULL.
const char* text_or_null(const VsaOptText& value) { return value ? value->c_str() : nullptr; }

// The option's text when it is a string of at least `minimum` characters, else NULL.
const char* option_text(const VSA_PARAM& p, size_t minimum) {
  // Non-strings, a zero length and a null pointer are rejected before strnlen reads any byte of
  // the text.
  if (p.iValueType != VSA_TYPE_STRING || p.uiLength == 0 || !p.pszValue) return nullptr;
  // strnlen reads at most uiLength bytes. Example: uiLength 10 with "abc" gives 3. A text with no
  // terminator within 10 bytes counts as 10.
  const size_t n = strnlen(p.pszValue, static_cast<size_t>(p.uiLength));
  // n > 0 rejects an empty text even when the minimum is 0.
  return n >= minimum && n > 0 ? p.pszValue : nullptr;
}

// Replaces an owned copy; false when memory ran out.
bool own_copy(char** owned, const char** field, const VSA_PARAM& p) {
  // The same bound as option_text, so the copy holds exactly the characters that passed that
  // check.
  const size_t n = strnlen(p.pszValue, static_cast<size_t>(p.uiLength));
  // calloc zero-fills, so byte n is the terminator even though only n bytes are copied.
  auto* copy = static_cast<char*>(VsaCalloc(n + 1, 1));
  if (!copy) return false;
  std::memcpy(copy, p.pszValue, n);
  // The old copy is freed only once the new one exists. On failure the field keeps its previous
  // text.
  std::free(*owned);
  *owned = copy;
  *field = copy;
  return true;
}

// The order matches the indices of kNames and kLabels.
enum ListKind { kExtAllow, kMimeAllow, kMimeBlock, kExtBlock };

// Options 104, 118, 300 and 301: a list of at least four characters switches its list on.
int apply_list(const VSA_PARAM& p, ListKind kind, VsaScanOptions* o) {
  static const char* const kNames[] = {"SCANEXTENSIONS", "SCANMIMETYPES", "BLOCKMIMETYPES", "BLOCKEXTENSIONS"};
  static const char* const kLabels[] = {"Extension Whitelist", "MIME Whitelist", "MIME Blacklist",
                                        "Extension Blacklist"};
  // A list shorter than four characters is traced and returns 0, so one invalid list does not end
  // the option loop.
  const char* text = option_text(p, 4);
  if (!text) {
    QFTrcLog(QF_TRC_DEBUG, "VsaSetScanConfig(): Invalid %s", kNames[kind]);
    return 0;
  }
  QFTrcLog(QF_TRC_DEBUG, "VsaSetScanConfig(): %s len: %d", kNames[kind], static_cast<int>(p.uiLength));
  bool ok = false;
  switch (kind) {
    case kExtAllow:
      ok = own_copy(&o->ownedExtAllow, &o->extAllow, p);
      // The list flag is set even when the copy failed. The caller then returns 1 at once.
      o->extAllowList = 1;
      break;
    case kMimeAllow:
      ok = own_copy(&o->ownedMimeAllow, &o->mimeAllow, p);
      o->mimeAllowList = 1;
      break;
    case kMimeBlock:
      ok = own_copy(&o->ownedMimeBlock, &o->mimeBlock, p);
      o->mimeBlockList = 1;
      break;
    case kExtBlock:
      ok = own_copy(&o->ownedExtBlock, &o->extBlock, p);
      o->extBlockList = 1;
      break;
  }
  // 1 tells VsaSetScanConfig that memory ran out. The remaining options are not applied.
  if (!ok) return 1;
  QFTrcLog(QF_TRC_DEBUG, "VsaSetScanConfig(): Got %s: %s", kLabels[kind], text);
  return 0;
}

}  // namespace

// Only the owned copies are freed. Fields that point into configuration texts are left alone. Each
// pointer is nulled, so a second call frees only null pointers.
void VsaFreeScanOptions(VsaScanOptions* options) {
  if (!options) return;
  char** owned[] = {&options->ownedMimeAllow, &options->ownedMimeBlock, &options->ownedExtAllow,
                    &options->ownedExtBlock, &options->ownedScanLogPath};
  for (char** p : owned) {
    std::free(*p);
    *p = nullptr;
  }
}

// The text fields point into the configuration's own strings, not copies. They follow the lifetime
// of those strings, and VsaFreeScanOptions does not touch them.
void VsaFillScanOptions(VsaScanOptions* o) {
  const VsaSettings& s = gSettings;
  o->mimeAllowList = s.scanMimeTypes ? 1 : 0;
  o->mimeAllow = text_or_null(s.scanMimeTypes);
  o->mimeBlockList = s.blockMimeTypes ? 1 : 0;
  o->mimeBlock = text_or_null(s.blockMimeTypes);
  o->extAllowList = s.scanExtensions ? 1 : 0;
  o->extAllow = text_or_null(s.scanExtensions);
  o->extBlockList = s.blockExtensions ? 1 : 0;
  o->extBlock = text_or_null(s.blockExtensions);
  o->maxSizeKb = s.maxSizeKb;
  o->blockActiveContent = s.blockActiveContent ? 1 : 0;
  o->checkMime = s.checkMimeType ? 1 : 0;
  o->checkContent = s.checkContent ? 1 : 0;
  o->extract = s.scanExtract != 0 ? 1 : 0;  // -1, the default, counts as on
  o->oleIsActiveContent = s.oleIsActiveContent ? 1 : 0;
  // DDE is always off here. No configuration key sets it, and this function is its only assignment
  // in these files.
  o->dde = 0;
  o->blockEncrypted = s.blockEncrypted ? 1 : 0;
  o->enforceExtensionMatch = s.enforceMimeExtensionMatch ? 1 : 0;
  o->scanLogPath = text_or_null(s.scanLogPath);
  // Copied unchecked. VsaExtractionDepth later turns a negative value, or one above 32, into 32.
  o->extractDepth = s.scanExtractDepth;
  o->maxScanLogSizeMb = s.maxScanLogSizeMb;
}

int VsaSetScanConfig(const VSA_SCANPARAM* scanParam, const VSA_OPTPARAMS* optParams, VsaScanOptions* o) {
  o->actionFlags = scanParam->uiActionFlags;
  // A null option list or null parameter array counts as no parameters. Otherwise usParams is
  // taken as the array's length.
  const int count = optParams && optParams->p_params ? optParams->usParams : 0;
  QFTrcLog(QF_TRC_DEBUG, "VsaSetScanConfig(): Got %d optional parameters", count);
  for (int i = 0; i < count; ++i) {
    const VSA_PARAM& p = optParams->p_params[i];
    switch (p.iParamCode) {
      case VS_OP_SCANBESTEFFORT:
        // A zero value leaves the field as it was, so these options can only switch a mode on.
        if (p.uiValue) {
          o->bestEffort = 1;
          QFTrcLog(QF_TRC_DEBUG, "VsaSetScanConfig(): Got VS_OP_SCANBESTEFFORT");
        }
        break;
      case VS_OP_SCANALLFILES:
        if (p.uiValue) {
          o->scanAllFiles = 1;
          QFTrcLog(QF_TRC_DEBUG, "VsaSetScanConfig(): Got VS_OP_SCANALLFILES");
        }
        break;
      case VS_OP_SCANALLEMBEDDED:
        if (p.uiValue) {
          o->scanAllEmbedded = 1;
          QFTrcLog(QF_TRC_DEBUG, "VsaSetScanConfig(): Got VS_OP_SCANALLEMBEDDED");
        }
        break;
      case VS_OP_SCANEXTENSIONS:
        if (apply_list(p, kExtAllow, o) != 0) return 1;
        break;
      case VS_OP_SCANEXTRACT:
        // Only the low byte counts. Example: 0x101 gives 1, but 0x100 gives 0 and switches
        // extraction off.
        o->extract = static_cast<uint8_t>(p.uiValue & 0xFF);
        QFTrcLog(QF_TRC_DEBUG, "VsaSetScanConfig(): Got VS_OP_SCANEXTRACT = %d", o->extract);
        break;
      case VS_OP_SCANEXTRACT_DEPTH:
        // Not bounded here. A value that comes out negative is read by VsaExtractionDepth as the
        // hard limit 32.
        o->extractDepth = static_cast<int32_t>(p.uiValue);
        QFTrcLog(QF_TRC_DEBUG, "VsaSetScanConfig(): Got Maximum extraction depth for archives = %d", o->extractDepth);
        break;
      case VS_OP_SCANLOGPATH: {
        // A single character is enough for a log path. An invalid path is traced and the
        // configured path stays.
        const char* text = option_text(p, 1);
        if (!text) {
          QFTrcLog(QF_TRC_DEBUG, "VsaSetScanConfig(): Invalid SCANLOGPATH");
          break;
        }
        QFTrcLog(QF_TRC_DEBUG, "VsaSetScanConfig(): SCANLOGPATH len: %d", static_cast<int>(p.uiLength));
        // A failed copy ends the whole call with 1. The path keeps its previous value.
        if (!own_copy(&o->ownedScanLogPath, &o->scanLogPath, p)) return 1;
        QFTrcLog(QF_TRC_DEBUG, "VsaSetScanConfig(): Got Scan Log Path: %s", o->scanLogPath);
        break;
      }
      case VS_OP_SCANMIMETYPES:
        if (apply_list(p, kMimeAllow, o) != 0) return 1;
        break;
      case VS_OP_BLOCKMIMETYPES:
        if (apply_list(p, kMimeBlock, o) != 0) return 1;
        break;
      case VS_OP_BLOCKEXTENSIONS:
        if (apply_list(p, kExtBlock, o) != 0) return 1;
        break;
      // Options before the unknown code stay applied, and none after it is read.
      default:
        return 10;
    }
  }
  return 0;
}
