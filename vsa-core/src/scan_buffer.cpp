// VsaScanBuffer: the fate of one object in memory. The content policy runs in a fixed order (the
// step table in run()), the first check that blocks or fails ends the call, and only an object
// that passed them all goes to the engine; whatever ends the call, the object gets its content
// entry and is counted as scanned. Checks that find objects inside this one scan them through
// this same function, on the same thread, so the nesting is bounded here.
#include "vsa/scan_buffer.h"

#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "buffer_details.h"
#include "content/active_content.h"
#include "content/embedded.h"
#include "content/html_detect.h"
#include "content/mime_policy.h"
#include "content/mime_tables.h"
#include "content/recognisers.h"
#include "content/text_encoding.h"
#include "content/sapcar_front.h"
#include "content/traversal.h"
#include "content/zip_inspect.h"
#include "content/zip_members.h"
#include "core_state.h"
#include "engine_request.h"
#include "jobid.h"
#include "object_files.h"
#include "records.h"
#include "reply_mapping.h"
#include "scan_depth.h"
#include "runtime/log.h"
#include "runtime/strings.h"
#include "settings.h"

namespace {

constexpr size_t kObjectNameMax = 259;

unsigned long addr(const void* p) { return static_cast<unsigned long>(reinterpret_cast<uintptr_t>(p)); }

bool has(const char* text, const char* word) { return std::strstr(text, word) != nullptr; }
bool has_nocase(const char* text, const char* word) { return qf::strcasestr(text, word) != nullptr; }

// The working texts of one call. On the heap: the stack they would take is the host's.
struct Texts {
  char mimeType[VSA_DETAILS_SIZE];
  char description[VSA_DETAILS_SIZE];
  char encoding[VSA_DETAILS_SIZE];
  char text[VSA_DETAILS_SIZE];
  char composed[VSA_DETAILS_SIZE];
  char extension[VSA_EXTENSION_SIZE];  // used when the caller passes no extension buffer
};

// Texts of one kind of embedded payload.
struct Payload {
  const char* what;     // "base64 encoded content"
  const char* failure;  // message when its scan failed
};
constexpr Payload kBase64{"base64 encoded content", "Scanning of base64-encoded content failed"};
constexpr Payload kUuencoded{"uuencoded content", "Scanning of uuencoded content failed"};
constexpr Payload kDataUrl{"Embedded data-URL", "Scanning of/for embedded data-URL failed"};

// The virus name and message of an object refused because it holds more nested objects than one
// scan looks into.
constexpr char kNestedUnreadText[] = "Object beyond the reading limits: more than 10000 nested objects";
static_assert(VSA_NESTED_OBJECT_LIMIT == 10000, "the text names the limit");

class BufferScan {
 public:
  BufferScan(int slot, VSA_SCANPARAM* sp, VSA_SCANINFO* si, VsaScanOptions* options, char* extension,
             std::string* message, SeaRequest* request, SeaReply* reply, bool recursive, const char* extensionName,
             bool extensionForContentOnly, const char* charset)
      : slot_(slot),
        sp_(sp),
        si_(si),
        options_(options),
        extension_(extension),
        message_(message),
        request_(request),
        reply_(reply),
        recursive_(recursive),
        extensionName_(extensionName),
        extensionForContentOnly_(extensionForContentOnly),
        charset_(charset != nullptr ? charset : "") {}

  int run() {
    using Step = Flow (BufferScan::*)();
    static constexpr Step kSteps[] = {
        &BufferScan::takeJobId,      &BufferScan::nameObject,     &BufferScan::limitNesting,
        &BufferScan::dumpObject,     &BufferScan::refuseNullData, &BufferScan::detectType,
        &BufferScan::limitSize,      &BufferScan::readEncoding,   &BufferScan::findHiddenHtml,
        &BufferScan::findSvg,
        &BufferScan::filterMime,     &BufferScan::acceptEmpty,    &BufferScan::findZipBomb,
        &BufferScan::matchExtension, &BufferScan::findEncrypted,  &BufferScan::scanBase64,
        &BufferScan::scanUuencoded,  &BufferScan::scanDataUrls,   &BufferScan::findActiveContent,
        &BufferScan::examineArchive, &BufferScan::refuseUnread,   &BufferScan::askEngine,
    };
    QFTrcLog(QF_TRC_DEBUG, "VsaScanBuffer(): Scan Byte Buffer %llu bytes  at 0x%lx. %s",
             static_cast<unsigned long long>(sp_->ObjectLength), addr(sp_->p_data),
             recursive_ ? "RECURSIVE SCAN" : "Top level Scan (not in recursion)");
    request_->Parameter = 0;
    message_->clear();
    texts_ = std::unique_ptr<Texts>(new (std::nothrow) Texts());
    if (!texts_) {
      *message_ = "Failed to allocate scan buffers";
      reply_->rc = SEA_RC_SCAN_FAILED;
      rc_ = 1;
      return finish();
    }
    if (!extension_) extension_ = texts_->extension;
    // The checks each read the object's ZIP structure: what is costly to find is found once.
    const ZipScanMemo zipMemo(data(), length());
    for (Step step : kSteps) {
      if ((this->*step)() == Flow::kEnd) break;
    }
    return finish();
  }

 private:
  enum class Flow { kGoOn, kEnd };

  const uint8_t* data() const { return sp_->p_data; }
  uint64_t length() const { return sp_->ObjectLength; }
  // The object as the markup checks read it: the UTF-8 form of UTF-16 text, else its bytes.
  const uint8_t* markupData() const {
    return markupText_ ? reinterpret_cast<const uint8_t*>(markupText_->data()) : data();
  }
  uint64_t markupLength() const { return markupText_ ? markupText_->size() : length(); }
  char* mime() { return texts_->mimeType; }
  char* description() { return texts_->description; }

  // The text in the call's buffer for composed texts, cut at its 1023 characters.
  char* compose(const std::string& text) {
    const size_t n = std::min(text.size(), VSA_DETAILS_SIZE - 1);
    std::memcpy(texts_->composed, text.data(), n);
    texts_->composed[n] = '\0';
    return texts_->composed;
  }

  Flow end(int rc) {
    rc_ = rc;
    return Flow::kEnd;
  }
  // Runs a check whose answer for memory that ran out is its own `noMemory` (the embedded payloads
  // and the active-content checks answer 1, the encryption check "cannot tell"): the step then
  // ends as that answer says, and the scan notes that memory ran out. Memory that runs out
  // elsewhere ends the whole scan at the host's boundary.
  template <typename Check>
  int noMemoryAs(int noMemory, const char* check, Check&& run) {
    try {
      return run();
    } catch (const std::bad_alloc&) {
      options_->outOfMemory = 1;
      QFTrcLog(QF_TRC_ERROR, "VsaScanBuffer(): Out of memory in %s", check);
      return noMemory;
    }
  }
  // A failure of the scan itself (outcome SEA_RC_SCAN_FAILED), which FAIL_OPEN may soften. An
  // object that has already reached a limit of the checks is refused all the same: no failure
  // after it may let it pass.
  Flow fail(const char* message, int rc) {
    if (unread_ != nullptr) {
      QFTrcLog(QF_TRC_INFO, "VsaScanBuffer(): %s", message);
      return refuseUnread();
    }
    *message_ = message;
    reply_->rc = SEA_RC_SCAN_FAILED;
    return end(rc);
  }
  // A finding recorded as a virus entry; `outcome` and `rc` as the finding's kind says.
  Flow record(const char* virusName, const char* freeText, int detection, int category, int outcome, int rc) {
    if (SetVirusInfo(si_, name_.c_str(), length(), virusName, 0, freeText, 6, detection, contentCode_, category) != 0) {
      reply_->rc = SEA_RC_SCAN_FAILED;
      return end(1);
    }
    reply_->rc = outcome;
    ++reply_->infections;
    return end(rc);
  }
  // A policy block: the object is refused with a virus entry that names the rule. When the entry
  // cannot be made the scan fails, with `failureMessage` when one is given.
  Flow policyBlock(const char* virusName, const char* freeText, int detection, int category, const char* message,
                   const char* failureMessage) {
    const Flow flow = record(virusName, freeText, detection, category, SEA_RC_BLOCKED_BY_POLICY, -6);
    if (rc_ == -6) {
      *message_ = message;
    } else if (failureMessage) {
      *message_ = failureMessage;
    }
    return flow;
  }

  // Every object gets a job id of its own.
  Flow takeJobId() {
    jobId_ = VsaGetNextJobId();
    options_->jobId = jobId_;
    if (jobId_ == -1) return fail("Failed to get synched JobID", 13);
    return Flow::kGoOn;
  }

  // The object's name for traces and reports.
  Flow nameObject() {
    const char* name = sp_->pszObjectName;
    name_ = name ? std::string(name, strnlen(name, kObjectNameMax)) : "empty_filename";
    QFTrcLog(QF_TRC_DEBUG, "VsaScanBuffer(): SafeFileName: %s", name_.c_str());
    return Flow::kGoOn;
  }

  // An object found inside others beyond the extraction depth is refused, not looked into: its
  // content could hide anything, and looking deeper costs the host's stack.
  Flow limitNesting() {
    const int limit = VsaExtractionDepth(options_);
    const int nesting = VsaScanDepth() - 1;
    if (nesting <= limit) return Flow::kGoOn;
    QFTrcLog(QF_TRC_WARNING, "VsaScanBuffer(): Nesting depth %d exceeds the extraction depth %d - blocking", nesting,
             limit);
    return policyBlock("Maximum extraction depth exceeded", "Maximum extraction depth exceeded", 0, 0,
                       "Maximum extraction depth exceeded", nullptr);
  }

  // Best effort; a dump that cannot be written changes nothing.
  Flow dumpObject() {
    if (gSettings.dumpFiles > 0 && data()) {
      dumpPath_ = VsaDumpObject(gSettings.tempDir, sp_->pszObjectName, data(), length());
    }
    return Flow::kGoOn;
  }

  // No data, no scan; the host's action flags switch the MIME and active-content checks on.
  Flow refuseNullData() {
    if (!data()) return fail("Buffer is NULL pointer", 2);
    const uint32_t flags = sp_->uiActionFlags;
    checkMime_ = (flags & VSA_ACTION_CHECKMIME) != 0 || gSettings.checkMimeType == 1;
    blockActive_ = (flags & VSA_ACTION_BLOCKACTIVE) != 0 || gSettings.blockActiveContent == 1;
    message_->clear();
    return Flow::kGoOn;
  }

  // MIME type, encoding and description, and the content code that follows from them.
  Flow detectType() {
    if (GetBufferDetails(slot_, data(), length(), name_.c_str(), extension_, description(), mime(), texts_->encoding,
                         texts_->text, si_, extensionName_) != 0) {
      return fail("Failed to retrieve file-details from the buffer", 13);
    }
    contentCode_ = VsaMimeResultCode(mime());
    return Flow::kGoOn;
  }

  // The size limit. (An unsigned comparison: a negative limit other than -1 never blocks.)
  Flow limitSize() {
    const int64_t maxKb = options_->maxSizeKb;
    if (maxKb == -1 || static_cast<uint64_t>(maxKb) * 1024u >= length()) return Flow::kGoOn;
    return tooLarge();
  }

  Flow tooLarge() {
    return policyBlock("Maximum file size exceeded", "Maximum file size exceeded", 0, 0, "Maximum file size exceeded",
                       nullptr);
  }

  // The encoding the markup checks read the object in, decided once, before any of them, as a
  // browser decides it: a byte-order mark, then the charset its container names, then the 16-bit
  // layout of an XML declaration, a <meta> in the first KiB, an XML declaration. Text in any other
  // encoding than UTF-8 is converted to UTF-8 here, so that the tag probe, the data-URL walk and
  // the script and handler checks all read one text; the engine gets the bytes as they stand.
  // Where no byte-order mark or container label decided, browsers may still read the page in
  // other encodings (their parser's <meta>, a lenient reading of http-equiv, a guess from native
  // text where nothing is declared): the markup checks read the page in each of them too.
  Flow readEncoding() {
    std::string utf8;
    std::string_view encoding;
    const std::string_view bytes(reinterpret_cast<const char*>(data()), static_cast<size_t>(length()));
    if (VsaDecodeMarkupText(bytes, charset_, &utf8, &encoding)) {
      QFTrcLog(QF_TRC_DEBUG, "VsaScanBuffer(): %.*s text, read by the markup checks as %zu bytes of UTF-8",
               static_cast<int>(encoding.size()), encoding.data(), utf8.size());
      markupText_ = std::make_unique<std::string>(std::move(utf8));
    }
    // A detector's guess copies the object: made only for what a browser may read as a page, and
    // again when the object turns out to hold HTML (retypeAsHtml).
    guessedReadings_ = VsaMayReadAsPage(mime(), extension_);
    otherReadings_ = VsaOtherPageReadings(bytes, charset_, guessedReadings_);
    otherTexts_.clear();
    for (const VsaPageReading& reading : otherReadings_) {
      if (reading.asWritten) {
        QFTrcLog(QF_TRC_DEBUG, "VsaScanBuffer(): the markup checks also read the page as its bytes stand");
        otherTexts_.push_back({data(), length()});
      } else {
        QFTrcLog(QF_TRC_DEBUG, "VsaScanBuffer(): the markup checks also read the page as %.*s (%zu bytes)",
                 static_cast<int>(reading.encoding.size()), reading.encoding.data(), reading.text.size());
        otherTexts_.push_back({reinterpret_cast<const uint8_t*>(reading.text.data()), reading.text.size()});
      }
    }
    return Flow::kGoOn;
  }

  // The tag probe over every text the markup checks read: 1 when it finds a word of its list in
  // any.
  int detectHtml(int mode) {
    if (DetectHTML(markupData(), markupLength(), mode) == 1) return 1;
    for (const VsaMarkupText& text : otherTexts_) {
      if (DetectHTML(text.data, text.length, mode) == 1) return 1;
    }
    return 0;
  }

  void retypeAsHtml() {
    QFTrcLog(QF_TRC_INFO, "VsaScanBuffer():  Adjusting MIME-type to text/html");
    std::snprintf(mime(), VSA_DETAILS_SIZE, "%s", "text/html");
    if (!guessedReadings_) readEncoding();
  }

  // Markup inside an object that claims to be something else. The content code found with the
  // MIME type stays.
  Flow findHiddenHtml() {
    const char* d = description();
    if (has_nocase(d, "archive") || has_nocase(d, "Microsoft Office Excel XML") ||
        has_nocase(d, "Microsoft Office Word XML") || has(d, "OpenDocument")) {
      return Flow::kGoOn;
    }
    if (detectHtml(gSettings.htmlDetection) != 1) return Flow::kGoOn;
    const char* m = mime();
    if (has_nocase(m, "application/xml") || has_nocase(m, "text/xml")) {
      if (gSettings.htmlInXml) retypeAsHtml();
    } else if (has_nocase(m, "application/pdf")) {
      if (gSettings.blockHtmlInPdf == 1) {
        QFTrcLog(QF_TRC_DEBUG, "VsaScanBuffer():  HTML Tags found in PDF");
        return policyBlock("HTML Tags found in PDF", "HTML Tags found in PDF", 0, 17,
                           "Chameleon file (embedded HTML-Tags in PDF) found", nullptr);
      }
    } else if (has_nocase(m, "text/html") && has_nocase(m, "text/plain") && has_nocase(m, "application/zip")) {
      QFTrcLog(QF_TRC_DEBUG, "VsaScanBuffer():  HTML Tags found in non-HTML file content");
      return policyBlock("HTML Tags found in non-HTML file content", "HTML Tags found in non-HTML file content", 0, 17,
                         "Chameleon file (embedded HTML-Tags) found", nullptr);
    } else if (has_nocase(m, "image/") && has_nocase(d, "EXIF")) {
      QFTrcLog(QF_TRC_DEBUG, "VsaScanBuffer(): HTML-like tags found in image format - ignoring");
    } else {
      retypeAsHtml();
    }
    return Flow::kGoOn;
  }

  // SVG images, which may carry scripts like HTML.
  Flow findSvg() {
    if (detectHtml(VSA_DETECT_SVG) != 1) return Flow::kGoOn;
    if (gSettings.svgInHtml == VSA_SVG_TEXT_HTML && qf::strcasecmp(mime(), "text/html") == 0) {
      QFTrcLog(
          QF_TRC_DEBUG,
          "VsaScanBuffer():  SVG found in HTML. SVGINHTML set to TEXT_HTML, leaving container MIME-type text/html");
      return Flow::kGoOn;
    }
    std::snprintf(mime(), VSA_DETAILS_SIZE, "%s", "image/svg+xml");
    std::snprintf(description(), VSA_DETAILS_SIZE, "%s", "SVG Scalable Vector Graphics image");
    QFTrcLog(QF_TRC_DEBUG, "VsaScanBuffer():  Adjusting MIME-type to image/svg+xml");
    return Flow::kGoOn;
  }

  // The extension that the MIME and extension policy judges: none for an object whose extension
  // only says what kind of document it is.
  const char* policyExtension() const { return extensionForContentOnly_ ? "" : extension_; }

  // The MIME and extension lists. Lists that cannot be applied fail the scan (FAIL_OPEN
  // decides); they never let it pass unfiltered.
  Flow filterMime() {
    char* text = texts_->text;
    text[0] = '\0';
    const int r = MimeFilter(si_, options_, length(), policyExtension(), mime(), text);
    if (r == 13) return fail("Failed to apply the MIME and extension lists", 13);
    if (r != -6) return Flow::kGoOn;
    return policyBlock(text, text, 5, 0, "Blocked by MIME filters", nullptr);
  }

  // An empty object: nothing to send. The outcome stays as the caller left it.
  Flow acceptEmpty() {
    if (length() != 0) return Flow::kGoOn;
    QFTrcLog(QF_TRC_WARNING, "VsaScanBuffer(): Buffer length is 0 bytes. Accepting. ");
    return end(0);
  }

  // ZIP bombs; the member count also sets the time-out of a ZIP archive. An object holding more
  // archives than are read, whose members could therefore not all be checked, is refused here,
  // before any check relies on them.
  Flow findZipBomb() {
    const int bomb = CheckForZIPbomb(data(), length(), &zipEntries_);
    if (bomb == VSA_ZIP_BEYOND_LIMITS) {
      QFTrcLog(QF_TRC_INFO, "VsaScanBuffer(): %s", VSA_ZIP_UNREAD_TEXT);
      return policyBlock(VSA_ZIP_UNREAD_TEXT, VSA_ZIP_UNREAD_TEXT, 0, 0, VSA_ZIP_UNREAD_TEXT, nullptr);
    }
    if (bomb != 1) return Flow::kGoOn;
    QFTrcLog(QF_TRC_INFO, "VsaScanBuffer(): Invalid ZIP compression ratio - likely a ZIP bomb");
    return policyBlock("Invalid ZIP compression ratio", "Invalid ZIP compression ratio", 5, 10,
                       "Invalid ZIP compression ratio", nullptr);
  }

  // Extension against content.
  Flow matchExtension() {
    if (std::strlen(policyExtension()) <= 1 || !checkMime_ || options_->enforceExtensionMatch != 1) return Flow::kGoOn;
    if (validate_mime(extension_, mime(), gMimeExtMap) == 0) {
      QFTrcLog(QF_TRC_INFO, "VsaScanBuffer(): MIME validation OK");
      return Flow::kGoOn;
    }
    char* text = compose(std::string("Extension \"") + extension_ + "\" does not match content \"" + mime() + "\"");
    return policyBlock(text, text, 0, 0, text, "NULL parameter or no space");
  }

  // Encrypted content.
  Flow findEncrypted() {
    const bool on = options_->blockEncrypted != 0;
    QFTrcLog(QF_TRC_INFO, "VsaScanBuffer(): Blocking encrypted content is %s", on ? "ON" : "OFF");
    if (!on) return Flow::kGoOn;
    const int r = noMemoryAs(-1, "QFCheckEncrypted",
                             [this] { return QFCheckEncrypted(data(), length(), mime(), description()); });
    if (r < 0) return fail("Scanning for encrypted content failed", 1);
    if (r == 0) return Flow::kGoOn;
    if (r == VSA_ENCRYPTED_UNREAD) {
      const bool pdf = mime() != nullptr && std::strstr(mime(), "application/pdf") != nullptr;
      QFTrcLog(QF_TRC_INFO, "VsaScanBuffer(): whether the %s is encrypted could not be told within its reading limits",
               pdf ? "PDF" : "document");
      return beyondLimits(pdf ? VSA_PDF_UNREAD_TEXT : VSA_OFFICE_UNREAD_TEXT);
    }
    return policyBlock("Content encrypted or password-protected",
                       "The file or parts of it we encrypted or password-protected", 0, 0,
                       "Content encrypted or password-protected", "NULL parameter or no space");
  }

  // A limit of the checks' own that the object's bytes reached (a reading allowance, a count of
  // objects): the object is refused by policy, as one past the reading limits, once every other
  // check has run; a finding of theirs wins. It is no failed scan, which FAIL_OPEN could pass.
  Flow beyondLimits(const char* text) {
    if (unread_ == nullptr) unread_ = text;
    return Flow::kGoOn;
  }
  Flow refuseUnread() {
    if (unread_ == nullptr) return Flow::kGoOn;
    QFTrcLog(QF_TRC_INFO, "VsaScanBuffer(): %s", unread_);
    return policyBlock(unread_, unread_, 0, 0, unread_, nullptr);
  }

  // One scan looks into at most VSA_NESTED_OBJECT_LIMIT objects found inside others; the next one
  // ended the walk that met it, so what lies beyond was never looked at: the object is refused, at
  // every level of the nesting, rather than judged on the part that was.
  Flow tooManyNestedObjects() {
    QFTrcLog(QF_TRC_WARNING, "VsaScanBuffer(): More than %d nested objects in one scan - beyond the reading limits",
             VSA_NESTED_OBJECT_LIMIT);
    return beyondLimits(kNestedUnreadText);
  }

  // The result of a nested scan of an embedded payload. The blocking reason is
  // the one the nested scan left in the scan options.
  Flow nestedResult(int r, uint32_t scannedBefore, const Payload& payload) {
    if (VsaNestedObjectLimitReached()) tooManyNestedObjects();
    if (r == 0 || r == 14) return Flow::kGoOn;
    if (r > 0) return fail(payload.failure, 1);
    options_->blockingReason[sizeof options_->blockingReason - 1] = '\0';
    const char* reason = options_->blockingReason;
    const std::string what = payload.what;
    char* text = nullptr;
    switch (r) {
      case -6:
        QFTrcLog(QF_TRC_INFO, "VsaScanBuffer(): %s: %s", payload.what, reason);
        text = compose(what + ": " + reason);
        return record(text, text, 0, 0, SEA_RC_BLOCKED_BY_POLICY, -6);
      case -3:
        QFTrcLog(QF_TRC_INFO, "VsaScanBuffer(): %s: blocked: %s", payload.what, reason);
        text = compose(what + ": " + reason);
        return record(text, text, 0, 0, SEA_RC_ACTIVE_CONTENT, -3);
      case -2:
        QFTrcLog(QF_TRC_INFO, "VsaScanBuffer(): %s: blocked: %s", payload.what, reason);
        // The inner object was counted in this scan information; this object's entry takes its
        // place. (A nested scan with a scan information of its own counted nothing here.)
        if (si_->uiScanned > scannedBefore) VsaDropLastContentInfo(si_);
        text = compose(what + " blocked: " + reason);
        return record(text, text, 1, 1, SEA_RC_INFECTED, -2);
      default:
        return end(r);
    }
  }

  // A base64 object is decoded and scanned on its own.
  Flow scanBase64() {
    if (!gSettings.scanBase64 || is_base64(data(), length()) != 1) return Flow::kGoOn;
    const uint32_t before = si_->uiScanned;
    const int r = noMemoryAs(
        1, "scan_base64", [this] { return scan_base64(slot_, data(), length(), options_, mime(), description()); });
    QFTrcLog(QF_TRC_DEBUG, "VsaScanBuffer(): scan_base64 returns %d", r);
    return nestedResult(r, before, kBase64);
  }

  // Uuencoded parts are decoded and scanned on their own.
  Flow scanUuencoded() {
    if (!gSettings.scanUuencoded || !has(description(), "uuencoded")) return Flow::kGoOn;
    QFTrcLog(QF_TRC_DEBUG, "VsaScanBuffer():Decoding uuencoded content");
    const uint32_t before = si_->uiScanned;
    const int r = noMemoryAs(1, "scan_uuencoded", [this] {
      return scan_uuencoded(slot_, data(), length(), options_, mime(), description());
    });
    QFTrcLog(QF_TRC_DEBUG, "VsaScanBuffer(): scan_uuencoded returns %d", r);
    return nestedResult(r, before, kUuencoded);
  }

  // data: URLs inside HTML, or inside an object named as markup, are decoded and scanned on their
  // own: a page that libmagic takes for plain text or XML opens its data URLs in a browser too.
  Flow scanDataUrls() {
    if (!has(mime(), "html") && !VsaHasMarkupName(extension_)) return Flow::kGoOn;
    const uint32_t before = si_->uiScanned;
    const int r = noMemoryAs(1, "findDataURL", [this] {
      return findDataURL(slot_, markupData(), markupLength(), options_, VsaMarkupReadingOf(mime(), extension_),
                         otherTexts_);
    });
    QFTrcLog(QF_TRC_DEBUG, "VsaScanBuffer(): findDataURL returns %d", r);
    return nestedResult(r, before, kDataUrl);
  }

  // Active content: scripts, macros, embedded objects, formula injection.
  Flow findActiveContent() {
    if (!blockActive_) return Flow::kGoOn;
    QFTrcLog(QF_TRC_INFO, "VsaScanBuffer(): Invoking active content filters");
    const int r = noMemoryAs(1, "VsaCheckActiveContent", [this] {
      return VsaCheckActiveContent(slot_, data(), length(), name_.c_str(), si_, contentCode_, options_, extension_,
                                   mime(), description(), markupText_.get(), otherTexts_);
    });
    if (VsaNestedObjectLimitReached()) tooManyNestedObjects();
    switch (r) {
      case 0:
        return Flow::kGoOn;
      case -3:
        *message_ = "Active content found";
        reply_->rc = SEA_RC_ACTIVE_CONTENT;
        ++reply_->infections;
        QFTrcLog(QF_TRC_DEBUG, "%s: now have %u infections", "VsaScanBuffer", reply_->infections);
        return end(-3);
      case -6: {
        // A policy refusal the check recorded itself: a document it could not read whole, whose
        // entry's virus name is the message.
        const VSA_VIRUSINFO* entry =
            si_->uiInfections > 0 && si_->p_virusinfo != nullptr ? &si_->p_virusinfo[si_->uiInfections - 1] : nullptr;
        *message_ = entry != nullptr && entry->pszVirusName != nullptr ? entry->pszVirusName : VSA_PDF_UNREAD_TEXT;
        reply_->rc = SEA_RC_BLOCKED_BY_POLICY;
        ++reply_->infections;
        return end(-6);
      }
      case 1:
        return fail("Checking for active content failed, no space", 1);
      case 13:
        return fail("Checking for active content failed", 13);
      default:
        QFTrcLog(QF_TRC_DEBUG, "VsaScanBuffer(): unknown rc from VsaCheckActiveContent: %d", r);
        return Flow::kGoOn;
    }
  }

  // Archives are looked into only with extraction on.
  Flow examineArchive() {
    if (!options_->extract) return Flow::kGoOn;
    if (CheckBufferForDirectoryTraversal(data(), length(), name_.c_str(), description(), texts_->text) == -6) {
      return policyBlock("Directory traversal", "Directory traversal detected", 0, 0, "Directory traversal detected",
                         "Failed to allocate virus info");
    }
    // An archive HandleSAPCAR could not list completely comes back here to reach the engine whole.
    if (!has(description(), "SAPCAR") || SapcarScanningWhole(data(), length())) return Flow::kGoOn;
    if (unread_ != nullptr) return refuseUnread();
    QFTrcLog(QF_TRC_DEBUG, "VsaScanBuffer(): SAPCAR handler");
    contentCode_ = VSA_CONTENT_SAPCAR;
    return end(HandleSAPCAR(slot_, sp_, si_, options_, extension_, message_, request_, reply_, true));
  }

  // The engine request and its answer.
  Flow askEngine() {
    // The request carries the length as 32 bits; a larger object would be scanned only in part,
    // and a clean answer for part of it must not pass for the whole.
    if (length() > UINT32_MAX) {
      QFTrcLog(QF_TRC_ERROR, "VsaScanBuffer(): %llu bytes are more than one scan request carries - not scanned",
               static_cast<unsigned long long>(length()));
      reply_->rc = SEA_RC_NOT_SCANNED;
      std::snprintf(reply_->text, sizeof reply_->text, "%s", "Object too large for the scan engine");
      *message_ = reply_->text;
      return end(14);
    }
    const bool clean = (sp_->uiActionFlags & VSA_ACTION_CLEAN) != 0;
    VsaFillScanRequest(request_, clean, jobId_, length(), options_->extract != 0, gSID, name_.c_str());
    const int timeout = VsaEngineTimeout(gSettings, mime(), VsaIsArchiveMimeType(mime()), length(), zipEntries_);
    // A request that ran out of memory on its way may leave the slot's connection between a send
    // and its reply: it is closed, and the next request makes a new one.
    const int sent = noMemoryAs(-1, "VsaSendScanRequest", [&] {
      return VsaSendScanRequest(slot_, *request_, data(), length(), timeout, reply_, message_);
    });
    if (sent == -1) {
      VsaCloseSlotConnection(slot_);
      *message_ = "Failed to allocate scan request";
    }
    if (sent != 0) {
      reply_->rc = SEA_RC_SCAN_FAILED;
      return end(1);
    }
    QFTrcLog(QF_TRC_DEBUG, "VsaScanBuffer(): Reply to scan request 0x%x: rc=%d, %s", static_cast<unsigned>(jobId_),
             reply_->rc, reply_->text);
    const int rc = VsaMapScanReply(sp_, si_, name_.c_str(), contentCode_, reply_, message_);
    if (clean && reply_->rc == SEA_RC_CLEANED) reply_->rc = SEA_RC_INFECTED;
    return end(rc);
  }

  // The content entry, for every path.
  int finish() {
    QFTrcLog(QF_TRC_DEBUG, "VsaScanBuffer(): Allocating ContentInfo");
    const char* mimeType = texts_ && texts_->mimeType[0] ? texts_->mimeType : nullptr;
    const char* encoding = texts_ ? texts_->encoding : nullptr;
    const int added = addContentInfo(sp_->uiCallerTag, name_.c_str(), length(), contentCode_,
                                     extension_ && *extension_ ? extension_ : nullptr, mimeType, encoding,
                                     si_->uiScanned, &si_->p_contentinfo);
    if (added != 0) {
      *message_ = "Failed to allocate content info";
      QFTrcLog(QF_TRC_ERROR, "%s(): Failed to allocate content info", "VsaScanBuffer");
      deleteDump();
      return 1;
    }
    ++si_->uiScanned;
    QFTrcLog(QF_TRC_DEBUG, "VsaScanBuffer(): Files Scanned: %u", si_->uiScanned);
    deleteDump();
    QFTrcLog(QF_TRC_DEBUG, "VsaScanBuffer() returns with %d, \"%s\"", rc_, message_->c_str());
    return rc_;
  }

  // With DUMPFILES 1 the dump lives as long as the scan; from 2 on it stays.
  void deleteDump() {
    if (gSettings.dumpFiles != 1 || dumpPath_.empty()) return;
    QFTrcLog(QF_TRC_DEBUG, "VsaScanBuffer(): Deleting %s", dumpPath_.c_str());
    ::unlink(dumpPath_.c_str());
  }

  const int slot_;
  VSA_SCANPARAM* const sp_;
  VSA_SCANINFO* const si_;
  VsaScanOptions* const options_;
  char* extension_;
  std::string* const message_;
  SeaRequest* const request_;
  SeaReply* const reply_;
  const bool recursive_;
  const char* const extensionName_;  // NULL: the extension is the object name's
  const bool extensionForContentOnly_;
  const std::string charset_;  // the encoding label the container names, empty for none

  VsaScanDepthGuard depth_;
  std::unique_ptr<Texts> texts_;
  std::unique_ptr<std::string> markupText_;  // text of another encoding as UTF-8, for the markup checks
  // The page in the other encodings browsers may read it in, which the markup checks read as well,
  // and the texts they read of it.
  std::vector<VsaPageReading> otherReadings_;
  std::vector<VsaMarkupText> otherTexts_;
  bool guessedReadings_ = false;  // whether otherReadings_ holds the detector's guesses
  std::string name_ = "empty_filename";
  std::string dumpPath_;
  int jobId_ = -1;
  int32_t contentCode_ = 0;
  uint64_t zipEntries_ = 0;
  bool checkMime_ = false;
  bool blockActive_ = false;
  const char* unread_ = nullptr;  // the text of a limit the object reached, refused at the end
  int rc_ = 0;
};

}  // namespace

int VsaScanBuffer(int slot, VSA_SCANPARAM* sp, VSA_SCANINFO* si, VsaScanOptions* options, char* extension,
                  std::string* message, SeaRequest* request, SeaReply* reply, bool recursive,
                  const char* extensionName, bool extensionForContentOnly, const char* charset) {
  return BufferScan(slot, sp, si, options, extension, message, request, reply, recursive, extensionName,
                    extensionForContentOnly, charset)
      .run();
}

