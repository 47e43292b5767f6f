// The active-content policy: picks the detectors by MIME type, file description and extension,
// runs them in a fixed order and records the first finding; and the test for encrypted content.
#include "content/active_content.h"

#include <cstring>
#include <initializer_list>
#include <optional>
#include <vector>

#include "content/csv_check.h"
#include "content/html_detect.h"
#include "content/office_check.h"
#include "content/opc_package.h"
#include "content/pdf_inspect.h"
#include "content/zip_inspect.h"
#include "records.h"
#include "runtime/log.h"
#include "runtime/strings.h"
#include "settings.h"

namespace {

constexpr char kPolicyActive[] = "Content blocked by policy (active content found)";

bool has(const char* text, const char* part) { return text != nullptr && std::strstr(text, part) != nullptr; }

// Objects named as markup are checked as markup whatever libmagic made of them: a bare ".html"
// holding one tag is "text/plain" to it, and a browser runs it all the same.
bool hasMarkupExtension(const char* extension) {
  if (extension == nullptr) return false;
  for (const char* e : {".htm", ".html", ".xhtml", ".shtml", ".svg", ".xml"}) {
    if (std::strcmp(extension, e) == 0) return true;
  }
  return false;
}

// An XML type: "xml" as the subtype itself (text/xml, application/xml) or as its suffix
// (image/svg+xml, application/xhtml+xml). "xml" inside a vendor name, as in the Office Open XML
// types, does not count: those objects are ZIP packages.
bool isXmlType(const char* mime) {
  const char* slash = std::strchr(mime, '/');
  if (slash == nullptr) return false;
  const char* subtype = slash + 1;
  const size_t n = std::strcspn(subtype, "; \t");
  if (n >= 4 && qf::strncasecmp(subtype + n - 4, "+xml", 4) == 0) return true;
  return n == 3 && qf::strncasecmp(subtype, "xml", 3) == 0;
}

bool hasCsvExtension(const char* extension) {
  return extension != nullptr && (std::strcmp(extension, ".csv") == 0 || std::strcmp(extension, ".tsv") == 0);
}

// The ZIP member searches read 32-bit lengths; a larger object is no archive they can open.
int zipMemberNamed(const uint8_t* data, uint64_t length, const char* text) {
  if (length > UINT32_MAX) return -1;
  return ZpsSearchZipBufferForPattern(data, static_cast<uint32_t>(length), text);
}

// Bytes an inflating or unpacking check may produce for one object.
uint64_t expansionLimit(const VsaScanOptions* options, uint64_t fallback) {
  if (options != nullptr && options->maxSizeKb > 0) return static_cast<uint64_t>(options->maxSizeKb) * 1024;
  return fallback;
}

// The package's own map, read the first time a check asks for it and then shared by the checks of
// the same scan. Its parts are read as streams whatever their size: MAXSIZE_KB bounds the object,
// and what its parts unpack to is bounded by the archive limits the buffer scan applied before.
class PackageMap {
 public:
  PackageMap(const uint8_t* data, uint64_t length) : data_(data), length_(length) {}
  const OpcPackage& get() {
    if (!map_) map_ = OpcPackage::Read(data_, length_);
    return *map_;
  }
  bool any(uint32_t roles) { return get().any(roles); }
  // Whether the object is an Office Open XML package, from the directory alone when the map has
  // not been read.
  bool isPackage() {
    if (map_) return map_->isPackage();
    if (!isPackage_) isPackage_ = OpcPackage::IsPackage(data_, length_);
    return *isPackage_;
  }
  // Whether the map was read and a part of it holds a tag over the limit.
  bool overlongTag() const { return map_ && map_->overlongTag(); }
  // The map when a check has read it already, else null (for a reader that reads it only when the
  // data turns out to be an archive).
  const OpcPackage* ifRead() const { return map_ ? &*map_ : nullptr; }

 private:
  const uint8_t* data_;
  uint64_t length_;
  std::optional<OpcPackage> map_;
  std::optional<bool> isPackage_;
};

struct PdfKey {
  const char* key;
  const char* text;
};

std::vector<PdfKey> pdfKeys() {
  const VsaSettings& s = gSettings;
  std::vector<PdfKey> keys;
  if (s.pdfAcroform) keys.push_back({"/AcroForm", "Active content (AcroForm) found in PDF"});
  if (s.pdfActiveAction) keys.push_back({"/AA", "Active content (ActiveAction) found in PDF"});
  if (s.pdfJavascript) keys.push_back({"/JavaScript", "Active content (JavaScript) found in PDF"});
  if (s.pdfJavascript && s.pdfJavascript != 2) keys.push_back({"/JS", "Active content (JS) found in PDF"});
  if (s.pdfLaunch) keys.push_back({"/Launch", "Active content (Launch) found in PDF"});
  if (s.pdfOpenAction) keys.push_back({"/OpenAction", "Active content (OpenAction) found in PDF"});
  if (s.pdfRichMedia) keys.push_back({"/RichMedia", "Active content (Richmedia) found in PDF"});
  keys.push_back({"<?php", "Embedded PHP found in PDF"});
  keys.push_back({"perl", "Embedded perl found in PDF"});
  return keys;
}

class ActiveContentCheck {
 public:
  ActiveContentCheck(uint64_t length, const char* objectName, VSA_SCANINFO* scanInfo, int32_t contentCode)
      : length_(length), name_(objectName), info_(scanInfo), code_(contentCode) {}

  // Records the finding: -3, or 1 when the entry cannot be recorded.
  int finding(const char* virusName, const char* freeText, int32_t category = 0) const {
    if (SetVirusInfo(info_, name_, length_, virusName, 0, freeText, 6, 0, code_, category) != 0) return 1;
    return -3;
  }
  // Records a refusal by policy: -6, or 1 when the entry cannot be recorded.
  int refusal(const char* virusName, const char* freeText) const {
    if (SetVirusInfo(info_, name_, length_, virusName, 0, freeText, 6, 0, code_, 0) != 0) return 1;
    return -6;
  }

 private:
  uint64_t length_;
  const char* name_;
  VSA_SCANINFO* info_;
  int32_t code_;
};

int run(int slot, const uint8_t* data, uint64_t length, const char* objectName, VSA_SCANINFO* scanInfo,
        int32_t contentCode, VsaScanOptions* options, const char* extension, const char* mimeType,
        const char* description, const std::string* markupText, std::span<const VsaMarkupText> otherTexts) {
  const VsaSettings& s = gSettings;
  const ActiveContentCheck check(length, objectName, scanInfo, contentCode);
  const char* mime = mimeType != nullptr ? mimeType : "";
  const char* desc = description != nullptr ? description : "";
  // Office finds macros, objects and DDE parts by the package's content types and relationships;
  // the member names stay a sign of their own.
  PackageMap package(data, length);
  // A part the Office checks read holds a tag too long to hold: the macro, object, DDE and Java
  // checks still run in their order on all the rest, and when none finds anything the package is
  // refused, never passed with that part unread.
  bool officeUnread = false;
  // The same for a compound document whose storages or records lie beyond the walk's bounds.
  bool oleUnread = false;
  // The same for a PDF whose limits keep part of it from being read.
  bool pdfUnread = false;

  if (s.zipJava && has(mime, "x-jar")) {
    QFTrcLog(QF_TRC_DEBUG, "VsaCheckActiveContentBuffer(): Active Content check found Java Archive");
    return check.finding("Active content found (Java)", kPolicyActive);
  }

  const bool markupName = VsaHasMarkupName(extension);
  const bool markupType = !has(mime, "text/rtf") && (has(mime, "html") || (isXmlType(mime) && s.xmlJavascript == 1) ||
                                                     has(mime, "text") || has(mime, "image"));
  if (markupType || markupName) {
    QFTrcLog(QF_TRC_DEBUG, "VsaCheckActiveContentBuffer(): Checking for scripts");
    const VsaMarkupReading reading = VsaMarkupReadingOf(mime, extension);
    // The text the markup checks read, and the page in every other encoding a browser may read
    // it in: a finding in any counts.
    const VsaMarkupTexts texts(markupText != nullptr ? reinterpret_cast<const uint8_t*>(markupText->data()) : data,
                               markupText != nullptr ? markupText->size() : length, otherTexts);
    // A reading whose walk would meet the tags of one walked before, some changed, has only those
    // read (VsaWalkedTexts).
    const bool fold = reading == VsaMarkupReading::kHtml;
    VsaWalkedTexts scripts(fold);
    for (const VsaMarkupText& text : texts) {
      if (!s.htmlScript) break;
      int r = scripts.differences(text.data, text.length, [&](std::string_view tag, std::string_view) {
        return VsaScriptTag(slot, tag, options);
      });
      if (r == VsaMarkupSpans::kOwnWalk) {
        r = findJSTags(slot, text.data, text.length, options, reading, scripts.record(text.data, text.length));
      } else {
        QFTrcLog(QF_TRC_DEBUG,
                 "VsaCheckActiveContent(): a reading with the tags of one read before, read where they differ");
      }
      QFTrcLog(QF_TRC_DEBUG, "VsaCheckActiveContent(): findJSTags returns %d", r);
      if (r == 1) {
        QFTrcLog(QF_TRC_INFO,
                 "VsaCheckActiveContent(): Active Content Check identified <script> tag, <object> tag, <xsl> tag, "
                 "<embed>-tag  or Javascript");
        return check.finding("Active content found (i.e. script)", kPolicyActive);
      }
    }
    const bool handlers =
        s.htmlEventHandler && (markupName || isXmlType(mime) || has(mime, "html") || has(mime, "svg"));
    VsaWalkedTexts handlerTexts(fold);
    for (const VsaMarkupText& text : texts) {
      if (!handlers) break;
      int r = handlerTexts.differences(text.data, text.length, [](std::string_view tag, std::string_view walked) {
        return VsaHandlerTag(tag, walked, VSA_HANDLERS_ALL);
      });
      if (r == VsaMarkupSpans::kOwnWalk) {
        r = DetectEventHandlers(text.data, text.length, VSA_HANDLERS_ALL, reading,
                                handlerTexts.record(text.data, text.length));
      } else if (r == 0) {
        r = DetectEventHandlers(text.data, text.length, VSA_HANDLERS_ALL, reading, nullptr, true);
      }
      if (r > 0) {
        QFTrcLog(QF_TRC_INFO, "VsaCheckActiveContent(): Active Content Check found an event handler in HTML");
        return check.finding("Active content found (EventHandler)", kPolicyActive);
      }
    }
  }

  if (has(mime, "pdf")) {
    QFTrcLog(QF_TRC_DEBUG, "VsaCheckActiveContent():Checking PDF for active content");
    const std::vector<PdfKey> table = pdfKeys();
    std::vector<const char*> keys;
    for (const PdfKey& k : table) keys.push_back(k.key);
    keys.push_back(nullptr);
    int index = -1;
    const int r = PDFscan(data, length, keys.data(), &index, expansionLimit(options, VSA_PDF_INFLATE_DEFAULT));
    if (r == -1) {
      // Memory ran out: no verdict on the document, the check failed.
      if (options != nullptr) options->outOfMemory = 1;
      return 1;
    }
    if (index >= 0 && static_cast<size_t>(index) < table.size()) {
      return check.finding(table[static_cast<size_t>(index)].text, table[static_cast<size_t>(index)].text);
    }
    // A document whose object streams the decoding budget (or its reading allowance) keeps from
    // being read is refused by policy, as an archive past its limits is: what it hides there
    // cannot be excluded. The checks after this one still run, and a finding of theirs counts.
    if (r == VSA_PDF_UNREAD) {
      QFTrcLog(QF_TRC_INFO, "VsaCheckActiveContent(): PDF could not be read within its limits");
      pdfUnread = true;
    }
  }

  if (s.msofficeMacro) {
    const int macros = VsaSearchOleStorage(data, length, VSA_OLE_MACROS);
    oleUnread = macros == VSA_OLE_UNREAD;
    if (macros == 1) {
      QFTrcLog(QF_TRC_DEBUG, "VsaCheckActiveContentBuffer(): Active Content check found Macro present");
      return check.finding("Active content found (Macro)", "Content blocked by policy (Macro found)");
    }
    bool officeType = false;
    for (const char* t : {"openxmlformats", "vnd.ms-", "msword", "msexcel", "mspowerpoint", "ms-word", "ms-excel",
                          "ms-powerpoint"}) {
      officeType = officeType || has(mime, t);
    }
    // What an object is decides, not what its first bytes made of it: a package whose first member
    // looks like markup or an image is a package to Office all the same.
    officeType = officeType || package.isPackage();
    // Excel 4.0 macro sheets carry no VBA project, and so no signature either.
    if (officeType && (zipMemberNamed(data, length, "xl/macrosheets/") == 1 || package.any(kOpcMacroSheet))) {
      QFTrcLog(QF_TRC_DEBUG, "VsaCheckActiveContentBuffer(): Active Content check found Excel 4.0 macro sheet in OOXML");
      return check.finding("Active content found (Macro)", "Content blocked by policy (Macro found)");
    }
    if (officeType && (zipMemberNamed(data, length, "vbaProject.bin") == 1 || package.any(kOpcVbaProject))) {
      QFTrcLog(QF_TRC_DEBUG, "%s(): found vbaProject.bin", "VsaCheckActiveContent");
      if (s.msofficeSignedMacro) {
        QFTrcLog(QF_TRC_DEBUG, "VsaCheckActiveContentBuffer(): Active Content check found Macro in OOXML");
        return check.finding("Active content found (Macro)", "Content blocked by policy (Macro found)");
      }
      if (zipMemberNamed(data, length, "vbaProjectSignature.bin") == 1 || package.any(kOpcVbaSignature)) {
        QFTrcLog(QF_TRC_DEBUG, "%s(): accepting SIGNED macro", "VsaCheckActiveContent");
      }
    }
    officeUnread = officeUnread || (officeType && package.overlongTag());
  }

  if ((options != nullptr && options->oleIsActiveContent) || s.msofficeOle) {
    const int objects = VsaSearchOleStorage(data, length, VSA_OLE_OBJECTPOOL);
    oleUnread = oleUnread || objects == VSA_OLE_UNREAD;
    if (objects == 1) {
      QFTrcLog(QF_TRC_DEBUG, "VsaCheckActiveContentBuffer(): Active Content check found  OLE embedded object present");
      return check.finding("Active content found (OLE embedded object)",
                           "Content blocked by policy (OLE embedded object found)");
    }
    if (zipMemberNamed(data, length, "embeddings") == 1 || package.any(kOpcOleObject)) {
      QFTrcLog(QF_TRC_DEBUG, "VsaCheckActiveContentBuffer(): Active Content check found OLE objects in OOXML");
      return check.finding("Active content found (OLE object)", "Content blocked by policy (OLE object found)");
    }
    officeUnread = officeUnread || package.overlongTag();
  }

  if ((options != nullptr && options->dde) || s.msofficeDde) {
    const int dde = hasDDE(data, length, VSA_XML_TAG_LIMIT, package.ifRead());
    if (dde == 1) {
      QFTrcLog(QF_TRC_DEBUG, "VsaCheckActiveContentBuffer(): Active Content check found DDE");
      return check.finding("Active content found (DDE)", "Content blocked by policy (DDE found)");
    }
    officeUnread = officeUnread || dde == VSA_DDE_UNREAD;
  }

  if (s.msofficeJava) {
    QFTrcLog(QF_TRC_DEBUG, "VsaCheckActiveContentBuffer(): Checking for Java classes in OOXML");
    if (zipMemberNamed(data, length, ".class") == 1) {
      QFTrcLog(QF_TRC_DEBUG, "VsaCheckActiveContentBuffer(): Active Content check found Java classes in OOXML");
      return check.finding("Active content found (Java)", "Content blocked by policy (Java found)");
    }
  }

  // An Office Open XML package is no chameleon whatever its type says: Visio drawings, XPS-like
  // documents and packages typed by their first member hold [Content_Types].xml as every package.
  if (s.gifar && (has(mime, "image/") || has(mime, "xml")) && !has(mime, "openxmlformats") &&
      zipMemberNamed(data, length, ".") != -1 && !package.isPackage()) {
    QFTrcLog(QF_TRC_INFO, "VsaScanBuffer(): GIFAR-type File found");
    return check.finding("GIFAR-type File found", "Content blocked by policy (GIFAR-type File found)", 17);
  }

  if (s.flash && has(desc, "acromedia Flash")) {
    QFTrcLog(QF_TRC_INFO, "VsaCheckActiveContent(): Active Content Check found Flash");
    return check.finding("Flash found", "Content blocked by policy (Flash found)");
  }

  if (s.silverlight && has(mime, "application/x-silverlight")) {
    QFTrcLog(QF_TRC_INFO, "VsaCheckActiveContent(): Active Content Check found Silverlight");
    return check.finding("Silverlight found", "Content blocked by policy (Silverlight found)");
  }

  if (s.executable && has(desc, "xecutable")) {
    QFTrcLog(QF_TRC_INFO, "VsaCheckActiveContent(): Active Content Check found executable file ");
    const int r = check.finding("Executable found", "Content blocked by policy (Executable found)");
    if (r == -3) QFTrcLog(QF_TRC_DEBUG, "%s(): VirusInfo created", "VsaCheckActiveContent");
    return r;
  }

  // Delimited text: every text type but HTML, and whatever is named .csv or .tsv. An object typed
  // or named as delimited text is walked even when its lines differ in shape.
  const bool csvNamed = hasCsvExtension(extension);
  if (s.csvInjection && ((has(mime, "text") && !has(mime, "html")) || csvNamed)) {
    const bool known = csvNamed || has(mime, "text/csv") || has(mime, "text/tab-separated-values");
    const char* skip = s.csvSkipTokens ? s.csvSkipTokens->c_str() : nullptr;
    if (CommandInCSV(data, length, skip, known) > 0) return check.finding("CSV Injection", "Content blocked by policy (CSV Injection)");
  }

  // A limit reached by the object's own bytes refuses it by policy, once no check found anything.
  if (officeUnread) {
    QFTrcLog(QF_TRC_INFO,
             "VsaCheckActiveContent(): a part of the Office package holds a tag of more than %zu bytes, which is "
             "not read - active content could not be excluded",
             VSA_XML_TAG_LIMIT);
    return check.refusal(VSA_OFFICE_UNREAD_TEXT, VSA_OFFICE_UNREAD_TEXT);
  }

  if (oleUnread) {
    QFTrcLog(QF_TRC_INFO, "VsaCheckActiveContent(): part of the compound document lies beyond the storage walk's "
                          "bounds - active content could not be excluded");
    return check.refusal(VSA_OFFICE_UNREAD_TEXT, VSA_OFFICE_UNREAD_TEXT);
  }

  if (pdfUnread) return check.refusal(VSA_PDF_UNREAD_TEXT, VSA_PDF_UNREAD_TEXT);
  return 0;
}

}  // namespace

bool VsaHasMarkupName(const char* extension) {
  return hasMarkupExtension(extension) && !(std::strcmp(extension, ".xml") == 0 && gSettings.xmlJavascript != 1);
}

bool VsaMayReadAsPage(const char* mimeType, const char* extension) {
  return VsaHasMarkupName(extension) || has(mimeType, "html") || has(mimeType, "xml") || has(mimeType, "svg") ||
         has(mimeType, "text");
}

bool VsaIsXmlDocument(const char* mimeType, const char* extension) {
  if (mimeType != nullptr && isXmlType(mimeType)) return true;
  if (extension == nullptr) return false;
  for (const char* e : {".xhtml", ".xht", ".svg", ".xml"}) {
    if (std::strcmp(extension, e) == 0) return true;
  }
  return false;
}

VsaMarkupReading VsaMarkupReadingOf(const char* mimeType, const char* extension) {
  if (extension != nullptr) {
    for (const char* e : {".xhtml", ".xht", ".svg", ".xml"}) {
      if (std::strcmp(extension, e) == 0) return VsaMarkupReading::kXml;
    }
  }
  return VsaIsXmlDocument(mimeType, extension) ? VsaMarkupReading::kHtmlAndXml : VsaMarkupReading::kHtml;
}

const uint8_t* VsaFindBytes(const uint8_t* data, uint64_t length, const uint8_t* pattern, uint64_t patternLength) {
  if (data == nullptr || pattern == nullptr || length == 0 || patternLength == 0 || patternLength > length) return nullptr;
  if (patternLength == 1) return static_cast<const uint8_t*>(std::memchr(data, pattern[0], length));
  return static_cast<const uint8_t*>(memmem(data, length, pattern, patternLength));
}

int VsaCheckActiveContent(int slot, const uint8_t* data, uint64_t length, const char* objectName,
                          VSA_SCANINFO* scanInfo, int32_t contentCode, VsaScanOptions* options, const char* extension,
                          const char* mimeType, const char* description, const std::string* markupText,
                          std::span<const VsaMarkupText> otherTexts) {
  const int r = run(slot, data, length, objectName, scanInfo, contentCode, options, extension, mimeType, description,
                    markupText, otherTexts);
  QFTrcLog(QF_TRC_DEBUG, "%s(: Leaving with rc=%d", "VsaCheckActiveContent", r);
  return r;
}

int QFCheckEncrypted(const uint8_t* data, uint64_t length, const char* mimeType, const char* description) {
  if (has(mimeType, "application/pdf")) {
    QFTrcLog(QF_TRC_DEBUG, "QFCheckEncrypted(): Checking for encrypted PDF");
    const int r = PDF_IsEncrypted(data, length);
    return r == VSA_PDF_UNREAD ? VSA_ENCRYPTED_UNREAD : r;
  }
  QFTrcLog(QF_TRC_DEBUG, "QFCheckEncrypted(): Checking for encrypted ZIP");
  if (length <= UINT32_MAX && ZpsSearchZipBufferForEncrypted(data, static_cast<uint32_t>(length)) > 0) return 1;
  // Secure MIME mode names every compound document only by this type (its description is the
  // type), and libmagic falls back to it for one whose kind it cannot tell: both are read as the
  // compound documents they are.
  if (has(description, "Composite Document File V2") || has(description, "CDFV2") ||
      has(mimeType, "application/x-ole-storage")) {
    QFTrcLog(QF_TRC_DEBUG, "QFCheckEncrypted(): Checking for encrypted CDF document");
    if (has(description, "Security: 1")) return 1;
    // The stream name "EncryptedPackage" in UTF-16LE, without the zero byte of its last unit.
    static constexpr uint8_t kName[] = {'E', 0, 'n', 0, 'c', 0, 'r', 0, 'y', 0, 'p', 0, 't', 0, 'e', 0,
                                        'd', 0, 'P', 0, 'a', 0, 'c', 0, 'k', 0, 'a', 0, 'g', 0, 'e'};
    static_assert(sizeof kName == 31);
    if (VsaFindBytes(data, length, kName, sizeof kName) != nullptr) return 1;
    // Excel and PowerPoint 97-2003 encrypt inside their own streams, and libmagic does not always
    // see it.
    const int r = VsaSearchOleStorage(data, length, VSA_OLE_ENCRYPTED);
    if (r == 1) return 1;
    if (r == VSA_OLE_UNREAD) return VSA_ENCRYPTED_UNREAD;
  }
  return 0;
}
