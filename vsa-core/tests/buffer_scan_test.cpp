// The buffer scan in-process, with real libmagic, real job ids and a scripted engine on the scan
// queue, and with scripted content checks linked in place of the ones this build does not carry:
// each check records that it ran and answers what the case asks. So the order of the checks, the
// first block winning, the texts and codes of every block, the nested-scan results, the nesting
// bound, the engine request and the checked reply can all be seen.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "content/active_content.h"
#include "content/embedded.h"
#include "content/html_detect.h"
#include "content/mime_policy.h"
#include "content/recognisers.h"
#include "content/sapcar_front.h"
#include "content/traversal.h"
#include "content/zip_inspect.h"
#include "content_scan_fixture.h"
#include "scan_depth.h"

namespace {

// What the scripted checks answer, and the order in which they ran.
struct Script {
  // Fields named after a check hold what its stub returns. A default-constructed Script makes
  // every check answer that nothing was found, so an ordinary object reaches the engine. That is
  // why each test and each case starts from Script{}.
  int html = 0;
  int svg = 0;
  int mimeFilter = 0;
  // MimeFilter copies this into the caller's text buffer. The MIME-filter cases expect it back as
  // both the virus name and the free text of the entry.
  std::string filterText;
  // -1 is the answer that lets the first test's letter pass. The ZIP-bomb case sets 1 to make the
  // check block.
  int zipBomb = -1;
  // The stub writes this into the caller's entry count only when it is non-zero, so zero leaves
  // whatever count the scan already holds.
  uint64_t zipEntries = 0;
  int encrypted = 0;
  int isBase64 = 0;
  // When empty, scan_base64 answers 14, the same as the uuencoded default; the embedded-payload
  // test treats 14 as "nothing decoded". Tests that set it can run a whole nested VsaScanBuffer
  // from inside the stub.
  std::function<int(int, const uint8_t*, uint64_t, VsaScanOptions*)> base64;
  int uuencoded = 14;
  int dataUrl = 0;
  int active = 0;
  int traversal = 0;
  int sapcar = 0;
  bool archive = false;
  // Each stub appends its name here through ran(). BufferScan::scan clears the list before every
  // scan, so calls() always holds the sequence of a single scan.
  std::vector<std::string> calls;
};
// The stubs are free functions with fixed signatures, so a global is the only place where they can
// read the case's answers and record that they ran.
Script gScript;

void ran(const char* check) { gScript.calls.push_back(check); }

}  // namespace

// ---- Scripted content checks (they take the place of the pending ones in this test only) ------

int DetectHTML(const uint8_t*, uint64_t, int mode) {
  // One stub serves both the HTML pass and the SVG pass. Mode tells them apart, so the record
  // shows "DetectHTML" and "DetectHTML(svg)" as two separate steps.
  ran(mode == VSA_DETECT_SVG ? "DetectHTML(svg)" : "DetectHTML");
  return mode == VSA_DETECT_SVG ? gScript.svg : gScript.html;
}
int MimeFilter(VSA_SCANINFO*, VsaScanOptions*, uint64_t, const char*, const char*, char* text) {
  ran("MimeFilter");
  // The copy is bounded by MIME_FILTER_TEXT_SIZE, so a longer filterText would arrive cut.
  std::snprintf(text, MIME_FILTER_TEXT_SIZE, "%s", gScript.filterText.c_str());
  return gScript.mimeFilter;
}
bool VsaIsArchiveMimeType(const char*) {
  ran("VsaIsArchiveMimeType");
  return gScript.archive;
}
int CheckForZIPbomb(const uint8_t*, uint64_t, uint64_t* entries) {
  ran("CheckForZIPbomb");
  if (gScript.zipEntries) *entries = gScript.zipEntries;
  return gScript.zipBomb;
}
int QFCheckEncrypted(const uint8_t*, uint64_t, const char*, const char*) {
  ran("QFCheckEncrypted");
  return gScript.encrypted;
}
int is_base64(const uint8_t*, uint64_t) {
  ran("is_base64");
  return gScript.isBase64;
}
int scan_base64(int slot, const uint8_t* data, uint64_t length, VsaScanOptions* options, const char*, const char*) {
  ran("scan_base64");
  // Without a scripted lambda the answer is 14, which leaves the outer object to the checks that
  // follow.
  return gScript.base64 ? gScript.base64(slot, data, length, options) : 14;
}
int scan_uuencoded(int, const uint8_t*, uint64_t, VsaScanOptions*, const char*, const char*) {
  ran("scan_uuencoded");
  return gScript.uuencoded;
}
int findDataURL(int, const uint8_t*, uint64_t, VsaScanOptions*, VsaMarkupReading, std::span<const VsaMarkupText>) {
  ran("findDataURL");
  return gScript.dataUrl;
}
// A stand-in replaces the library's function only while it has the declared signature; with
// another it would be a second overload, and taking the address would not compile.
static_assert(sizeof(&findDataURL) != 0);
int VsaCheckActiveContent(int, const uint8_t*, uint64_t length, const char* name, VSA_SCANINFO* si, int32_t code,
                          VsaScanOptions*, const char*, const char*, const char*, const std::string*,
                          std::span<const VsaMarkupText>) {
  ran("VsaCheckActiveContent");
  // Only the -3 answer records a virus entry, with action 6 and the category and detection given
  // here. This lets the active-content cases check its name and free text. Every other answer
  // leaves the scan information untouched.
  if (gScript.active == -3) {
    SetVirusInfo(si, name, length, "Active content found (Java)", 0, "Content blocked by policy (active content found)",
                 6, 0, code, 0);
  }
  return gScript.active;
}
static_assert(sizeof(&VsaCheckActiveContent) != 0);
int CheckBufferForDirectoryTraversal(const uint8_t*, uint64_t, const char*, const char*, char*) {
  ran("CheckBufferForDirectoryTraversal");
  return gScript.traversal;
}
// The reader's answer goes out through three routes: the return value, the message and reply->rc.
// -2 also marks the reply as infected, so the SAPCAR test can see all three.
int HandleSAPCAR(int, VSA_SCANPARAM*, VSA_SCANINFO*, VsaScanOptions*, char*, std::string* message, SeaRequest*,
                 SeaReply* reply, bool recursive) {
  // The recursive flag is recorded in the call name, so a test can tell which way the scan called
  // the reader.
  ran(recursive ? "HandleSAPCAR(recursive)" : "HandleSAPCAR");
  *message = "SAPCAR members scanned";
  reply->rc = gScript.sapcar == -2 ? SEA_RC_INFECTED : SEA_RC_OK;
  return gScript.sapcar;
}

namespace qf::coretest {
namespace {

// The buffer scan of the content-scan fixture, with the scripted checks reset for every test and
// their record of calls for every scan.
class BufferScan : public ContentScan {
 protected:
  // The script is reset before the fixture's own set-up, so no answers or calls from an earlier
  // test reach this one.
  void SetUp() override {
    gScript = Script{};
    ContentScan::SetUp();
  }
  // The call record is cleared here rather than in SetUp, so a test that scans several times sees
  // only the last scan's checks.
  int scan(const char* name, const std::string& data, uint32_t flags = VSA_ACTION_SCAN) {
    gScript.calls.clear();
    return ContentScan::scan(name, data, flags);
  }
  std::vector<std::string> calls() const { return gScript.calls; }
};

TEST_F(BufferScan, ChecksRunInTheirOrderAndAPassingObjectGoesToTheEngineLast) {
  // A detection first, so that the clean answers below are worth something.
  ASSERT_EQ(scan("dropper.exe", std::string("xx") + kMarker), -2);
  EXPECT_EQ(reply_.rc, SEA_RC_INFECTED);
  ASSERT_EQ(si_->uiInfections, 1u);
  EXPECT_STREQ(si_->p_virusinfo[0].pszVirusName, "QF-Test-Malware");
  EXPECT_EQ(si_->p_virusinfo[0].iDetection, 1);
  EXPECT_EQ(si_->p_virusinfo[0].iCategory, 3);
  EXPECT_EQ(message_, "Malware detected in virus scan");

  // Both switches are on, so the encryption and active-content checks appear in the recorded
  // order. Without them the letter would skip those two steps.
  gSettings.blockEncrypted = 1;
  gSettings.blockActiveContent = 1;
  const std::string letter = "Dear Sir, the invoice is attached.\n";
  ASSERT_EQ(scan("Letter.TXT", letter), 0);
  // There is no scan_base64 because is_base64 answers 0, no findDataURL because the letter is not
  // HTML, and no HandleSAPCAR because the archive answer is false. VsaIsArchiveMimeType is the
  // last check before the engine.
  const std::vector<std::string> expected = {"DetectHTML",
                                             "DetectHTML(svg)",
                                             "MimeFilter",
                                             "CheckForZIPbomb",
                                             "QFCheckEncrypted",
                                             "is_base64",
                                             "VsaCheckActiveContent",
                                             "CheckBufferForDirectoryTraversal",
                                             "VsaIsArchiveMimeType"};
  EXPECT_EQ(calls(), expected);
  EXPECT_EQ(reply_.rc, SEA_RC_OK);
  EXPECT_EQ(message_, "");

  // The request: its record and the object's bytes, as the worker reads them.
  ASSERT_EQ(engine_->requests(), 2u);
  // Two requests were made, the proof's and the letter's. Index 1 is the letter's, whose length
  // and bytes must match what was scanned.
  const SeaRequest q = engine_->request(1);
  EXPECT_EQ(q.mtype, SEA_MSG_REQUEST);
  EXPECT_EQ(q.action, static_cast<int32_t>(SeaAction::SCAN_BUFFER));
  EXPECT_EQ(q.JobID, static_cast<uint32_t>(options_.jobId));
  EXPECT_EQ(q.Len, letter.size());
  // With the fixture's settings the request asks the worker to extract.
  EXPECT_EQ(q.Parameter, SEA_PARAM_EXTRACT);
  EXPECT_STREQ(q.SID, "PIP");
  EXPECT_STREQ(q.Object, "Letter.TXT");
  EXPECT_EQ(engine_->data(1), letter);

  // The content entry that every call adds, with what detection found.
  ASSERT_EQ(si_->uiScanned, 1u);
  // Every call adds exactly one entry. The extension comes back lowercased from "Letter.TXT", and
  // 77 must pass through to the entry unchanged.
  const VSA_CONTENTINFO& entry = si_->p_contentinfo[0];
  EXPECT_STREQ(entry.pszObjectName, "Letter.TXT");
  EXPECT_STREQ(entry.pszExtension, ".txt");
  EXPECT_STREQ(entry.pszMimeType, "text/plain");
  EXPECT_STREQ(entry.pszEncoding, "us-ascii");
  EXPECT_EQ(entry.ObjectSize, letter.size());
  EXPECT_EQ(entry.uiCallerTag, 77u);

  // Markup found in plain text makes it HTML, which brings the data-URL scan in. (With its
  // closing tag the markup would be typed XML already by detection.)
  gScript.html = 1;
  // The scripted DetectHTML says yes, so the type changes from text/plain to text/html.
  // findDataURL then runs between is_base64 and the active-content check.
  ASSERT_EQ(scan("page.txt", "hello <p>world"), 0);
  EXPECT_STREQ(si_->p_contentinfo[0].pszMimeType, "text/html");
  const std::vector<std::string> withHtml = {
      "DetectHTML",          "DetectHTML(svg)",       "MimeFilter",
      "CheckForZIPbomb",     "QFCheckEncrypted",      "is_base64",
      "findDataURL",         "VsaCheckActiveContent", "CheckBufferForDirectoryTraversal",
      "VsaIsArchiveMimeType"};
  EXPECT_EQ(calls(), withHtml);
}

TEST_F(BufferScan, TheFirstCheckThatBlocksOrFailsEndsTheScanBeforeTheEngine) {
  // Each case below expects no new engine request. This first detection shows that a missing
  // request would mean a block and not a dead engine.
  ASSERT_EQ(scan("proof", kMarker), -2);  // the engine does find things
  struct Case {
    const char* what;
    std::function<void()> arrange;
    const char* name;
    std::string data;
    int rc;
    int outcome;
    const char* message;
    const char* virus;  // nullptr: no virus entry made here
    const char* freeText;
    int detection, category;
    const char* lastCheck;  // the last check that ran ("" for none)
  };
  // The bytes hold HTML tags, but it is the scripted DetectHTML answer that decides the case.
  const std::string pdf = "%PDF-1.4\n1 0 obj <<>> endobj\n<html><script>x</script></html>\n";
  const Case cases[] = {
      {"size limit before every content check",
       [] {
         // A one-byte object against a limit of 0 KB is over the limit. The next test shows that
         // exactly 1024 bytes against 1 KB is not.
         gSettings.maxSizeKb = 0;
         // The filter is scripted to block, yet the expected last check is "". This proves the
         // size limit ends the scan before any content check, the filter included, can run.
         gScript.mimeFilter = -6;
       },
       "a.txt", "x", -6, SEA_RC_BLOCKED_BY_POLICY, "Maximum file size exceeded", "Maximum file size exceeded",
       "Maximum file size exceeded", 0, 0, ""},
      {"HTML hidden in a PDF", [] { gScript.html = 1; }, "doc.pdf", pdf, -6, SEA_RC_BLOCKED_BY_POLICY,
       "Chameleon file (embedded HTML-Tags in PDF) found", "HTML Tags found in PDF", "HTML Tags found in PDF", 0, 17,
       "DetectHTML"},
      {"MIME filters",
       [] {
         // The filter's own text becomes the virus name, with detection 5 and category 0.
         gScript.mimeFilter = -6;
         gScript.filterText = "File extension .exe forbidden";
       },
       "a.exe", "MZ", -6, SEA_RC_BLOCKED_BY_POLICY, "Blocked by MIME filters", "File extension .exe forbidden",
       "File extension .exe forbidden", 5, 0, "MimeFilter"},
      {"MIME lists that cannot be applied fail the scan",
       [] { gScript.mimeFilter = 13; },
       "a.txt", "plain words\n", 13, SEA_RC_SCAN_FAILED, "Failed to apply the MIME and extension lists", nullptr,
       nullptr, 0, 0, "MimeFilter"},
      {"an empty object on a block list",
       [] {
         // An empty object still meets the MIME filter. In the next test a zero-length object
         // skips the ZIP-bomb check and the engine, but not this list.
         gScript.mimeFilter = -6;
         gScript.filterText = "MIME type x blocked";
       },
       "empty.exe", "", -6, SEA_RC_BLOCKED_BY_POLICY, "Blocked by MIME filters", "MIME type x blocked",
       "MIME type x blocked", 5, 0, "MimeFilter"},
      {"ZIP bomb", [] { gScript.zipBomb = 1; }, "a.zip", "PK", -6, SEA_RC_BLOCKED_BY_POLICY,
       "Invalid ZIP compression ratio", "Invalid ZIP compression ratio", "Invalid ZIP compression ratio", 5, 10,
       "CheckForZIPbomb"},
      {"extension against content", [] { gSettings.checkMimeType = 1; }, "report.pdf", "plain words\n", -6,
       SEA_RC_BLOCKED_BY_POLICY, "Extension \".pdf\" does not match content \"text/plain\"",
       "Extension \".pdf\" does not match content \"text/plain\"",
       "Extension \".pdf\" does not match content \"text/plain\"", 0, 0, "CheckForZIPbomb"},
      {"encrypted content",
       [] {
         // Encryption is only looked for while blockEncrypted is on. The next test shows the check
         // absent by default.
         gSettings.blockEncrypted = 1;
         gScript.encrypted = 1;
       },
       "a.docx", "xx", -6, SEA_RC_BLOCKED_BY_POLICY, "Content encrypted or password-protected",
       "Content encrypted or password-protected", "The file or parts of it we encrypted or password-protected", 0, 0,
       "QFCheckEncrypted"},
      {"encryption check failing",
       [] {
         // -1 from the encryption check is a failed scan (result 1), not a block, and makes no
         // virus entry.
         gSettings.blockEncrypted = 1;
         gScript.encrypted = -1;
       },
       "a.pdf", "xx", 1, SEA_RC_SCAN_FAILED, "Scanning for encrypted content failed", nullptr, nullptr, 0, 0,
       "QFCheckEncrypted"},
      {"active content",
       [] {
         // -3 makes the stub record the Java entry itself. The scan is then expected to keep that
         // entry and answer SEA_RC_ACTIVE_CONTENT.
         gSettings.blockActiveContent = 1;
         gScript.active = -3;
       },
       "a.jar", "xx", -3, SEA_RC_ACTIVE_CONTENT, "Active content found", "Active content found (Java)",
       "Content blocked by policy (active content found)", 0, 0, "VsaCheckActiveContent"},
      {"active-content check out of memory",
       [] {
         // Two failing answers of the active-content check are told apart only by their message. 1
         // gets the "no space" text and 13 the plain failure text, and both return the check's own
         // value.
         gSettings.blockActiveContent = 1;
         gScript.active = 1;
       },
       "a.doc", "xx", 1, SEA_RC_SCAN_FAILED, "Checking for active content failed, no space", nullptr, nullptr, 0, 0,
       "VsaCheckActiveContent"},
      {"active-content check failing",
       [] {
         gSettings.blockActiveContent = 1;
         gScript.active = 13;
       },
       "a.doc", "xx", 13, SEA_RC_SCAN_FAILED, "Checking for active content failed", nullptr, nullptr, 0, 0,
       "VsaCheckActiveContent"},
      {"directory traversal", [] { gScript.traversal = -6; }, "a.zip", "xx", -6, SEA_RC_BLOCKED_BY_POLICY,
       "Directory traversal detected", "Directory traversal", "Directory traversal detected", 0, 0,
       "CheckBufferForDirectoryTraversal"},
  };
  // Every case starts from defaults. The fixture's temporary directory and queue port are set
  // again so the scan still reaches the scripted engine, and retries stay at 0.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    gScript = Script{};
    VsaSetDefaults();
    gSettings.tempDir = temp_;
    gSettings.scanQueuePort = port_;
    gSettings.retries = 0;
    c.arrange();
    // The engine count is read before the scan, so earlier cases and the proof scan do not disturb
    // the "no request" check.
    const size_t before = engine_->requests();
    EXPECT_EQ(scan(c.name, c.data), c.rc);
    EXPECT_EQ(reply_.rc, c.outcome);
    EXPECT_EQ(message_, c.message);
    EXPECT_EQ(engine_->requests(), before) << "no engine request after a block";
    // calls() is copied on every call, so it is read twice here. The empty case maps to "" to
    // match the size-limit row.
    EXPECT_EQ(calls().empty() ? std::string() : calls().back(), c.lastCheck);
    if (c.virus) {
      ASSERT_EQ(si_->uiInfections, 1u);
      EXPECT_STREQ(si_->p_virusinfo[0].pszVirusName, c.virus);
      EXPECT_STREQ(si_->p_virusinfo[0].pszFreeTextInfo, c.freeText);
      EXPECT_EQ(si_->p_virusinfo[0].iDetection, c.detection);
      EXPECT_EQ(si_->p_virusinfo[0].iCategory, c.category);
      // Every block in these cases records action 6 and copies the object's name into the entry.
      EXPECT_EQ(si_->p_virusinfo[0].iAction, 6);
      EXPECT_STREQ(si_->p_virusinfo[0].pszObjectName, c.name);
      EXPECT_EQ(reply_.infections, 1u);
    } else {
      EXPECT_EQ(si_->uiInfections, 0u);
    }
    // Whatever ended it, the object has its content entry and counts as scanned.
    ASSERT_EQ(si_->uiScanned, 1u);
    // Even a scan stopped by the size limit leaves one entry under the object's name.
    EXPECT_STREQ(si_->p_contentinfo[0].pszObjectName, c.name);
  }
}

TEST_F(BufferScan, LimitsEmptyObjectsAndSwitchesThatLetAnObjectThrough) {
  ASSERT_EQ(scan("proof", kMarker), -2);
  struct Case {
    const char* what;
    std::function<void()> arrange;
    std::string data;
    uint32_t flags;
    bool engine;              // an engine request is made
    const char* absentCheck;  // a check that must not run, or nullptr
    const char* mimeType;     // of the content entry
  };
  const std::string pdf = "%PDF-1.4\n1 0 obj <<>> endobj\n<html></html>\n";
  const Case cases[] = {
      {"exactly MAXSIZE_KB x 1024 bytes", [] { gSettings.maxSizeKb = 1; }, std::string(1024, 'a'), VSA_ACTION_SCAN,
       true, nullptr, "text/plain"},
      {"a zero-length object", [] {}, "", VSA_ACTION_SCAN, false, "CheckForZIPbomb", "application/x-empty"},
      {"HTML in a PDF with BLOCKHTMLINPDF 0",
       [] {
         // With BLOCKHTMLINPDF 0, HTML found in a PDF is let through to the engine, and the entry
         // stays application/pdf.
         gScript.html = 1;
         gSettings.blockHtmlInPdf = 0;
       },
       pdf, VSA_ACTION_SCAN, true, nullptr, "application/pdf"},
      {"an SVG image re-typed", [] { gScript.svg = 1; }, "<svg></svg>", VSA_ACTION_SCAN, true, nullptr,
       "image/svg+xml"},
      {"SVG inside HTML kept with TEXT_HTML",
       [] {
         // Both detections answer yes. With svgInHtml set, the HTML type is kept instead of the
         // SVG one.
         gScript.html = 1;
         gScript.svg = 1;
         gSettings.svgInHtml = 1;
       },
       "<html><svg></svg></html>", VSA_ACTION_SCAN, true, nullptr, "text/html"},
      {"encryption not checked while BLOCKENCRYPTED is off", [] { gScript.encrypted = 1; }, "plain words\n",
       VSA_ACTION_SCAN, true, "QFCheckEncrypted", "text/plain"},
      {"active content only by switch or flag", [] { gScript.active = -3; }, "plain words\n", VSA_ACTION_SCAN, true,
       "VsaCheckActiveContent", "text/plain"},
      {"the extension check only with CHECKMIMETYPE or the flag", [] {}, "plain words\n", VSA_ACTION_SCAN, true,
       nullptr, "text/plain"},
      {"no traversal check and no SAPCAR handler without extraction",
       [] {
         // The traversal stub is scripted to block. With extraction off it must not run at all,
         // and neither may the SAPCAR reader, even though the content is typed application/sar.
         gSettings.scanExtract = 0;
         gScript.traversal = -6;
       },
       std::string("CAR 2.01RG\0\0\0\0", 14), VSA_ACTION_SCAN, true, "CheckBufferForDirectoryTraversal",
       "application/sar"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    gScript = Script{};
    VsaSetDefaults();
    gSettings.tempDir = temp_;
    gSettings.scanQueuePort = port_;
    gSettings.retries = 0;
    c.arrange();
    const size_t before = engine_->requests();
    // Every case scans under the name report.pdf. With the extension check off by default, a text
    // body under that name is not refused.
    EXPECT_EQ(scan("report.pdf", c.data, c.flags), 0);
    // Only the zero-length object is expected to bypass the engine. Every other case adds exactly
    // one request.
    EXPECT_EQ(engine_->requests(), before + (c.engine ? 1 : 0));
    if (c.absentCheck) {
      for (const std::string& check : calls()) EXPECT_NE(check, c.absentCheck);
    }
    ASSERT_EQ(si_->uiScanned, 1u);
    EXPECT_STREQ(si_->p_contentinfo[0].pszMimeType, c.mimeType);
    EXPECT_EQ(si_->uiInfections, 0u);
  }
  // The host's flags switch the extension check on by themselves.
  VsaSetDefaults();
  gSettings.tempDir = temp_;
  gSettings.scanQueuePort = port_;
  gSettings.retries = 0;
  // The same object and settings as the "only with CHECKMIMETYPE" case. VSA_ACTION_CHECKMIME alone
  // turns the extension check on and refuses it.
  EXPECT_EQ(scan("report.pdf", "plain words\n", VSA_ACTION_SCAN | VSA_ACTION_CHECKMIME), -6);
}

TEST_F(BufferScan, ASapcarArchiveIsHandedToItsReaderInsteadOfTheEngine) {
  ASSERT_EQ(scan("proof", kMarker), -2);
  const std::string sar("CAR 2.01RG\0\0\0\0", 14);
  // -2 makes the reader report an infection through its return value and through reply->rc.
  gScript.sapcar = -2;
  const size_t before = engine_->requests();
  EXPECT_EQ(scan("transport.sar", sar), -2);
  EXPECT_EQ(engine_->requests(), before);
  // The reader replaces the engine: no request is sent, its recursive form is the last call, and
  // its message is what the scan reports.
  EXPECT_EQ(calls().back(), "HandleSAPCAR(recursive)");
  EXPECT_EQ(message_, "SAPCAR members scanned");
  ASSERT_EQ(si_->uiScanned, 1u);
  EXPECT_EQ(si_->p_contentinfo[0].iContentCode, VSA_CONTENT_SAPCAR);
}

TEST_F(BufferScan, EmbeddedPayloadResultsBecomeTheOuterObjectsResult) {
  ASSERT_EQ(scan("proof", kMarker), -2);
  struct Case {
    const char* what;
    int nested;
    int rc;
    int outcome;  // -1: as the caller left it
    const char* virus;
    int detection, category;
    const char* message;  // nullptr: not changed by the outer call
    bool engine;
  };
  const Case cases[] = {
      {"clean payload", 0, 0, SEA_RC_OK, nullptr, 0, 0, "", true},
      {"nothing decoded", 14, 0, SEA_RC_OK, nullptr, 0, 0, "", true},
      {"payload blocked by policy", -6, -6, SEA_RC_BLOCKED_BY_POLICY, "base64 encoded content: inner reason", 0, 0,
       nullptr, false},
      {"payload with active content", -3, -3, SEA_RC_ACTIVE_CONTENT, "base64 encoded content: inner reason", 0, 0,
       nullptr, false},
      {"payload scan failing", 7, 1, SEA_RC_SCAN_FAILED, nullptr, 0, 0, "Scanning of base64-encoded content failed",
       false},
      {"unexpected negative result", -9, -9, -1, nullptr, 0, 0, nullptr, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // is_base64 answers yes, so every case reaches scan_base64. The lambda captures c by
    // reference; c lives for the whole loop body, so the reference stays valid through the scan.
    gScript.isBase64 = 1;
    gScript.base64 = [&c](int, const uint8_t*, uint64_t, VsaScanOptions* o) {
      std::snprintf(o->blockingReason, sizeof o->blockingReason, "%s", "inner reason");
      return c.nested;
    };
    const size_t before = engine_->requests();
    // The reply is cleared so a result left from the previous case cannot satisfy the check when a
    // case (outcome -1) expects the reply to stay as the caller left it.
    reply_ = SeaReply{};
    EXPECT_EQ(scan("mail.txt", "TWFpbCBib2R5"), c.rc);
    // A clean or undecoded payload (0 or 14) is no finding, so the outer object still goes to the
    // engine. -6 and -3 become the outer result, with the inner reason behind the prefix "base64
    // encoded content: ". 7 turns into a failed scan (1). -9 is passed back as it came, with no
    // entry and no message.
    if (c.outcome >= 0) {
      EXPECT_EQ(reply_.rc, c.outcome);
    }
    if (c.message) {
      EXPECT_EQ(message_, c.message);
    }
    EXPECT_EQ(engine_->requests(), before + (c.engine ? 1 : 0));
    if (c.virus) {
      ASSERT_EQ(si_->uiInfections, 1u);
      EXPECT_STREQ(si_->p_virusinfo[0].pszVirusName, c.virus);
      EXPECT_STREQ(si_->p_virusinfo[0].pszFreeTextInfo, c.virus);
    } else {
      EXPECT_EQ(si_->uiInfections, 0u);
    }
    EXPECT_EQ(si_->uiScanned, 1u);
  }

  // The other two payload kinds, with their own texts: uuencoded blocks (by libmagic's
  // description) and data URLs (in anything HTML).
  gScript = Script{};
  // The stub writes no reason, so the expected virus name is the bare prefix "uuencoded content:
  // ".
  gScript.uuencoded = -6;
  EXPECT_EQ(scan("mail.txt", "begin 644 x.txt\n#86)C\n`\nend\n"), -6);
  ASSERT_EQ(si_->uiInfections, 1u);
  EXPECT_STREQ(si_->p_virusinfo[0].pszVirusName, "uuencoded content: ");
  gScript = Script{};
  gScript.html = 1;
  // 2 from the data-URL scan is a failure, not a block: result 1 and the data-URL failure message.
  gScript.dataUrl = 2;
  EXPECT_EQ(scan("page.html", "<img src=\"data:,x\">"), 1);
  EXPECT_EQ(message_, "Scanning of/for embedded data-URL failed");
}

// A limit of the checks' own that the object's bytes reach (the encryption check's reading
// allowance, the count of nested objects) is no failed scan: every other check still runs, a
// finding of theirs wins, and otherwise the object is refused by policy before the engine; a
// failure after the limit does not turn it into an error that FAIL_OPEN could pass.
TEST_F(BufferScan, ALimitTheObjectReachesRefusesItAfterEveryOtherCheck) {
  ASSERT_EQ(scan("proof", kMarker), -2);
  // VSA_ENCRYPTED_UNREAD is the answer that the encryption check stopped at its reading allowance,
  // not that it found encryption.
  const auto unreadPdf = [] { gScript.encrypted = VSA_ENCRYPTED_UNREAD; };
  // A payload whose walk met more nested objects than one scan looks into.
  const auto tooManyNested = [] {
    gScript.isBase64 = 1;
    gScript.base64 = [](int, const uint8_t*, uint64_t, VsaScanOptions*) {
      // The loop runs VSA_NESTED_OBJECT_LIMIT + 1 times, one object past the limit. It then
      // answers 14, so only the counter, not a decoded payload, decides the case.
      for (int i = 0; i <= VSA_NESTED_OBJECT_LIMIT; ++i) VsaCountNestedObject();
      return 14;
    };
  };
  // With nothing else found, this is the expected virus name for the nested-object limit, next to
  // VSA_PDF_UNREAD_TEXT for the unread PDF.
  const std::string nestedText = "Object beyond the reading limits: more than 10000 nested objects";
  struct Case {
    const char* what;
    std::function<void()> arrange;
    int rc;
    int outcome;
    std::string virus;
    const char* lastCheck;
  };
  const Case cases[] = {
      {"an unread PDF, nothing found", unreadPdf, -6, SEA_RC_BLOCKED_BY_POLICY, VSA_PDF_UNREAD_TEXT,
       "VsaCheckActiveContent"},
      {"an unread PDF with active content", [&] { unreadPdf(); gScript.active = -3; }, -3, SEA_RC_ACTIVE_CONTENT,
       "Active content found (Java)", "VsaCheckActiveContent"},
      {"an unread PDF whose payload is refused",
       [&] {
         // A real finding from the payload after the limit wins. The refused payload's reason
         // becomes the virus name, and scan_base64 is the last check.
         unreadPdf();
         gScript.isBase64 = 1;
         gScript.base64 = [](int, const uint8_t*, uint64_t, VsaScanOptions* o) {
           std::snprintf(o->blockingReason, sizeof o->blockingReason, "%s", "inner reason");
           return -6;
         };
       },
       -6, SEA_RC_BLOCKED_BY_POLICY, "base64 encoded content: inner reason", "scan_base64"},
      {"an unread PDF whose payload scan then fails",
       [&] {
         // A payload failure after the limit is overruled by the limit's block (-6), so the object
         // is refused instead of failing. The active-content check no longer runs after it.
         unreadPdf();
         gScript.isBase64 = 1;
         gScript.base64 = [](int, const uint8_t*, uint64_t, VsaScanOptions*) { return 7; };
       },
       -6, SEA_RC_BLOCKED_BY_POLICY, VSA_PDF_UNREAD_TEXT, "scan_base64"},
      {"an unread PDF whose active-content check then fails", [&] { unreadPdf(); gScript.active = 13; }, -6,
       SEA_RC_BLOCKED_BY_POLICY, VSA_PDF_UNREAD_TEXT, "VsaCheckActiveContent"},
      {"an unread PDF with a traversal, extraction on",
       [&] {
         // With extraction on, the traversal check still runs after the limit, and its finding is
         // the name that wins.
         unreadPdf();
         gSettings.scanExtract = 1;
         gScript.traversal = -6;
       },
       -6, SEA_RC_BLOCKED_BY_POLICY, "Directory traversal", "CheckBufferForDirectoryTraversal"},
      {"too many nested objects, nothing found", tooManyNested, -6, SEA_RC_BLOCKED_BY_POLICY, nestedText,
       "VsaCheckActiveContent"},
      {"too many nested objects and active content", [&] { tooManyNested(); gScript.active = -3; }, -3,
       SEA_RC_ACTIVE_CONTENT, "Active content found (Java)", "VsaCheckActiveContent"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    gScript = Script{};
    // These settings are set before each case without VsaSetDefaults. Extraction off keeps the
    // traversal check out, except where a case turns it on.
    gSettings.blockEncrypted = 1;
    gSettings.blockActiveContent = 1;
    gSettings.scanExtract = 0;
    c.arrange();
    const size_t before = engine_->requests();
    // The message is streamed so that a wrong result shows what the scan said.
    ASSERT_EQ(scan("report.pdf", "%PDF-1.4\n1 0 obj << /Type /Catalog >> endobj\n"), c.rc) << message_;
    EXPECT_EQ(reply_.rc, c.outcome);
    ASSERT_EQ(si_->uiInfections, 1u);
    EXPECT_EQ(si_->p_virusinfo[0].pszVirusName, c.virus);
    // Every case, blocked by a finding or by the limit, is refused before the engine.
    EXPECT_EQ(engine_->requests(), before);
    ASSERT_FALSE(calls().empty());
    EXPECT_EQ(calls().back(), c.lastCheck);
  }
}

TEST_F(BufferScan, AnInfectedPayloadReplacesItsEntryWithTheOuterObjects) {
  // The nested scan runs the whole pipeline, engine included, into the same scan information.
  gScript.isBase64 = 1;
  // The stub runs a full nested VsaScanBuffer into the same scan information. It clears isBase64
  // first, so the decoded bytes do not recurse again.
  gScript.base64 = [this](int slot, const uint8_t*, uint64_t, VsaScanOptions* o) {
    gScript.isBase64 = 0;  // the decoded payload is no base64 itself
    // The decoded bytes are kept in a static so they outlive the scan parameter built from them.
    static const std::string decoded = std::string("decoded ") + kMarker;
    VSA_SCANPARAM inner = buffer_param("base64 encoded content", decoded);
    SeaRequest q{};
    SeaReply r{};
    char ext[VSA_EXTENSION_SIZE] = {};
    const int rc = VsaScanBuffer(slot, &inner, si_, o, ext, &message_, &q, &r, true);
    // On an engine detection, the inner virus name is copied to blockingReason. That is the text
    // the outer call puts after its "base64 encoded content blocked: " prefix.
    if (rc == -2) std::snprintf(o->blockingReason, sizeof o->blockingReason, "%s", si_->p_virusinfo[0].pszVirusName);
    return rc;
  };
  EXPECT_EQ(scan("mail.txt", "ZGVjb2RlZA=="), -2);
  EXPECT_EQ(reply_.rc, SEA_RC_INFECTED);
  EXPECT_EQ(message_, "Malware detected in virus scan");
  // One entry, the outer object's, in the place of the payload's (whose texts are released).
  ASSERT_EQ(si_->uiScanned, 1u);
  EXPECT_STREQ(si_->p_contentinfo[0].pszObjectName, "mail.txt");
  // Both findings remain: the engine's entry at index 0 and the outer block at index 1, with
  // detection 1, category 1 and action 6. Their single content entry is the outer object's.
  ASSERT_EQ(si_->uiInfections, 2u);
  EXPECT_STREQ(si_->p_virusinfo[0].pszVirusName, "QF-Test-Malware");
  EXPECT_STREQ(si_->p_virusinfo[1].pszVirusName, "base64 encoded content blocked: QF-Test-Malware");
  EXPECT_EQ(si_->p_virusinfo[1].iDetection, 1);
  EXPECT_EQ(si_->p_virusinfo[1].iCategory, 1);
  EXPECT_EQ(si_->p_virusinfo[1].iAction, 6);
}

TEST_F(BufferScan, NestedScansStopAtTheExtractionDepth) {
  // A payload that decodes to itself, forever: only the bound ends it.
  int deepest = 0;
  gScript.isBase64 = 1;
  // Each level rescans exactly the bytes it was given, so only the depth bound stops the chain.
  // level is static, so it counts across the recursive calls, and deepest keeps its maximum.
  gScript.base64 = [&deepest](int slot, const uint8_t* data, uint64_t length, VsaScanOptions* o) {
    static int level = 0;
    deepest = std::max(deepest, ++level);
    VSA_SCANPARAM inner = buffer_param(
        "base64 encoded content", std::string_view(reinterpret_cast<const char*>(data), static_cast<size_t>(length)));
    // Each level gets its own zeroed scan information, freed before returning, so only the
    // outermost call writes into the fixture's si_.
    VSA_SCANINFO* own = static_cast<VSA_SCANINFO*>(std::calloc(1, sizeof(VSA_SCANINFO)));
    SeaRequest q{};
    SeaReply r{};
    std::string message;
    char ext[VSA_EXTENSION_SIZE] = {};
    const int rc = VsaScanBuffer(slot, &inner, own, o, ext, &message, &q, &r, true);
    // A refused level copies its virus name up as the reason. The next level out then prefixes it
    // again, which builds the chain of texts checked below.
    if (rc == -6) std::snprintf(o->blockingReason, sizeof o->blockingReason, "%s", own->p_virusinfo[0].pszVirusName);
    VsaFreeScanInfo(&own);
    --level;
    return rc;
  };
  struct Case {
    int configured;
    int levels;  // nested scans that ran before the bound refused one
  };
  // A bound of 3 allows 4 nested scans and 0 allows 1. Both 1000 and -1 are expected to stop after
  // 33 nested scans.
  const Case cases[] = {{3, 4}, {0, 1}, {1000, 33}, {-1, 33}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.configured);
    deepest = 0;
    // gSettings keeps its fixture values between these cases. Only the depth setting changes.
    gSettings.scanExtractDepth = c.configured;
    const size_t before = engine_->requests();
    EXPECT_EQ(scan("loop.txt", "bG9vcA=="), -6);
    EXPECT_EQ(deepest, c.levels);
    // The refusal happens at every level, so no level sends a request to the engine.
    EXPECT_EQ(engine_->requests(), before);
    ASSERT_EQ(si_->uiInfections, 1u);
    // Each level reports the block of the one below it (the reason is cut at 511 characters).
    std::string expected;
    for (int i = 0; i < c.levels; ++i) expected += "base64 encoded content: ";
    expected += "Maximum extraction depth exceeded";
    // The outermost prefix is 24 characters long, and at most 511 characters of the inner reason
    // follow it. For 4 levels, 4 × 24 + 33 = 129 characters stay whole; for 33 levels, 33 × 24 +
    // 33 = 825 are cut to 535.
    expected.resize(std::min<size_t>(expected.size(), 24 + 511));
    EXPECT_EQ(si_->p_virusinfo[0].pszVirusName, expected);
  }
}

TEST_F(BufferScan, EngineRepliesMapToResultsAndOnlyCheckedRepliesAreRead) {
  struct Case {
    const char* what;
    std::function<std::string(const SeaRequest&)> reply;
    uint32_t flags;
    int rc;
    int outcome;
    const char* message;
    int action;  // iAction of the virus entry, -1 for none
  };
  auto plain = [](int32_t rc) {
    return [rc](const SeaRequest& q) {
      // Each reply carries the request's own job id, a free text and a threat name. Only the
      // result code varies.
      return bytes_of(make_reply(SeaReplyType(q.JobID), rc, "worker says why", "Some-Threat"));
    };
  };
  const Case cases[] = {
      {"infected", plain(SEA_RC_INFECTED), VSA_ACTION_SCAN, -2, SEA_RC_INFECTED, "Malware detected in virus scan", 6},
      {"clean", plain(SEA_RC_OK), VSA_ACTION_SCAN, 0, SEA_RC_OK, "", -1},
      {"cleaned on request", plain(SEA_RC_CLEANED), VSA_ACTION_SCAN | VSA_ACTION_CLEAN, -2, SEA_RC_INFECTED,
       "Malware detected in virus scan", 2},
      {"cleaned unasked", plain(SEA_RC_CLEANED), VSA_ACTION_SCAN, -2, SEA_RC_INFECTED, "Malware detected in virus scan",
       2},
      {"cleaning failed", plain(SEA_RC_CLEAN_FAILED), VSA_ACTION_SCAN, -2, SEA_RC_INFECTED,
       "Malware detected in virus scan", 6},
      {"engine error", plain(SEA_RC_ENGINE_ERROR), VSA_ACTION_SCAN, 7, SEA_RC_ENGINE_ERROR, "worker says why", -1},
      {"not initialised", plain(SEA_RC_NOT_INITIALISED), VSA_ACTION_SCAN, 5, SEA_RC_NOT_INITIALISED, "worker says why",
       -1},
      {"scan failed", plain(SEA_RC_SCAN_FAILED), VSA_ACTION_SCAN, 13, SEA_RC_SCAN_FAILED, "worker says why", -1},
      {"bad parameter", plain(SEA_RC_BAD_PARAMETER), VSA_ACTION_SCAN, 3, SEA_RC_BAD_PARAMETER, "worker says why", -1},
      {"data invalid", plain(SEA_RC_DATA_INVALID), VSA_ACTION_SCAN, 6, SEA_RC_DATA_INVALID, "worker says why", -1},
      {"not scanned", plain(SEA_RC_NOT_SCANNED), VSA_ACTION_SCAN, 14, SEA_RC_NOT_SCANNED, "worker says why", -1},
      {"a result no worker sends", plain(SEA_RC_ACTIVE_CONTENT), VSA_ACTION_SCAN, 13, SEA_RC_ACTIVE_CONTENT,
       "worker says why", -1},
      {"an unknown result", plain(42), VSA_ACTION_SCAN, 13, 42, "worker says why", -1},
      {"a short frame",
       [](const SeaRequest& q) { return bytes_of(make_reply(SeaReplyType(q.JobID), 1, "x")).substr(0, 20); },
       VSA_ACTION_SCAN, 1, SEA_RC_SCAN_FAILED, "Invalid reply from Scan Engine", -1},
      {"a long frame", [](const SeaRequest& q) { return bytes_of(make_reply(SeaReplyType(q.JobID), 1, "x")) + "!"; },
       VSA_ACTION_SCAN, 1, SEA_RC_SCAN_FAILED, "Invalid reply from Scan Engine", -1},
      {"the answer to another request",
       [](const SeaRequest& q) { return bytes_of(make_reply(SeaReplyType(q.JobID + 1), 0, "clean")); }, VSA_ACTION_SCAN,
       1, SEA_RC_SCAN_FAILED, "Invalid reply from Scan Engine", -1},
      // An empty frame is the broker's word that the request's worker ended: every attempt that
      // gets one has failed, and so has the request.
      {"an empty frame", [](const SeaRequest&) { return std::string(); }, VSA_ACTION_SCAN, 1, SEA_RC_SCAN_FAILED,
       "Failed to send/receive request to/from Scan Engine", -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The engine answers each request through the case's function, which can return a well-formed
    // reply, a cut frame, an overlong frame, a reply to another job or nothing.
    engine_->answer([&c](const SeaRequest& q, const std::string&) { return c.reply(q); });
    EXPECT_EQ(scan("object.bin", "some bytes", c.flags), c.rc);
    EXPECT_EQ(reply_.rc, c.outcome);
    EXPECT_EQ(message_, c.message);
    // The last request is the one this case sent. Its action must be CLEAN_BUFFER exactly when the
    // caller's flags ask for cleaning.
    const SeaRequest q = engine_->request(engine_->requests() - 1);
    EXPECT_EQ(q.action,
              static_cast<int32_t>((c.flags & VSA_ACTION_CLEAN) ? SeaAction::CLEAN_BUFFER : SeaAction::SCAN_BUFFER));
    // A cleaned object counts as infected, with action 2 whether cleaning was asked for or not. An
    // infected object or a failed cleaning records action 6. Every other result makes no entry and
    // reports the worker's text.
    if (c.action >= 0) {
      ASSERT_EQ(si_->uiInfections, 1u);
      EXPECT_STREQ(si_->p_virusinfo[0].pszVirusName, "Some-Threat");
      EXPECT_EQ(si_->p_virusinfo[0].iAction, c.action);
      EXPECT_EQ(reply_.infections, 1u);
    } else {
      EXPECT_EQ(si_->uiInfections, 0u);
    }
  }
}

TEST(EngineTimeout, GrowsWithArchivesAndNeverWraps) {
  struct Case {
    const char* what;
    const char* mime;
    bool archive;
    bool perElementRead;
    uint64_t length, entries;
    int expected;
  };
  const Case cases[] = {
      {"not an archive", "text/plain", false, true, 5000000, 10, 90000},
      {"an archive of 5,000,000 bytes", "application/x-gzip", true, false, 5000000, 0, 95000},
      {"a ZIP archive without the per-member key read", "application/zip", true, false, 5000000, 10, 95000},
      {"a ZIP archive with the per-member key read", "application/zip", true, true, 5000000, 10, 92000},
      {"ZIP compared without case", "Application/ZIP", true, true, 1, 3, 90600},
      {"another archive ignores the member count", "application/x-rar", true, true, 2500000, 10, 92500},
      {"an extra beyond the range of an int", "application/x-gzip", true, false, uint64_t{1} << 60, 0, INT_MAX},
      {"members beyond the range of an int", "application/zip", true, true, 1, uint64_t{1} << 40, INT_MAX},
  };
  // Only perZipElementRead differs from a default VsaSettings. The expected values fit 90000 plus
  // one per thousand bytes of an archive, or 200 per member for a ZIP read member by member. For
  // example, 10 members give 92000, and 3 members of a 1-byte ZIP give 90600. Sums past the range
  // of an int must come back as INT_MAX.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    VsaSettings s;
    s.perZipElementRead = c.perElementRead;
    EXPECT_EQ(VsaEngineTimeout(s, c.mime, c.archive, c.length, c.entries), c.expected);
  }
}

TEST_F(BufferScan, DumpFilesStayInTheTemporaryDirectoryAndNeverCollide) {
  ASSERT_EQ(scan("proof", kMarker), -2);
  // Entries starting with a dot are left out, so only dump files are counted. The names are sorted
  // so the two scans can be compared in any order.
  auto dumps = [this] {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(temp_)) {
      const std::string name = e.path().filename().string();
      if (name[0] != '.') names.push_back(name);
    }
    std::sort(names.begin(), names.end());
    return names;
  };
  // With dumpFiles 2 the dumps stay in place after the scan.
  gSettings.dumpFiles = 2;
  // The name mixes both kinds of path separator with parent steps.
  const char* hostile = "..\\..\\x/../../../evil name.txt";
  EXPECT_EQ(scan(hostile, "first"), 0);
  EXPECT_EQ(scan(hostile, "second"), 0);
  std::vector<std::string> names = dumps();
  ASSERT_EQ(names.size(), 2u);
  std::vector<std::string> contents;
  for (const std::string& name : names) {
    EXPECT_NE(name.find("evil name.txt"), std::string::npos) << name;
    // Before "evil name.txt" a dump name may hold only digits and underscores. So none of the path
    // parts survive, and two scans of the same name get different prefixes instead of overwriting
    // each other.
    EXPECT_EQ(name.find_first_not_of("0123456789_"), name.find("evil")) << name;
    contents.push_back(read_file(temp_ + "/" + name));
  }
  std::sort(contents.begin(), contents.end());
  EXPECT_EQ(contents, (std::vector<std::string>{"first", "second"}));
  // Nothing may be written outside the temporary directory by following the name's parent steps.
  EXPECT_FALSE(std::filesystem::exists(base_ + "/evil name.txt"));

  for (const std::string& name : names) std::filesystem::remove(temp_ + "/" + name);
  // With dumpFiles 1 the dump is removed after the scan. The trace must show the deletion under
  // the temporary directory.
  gSettings.dumpFiles = 1;
  EXPECT_EQ(scan("a.txt", "gone after the scan"), 0);
  EXPECT_TRUE(dumps().empty());
  EXPECT_NE(trace().find("VsaScanBuffer(): Deleting " + temp_ + "/"), std::string::npos);
}

TEST_F(BufferScan, SecureMimeModeSniffsTheTypeAndStillAppliesTheLists) {
  ASSERT_EQ(scan("proof", kMarker), -2);
  gSettings.mimeMode = VSA_MIME_SECURE;
  // In secure mode the type comes from the bytes, and the encoding is reported as "n/a".
  // MimeFilter must still run.
  EXPECT_EQ(scan("letter.txt", "hello world\n"), 0);
  ASSERT_EQ(si_->uiScanned, 1u);
  EXPECT_STREQ(si_->p_contentinfo[0].pszMimeType, "text/plain");
  EXPECT_STREQ(si_->p_contentinfo[0].pszEncoding, "n/a");
  const std::vector<std::string> ran = calls();
  EXPECT_NE(std::find(ran.begin(), ran.end(), "MimeFilter"), ran.end());
  const std::string pdf = "%PDF-1.4\n1 0 obj <<>> endobj\n";
  EXPECT_EQ(scan("report.pdf", pdf), 0);
  EXPECT_STREQ(si_->p_contentinfo[0].pszMimeType, "application/pdf");
  // A PDF body keeps its sniffed type, and the entry's content code must be 505.
  EXPECT_EQ(si_->p_contentinfo[0].iContentCode, 505);
}

TEST(FileExtension, FromTheLastDotOfTheName) {
  struct Case {
    const char* name;
    int rc;
    const char* extension;
  };
  const Case cases[] = {
      {"report.PDF", 0, ".pdf"}, {"archive.tar.gz", 0, ".gz"},       {"README", -1, ""},         {".profile", -1, ""},
      {"file.txt\"", 0, ".txt"}, {"dir.old\\file", 0, ".old\\file"}, {"a.b\"c\"", 0, ".b\"c\""}, {"x.", 0, "."},
  };
  // The extension is taken from the last dot and lowercased. A name with no dot, or only a leading
  // one, gives -1 and an empty extension. Path separators after the dot stay in the extension.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    char extension[VSA_EXTENSION_SIZE] = {};
    EXPECT_EQ(VsaGetFileExtension(c.name, extension), c.rc);
    EXPECT_STREQ(extension, c.extension);
  }
  char extension[VSA_EXTENSION_SIZE] = {};
  const std::string longName = "x." + std::string(300, 'A');
  EXPECT_EQ(VsaGetFileExtension(longName.c_str(), extension), 0);
  // A 300-character extension comes back cut to a dot followed by 125 lowercased characters, and
  // the call still returns 0.
  EXPECT_EQ(std::string(extension), "." + std::string(125, 'a'));
}

}  // namespace
}  // namespace qf::coretest
