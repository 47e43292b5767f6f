// The allow and block lists of MIME types and file extensions, applied in a fixed order: the
// extension lists before the MIME lists, each allow list before its block list. The first list
// that refuses the object decides, and its reason goes to the caller's text.
#include <cstdio>
#include <cstring>

#include "content/mime_policy.h"
#include "runtime/log.h"
#include "settings.h"

namespace {

// Objects below this size skip the lists when SHORT_FILE_MIME_MODE is DISABLED.
constexpr uint64_t kShortObject = 4;

// A list takes part only when its flag is set and its text is non-null and non-empty; an empty
// allow list therefore refuses nothing instead of refusing everything.
bool list_on(uint8_t flag, const char* list) { return flag && list && *list; }

// The matcher takes an int length, so a list longer than 0x7fffffff bytes is searched only in its
// first 0x7fffffff bytes.
int match(const char* list, const char* value) {
  const size_t n = std::strlen(list);
  return VsaFindWildInList(list, n > 0x7fffffff ? 0x7fffffff : static_cast<int>(n), value);
}

// Any negative matcher result becomes 13, the list-error code, so the object fails rather than
// passing the lists unchecked.
int list_error() {
  QFTrcLog(QF_TRC_ERROR, "MimeFilter(): Error in MIME-Filter");
  return 13;
}

int filter(VsaScanOptions* o, uint64_t length, const char* extension, const char* mimeType, char* text) {
  // This check runs before every list: with the mode DISABLED, a 3-byte object returns 0 and
  // passes, while a 4-byte object goes through the lists.
  if (gSettings.shortFileMimeMode == VSA_SHORT_DISABLED && length < kShortObject) {
    QFTrcLog(QF_TRC_DEBUG, "MimeFilter(): Object is %d bytes. Scan for files smaller than %d bytes is DISABLED",
             static_cast<int>(length), static_cast<int>(kShortObject));
    return 0;
  }
  // A null extension or type becomes empty, and an empty value skips both lists of its kind below.
  if (!extension) extension = "";
  if (!mimeType) mimeType = "";
  QFTrcLog(QF_TRC_DEBUG, "MimeFilter(): extension: %s, mime_type: %s", extension, mimeType);
  // The extension lists run first, so an object refused by both an extension list and a MIME list
  // reports the extension reason.
  if (*extension) {
    if (list_on(o->extAllowList, o->extAllow)) {
      const int r = match(o->extAllow, extension);
      if (r < 0) return list_error();
      // For an allow list, a miss (0) refuses the object; a hit only lets it go on to the block
      // list.
      if (r == 0) {
        QFTrcLog(QF_TRC_WARNING, "MimeFilter(): Extension %s was not in SCANEXTENSION list %s", extension,
                 o->extAllow);
        std::snprintf(text, MIME_FILTER_TEXT_SIZE, "File extension %s not allowed", extension);
        return -6;
      }
      QFTrcLog(QF_TRC_INFO, "MimeFilter(): File extension %s allowed", extension);
    }
    if (list_on(o->extBlockList, o->extBlock)) {
      const int r = match(o->extBlock, extension);
      if (r < 0) return list_error();
      // For a block list, a hit (1) refuses the object; a miss lets it go on to the MIME lists.
      if (r == 1) {
        QFTrcLog(QF_TRC_WARNING, "MimeFilter(): Extension %s was found in BLOCKEXTENSION list %s", extension,
                 o->extBlock);
        std::snprintf(text, MIME_FILTER_TEXT_SIZE, "File extension %s forbidden", extension);
        return -6;
      }
      QFTrcLog(QF_TRC_INFO, "MimeFilter(): File extension not found in black list");
    }
  }
  // An empty MIME type skips both MIME lists, so such an object is never refused by a MIME allow
  // list.
  if (*mimeType) {
    if (list_on(o->mimeAllowList, o->mimeAllow)) {
      const int r = match(o->mimeAllow, mimeType);
      if (r < 0) return list_error();
      if (r == 0) {
        QFTrcLog(QF_TRC_WARNING, "MimeFilter(): MIME Type  %s was not found SCANMIMETYPES list %s", mimeType,
                 o->mimeAllow);
        std::snprintf(text, MIME_FILTER_TEXT_SIZE, "MIME type %s not allowed", mimeType);
        return -6;
      }
      QFTrcLog(QF_TRC_INFO, "MimeFilter(): MIME type %s allowed", mimeType);
    }
    if (list_on(o->mimeBlockList, o->mimeBlock)) {
      const int r = match(o->mimeBlock, mimeType);
      if (r < 0) return list_error();
      if (r == 1) {
        QFTrcLog(QF_TRC_WARNING, "MimeFilter(): MIME Type  %s was found in BLOCKMIMETYPES list %s", mimeType,
                 o->mimeBlock);
        std::snprintf(text, MIME_FILTER_TEXT_SIZE, "MIME type %s blocked", mimeType);
        return -6;
      }
      QFTrcLog(QF_TRC_INFO, "MimeFilter(): MIME type not found in black list");
    }
  }
  // Every list that was on either allowed the object or did not list it.
  return 0;
}

}  // namespace

int MimeFilter(VSA_SCANINFO*, VsaScanOptions* options, uint64_t length, const char* extension, const char* mimeType,
               char* text) {
  // A null options or text pointer yields 13 before any list runs and before any text is written;
  // the scan information is never read.
  if (!options || !text) return 13;
  const int rc = filter(options, length, extension, mimeType, text);
  QFTrcLog(QF_TRC_INFO, "MimeFilter() returns %d", rc);
  return rc;
}
