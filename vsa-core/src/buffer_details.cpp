// MIME detection through the slot's libmagic handles. libmagic is not safe for two threads at once
// (its date formatting rewrites the C library's time-zone state, also for separate handles), so
// every slot's calls share one lock (gMagicCS); the exception rules, the translation and the XML
// parse, which read tables an initialisation reloads, run under it as well.
#include "buffer_details.h"

#include <cctype>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "content/mime_exceptions.h"
#include "content/mime_sniff.h"
#include "content/mime_tables.h"
#include "content/xml_validate.h"
#include "core_state.h"
#include "magic_lib.h"
#include "runtime/log.h"
#include "settings.h"
#include "vsa/scan_buffer.h"

namespace {

// With the dot this fills at most 126 of the 128 extension bytes, so the terminator written at
// index n (n ≤ 126) always stays inside the caller's buffer.
constexpr size_t kExtensionMax = 126;

unsigned long addr(const void* p) { return static_cast<unsigned long>(reinterpret_cast<uintptr_t>(p)); }

// Cuts the text at VSA_DETAILS_SIZE - 1 characters and writes a NULL text as an empty one.
void copy_text(char* out, const char* text) { std::snprintf(out, VSA_DETAILS_SIZE, "%s", text ? text : ""); }

// libmagic's three answers. false when it names no MIME type.
bool detect_with_magic(int slot, const uint8_t* data, uint64_t length, char* description, char* mimeType,
                       char* encoding) {
  VsaSlot* s = VsaSlotAt(static_cast<uint64_t>(slot));
  const int got = VsaMagicDetails(s, data, static_cast<size_t>(length), mimeType, encoding, description,
                                  VSA_DETAILS_SIZE);
  // VsaMagicDetails reports each answer as a bit. A missing MIME type fails the detection, while a
  // missing encoding or description is replaced below, so later steps always find text in both.
  if (!(got & VSA_MAGIC_GOT_TYPE)) {
    QFTrcLog(QF_TRC_ERROR, "GetBufferDetails(): Failed to get MIME type");
    QFTrcLog(QF_TRC_DEBUG, "GetBufferDetails(): slot %d, handle 0x%lx, buffer 0x%lx, length %llu", slot,
             addr(s ? s->magicMime : nullptr), addr(data), static_cast<unsigned long long>(length));
    return false;
  }
  QFTrcLog(QF_TRC_DEBUG, "GetBufferDetails(): Got MIME type \"%s\"", mimeType);
  if (got & VSA_MAGIC_GOT_ENCODING) {
    QFTrcLog(QF_TRC_DEBUG, "GetBufferDetails(): Got MIME encoding \"%s\"", encoding);
  } else {
    QFTrcLog(QF_TRC_ERROR, "GetBufferDetails(): Failed to get MIME encoding");
    copy_text(encoding, "binary (specific type undetected)");
  }
  if (got & VSA_MAGIC_GOT_DESCRIPTION) {
    QFTrcLog(QF_TRC_DEBUG, "GetBufferDetails(): Got file type \"%s\"", description);
  } else {
    QFTrcLog(QF_TRC_WARNING, "GetBufferDetails(): Failed to get free-text file type");
    // The description is built from the MIME type, for example "text/plain (file-type details
    // undetected)".
    std::snprintf(description, VSA_DETAILS_SIZE, "%s (file-type details undetected)", mimeType);
  }
  return true;
}

void trace_xml_result(int result, const char* objectName) {
  switch (result) {
    case 0:
      QFTrcLog(QF_TRC_INFO, "GetBufferDetails(): Successfully parsed %s as XML", objectName ? objectName : "");
      break;
    case 1:
      QFTrcLog(QF_TRC_INFO, "GetBufferDetails(): Failed to parse buffer as XML");
      break;
    case 2:
      QFTrcLog(QF_TRC_INFO, "GetBufferDetails(): Buffer identified as HTML");
      break;
    case 3:
      QFTrcLog(QF_TRC_INFO, "GetBufferDetails(): Buffer identified as SVG");
      break;
    case -1:
      QFTrcLog(QF_TRC_INFO, "GetBufferDetails(): Error while trying to parse buffer as XML");
      break;
    default:
      break;
  }
}

}  // namespace

int VsaGetFileExtension(const char* objectName, char* extension) {
  const char* dot = objectName ? std::strrchr(objectName, '.') : nullptr;
  // The last dot decides, so "a.tar.GZ" gives ".gz". A name whose only dot is its first character,
  // such as ".profile", counts as having no extension.
  if (!dot || dot == objectName) {
    QFTrcLog(QF_TRC_DEBUG, "VsaGetFileExtension(): Unable to determine file extension in %s",
             objectName ? objectName : "");
    return -1;
  }
  size_t n = strnlen(dot, kExtensionMax);
  std::memcpy(extension, dot, n);
  extension[n] = '\0';
  const char* quote = std::strchr(extension, '"');
  // A quote is dropped only when the first quote in the extension is also its last character: the
  // extension of `a.pdf"` becomes ".pdf", while one that ends in a quote but also holds an earlier
  // quote keeps it.
  if (quote && quote == extension + n - 1) {
    extension[--n] = '\0';
    QFTrcLog(QF_TRC_DEBUG, "VsaGetFileExtension(): Quotation removed");
  }
  for (size_t i = 0; i < n; ++i) {
    extension[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(extension[i])));
  }
  QFTrcLog(QF_TRC_DEBUG, "VsaGetFileExtension(): Extension is: %s with length %d", extension, static_cast<int>(n));
  return 0;
}

int GetBufferDetails(int slot, const uint8_t* data, uint64_t length, const char* objectName, char* extension,
                     char* description, char* mimeType, char* encoding, char* text, VSA_SCANINFO* scanInfo,
                     const char* extensionName) {
  // Cleared first, so a name without an extension leaves an empty extension even though the return
  // value of VsaGetFileExtension is not checked.
  std::memset(extension, 0, VSA_EXTENSION_SIZE);
  VsaGetFileExtension(extensionName != nullptr ? extensionName : objectName, extension);
  // The lock is held from here to every return, so the sniffer or libmagic, the exception rules,
  // the translation and the XML parse all run under it. The lambda only traces; the guard releases
  // the lock when the function returns.
  std::lock_guard lock(gMagicCS);
  auto unlocked = [](int rc) {
    QFTrcLog(QF_TRC_INFO, "GetBufferDetails(): unlocked gLibmagicCS");
    return rc;
  };
  // In secure mode the sniffer's answer serves as both MIME type and description, and no encoding
  // is determined. A failed sniff leaves its reason in `text` and returns 13.
  if (gSettings.mimeMode == VSA_MIME_SECURE) {
    const char* sniffed = MimeSniff(data, length);
    if (!sniffed) {
      copy_text(text, "Content Sniffing failed!!");
      return unlocked(13);
    }
    copy_text(mimeType, sniffed);
    copy_text(description, sniffed);
    copy_text(encoding, "n/a");
  } else if (!detect_with_magic(slot, data, length, description, mimeType, encoding)) {
    return unlocked(13);
  }
  const bool corrected =
      MimeExBuffer(objectName, data, length, extension, mimeType, description, scanInfo, gSettings.longMimeTypes) != 0;
  if (corrected) {
    QFTrcLog(QF_TRC_INFO, "GetBufferDetails(): MIME-type corrected to %s by MIME exceptions", mimeType);
  }
  // The translation runs after the exception rules, so it can also rewrite a type those rules have
  // just set.
  if (const char* translated = MimeTranslate(mimeType)) {
    copy_text(mimeType, translated);
    QFTrcLog(QF_TRC_INFO, "GetBufferDetails(): MIME-type translated to %s by MIME translation", mimeType);
  }
  if (*description) {
    QFTrcLog(QF_TRC_INFO, "GetBufferDetails(): Object is %s and MIME-type %s. Encoding is %s!", description, mimeType,
             encoding);
  }
  // A type the exception rules named is not guessed again: Office XML, typed by its namespace,
  // would otherwise become plain XML at its declaration.
  if (!corrected && !std::strstr(mimeType, "/xml") && !std::strstr(mimeType, "text/html")) {
    // The result of the XML check is only traced; whatever it is, this call still returns 0.
    trace_xml_result(QFValidateXMLBuffer(data, length, mimeType, description), objectName);
  }
  return unlocked(0);
}
