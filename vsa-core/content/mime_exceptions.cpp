// Corrections of what libmagic (or the sniffer) detected, for formats it does not know or names
// too vaguely: SAP file types, fonts, scripts and XML typed as text, bank statements, KEYENCE
// files, PDF behind leading bytes, Office XML and ZIP-based containers, SAPCAR archives and
// delimited text. The rules run in a fixed order and the first that fires decides; the long
// Office MIME types are forced last, on every path, when LONGMIMETYPES asks for them.
#include "content/mime_exceptions.h"

#include <cstdint>
#include <cstdio>
#include <cstring>

#include "content/recognisers.h"
#include "content/zip_inspect.h"
#include "runtime/log.h"
#include "runtime/strings.h"

namespace {

constexpr size_t kTextSize = 1024;
constexpr size_t kHeadMax = 1023;   // bytes of the object most rules look at
constexpr size_t kPdfWindow = 1024;  // the PDF token may start anywhere in the first 1 KiB
constexpr size_t kLineWindow = 8192;

bool equals(const char* a, const char* b) { return qf::strcasecmp(a, b) == 0; }
bool contains(const char* text, const char* word) { return qf::strcasestr(text, word) != nullptr; }
bool begins(const uint8_t* data, uint64_t length, const char* prefix) {
  const size_t n = std::strlen(prefix);
  return length >= n && std::memcmp(data, prefix, n) == 0;
}

void write(char* buffer, const char* text) { std::snprintf(buffer, kTextSize, "%s", text); }

// The object's bytes and the caller's buffers, with what every rule needs.
struct Object {
  const uint8_t* data;
  uint64_t length;
  const char* extension;
  char* mimeType;
  char* description;
  char head[kHeadMax + 1];  // the first bytes as a C text (it ends at the first zero byte)
};

// Sets the MIME type (and the description when one is given) and traces the rule's text.
bool fire(Object& o, const char* type, const char* description, const char* trace) {
  write(o.mimeType, type);
  if (description) write(o.description, description);
  if (trace) QFTrcLog(QF_TRC_DEBUG, "%s", trace);
  return true;
}

// ---- Rule 16: ZIP containers ----------------------------------------------------------------

// The member-name search; -1 also for an object beyond the search's 32-bit length.
int zip_search(const Object& o, const char* pattern) {
  if (o.length > UINT32_MAX) return -1;
  return ZpsSearchZipBufferForPattern(o.data, static_cast<uint32_t>(o.length), pattern);
}
bool zip_has(const Object& o, const char* pattern) { return zip_search(o, pattern) > 0; }
// A member whose first path component is `component`. An Office package keeps its main part in the
// folder of its kind (word/document.xml, ppt/presentation.xml, xl/workbook.xml) and its properties
// in docProps/; a deeper name that merely contains the word, such as an embedded Word document
// under ppt/embeddings/, does not tell the package's kind.
bool zip_has_first(const Object& o, const char* component) {
  if (o.length > UINT32_MAX) return false;
  return ZpsSearchZipBufferForFirstComponent(o.data, static_cast<uint32_t>(o.length), component) > 0;
}

bool zip_container(Object& o) {
  const bool candidate = equals(o.mimeType, "application/zip") || std::strstr(o.mimeType, "vnd.ms-") ||
                         contains(o.description, "Microsoft OOXML");
  if (!candidate || zip_search(o, "dummy") == -1) return false;
  QFTrcLog(QF_TRC_DEBUG, "MimeExFile(): File can be opened as a ZIP archive");
  // The misspelt description is the one the rule was written for; the real one is matched too.
  if (equals(o.mimeType, "application/vnd.ms-outlook") || contains(o.description, "Mircosoft Outlook") ||
      contains(o.description, "Microsoft Outlook")) {
    QFTrcLog(QF_TRC_DEBUG, "MimeExFile(): File is an Outlook message - leaving mime type unchanged");
    return false;
  }
  static const char* const kJava[] = {".class", ".jar", ".ear", ".war", ".sda"};
  for (const char* member : kJava) {
    if (!zip_has(o, member)) continue;
    char trace[64];
    std::snprintf(trace, sizeof trace, "MimeExBuffer(): Found %s", member);
    return fire(o, "application/x-jar", "Java Archive", trace);
  }
  if (zip_has(o, "AppManifest.xaml") && zip_has(o, ".dll")) {
    return fire(o, "application/x-silverlight", nullptr, "MimeExBuffer(): Found .dll");
  }
  if (!zip_has_first(o, "docProps")) return false;
  QFTrcLog(QF_TRC_DEBUG, "MimeExBuffer(): Found docProps in ZIP");
  if (zip_has_first(o, "word")) return fire(o, "application/vnd.ms-word", nullptr, "MimeExBuffer(): Found word in ZIP");
  if (zip_has_first(o, "ppt")) {
    return fire(o, "application/vnd.ms-powerpoint", nullptr, "MimeExBuffer(): Found ppt in ZIP");
  }
  if (zip_has_first(o, "xl")) return fire(o, "application/vnd.ms-excel", nullptr, "MimeExBuffer(): Found xl in ZIP");
  return false;
}

// ---- Rule 18: delimited text ----------------------------------------------------------------

struct Line {
  uint64_t begin = 0;
  uint64_t end = 0;   // first byte after the line's text
  uint64_t next = 0;  // where the following line begins
};

// The line that starts at `start`, ended by the first carriage return (with a line feed right
// after it) within the window, else by the first line feed. The window never reaches past the
// object. false when neither occurs in it.
bool line_at(const uint8_t* data, uint64_t length, uint64_t start, Line* line) {
  if (start >= length) return false;
  const uint64_t window = length - start < kLineWindow ? length - start : kLineWindow;
  const uint8_t* from = data + start;
  const void* cr = std::memchr(from, '\r', static_cast<size_t>(window));
  const void* end = cr ? cr : std::memchr(from, '\n', static_cast<size_t>(window));
  if (!end) return false;
  line->begin = start;
  line->end = static_cast<uint64_t>(static_cast<const uint8_t*>(end) - data);
  line->next = line->end + 1;
  if (cr && line->next < length && data[line->next] == '\n') ++line->next;
  return true;
}

uint64_t count(const uint8_t* data, uint64_t begin, uint64_t end, uint8_t c) {
  uint64_t n = 0;
  for (uint64_t i = begin; i < end; ++i) n += data[i] == c;
  return n;
}

bool delimited_text(Object& o) {
  const uint8_t* d = o.data;
  int separator = -1;
  uint64_t firstStart = 0;
  if (o.length > 4 && begins(d, o.length, "sep=")) {
    if (d[4] >= 0x0A && d[4] <= 0x7F) {
      separator = d[4];
      Line header;
      if (!line_at(d, o.length, 0, &header)) return false;
      firstStart = header.next;
    }
  }
  Line first;
  if (!line_at(d, o.length, firstStart, &first)) return false;
  Line second;
  second.begin = first.next;
  if (!line_at(d, o.length, second.begin, &second)) second.end = second.begin < o.length ? o.length : second.begin;
  auto in_both = [&](uint8_t c, uint64_t* n1) {
    *n1 = count(d, first.begin, first.end, c);
    return *n1 > 0 && *n1 == count(d, second.begin, second.end, c);
  };
  uint64_t n = 0;
  if (separator >= 0) {
    if (!in_both(static_cast<uint8_t>(separator), &n)) return false;
    QFTrcLog(QF_TRC_DEBUG, "MimeExBuffer(): Found CSV with separator information");
    return fire(o, "text/csv", nullptr, "MimeExBuffer(): Correcting MIME type to text/csv");
  }
  if (in_both(',', &n) || in_both(';', &n)) {
    return fire(o, "text/csv", nullptr, "MimeExBuffer(): Correcting MIME type to text/csv");
  }
  if (in_both('\t', &n)) {
    return fire(o, "text/tab-separated-values", nullptr,
                "MimeExBuffer(): Correcting MIME type to text/tab-separated-values");
  }
  return false;
}

// ---- The rules in their order -----------------------------------------------------------------

bool apply_rules(Object& o) {
  const char* ext = o.extension;
  if ((begins(o.data, o.length, "conn=") && equals(ext, ".sapc")) ||
      (contains(o.head, "[System]") && contains(o.head, "[User]") && equals(ext, ".sap"))) {
    return fire(o, "application/x-sapshortcut", "SAP Shortcut",
                "MimeExBuffer(): Adjusting mime type to application/x-sapshortcut");
  }
  if (begins(o.data, o.length, "iTut")) {
    return fire(o, "application/x-sim", "SAP Tutor File", "MimeExBuffer(): Adjusting mime type to application/x-sim");
  }
  if (equals(ext, ".kep")) {
    return fire(o, "application/x-kep", "SAP Show file", "MimeExBuffer(): Adjusting mime type to application/x-kep");
  }
  if (equals(ext, ".alf")) {
    return fire(o, "application/x-alf", "SAP ALF file", "MimeExBuffer(): Adjusting mime type to application/x-alf");
  }
  if (equals(ext, ".otf") || equals(o.mimeType, "application/vnd.ms-opentype")) {
    return fire(o, "application/x-otf", "Open Type Font", "MimeExBuffer(): Adjusting mime type to application/x-otf");
  }
  if (equals(ext, ".js") && !equals(o.mimeType, "application/javascript")) {
    return fire(o, "application/javascript", "Javascript", "MimeExBuffer(): Found Javascript");
  }
  if (equals(ext, ".xml") && contains(o.mimeType, "text")) {
    return fire(o, "application/xml", "XML Document", "MimeExBuffer(): Found XML");
  }
  // Kept as the rule was written: it looks for a libmagic description text in the MIME type, so
  // it never fires. Reading the description instead would call every compound document (Word,
  // PowerPoint, installer packages) an Excel workbook.
  if (contains(o.mimeType, "Composite Document File V2 Document")) {
    return fire(o, "application/vnd.ms-excel", "Microsoft Excel 1997-2004", "MimeExBuffer(): Found old XLS");
  }
  const int utf16 =
      (contains(o.description, "UTF-16") || contains(o.description, "Unicode")) && !contains(o.description, "UTF-8");
  if (IsMT940(o.data, o.length, utf16) == 1) {
    return fire(o, "text/x.mt940", "SWIFT MT940 Account Statement", "MimeExBuffer(): Found 4 MT940 identifiers");
  }
  if (IsCFONB(o.data, o.length, utf16) == 1) {
    return fire(o, "text/x.cfonb", "French CFONB Account Statement", "MimeExBuffer(): Found 2 CFONB identifiers");
  }
  if (IsBAI(o.data, o.length) > 0) return fire(o, "text/x.bai", "BAI Statement", nullptr);
  if (IsKeyenceFile(o.data, o.length, o.mimeType, o.description) == 1) {
    QFTrcLog(QF_TRC_DEBUG, "MimeExBuffer(): KEYENCE files detected.");
    return true;
  }
  static const char kPdfToken[] = "%PDF-1";
  if (!contains(o.mimeType, "application/pdf") &&
      _FindBinaryPattern(o.data, static_cast<size_t>(o.length < kPdfWindow ? o.length : kPdfWindow),
                         reinterpret_cast<const uint8_t*>(kPdfToken), sizeof kPdfToken - 1, 0)) {
    return fire(o, "application/pdf", "PDF document", "MimeExBuffer(): Found token \"%PDF-1\" in the first 1K.");
  }
  if (contains(o.mimeType, "/xml")) {
    QFTrcLog(QF_TRC_DEBUG, "MimeExBuffer(): checking XML file for MS-Office XML format");
    if (contains(o.head, "urn:schemas-microsoft-com:office:spreadsheet")) {
      return fire(o, "application/vnd.ms-excel", "Microsoft Office Excel XML", "MimeExBuffer(): Found Excel XML");
    }
    if (contains(o.head, "urn:schemas-microsoft-com:office:word")) {
      return fire(o, "application/vnd.ms-word", "Microsoft Office Word XML", "MimeExBuffer(): Found Microsoft Word XML");
    }
  }
  if (zip_container(o)) return true;
  if (begins(o.data, o.length, "# CAR archive header") || begins(o.data, o.length, "CAR 2.0") ||
      contains(o.description, "sapcar")) {
    return fire(o, "application/sar", "SAPCAR CAR/SAR archive", "MimeExBuffer(): Found SAPCAR archive");
  }
  if (contains(o.mimeType, "text/plain")) return delimited_text(o);
  return false;
}

// LONGMIMETYPES: the long Office types, whatever the rules did.
bool long_office_type(Object& o) {
  struct LongType {
    const char* word;
    const char* type;
    const char* trace;
  };
  static const LongType kTypes[] = {
      {"Powerpoint", "application/vnd.ms-powerpoint",
       "MimeExBuffer(): Adjusting mime type to application/vnd.ms-powerpoint"},
      {"Microsoft Word", "application/vnd.ms-word", "MimeExBuffer(): Adjusting mime type to application/vnd.ms-word"},
      {"Microsoft Excel", "application/vnd.ms-excel", "MimeExBuffer(): Adjusting mime type to application/vnd.ms-excel"},
      {"Microsoft Outlook", "application/vnd.ms-outlook",
       "MimeExBuffer(): Adjusting mime type to application/vnd.ms-outlook"},
  };
  for (const LongType& t : kTypes) {
    if (contains(o.description, t.word) && !equals(o.mimeType, t.type)) return fire(o, t.type, nullptr, t.trace);
  }
  return false;
}

}  // namespace

int MimeExBuffer(const char* objectName, const uint8_t* data, uint64_t length, const char* extension, char* mimeType,
                 char* description, VSA_SCANINFO*, int longMimeTypes) {
  if (!mimeType || !description) return 0;
  if (!extension) extension = "";
  if (!data) length = 0;
  QFTrcLog(QF_TRC_DEBUG, "MimeExBuffer(): Checking for MIME exceptions for %s, ext: %s, MIME:%s, Len: %ld",
           objectName ? objectName : "", extension, mimeType, static_cast<long>(length));
  Object o{data, length, extension, mimeType, description, {}};
  bool changed = false;
  if (length == 0) {
    // nothing to look at
  } else if (!*extension && !*mimeType) {
    QFTrcLog(QF_TRC_DEBUG, "MimeExBuffer(): Leaving, no valid data");
  } else {
    std::memcpy(o.head, data, static_cast<size_t>(length < kHeadMax ? length : kHeadMax));
    changed = apply_rules(o);
  }
  if (longMimeTypes && long_office_type(o)) changed = true;
  return changed ? -1 : 0;
}
