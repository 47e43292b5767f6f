// Embedded payloads through the real buffer scan: a base64 object, a uuencoded block and data URLs
// in markup are decoded and their bytes reach the engine as objects of their own; the decoders on
// their own against hostile lines and escapes.
#include <string>
#include <vector>

#include "content/embedded.h"
#include "content/recognisers.h"
#include "content_scan_fixture.h"
#include "payload_encodings.h"
#include "pdf_fixture.h"

namespace qf::coretest {
namespace {

using qf::testing::Base64;
using qf::testing::Uuencode;

const std::string kPayload = std::string("MZ payload ") + kMarker + " carried inside another object\n";

TEST_F(ContentScan, Base64ObjectIsDecodedAndScannedOnItsOwn) {
  const std::string text = Base64(kPayload);
  ASSERT_EQ(text.find(kMarker), std::string::npos);
  ASSERT_EQ(scan("mail-part.txt", text), -2);
  EXPECT_EQ(reply_.rc, SEA_RC_INFECTED);
  ASSERT_EQ(si_->uiInfections, 1u);
  EXPECT_STREQ(si_->p_virusinfo[0].pszVirusName, "base64 encoded content blocked: QF-Test-Malware");
  EXPECT_EQ(si_->uiScanned, 1u);  // the inner object was counted in its own scan information
  ASSERT_GE(engine_->requests(), 1u);
  EXPECT_EQ(engine_->data(0), kPayload);

  // A clean base64 object is decoded, scanned, and then the object itself goes to the engine.
  const size_t before = engine_->requests();
  ASSERT_EQ(scan("clean.txt", Base64("just some harmless text")), 0);
  ASSERT_EQ(engine_->requests(), before + 2);
  EXPECT_EQ(engine_->data(before), "just some harmless text");
}

TEST_F(ContentScan, Base64OfBase64IsFollowedToTheBottom) {
  std::string layered = kPayload;
  for (int i = 0; i < 3; ++i) layered = Base64(layered, 0);
  ASSERT_EQ(scan("layers.txt", layered), -2);
  EXPECT_EQ(engine_->data(0), kPayload);
}

TEST_F(ContentScan, UuencodedBlockIsScannedUnderItsFileName) {
  ASSERT_EQ(scan("message.txt", Uuencode("tool.exe", kPayload)), -2);
  ASSERT_EQ(si_->uiInfections, 1u);
  EXPECT_STREQ(si_->p_virusinfo[0].pszVirusName, "uuencoded content blocked: QF-Test-Malware");
  EXPECT_EQ(engine_->data(0), kPayload);
  // The name the nested scan used reached the engine's request.
  EXPECT_STREQ(engine_->request(0).Object, "tool.exe(uudecoded)");
}

TEST_F(ContentScan, DataUrlInMarkupIsDecodedAndScanned) {
  const std::string html = "<html><body><p class=\"a,b\">hi</p><img alt=\"x\" src=\"data:application/octet-stream;base64," +
                           Base64(kPayload, 0) + "\"></body></html>\n";
  ASSERT_EQ(scan("page.html", html), -2);
  ASSERT_EQ(si_->uiInfections, 1u);
  EXPECT_STREQ(si_->p_virusinfo[0].pszVirusName, "Embedded data-URL blocked: QF-Test-Malware");
  EXPECT_EQ(engine_->data(0), kPayload);

  // Percent-escaped base64 data decodes the same.
  std::string escaped = Base64(kPayload, 0);
  for (size_t at = 0; (at = escaped.find('+', at)) != std::string::npos;) escaped.replace(at, 1, "%2B");
  for (size_t at = 0; (at = escaped.find('/', at)) != std::string::npos;) escaped.replace(at, 1, "%2F");
  ASSERT_EQ(scan("page2.html", "<html><a href='data:;base64," + escaped + "'>x</a></html>\n"), -2);
}

// Data URLs are found in the tags browsers see: after a comment that "<!-->" closes at once, and
// in markup held as text by a script (which may write it into the page).
TEST_F(ContentScan, DataUrlsBehindCommentsAndInScriptsAreScanned) {
  const std::string url = "data:application/octet-stream;base64," + Base64(kPayload, 0);
  const std::string pages[] = {
      "<html><body><!--> <img src=\"" + url + "\"></body></html>\n",
      "<html><body><!---> <a href=\"" + url + "\">x</a></body></html>\n",
      "<html><body><script>document.write('<a href=\"" + url + "\">x</a>');</script></body></html>\n",
      "<html><body><textarea><img src=\"" + url + "\"></textarea></body></html>\n",
  };
  for (const std::string& page : pages) {
    SCOPED_TRACE(page.substr(0, 60));
    const size_t before = engine_->requests();
    ASSERT_EQ(scan("page.html", page), -2);
    EXPECT_STREQ(si_->p_virusinfo[0].pszVirusName, "Embedded data-URL blocked: QF-Test-Malware");
    ASSERT_GT(engine_->requests(), before);
    EXPECT_EQ(engine_->data(before), kPayload);
  }
}

// An iframe's srcdoc value is a page of its own: the nested buffer scan types it and runs the
// active-content checks over it, so a script there blocks the page; a harmless one passes after
// its own scan.
TEST_F(ContentScan, SrcdocValueIsScannedThroughTheNestedScan) {
  gSettings.blockActiveContent = 1;
  const std::string scripted[] = {
      "<html><body><iframe srcdoc=\"<script>alert(1)</script>\"></iframe></body></html>\n",
      "<html><body><iframe srcdoc=\"&lt;img src=x onerror=alert(1)&gt;\"></iframe></body></html>\n",
      "<html><body><iframe srcdoc=\"&lt;img src&equals;x onerror&equals;alert&lpar;1&rpar;&gt;\"></iframe>"
      "</body></html>\n",
      // Line ends in the value reach the nested scan as written: between attributes there they
      // separate them as blanks do, inside a value of the inner page they hide no scheme.
      "<html><body><iframe srcdoc=\"<img\nsrc=x\r\nonerror=alert(1)>\"></iframe></body></html>\n",
      "<html><body><iframe srcdoc=\"<a\nhref='jav\nascript:alert(1)'>x</a>\"></iframe></body></html>\n",
  };
  for (const std::string& page : scripted) {
    SCOPED_TRACE(page);
    ASSERT_EQ(scan("page.html", page), -3);
    ASSERT_EQ(si_->uiInfections, 1u);
    EXPECT_STREQ(si_->p_virusinfo[0].pszVirusName, "Active content found (i.e. script)");
  }
  const size_t before = engine_->requests();
  ASSERT_EQ(scan("page.html", "<html><body><iframe srcdoc=\"<p>Hello</p>\"></iframe></body></html>\n"), 0);
  // The value (with its terminating zero byte) went to the engine as an object of its own.
  ASSERT_GE(engine_->requests(), before + 2);
  EXPECT_EQ(engine_->data(before), std::string("<p>Hello</p>", 13));
  EXPECT_STREQ(engine_->request(before).Object, "srcdoc parameter");
  // A harmless page wrapped over lines passes, and its own scan sees the value as written.
  const std::string wrapped = "<p\r\nclass=note\r\ntitle='Hello,\nworld'>Hello,\r\nworld</p>";
  const size_t beforeWrapped = engine_->requests();
  ASSERT_EQ(scan("page.html", "<html><body><iframe srcdoc=\"" + wrapped + "\"></iframe></body></html>\n"), 0);
  ASSERT_GE(engine_->requests(), beforeWrapped + 2);
  EXPECT_EQ(engine_->data(beforeWrapped), std::string(wrapped.c_str(), wrapped.size() + 1));
}

// A host that asks for active-content blocking on its scan record (the configuration leaves it
// off) asks for it inside every object the scan finds: a script in a srcdoc document, a data URL,
// a base64 object or a uuencoded block blocks the page as it blocks the same page plain.
TEST_F(ContentScan, NestedObjectsKeepTheHostsActiveContentRequest) {
  ASSERT_EQ(gSettings.blockActiveContent, 0);
  const std::string page = "<html><body><script>alert(1)</script></body></html>\n";
  ASSERT_EQ(scan("page.html", page, VSA_ACTION_SCAN | VSA_ACTION_BLOCKACTIVE), -3);
  ASSERT_EQ(scan("page.html", page, VSA_ACTION_SCAN), 0);
  struct Case {
    const char* name;
    std::string data;
    const char* finding;
  } cases[] = {
      {"page.html",
       "<html><body><iframe srcdoc=\"&lt;script&gt;alert(1)&lt;/script&gt;\"></iframe></body></html>\n",
       "Active content found (i.e. script)"},
      {"page.html", "<html><body><img src=\"data:text/html;base64," + Base64(page, 0) + "\"></body></html>\n",
       "Embedded data-URL: "},
      {"part.txt", Base64(page), "base64 encoded content: "},
      {"mail.txt", Uuencode("page.html", page), "uuencoded content: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.data.substr(0, 70));
    ASSERT_EQ(scan(c.name, c.data, VSA_ACTION_SCAN | VSA_ACTION_BLOCKACTIVE), -3);
    ASSERT_EQ(si_->uiInfections, 1u);
    EXPECT_EQ(std::string(si_->p_virusinfo[0].pszVirusName).rfind(c.finding, 0), 0u) << si_->p_virusinfo[0].pszVirusName;
    EXPECT_EQ(scan(c.name, c.data, VSA_ACTION_SCAN), 0);
  }
}

// The host's MIME check holds for a uudecoded file under the name its "begin" line gives it: the
// extension is that name's, while reports and the engine see "(uudecoded)" behind it.
TEST_F(ContentScan, UudecodedFileIsCheckedUnderItsOwnExtension) {
  const std::string pdf = qf::pdftest::simple_pdf("");
  const uint32_t checkMime = VSA_ACTION_SCAN | VSA_ACTION_CHECKMIME;
  ASSERT_EQ(scan("mail.txt", Uuencode("report.pdf", "Quarterly figures as plain text\n"), checkMime), -6);
  ASSERT_EQ(si_->uiInfections, 1u);
  EXPECT_STREQ(si_->p_virusinfo[0].pszVirusName,
               "uuencoded content: Extension \".pdf\" does not match content \"text/plain\"");
  EXPECT_EQ(scan("mail.txt", Uuencode("report.pdf", "Quarterly figures as plain text\n"), VSA_ACTION_SCAN), 0);

  const size_t before = engine_->requests();
  ASSERT_EQ(scan("mail.txt", Uuencode("report.pdf", pdf), checkMime), 0);
  ASSERT_GT(engine_->requests(), before);
  EXPECT_EQ(engine_->data(before), pdf);
  EXPECT_STREQ(engine_->request(before).Object, "report.pdf(uudecoded)");
  // A begin line without a name gives no extension to check.
  EXPECT_EQ(scan("mail.txt", "begin 644\n" + Uuencode("x", pdf).substr(Uuencode("x", pdf).find('\n') + 1), checkMime),
            0);
}

// Cleaning is the host's request for the object it handed in: a payload inside it is only scanned.
TEST_F(ContentScan, NestedObjectsAreScannedNeverCleaned) {
  ASSERT_EQ(scan("part.txt", Base64(kPayload), VSA_ACTION_SCAN | VSA_ACTION_CLEAN), -2);
  ASSERT_GE(engine_->requests(), 1u);
  EXPECT_EQ(engine_->data(0), kPayload);
  EXPECT_EQ(engine_->request(0).action, static_cast<int32_t>(SeaAction::SCAN_BUFFER));
  ASSERT_EQ(si_->uiInfections, 1u);
  EXPECT_EQ(si_->p_virusinfo[0].iAction, 6);
  // The object itself is still sent to be cleaned.
  const size_t before = engine_->requests();
  ASSERT_EQ(scan("letter.txt", std::string("Dear customer, ") + kMarker + "\n", VSA_ACTION_SCAN | VSA_ACTION_CLEAN),
            -2);
  EXPECT_EQ(engine_->request(before).action, static_cast<int32_t>(SeaAction::CLEAN_BUFFER));
}

// A srcdoc page inside a srcdoc page, each level escaped as a page writes it ("&quot;" around the
// inner value): every level is taken whole and decoded once, so a harmless page five deep passes
// and a script there is found; a thousand deep, the nesting ends at the extraction depth, which
// refuses what lies deeper, and the scan ends promptly.
TEST_F(ContentScan, SrcdocPagesNestAsBrowsersReadThem) {
  auto escape = [](const std::string& text) {
    std::string escaped;
    for (char c : text) {
      if (c == '&') escaped += "&amp;";
      else if (c == '"') escaped += "&quot;";
      else if (c == '<') escaped += "&lt;";
      else escaped += c;
    }
    return escaped;
  };
  // The page wrapped `depth` times in <iframe srcdoc="...">, each level escaped once more. Escaping
  // goes character by character, so the level n frames out is that frame's opening and closing
  // escaped n times around the page escaped `depth` times: built so, a thousand levels cost
  // megabytes of copying, where wrapping level by level copies the growing page each time.
  auto nest = [&escape](std::string page, int depth) {
    std::string open = "<iframe srcdoc=\"", close = "\"></iframe>";
    std::string opening;
    std::vector<std::string> closings;
    for (int level = 0; level < depth; ++level) {
      opening += open;
      closings.push_back(close);
      open = escape(open);
      close = escape(close);
      page = escape(page);
    }
    std::string nested = "<html><body>" + opening + page;
    for (auto c = closings.rbegin(); c != closings.rend(); ++c) nested += *c;
    return nested + "</body></html>\n";
  };
  const uint32_t blockActive = VSA_ACTION_SCAN | VSA_ACTION_BLOCKACTIVE;
  EXPECT_EQ(scan("page.html", nest("<img src=\"x\" onerror=\"alert(1)\">", 1), blockActive), -3);
  EXPECT_EQ(scan("page.html", nest("<img src=\"x\" onerror=\"alert(1)\">", 5), blockActive), -3);
  EXPECT_EQ(scan("page.html", nest("<p title=\"a\">harmless</p>", 5), blockActive), 0);
  const std::string deep = nest("<p>innermost</p>", 1000);
  EXPECT_EQ(scan("deep.html", deep, blockActive), -3);
  EXPECT_EQ(scan("deep.html", deep, VSA_ACTION_SCAN), 0);  // nothing asks to look into it
}

// ---- Decoders on their own ----------------------------------------------------------------------

TEST(Uudecode, DecodesTheBeginLineAndDataLines) {
  const std::string text = Uuencode("report.pdf", "Hello, uuencoded world!");
  std::vector<uint8_t> out(text.size());
  std::string name;
  ASSERT_EQ(uudecode(text.c_str(), out.data(), &name, text.size()), 23);
  EXPECT_EQ(std::string(out.begin(), out.begin() + 23), "Hello, uuencoded world!");
  EXPECT_EQ(name, "report.pdf");
}

TEST(Uudecode, RefusesBadBlocksAndNeverWritesPastItsBuffer) {
  struct Case {
    const char* what;
    std::string text;
    int64_t expected;
  };
  const Case cases[] = {
      {"no begin", "hello 644 x\nM86)C\n", -1},
      {"no mode", "begin x.txt\n", -1},
      {"begin without data", "begin 644 empty.txt\n", 0},
      {"begin without a name", "begin 600\n#86)C\n`\nend\n", 3},
      {"line of 128 bytes", "begin 644 x\n" + std::string(128, 'M') + "\n", -1},
      // A count character promising 63 bytes on lines that hold none: bounded by the buffer.
      {"counts that lie", "begin 644 x\n_\n_\n_\n_\n_\n_\n", 24},
      {"lying count at the very end", "begin 644 x\n_", 13},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<uint8_t> out(c.text.size() + 1, 0xEE);
    std::string name;
    EXPECT_EQ(uudecode(c.text.c_str(), out.data(), &name, c.text.size()), c.expected);
    EXPECT_EQ(out.back(), 0xEE);  // the guard byte behind the buffer is untouched
  }
}

TEST(DataUrlPercentDecode, UnescapesAndNeverStepsPastTheEnd) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"abc", "abc"},         {"a%41b", "aAb"},  {"%2b%2F", "+/"}, {"a%zzb", "azb"},
      {"a%00b", "ab"},        {"abc%", "abc"},   {"abc%4", "abc"}, {"%%41", "41"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(DataUrlPercentDecode(c.in.data(), c.in.size()), c.out);
  }
}

TEST(IsBase64, AcceptsOnlyAlphabetAndLineBreaksBeforePadding) {
  struct Case {
    std::string text;
    int expected;
  };
  const Case cases[] = {
      {"QUJD\r\nREVG\n", 1}, {"QUJD RA==", 0}, {"abc=\x01\x80", 1}, {std::string("ab\0c", 4), 0}, {"\x80", 0}, {"", 1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(is_base64(reinterpret_cast<const uint8_t*>(c.text.data()), c.text.size()), c.expected) << c.text;
  }
}

TEST(EmbeddedBase64Decode, SkipsWhatIsNotInTheAlphabet) {
  const std::string text = "SGVs\nbG8s IHdv*cmxk\r\nIQ==";
  std::vector<uint8_t> out(text.size());
  const uint64_t n = EmbeddedBase64Decode(text.data(), text.size(), out.data());
  EXPECT_EQ(std::string(out.begin(), out.begin() + static_cast<long>(n)), "Hello, world!");
  EXPECT_EQ(EmbeddedBase64Decode("!!!***", 6, out.data()), 0u);
}

}  // namespace
}  // namespace qf::coretest
