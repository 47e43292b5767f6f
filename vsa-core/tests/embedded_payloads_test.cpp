// Embedded payloads through the real buffer scan: a base64 object, a uuencoded block and data URLs
// in markup are decoded and their bytes reach the engine as objects of their own; the decoders on
// their own against hostile lines and escapes.
#include <time.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "content/embedded.h"
#include "content/recognisers.h"
#include "content_scan_fixture.h"
#include "payload_encodings.h"
#include "pdf_fixture.h"
#include "thread_time.h"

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

// A nested block names what was found inside, not only where: the host's message carries the
// inner finding after the payload's kind. A text of base64 whose decoded bytes libmagic types as a
// DOS program (a COM file begins with the short jump 0xEB) is refused as that executable, and a
// data URL's page as the script it holds; the clean twins pass.
TEST_F(ContentScan, NestedBlockNamesTheInnerFinding) {
  gSettings.blockActiveContent = 1;
  const std::string com = std::string("\xEB\x10", 2) + "hello world, this is a test of a program\n";
  const std::string page = "<html><body><script>alert(1)</script></body></html>\n";
  struct Case {
    const char* name;
    std::string data;
    std::string clean;  // the same kind of object without the finding
    const char* reason;
  } cases[] = {
      {"mail-part.txt", Base64(com), Base64("hello world, this is a test of a text\n"),
       "base64 encoded content: Executable found"},
      {"page.html", "<html><body><img src=\"data:text/html;base64," + Base64(page, 0) + "\"></body></html>\n",
       "<html><body><img src=\"data:text/html;base64," + Base64("<p>Hello</p>", 0) + "\"></body></html>\n",
       "Embedded data-URL: Active content found (i.e. script)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reason);
    ASSERT_EQ(scan(c.name, c.data), -3) << message_;
    EXPECT_EQ(reply_.rc, SEA_RC_ACTIVE_CONTENT);
    ASSERT_EQ(si_->uiInfections, 1u);
    EXPECT_STREQ(si_->p_virusinfo[0].pszVirusName, c.reason);
    EXPECT_STREQ(si_->p_virusinfo[0].pszFreeTextInfo, c.reason);
    EXPECT_EQ(scan(c.name, c.clean), 0) << message_;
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

// ---- Data URLs as browsers read them ------------------------------------------------------------

constexpr char kHexDigits[] = "0123456789ABCDEF";

// A byte as a percent escape, and as a named or a numeric character reference.
std::string Escape(char c) {
  const auto u = static_cast<unsigned char>(c);
  return std::string("%") + kHexDigits[u >> 4] + kHexDigits[u & 0x0F];
}
std::string NamedReference(char c) {
  switch (c) {
    case '<':
      return "&lt;";
    case '>':
      return "&gt;";
    case '"':
      return "&quot;";
    default:
      return "&amp;";
  }
}
// "<" in decimal, everything else in hexadecimal.
std::string NumericReference(char c) {
  if (c == '<') return "&#60;";
  const auto u = static_cast<unsigned char>(c);
  return std::string("&#x") + kHexDigits[u >> 4] + kHexDigits[u & 0x0F] + ";";
}

// `text` with each byte of `which` replaced by `with(byte)`; every byte when `which` is empty.
std::string Replace(const std::string& text, const std::string& which, std::string (*with)(char)) {
  std::string out;
  for (char c : text) out += which.empty() || which.find(c) != std::string::npos ? with(c) : std::string(1, c);
  return out;
}

std::string Page(const std::string& body) {
  return "<!DOCTYPE html>\n<html><head><title>Quarterly report</title></head><body>\n<p>Figures</p>\n" + body +
         "\n</body></html>\n";
}


// A script page and a handler page in an iframe's data URL, written each way a page may write
// one: plain in either quotes, percent-encoded wholly or in part, with named or numeric character
// references (the scheme itself among them), unquoted, and in base64 with and without blanks
// around the mark. Each is decoded to the page a browser would show and blocked by the nested
// scan; without active-content blocking the same pages pass.
TEST_F(ContentScan, ActivePagesInDataUrlsAreFoundHoweverWritten) {
  struct Active {
    const char* what;
    std::string page;    // without double quotes, for a double-quoted value
    std::string quoted;  // the same page with its values in double quotes
  } const active[] = {
      {"script", "<script>alert(document.domain)</script>", "<script type=\"text/javascript\">alert(1)</script>"},
      {"handler", "<img src=x onerror=alert(1)>", "<img src=\"x\" onerror=\"alert(1)\">"},
  };
  for (const BlockingWay& how : kBlockingWays) {
    SCOPED_TRACE(how.how);
    for (const Active& a : active) {
      SCOPED_TRACE(a.what);
      const std::string frames[] = {
          "<iframe src=\"data:text/html," + a.page + "\"></iframe>",
          "<iframe src='data:text/html," + a.quoted + "'></iframe>",
          "<iframe src=\"data:text/html," + Replace(a.quoted, "", Escape) + "\"></iframe>",
          "<iframe src=\"data:text/html," + Replace(a.quoted, "<>\" ", Escape) + "\"></iframe>",
          "<iframe src=data:text/html," + Replace(a.quoted, "<>\" ", Escape) + "></iframe>",
          "<iframe/src='data:text/html," + a.quoted + "'></iframe>",
          "<iframe src=\"data:text/html;charset=utf-8," + Replace(a.quoted, "<>\"", NamedReference) + "\"></iframe>",
          "<iframe src=\"data:text/html," + Replace(a.quoted, "<>\"", NumericReference) + "\"></iframe>",
          "<iframe src=\"&#100;ata&colon;text/html," + Replace(a.page, "<>", NamedReference) + "\"></iframe>",
          "<iframe src=\"data:text/html;base64," + qf::testing::Base64(a.quoted, 0) + "\"></iframe>",
          "<iframe src=\"data:text/html; BASE64 ," + qf::testing::Base64(a.quoted, 0) + "\"></iframe>",
          "<iframe src=\"data:text/html;charset=utf-8 ;  base64," + qf::testing::Base64(a.page, 0) + "\"></iframe>",
      };
      for (const std::string& frame : frames) {
        SCOPED_TRACE(frame);
        gSettings.blockActiveContent = how.setting;
        ASSERT_EQ(scan("report.html", Page(frame), how.flags), -3) << message_;
        ASSERT_EQ(si_->uiInfections, 1u);
        // The nested scan found it, not the page's own check.
        EXPECT_EQ(std::string(si_->p_virusinfo[0].pszVirusName).rfind("Embedded data-URL: ", 0), 0u)
            << si_->p_virusinfo[0].pszVirusName;
        EXPECT_EQ(reply_.rc, SEA_RC_ACTIVE_CONTENT);
        gSettings.blockActiveContent = 0;
        EXPECT_EQ(scan("report.html", Page(frame), VSA_ACTION_SCAN), 0) << message_;
      }
    }
  }
}

// A page of the markup type that starts with no word by which the HTML detection knows markup is
// still checked as the document the browser shows: the media type says what it is.
TEST_F(ContentScan, DataUrlMediaTypeMakesTheNestedObjectMarkup) {
  gSettings.blockActiveContent = 1;
  for (const char* inner : {"<input autofocus onfocus=alert(1)>", "<details open ontoggle=alert(1)>"}) {
    SCOPED_TRACE(inner);
    ASSERT_EQ(scan("report.html", Page(std::string("<iframe src=\"data:text/html,") + inner + "\"></iframe>")), -3);
    EXPECT_EQ(std::string(si_->p_virusinfo[0].pszVirusName).rfind("Embedded data-URL: ", 0), 0u)
        << si_->p_virusinfo[0].pszVirusName;
  }
}

// The media type only says what kind of document a data URL holds; it is no file name that a sender
// gave. With the MIME check, the extension match on (the default) and an extension allow list, a
// harmless page in a text/html data URL, which libmagic takes for XML, still passes, and an active
// one is still found.
TEST_F(ContentScan, DataUrlMediaTypeIsNoNameForTheExtensionPolicy) {
  gSettings.blockActiveContent = 1;
  ASSERT_EQ(gSettings.enforceMimeExtensionMatch, 1);
  gSettings.scanExtensions = std::string("*.htm;*.pdf");
  const uint32_t flags = VSA_ACTION_SCAN | VSA_ACTION_CHECKMIME;
  const std::string harmless = Page("<iframe src=\"data:text/html,<p>Quarterly figures</p>\"></iframe>");
  const size_t before = engine_->requests();
  ASSERT_EQ(scan("report.htm", harmless, flags), 0) << message_;
  ASSERT_EQ(engine_->requests(), before + 2);  // the data URL's page, then the page around it
  EXPECT_EQ(engine_->data(before), "<p>Quarterly figures</p>");
  ASSERT_EQ(scan("report.htm", Page("<iframe src=\"data:text/html,<input autofocus onfocus=alert(1)>\"></iframe>"),
                 flags),
            -3)
      << message_;
  EXPECT_EQ(std::string(si_->p_virusinfo[0].pszVirusName).rfind("Embedded data-URL: ", 0), 0u)
      << si_->p_virusinfo[0].pszVirusName;
}

// Harmless data URLs pass with either way of asking for active-content blocking, each after the
// engine has seen what it carries: a raster image, a text and a page that holds only a paragraph.
TEST_F(ContentScan, HarmlessDataUrlsPassAfterTheirOwnScan) {
  // A 1x1 PNG as image editors write it.
  const std::string png64 = "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==";
  std::string png(png64.size(), '\0');
  png.resize(EmbeddedBase64Decode(png64.data(), png64.size(), reinterpret_cast<uint8_t*>(png.data())));
  ASSERT_EQ(png.substr(0, 4), "\x89PNG");
  struct Harmless {
    std::string tag;
    std::string carried;
  } const harmless[] = {
      {"<img src=\"data:image/png;base64," + png64 + "\" alt=\"chart\">", png},
      {"<a href=\"data:text/plain,Hello%20world\">Greeting</a>", "Hello world"},
      {"<iframe src=\"data:text/html,<p>Quarterly figures</p>\"></iframe>", "<p>Quarterly figures</p>"},
      {"<iframe src=\"data:text/html;charset=utf-8,%3Cp%3EQuarterly figures%3C/p%3E\"></iframe>",
       "<p>Quarterly figures</p>"},
  };
  for (const BlockingWay& how : kBlockingWays) {
    SCOPED_TRACE(how.how);
    gSettings.blockActiveContent = how.setting;
    for (const Harmless& h : harmless) {
      SCOPED_TRACE(h.tag);
      const size_t before = engine_->requests();
      ASSERT_EQ(scan("report.html", Page(h.tag), how.flags), 0) << message_;
      EXPECT_EQ(si_->uiInfections, 0u);
      ASSERT_EQ(engine_->requests(), before + 2);  // the data URL's bytes, then the page
      EXPECT_EQ(engine_->data(before).substr(0, h.carried.size()), h.carried);
      EXPECT_STREQ(engine_->request(before).Object, "embedded data-URL");
    }
  }
}

// The test file in a plain data URL, its "%" written as "%25" or left as it is (a "%" without two
// hexadecimal digits after it stays): the engine sees the file byte for byte and finds it.
TEST_F(ContentScan, TestFileInAPlainDataUrlIsFound) {
  const std::string eicar = "X5O!P%@AP[4\\PZX54(P^)7CC)7}$EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*";
  engine_->answer([eicar](const SeaRequest& q, const std::string& data) {
    if (data == eicar) return bytes_of(make_reply(SeaReplyType(q.JobID), SEA_RC_INFECTED, "infected", "EICAR-Test", 1, 3));
    return bytes_of(make_reply(SeaReplyType(q.JobID), SEA_RC_OK, "clean"));
  });
  std::string escaped = eicar;
  escaped.replace(escaped.find('%'), 1, "%25");
  for (const std::string& written : {escaped, eicar}) {
    SCOPED_TRACE(written);
    const size_t before = engine_->requests();
    ASSERT_EQ(scan("links.html", Page("<a href=\"data:text/plain," + written + "\">test file</a>")), -2);
    ASSERT_EQ(si_->uiInfections, 1u);
    EXPECT_STREQ(si_->p_virusinfo[0].pszVirusName, "Embedded data-URL blocked: EICAR-Test");
    ASSERT_EQ(engine_->requests(), before + 1);
    EXPECT_EQ(engine_->data(before), eicar);
  }
}

// Every data URL of a tag is scanned, wherever in its values it stands: behind another attribute
// that mentions "data:", in a refresh instruction, in a style, and the second of two.
TEST_F(ContentScan, EveryDataUrlOfATagIsScanned) {
  const std::string payload = "data:application/octet-stream;base64," + Base64(kPayload, 0);
  const std::string clean = "data:text/plain,harmless";
  const std::string tags[] = {
      "<a title=\"data: see the link\" href=\"" + payload + "\">x</a>",
      "<img src=\"" + clean + "\" data-full=\"" + payload + "\">",
      "<meta http-equiv=\"refresh\" content=\"0;url=" + payload + "\">",
      "<div style=\"background:url('" + payload + "') no-repeat\"></div>",
      "<img srcset=\"" + clean + " 1x, " + payload + " 2x\">",
  };
  for (const std::string& tag : tags) {
    SCOPED_TRACE(tag);
    ASSERT_EQ(scan("page.html", Page(tag)), -2);
    EXPECT_STREQ(si_->p_virusinfo[0].pszVirusName, "Embedded data-URL blocked: QF-Test-Malware");
  }
  EXPECT_EQ(DataUrlsOfTag("<img srcset=\"" + clean + " 1x, " + clean + " 2x\">"),
            (std::vector<std::string>{clean + " 1x,", clean + " 2x"}));
  // A value that is a data URL of a page is that one URL to its end, as a browser reads a src.
  EXPECT_EQ(DataUrlsOfTag("<iframe src=\"data:text/html,<a href=&quot;" + clean + "&quot;>x</a>\">"),
            std::vector<std::string>{"data:text/html,<a href=\"" + clean + "\">x</a>"});
  EXPECT_EQ(DataUrlsOfTag("<div style=\"background:url('" + clean + "')\">"), std::vector<std::string>{clean});
  EXPECT_EQ(DataUrlsOfTag("<a href=\"x-data:,a\" title=\"mydata:b\">"), std::vector<std::string>{});
  EXPECT_EQ(DataUrlsOfTag("<a href=\"\tDA\nTA:,a b \" title=' data:,&quot;' x=data:,c>"),
            (std::vector<std::string>{"DATA:,a b", "data:,\"", "data:,c"}));
}

// A bare fragment is "application/xml" or "text/plain" to libmagic, but a browser opens a file named
// as markup as a page and follows its data URLs: they are scanned by the name as well. The same
// bytes under a name of no markup are data, whose URLs nothing opens.
TEST_F(ContentScan, DataUrlsOfObjectsNamedAsMarkupAreScanned) {
  gSettings.blockActiveContent = 1;
  const std::string fragment = "<iframe src=\"data:text/html,%3Cscript%3Ealert(1)%3C/script%3E\"></iframe>";
  for (const char* name : {"page.html", "page.htm", "page.xhtml", "drawing.svg"}) {
    SCOPED_TRACE(name);
    ASSERT_EQ(scan(name, fragment), -3) << message_;
    EXPECT_EQ(std::string(si_->p_virusinfo[0].pszVirusName).rfind("Embedded data-URL: ", 0), 0u)
        << si_->p_virusinfo[0].pszVirusName;
  }
  const size_t before = engine_->requests();
  EXPECT_EQ(scan("notes.txt", fragment), 0) << message_;
  EXPECT_EQ(engine_->requests(), before + 1);  // the object alone
}

// An XHTML document is read as XML too, where an element's name may begin beyond ASCII: the data
// URL in such an element is scanned there. In an HTML page the same "<" followed by a byte beyond
// ASCII is text, whose percent-encoded page no browser opens. A data URL that both readings find is
// scanned once.
TEST_F(ContentScan, DataUrlsOfXmlDocumentsAreReadAsXmlToo) {
  gSettings.blockActiveContent = 1;
  const std::string frame = "<\xc3\xa9 src=\"data:text/html,%3Cscript%3Ealert(1)%3C/script%3E\"/>";
  const std::string xhtml = "<!DOCTYPE html>\n<html xmlns=\"http://www.w3.org/1999/xhtml\"><head><title>Report</title>"
                            "</head><body>" + frame + "</body></html>\n";
  ASSERT_EQ(scan("page.xhtml", xhtml), -3) << message_;
  EXPECT_EQ(std::string(si_->p_virusinfo[0].pszVirusName).rfind("Embedded data-URL: ", 0), 0u)
      << si_->p_virusinfo[0].pszVirusName;
  EXPECT_EQ(scan("page.html", Page(frame)), 0) << message_;

  const std::string once = "<!DOCTYPE html>\n<html xmlns=\"http://www.w3.org/1999/xhtml\"><head><title>Report</title>"
                           "</head><body><a href=\"data:text/plain,Hello%20world\">Greeting</a></body></html>\n";
  const size_t before = engine_->requests();
  ASSERT_EQ(scan("page.xhtml", once), 0) << message_;
  ASSERT_EQ(engine_->requests(), before + 2);  // the data URL's bytes, then the page
  EXPECT_EQ(engine_->data(before), "Hello world");
}

// Hostile data URLs, each page in a buffer of exactly its size so that a read past it is caught:
// none crashes, and each costs work linear in its size. Each is judged at its full size and at a
// quarter of it and the work compared, in processor time of this thread over several runs
// (MedianThreadSeconds): linear work grows about four times, a quadratic walk sixteen. The pages
// stay within a few hundred KB, which memory serves alike at both sizes however busy the machine
// is. The trace is off while they are timed: its lines are writes to a file, whose cost follows
// the machine's load and outweighed the walk a hundredfold. A payload behind the hostile part is
// still found.
TEST_F(ContentScan, HostileDataUrlsStayInBoundsAndLinear) {
  options_ = VsaScanOptions{};
  VsaFillScanOptions(&options_);
  const auto walk = [this](const std::string& page) {
    const std::vector<uint8_t> exact(page.begin(), page.end());
    return findDataURL(1, exact.data(), exact.size(), &options_);
  };
  struct Case {
    const char* what;
    std::string (*page)(size_t n);
    size_t full;
    int rounds;
  } const cases[] = {
      {"a data URL of 256 KB", [](size_t n) { return "<a href=\"data:text/plain," + std::string(n, 'A') + "\">x</a>"; },
       256u << 10, 7},
      {"100,000 percent signs",
       [](size_t n) { return "<a href=\"data:text/plain," + std::string(n, '%') + "\">x</a>"; }, 100000, 7},
      {"a media type of 100 KB without a comma",
       [](size_t n) { return "<a href=\"data:text/html;" + std::string(n, 'x') + "\">x</a>"; }, 100u << 10, 7},
      {"10,000 single-quoted values that hold \">\"",
       [](size_t n) {
         std::string page;
         for (size_t i = 0; i < n; ++i) page += "<a title='a > b' href='data:text/html;x>y'>x</a>";
         return page;
       },
       10000, 7},
      {"10,000 data URLs in one page",
       [](size_t n) {
         std::string page = "<html><body>";
         // Data that decode to no byte: each is scanned as an empty object, which ends before the
         // engine, so that the walk and not the engine's round trips is measured.
         for (size_t i = 0; i < n; i += 2) page += "<img src=\"data:image/gif;base64,====\" alt='data:;base64,%3D'>";
         return page + "</body></html>";
       },
       10000, 7},
  };
  const int traceLevel = gTraceLevel.exchange(QF_TRC_ERROR);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string quarter = c.page(c.full / 4);
    const std::string full = c.page(c.full);
    const auto [quarterSeconds, fullSeconds] = qf::testing::MedianThreadSeconds(
        quarter, full, c.rounds, [&](const std::string& page) { EXPECT_EQ(walk(page), 0); });
    EXPECT_LT(fullSeconds, 10 * quarterSeconds) << "four times the page cost " << fullSeconds / quarterSeconds
                                                << " times the work (" << fullSeconds << " s)";
    EXPECT_EQ(walk(quarter + "<img src=\"data:;base64," + Base64(kPayload, 0) + "\">"), -2);
  }
  gTraceLevel = traceLevel;
  // A "%" as the very last byte, inside a value and unquoted, and a data URL cut off by the end.
  for (const char* page : {"<a href=\"data:,abc%\">", "<a href=data:,%>", "<a href=\"data:,%", "<a href=data:,%",
                           "<a href='data:,>%", "<a href='data:,%'>", "<a href=\"data:;base64,%\">"}) {
    SCOPED_TRACE(page);
    EXPECT_EQ(walk(page), 0);
  }
}

TEST(DataUrlMarkedBase64, ReadsTheMarkAtTheEndOfTheMediaType) {
  struct Case {
    const char* mediaType;
    bool base64;
  } const cases[] = {
      {";base64", true},          {"text/html;base64", true},   {"text/html;BaSe64", true},
      {"text/html; base64 ", true}, {"text/html ;  base64\f", true}, {"image/png;name=a;base64", true},
      {"", false},                {"base64", false},            {"text/html", false},
      {"text/html;base64x", false}, {"text/html;x-base64", false}, {"text/html;base64;charset=utf-8", false},
      {"text/html;%62ase64", false},
  };
  for (const Case& c : cases) EXPECT_EQ(DataUrlMarkedBase64(c.mediaType), c.base64) << '"' << c.mediaType << '"';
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

// A "%" without two hexadecimal digits after it is a byte like any other, as the URL standard
// keeps it; an escape that decodes to a zero byte gives that byte, as in UTF-16 text.
TEST(DataUrlPercentDecode, UnescapesAndNeverStepsPastTheEnd) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"abc", "abc"},       {"a%41b", "aAb"},     {"%2b%2F", "+/"},   {"a%zzb", "a%zzb"}, {"a%00b", std::string("a\0b", 3)},
      {"abc%", "abc%"},     {"abc%4", "abc%4"},   {"%%41", "%A"},     {"%4%41", "%4A"},   {"%", "%"},
      {"100%", "100%"},     {"%g1%1g", "%g1%1g"}, {"%252F", "%2F"},   {"%3C%3e", "<>"},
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
