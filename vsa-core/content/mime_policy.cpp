// The list matcher behind the four MIME and extension lists, and the content-code table that every
// content and virus entry carries. (MimeFilter and the archive types have files of their own, so
// that a test can put scripted ones in their place without this table.)
#include "content/mime_policy.h"

#include <cstdlib>
#include <cstring>
#include <iterator>
#include <memory>

#include "alloc.h"
#include "runtime/log.h"
#include "runtime/strings.h"

namespace {

// One table row: the MIME type and the content code reported for it.
struct ContentCode {
  const char* mimeType;
  int32_t code;
};

// Searched in order with an exact, case-sensitive comparison; every type occurs once.
constexpr ContentCode kContentCodes[] = {
    {"text/x-c", 0},
    {"text/plain", 0},
    {"text/x-c++", 0},
    {"text/x-info", 0},
    {"text/x-texinfo", 0},
    {"text/xmcd", 0},
    {"text/xml", 0},
    {"text/html", 1},
    {"application/xml", 3},
    {"text/rtf", 8},
    {"application/x-alf", 13},
    {"application/x-otf", 14},
    {"application/x-sapshortcut", 15},
    {"image/svg+xml", 200},
    {"image/unknown", 200},
    {"image/vnd.microsoft.icon", 200},
    {"image/webp", 200},
    {"image/x-3ds", 200},
    {"image/x-coreldraw", 200},
    {"image/x-niff", 200},
    {"image/x-photoshop", 200},
    {"image/x-portable-bitmap", 200},
    {"image/x-portable-greymap", 200},
    {"image/x-portable-pixmap", 200},
    {"image/x-xpm", 200},
    {"image/x.djvu", 200},
    {"images/screen", 200},
    {"image/gif", 201},
    {"image/jpeg", 202},
    {"image/bmp", 203},
    {"image/tiff", 205},
    {"image/png", 206},
    {"video/flc", 300},
    {"video/fli", 300},
    {"video/sgi", 300},
    {"video/unknown", 300},
    {"video/webm", 300},
    {"video/x-DivX", 300},
    {"video/x-divX-3", 300},
    {"video/x-DivX-3", 300},
    {"video/mpeg", 301},
    {"video/quicktime", 302},
    {"video/avi", 303},
    {"application/ogg", 400},
    {"audio/basic", 400},
    {"audio/it", 400},
    {"audio/mod", 400},
    {"audio/s3m", 400},
    {"audio/unknown", 400},
    {"audio/x-adpcm", 400},
    {"audio/x-aiff", 400},
    {"audio/x-dec-adpcm", 400},
    {"audio/x-dec-basic", 400},
    {"audio/x-mod", 400},
    {"audio/x-s3m", 400},
    {"audio/x-zipped-it", 400},
    {"audio/x-zipped-mod", 400},
    {"audio/xm", 400},
    {"audio/x-wav", 401},
    {"audio/x-wave", 401},
    {"audio/mpeg", 402},
    {"application/vnd.rn-realmedia", 405},
    {"application/x-realaudio", 405},
    {"audio/x-pn-realaudio", 405},
    {"application/x-shockwave-flash", 406},
    {"video/x-flv", 406},
    {"application/atom+xml", 500},
    {"application/ichitaro4", 500},
    {"application/ichitaro5", 500},
    {"application/ichitaro6", 500},
    {"application/ms-tnef", 500},
    {"application/msaccess", 500},
    {"application/octet-stream", 500},
    {"application/rdf+xml", 500},
    {"application/unknown", 500},
    {"application/x-123", 500},
    {"application/x-adrift", 500},
    {"application/x-awk", 500},
    {"application/x-bittorrent", 500},
    {"application/x-coredump", 500},
    {"application/x-cpio", 500},
    {"application/x-dbf", 500},
    {"application/x-dbm", 500},
    {"application/x-dbt", 500},
    {"application/x-debian-package", 500},
    {"application/x-dvi", 500},
    {"application/x-elc", 500},
    {"application/x-executable", 500},
    {"application/x-frame", 500},
    {"application/x-gawk", 500},
    {"application/x-gdbm", 500},
    {"application/x-iso9660", 500},
    {"application/x-kdelnk", 500},
    {"application/x-nawk", 500},
    {"application/x-object", 500},
    {"application/x-perl", 500},
    {"application/x-rpm", 500},
    {"application/x-sc", 500},
    {"application/x-sharedlib", 500},
    {"application/x-shellscript", 500},
    {"application/x-svr4-package", 500},
    {"application/x-tex-tfm", 500},
    {"application/x-zoo", 500},
    {"unknown/unknown", 500},
    {"application/excel", 501},
    {"application/msword", 501},
    {"application/powerpoint", 501},
    {"application/pdf", 505},
    {"application/x-dosexec", 507},
    {"application/mac-binhex40", 509},
    {"application/java", 510},
    {"application/postscript", 560},
    {"application/x-arc", 600},
    {"application/x-archive", 600},
    {"application/x-compress", 600},
    {"application/x-stuffit", 600},
    {"application/x-zip", 602},
    {"application/zip", 602},
    {"application/x-tar", 603},
    {"application/x-gzip", 604},
    {"application/x-arj", 605},
    {"application/x-rar", 606},
    {"application/x-rar-compressed", 606},
    {"application/x-lha", 611},
    {"application/x-bzip2", 612},
    {"application/x-lharc", 615},
    {"application/x-sim", 620},
    {"application/x-kep", 621},
    {"text/GnuPG", 702},
    {"text/OpenPGP", 702},
    {"text/PGP", 702},
    {"message/rfc822", 800},
    {"message/news", 802},
    {"model/vrml", 901},
};
// The count pins the table's size, so adding a type means raising this number as well.
static_assert(std::size(kContentCodes) == 134);

// Only blanks and semicolons split items, so tabs and commas stay inside an item: "*.exe,*.com" is
// one pattern.
bool is_separator(char c) { return c == ' ' || c == ';'; }

}  // namespace

// Copies the list into its own buffer, cuts it in place into items at the separators and tests
// each item against the value with WildcardMatch, stopping at the first hit.
int VsaFindWildInList(const char* list, int length, const char* value) {
  QFTrcLog(QF_TRC_DEBUG, "VsaFindWildInList(): Entering");
  // An empty or null list reports "no match" (0), not an error.
  if (length < 1 || !list) {
    QFTrcLog(QF_TRC_DEBUG, "VsaFindWildInList(): List has length %d. Exiting", length);
    return 0;
  }
  // A null value is matched as an empty string.
  if (!value) value = "";
  QFTrcLog(QF_TRC_DEBUG, "VsaFindWildInList(): Looking for \"%s\" in \"%s\"", value, list);
  // The list may be longer than `length` (or shorter: the copy stops at its end).
  const size_t n = strnlen(list, static_cast<size_t>(length));
  // The buffer holds n + 1 bytes so there is room for a terminator after the n copied bytes;
  // unique_ptr frees it with std::free on every return.
  std::unique_ptr<char, decltype(&std::free)> copy(static_cast<char*>(VsaCalloc(n + 1, 1)), &std::free);
  // Allocation failure is the only -1 result, and MimeFilter turns it into its list error 13.
  if (!copy) {
    QFTrcLog(QF_TRC_ERROR, "VsaFindWildInList(): Failed to allocate list copy");
    return -1;
  }
  std::memcpy(copy.get(), list, n);
  int rc = 0;
  char* p = copy.get();
  // The loop ends at the copy's end or at the first matching item, so later items are never tested
  // once rc is 1.
  while (*p && rc == 0) {
    while (is_separator(*p)) ++p;
    // Trailing separators leave no item: "exe; " yields only "exe".
    if (!*p) break;
    char* token = p;
    while (*p && !is_separator(*p)) ++p;
    // Each item is terminated in place; p moves on only when it is not already at the end, so it
    // never steps past the terminator.
    if (*p) *p++ = '\0';
    QFTrcLog(QF_TRC_DEBUG, "VsaFindWildInList(): token:  %s ", token);
    // For the list "*.exe;*.com" and the value "a.com", the items "*.exe" and "*.com" are tried in
    // turn, and rc becomes 1 only when WildcardMatch accepts one of them.
    if (WildcardMatch(value, token, 0, '\0')) rc = 1;
  }
  QFTrcLog(QF_TRC_DEBUG, "VsaFindWildInList(): Returning rc=%d", rc);
  return rc;
}

// A linear search with an exact, case-sensitive strcmp: "Image/PNG" or "image/png; charset=binary"
// gets 500, not 206.
int32_t VsaMimeResultCode(const char* mimeType) {
  // A null type gets the same 500 as an unknown one.
  if (!mimeType) return 500;
  for (const ContentCode& entry : kContentCodes) {
    if (std::strcmp(entry.mimeType, mimeType) == 0) return entry.code;
  }
  // Unknown types get 500, the same code the table gives "application/octet-stream", so a caller
  // cannot tell an unknown type from a listed one by the code alone.
  return 500;
}
