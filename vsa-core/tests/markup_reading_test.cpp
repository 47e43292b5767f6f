// Markup read as a browser reads it, through the real buffer scan: in its own encoding (a UTF-16
// byte-order mark, a data URL's charset, the layout of an XML declaration), elements by their
// namespace, attribute values tokenized as HTML does, CDATA sections only where the current element
// is foreign, every nested page decoding its own references; XML data that names "javascript" is
// data, and every small image data URL gets a nested scan of its own.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "content/embedded.h"
#include "content/html_detect.h"
#include "content_scan_fixture.h"
#include "payload_encodings.h"
#include "thread_time.h"

namespace qf::coretest {
namespace {

using qf::testing::Base64;

constexpr char kScript[] = "Active content found (i.e. script)";
constexpr char kHandler[] = "Active content found (EventHandler)";
constexpr char kDataUrl[] = "Embedded data-URL: ";

// ASCII text as UTF-16 code units, with the byte-order mark of that order when asked.
std::string Utf16(const std::string& ascii, bool bigEndian, bool bom = true) {
  std::string out;
  if (bom) out += bigEndian ? "\xfe\xff" : "\xff\xfe";
  for (char c : ascii) {
    out += bigEndian ? std::string{'\0', c} : std::string{c, '\0'};
  }
  return out;
}

std::string Page(const std::string& body) {
  return "<!DOCTYPE html>\n<html><head><title>Quarterly report</title></head><body>\n" + body + "\n</body></html>\n";
}

const std::string kScriptPage = "<html><body><script>alert(document.domain)</script></body></html>";
const std::string kPlainPage = "<html><body><p>Quarterly figures</p></body></html>";
const std::string kScriptSvg = "<svg xmlns=\"http://www.w3.org/2000/svg\"><script>alert(1)</script></svg>";
const std::string kPlainSvg = "<svg xmlns=\"http://www.w3.org/2000/svg\"><circle r=\"4\"/></svg>";

// An Apache Commons Validator rules file as the project ships it: the client-side check of each
// rule in a <javascript> element, its code in a CDATA section, an old rule commented out.
std::string ValidatorRules(const std::string& extra = "") {
  return "<?xml version=\"1.0\" encoding=\"ISO-8859-1\" ?>\n"
         "<!DOCTYPE form-validation PUBLIC\n"
         "     \"-//Apache Software Foundation//DTD Commons Validator Rules Configuration 1.1.3//EN\"\n"
         "     \"http://jakarta.apache.org/commons/dtds/validator_1_1_3.dtd\">\n"
         "<form-validation>\n   <global>\n"
         "      <validator name=\"required\"\n"
         "            classname=\"org.apache.commons.validator.FieldChecks\"\n"
         "               method=\"validateRequired\"\n"
         "         methodParams=\"java.lang.Object,org.apache.commons.validator.Field\"\n"
         "                  msg=\"errors.required\">\n"
         "         <javascript><![CDATA[\n"
         "            function validateRequired(form) {\n"
         "                var isValid = true;\n"
         "                var fields = new Array();\n"
         "                for (var i = 0; i<fields.length; i++) {\n"
         "                    if (field.type == 'text' || field.type == 'textarea') { isValid = false; }\n"
         "                }\n"
         "                return isValid;\n"
         "            }]]>\n"
         "         </javascript>\n"
         "      </validator>\n"
         "      <!-- <javascript>function old() { return true; }</javascript> -->\n" +
         extra + "   </global>\n</form-validation>\n";
}

// A DWR configuration: each remoted class gets its JavaScript name in a "javascript" attribute.
std::string DwrConfiguration(const std::string& name) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
         "<!DOCTYPE dwr PUBLIC \"-//GetAhead Limited//DTD Direct Web Remoting 3.0//EN\" "
         "\"http://getahead.org/dwr/dwr30.dtd\">\n"
         "<dwr>\n  <allow>\n    <create creator=\"new\" javascript=\"" + name + "\">\n"
         "      <param name=\"class\" value=\"java.util.Date\"/>\n    </create>\n  </allow>\n</dwr>\n";
}

// A Maven xdoc page whose code sample sits in a CDATA section.
std::string Xdoc(const std::string& sample, const std::string& extra = "") {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
         "<document xmlns=\"http://maven.apache.org/XDOC/2.0\">\n  <properties><title>Usage</title></properties>\n"
         "  <body>\n    <section name=\"Usage\">\n      <p>Add a button to the page:</p>\n"
         "      <source><![CDATA[\n" + sample + "\n]]></source>\n" + extra +
         "    </section>\n  </body>\n</document>\n";
}

// The content-scan fixture, also with the object in a heap buffer of exactly its size, where a
// sanitizer build sees a byte read past it, and with a quieter trace for pages of many thousand
// tags (at level 7 every tag writes lines, which would be what such a test measures).
class MarkupScan : public ContentScan {
 protected:
  void quietTrace() {
    const std::string config = base_ + "/trace-level-4.cfg";
    write_file(config, "[TRACE]\nTRACEFILE=" + base_ + "/trace\nTRACELEVEL=4\n");
    QFTrcInitFromFiles({config}, QF_TRC_SUFFIX_CORE);
  }
  int scanExact(const char* name, const std::string& data, uint32_t flags = VSA_ACTION_SCAN) {
    exact_.assign(data.begin(), data.end());
    return scan(name, std::string_view(reinterpret_cast<const char*>(exact_.data()), exact_.size()), flags);
  }
  std::vector<uint8_t> exact_;
};

using Case = MarkupConstruction;

// Each construction that runs its script in a browser, and its harmless twin.
std::vector<Case> Constructions() {
  const std::string svgNs = "http://www.w3.org/2000/svg";
  const std::string xhtmlNs = "http://www.w3.org/1999/xhtml";
  const std::string utf16Declaration = "<?xml version=\"1.0\" encoding=\"UTF-16\"?>\n";
  const auto frame = [](const std::string& src) { return Page("<iframe src=\"" + src + "\"></iframe>"); };
  // A data URL whose page holds another data URL, or a srcdoc page that holds one, written as
  // each level escapes the next: the inner page's "<" is "&lt;" in the middle page, whose own
  // ampersand and quotes are escaped once more in the outer value.
  const auto nested = [](const std::string& inner) {
    std::string once;
    for (char c : inner) once += c == '<' ? std::string("&lt;") : c == '>' ? std::string("&gt;") : std::string(1, c);
    std::string twice;
    for (char c : once) twice += c == '&' ? std::string("&amp;") : std::string(1, c);
    return twice;
  };
  return {
      // ---- Encodings ------------------------------------------------------------------------------
      {"UTF-16LE page with its BOM", "page.html", Utf16(kScriptPage, false), -3, kScript},
      {"UTF-16BE page with its BOM", "page.html", Utf16(kScriptPage, true), -3, kScript},
      {"harmless UTF-16LE page", "page.html", Utf16(kPlainPage, false), 0, nullptr},
      {"harmless UTF-16BE page", "page.html", Utf16(kPlainPage, true), 0, nullptr},
      // Without a BOM or a label a browser reads the bytes as they stand: no tag opens.
      {"UTF-16LE page without a BOM", "page.html", Utf16(kScriptPage, false, false), 0, nullptr},
      {"UTF-16LE SVG with its BOM", "drawing.svg", Utf16(kScriptSvg, false), -3, kScript},
      {"harmless UTF-16BE SVG", "drawing.svg", Utf16(kPlainSvg, true), 0, nullptr},
      {"UTF-16BE SVG declared without a BOM", "drawing.svg", Utf16(utf16Declaration + kScriptSvg, true, false), -3,
       kScript},
      {"harmless UTF-16LE SVG declared without a BOM", "drawing.svg", Utf16(utf16Declaration + kPlainSvg, false, false),
       0, nullptr},
      {"data-URL page in UTF-16LE with its BOM", "report.html",
       frame("data:text/html;base64," + Base64(Utf16(kScriptPage, false), 0)), -3, kDataUrl},
      {"harmless data-URL page in UTF-16LE", "report.html",
       frame("data:text/html;base64," + Base64(Utf16(kPlainPage, false), 0)), 0, nullptr},
      {"data-URL page in UTF-16BE by its charset", "report.html",
       frame("data:text/html;charset=utf-16be;base64," + Base64(Utf16(kScriptPage, true, false), 0)), -3, kDataUrl},
      {"data-URL page in UTF-16 by its charset", "report.html",
       frame("data:text/html;charset=UTF-16;base64," + Base64(Utf16(kScriptPage, false, false), 0)), -3, kDataUrl},
      {"harmless data-URL page by its charset", "report.html",
       frame("data:text/html;charset=utf-16be;base64," + Base64(Utf16(kPlainPage, true, false), 0)), 0, nullptr},
      {"data-URL SVG in UTF-16LE", "report.html",
       frame("data:image/svg+xml;base64," + Base64(Utf16(kScriptSvg, false), 0)), -3, kDataUrl},

      // ---- Namespaces ---------------------------------------------------------------------------
      {"svg:script under a bound prefix", "drawing.svg",
       "<?xml version=\"1.0\"?>\n<svg:svg xmlns:svg=\"" + svgNs + "\"><svg:script>alert(1)</svg:script></svg:svg>\n",
       -3, kScript},
      {"svg:script with the prefix bound to another namespace", "drawing.svg",
       "<?xml version=\"1.0\"?>\n<svg:svg xmlns:svg=\"http://example.com/shapes\"><svg:script>alert(1)</svg:script>"
       "</svg:svg>\n",
       0, nullptr},
      {"h:script in an XHTML page", "page.xhtml",
       "<?xml version=\"1.0\"?>\n<h:html xmlns:h=\"" + xhtmlNs +
           "\"><h:head><h:title>Report</h:title></h:head><h:body><h:script>alert(1)</h:script></h:body></h:html>\n",
       -3, kScript},
      {"harmless prefixed XHTML page", "page.xhtml",
       "<?xml version=\"1.0\"?>\n<h:html xmlns:h=\"" + xhtmlNs +
           "\"><h:head><h:title>Report</h:title></h:head><h:body><h:p>Figures</h:p></h:body></h:html>\n",
       0, nullptr},
      {"XHTML script element in an XML document", "data.xml",
       "<?xml version=\"1.0\"?>\n<report><x:script xmlns:x=\"" + xhtmlNs + "\">alert(1)</x:script></report>\n", -3,
       kScript},
      {"script element of another vocabulary", "data.xml",
       "<?xml version=\"1.0\"?>\n<report><x:script xmlns:x=\"urn:example:build\">make all</x:script></report>\n", 0,
       nullptr},
      {"h:iframe with a srcdoc page", "page.xhtml",
       "<?xml version=\"1.0\"?>\n<h:html xmlns:h=\"" + xhtmlNs +
           "\"><h:body><h:iframe srcdoc=\"&lt;script&gt;alert(1)&lt;/script&gt;\"/></h:body></h:html>\n",
       -3, kScript},

      // ---- Quotes inside values -----------------------------------------------------------------
      {"a double quote in a single-quoted value", "page.html",
       Page("<a title='a=\"' href=#>x</a><img src=x onerror=alert(1)>"), -3, kHandler},
      {"a double quote in a single-quoted value of the same tag", "page.html",
       Page("<img title='a=\"' onerror=alert(1) src=x>"), -3, kHandler},
      {"a backslash before a closing quote", "page.html", Page("<a title=\"x\\\" onclick=alert(1) y=\"z\">x</a>"),
       -3, kHandler},
      {"harmless quotes inside values", "page.html",
       Page("<a title='a=\"' href=#>x</a><img src=x alt=\"it's\"><p title='onclick=alert(1)'>y</p>"), 0, nullptr},

      // ---- CDATA in foreign content -------------------------------------------------------------
      {"CDATA below a foreignObject's div", "page.html",
       Page("<svg><foreignObject><div><![CDATA[><img src=x onerror=alert(1)>]]></div></foreignObject></svg>"), -3,
       kHandler},
      {"CDATA below an mtext's p", "page.html",
       Page("<math><mtext><p><![CDATA[><img src=x onerror=alert(1)>]]></p></mtext></math>"), -3, kHandler},
      {"CDATA directly in an svg desc", "page.html",
       Page("<svg><desc><![CDATA[><img src=x onerror=alert(1)>]]></desc></svg>"), 0, nullptr},
      {"CDATA directly in a foreignObject", "page.html",
       Page("<svg><foreignObject><![CDATA[><img src=x onerror=alert(1)>]]></foreignObject></svg>"), 0, nullptr},

      // ---- References at two levels of nesting --------------------------------------------------
      {"data URL in a srcdoc page", "page.html",
       Page("<iframe srcdoc=\"<iframe src=&quot;data:text/html," + nested("<script>alert(1)</script>") +
            "&quot;></iframe>\"></iframe>"),
       -3, kScript},
      {"harmless data URL in a srcdoc page", "page.html",
       Page("<iframe srcdoc=\"<iframe src=&quot;data:text/html," + nested("<p>hi</p>") + "&quot;></iframe>\"></iframe>"),
       0, nullptr},
      {"data URL in a data-URL page", "page.html",
       Page("<iframe src=\"data:text/html,<iframe src=&quot;data:text/html," + nested("<script>alert(1)</script>") +
            "&quot;></iframe>\"></iframe>"),
       -3, kDataUrl},
      {"harmless data URL in a data-URL page", "page.html",
       Page("<iframe src=\"data:text/html,<iframe src=&quot;data:text/html," + nested("<p>hi</p>") +
            "&quot;></iframe>\"></iframe>"),
       0, nullptr},
      {"hexadecimal references at both levels", "page.html",
       Page("<iframe src=\"data:text/html,<iframe src=&#x22;data:text/html,&#x26;#x3c;script&#x26;#x3e;alert(1)"
            "&#x26;#x3c;/script&#x26;#x3e;&#x22;></iframe>\"></iframe>"),
       -3, kDataUrl},
      {"a line end written into the inner scheme", "page.html",
       Page("<iframe srcdoc=\"<iframe src=&quot;da&amp;NewLine;ta:text/html," + nested("<script>alert(1)</script>") +
            "&quot;></iframe>\"></iframe>"),
       -3, kScript},

      // ---- Text and XML data that only look like script ------------------------------------------
      {"script after prose with a less-than", "page.html",
       Page("<p>I </3 Mondays; a <script>alert(1)</script> kiddie wrote this.</p>"), -3, kScript},
      {"prose with a less-than", "page.html", Page("<p>I </3 Mondays; a < script kiddie wrote this.</p>"), 0, nullptr},
      {"Validator rules with an XHTML script", "validator-rules.xml",
       ValidatorRules("      <h:script xmlns:h=\"http://www.w3.org/1999/xhtml\">alert(1)</h:script>\n"), -3,
       kScript},
      {"Validator rules", "validator-rules.xml", ValidatorRules(), 0, nullptr},
      {"DWR configuration naming a javascript: URL", "dwr.xml", DwrConfiguration("javascript:alert(1)"), -3, kScript},
      {"DWR configuration", "dwr.xml", DwrConfiguration("JDate"), 0, nullptr},
      {"xdoc page with a handler outside its sample", "index.xml",
       Xdoc("<button onclick=\"save()\">Save</button>", "      <p onmouseover=\"save()\">Hover</p>\n"), -3, kHandler},
      {"xdoc page with a handler in its sample", "index.xml",
       Xdoc("<div class=\"toolbar\">\n  <button onclick=\"save()\">Save</button>\n</div>"), 0, nullptr},
      {"xdoc page with a listener outside its sample", "index.xml",
       Xdoc("b.addEventListener('click', save);", "      <p>x.addEventListener('click', f)</p>\n"), -3, kHandler},
      {"xdoc page with a listener in its sample", "index.xml", Xdoc("b.addEventListener('click', save);"), 0, nullptr},
  };
}

// The readings on their own: in XML an element counts by its namespace, a name "javascript" is
// data while a javascript: URL in a value is not, and comments and CDATA sections hold no tags,
// handlers or listener registrations; the HTML reading of the same bytes is unchanged.
TEST(MarkupReadings, ReadXmlByNamespacesAndHtmlAsBefore) {
  const std::string svg = "xmlns:s=\"http://www.w3.org/2000/svg\"";
  struct Case {
    std::string text;
    int xmlScripts, htmlScripts;
    int xmlHandlers, htmlHandlers;
  } const cases[] = {
      {"<s:svg " + svg + "><s:script>f()</s:script></s:svg>", 1, 0, 0, 0},
      {"<r><s:script " + svg + ">f()</s:script></r>", 1, 0, 0, 0},         // bound on the element itself
      {"<r><s:script>f()</s:script><q " + svg + "/></r>", 0, 0, 0, 0},      // bound after its use: unbound in XML
      {"<r xmlns:s=\"urn:example\"><s:script>f()</s:script></r>", 0, 0, 0, 0},
      {"<script>f()</script>", 1, 1, 0, 0},                                  // no prefix: as before
      {"<rules><javascript>f()</javascript></rules>", 0, 1, 0, 0},
      {"<create javascript=\"JDate\"/>", 0, 1, 0, 0},
      {"<create name=javascript/>", 1, 1, 0, 0},                             // in a value it counts
      {"<a href=\"javascript:f()\"/>", 1, 1, 0, 0},
      {"<r><!-- <script>f()</script> --></r>", 0, 0, 0, 0},
      {"<r><![CDATA[<script>f()</script>]]></r>", 0, 1, 0, 0},              // HTML: a bogus comment to ">"
      {"<r><![CDATA[<b onclick=f()>]]></r>", 0, 0, 0, 0},                   // swallowed by it in HTML too
      {"<r><![CDATA[\n<div>\n<b onclick=f()>]]></r>", 0, 0, 0, 1},
      {"<r><![CDATA[x.addEventListener('click', f)]]></r>", 0, 0, 0, 1},
      {"<r><!-- x.addEventListener('click', f) --></r>", 0, 0, 0, 1},
      {"<r>x.addEventListener('click', f)</r>", 0, 0, 1, 1},
      {"<r><p onclick=\"f()\">x</p></r>", 0, 0, 1, 1},
  };
  const auto bytes = [](const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(findJSTags(1, bytes(c.text), c.text.size(), nullptr, VsaMarkupReading::kXml), c.xmlScripts);
    EXPECT_EQ(findJSTags(1, bytes(c.text), c.text.size(), nullptr, VsaMarkupReading::kHtml), c.htmlScripts);
    EXPECT_EQ(DetectEventHandlers(bytes(c.text), c.text.size(), VSA_HANDLERS_ALL, VsaMarkupReading::kXml),
              c.xmlHandlers);
    EXPECT_EQ(DetectEventHandlers(bytes(c.text), c.text.size(), VSA_HANDLERS_ALL, VsaMarkupReading::kHtml),
              c.htmlHandlers);
    // Both ways, a finding in either counts.
    EXPECT_EQ(findJSTags(1, bytes(c.text), c.text.size(), nullptr, VsaMarkupReading::kHtmlAndXml),
              c.xmlScripts | c.htmlScripts);
  }
}

TEST_F(ContentScan, MarkupIsReadInItsEncodingNamespacesAndNesting) {
  expectConstructions(Constructions());
}

// A data-URL page inside a data-URL page, each level escaped as a page writes it: every level reads
// its own values, so a script five deep is found and a harmless page passes; two hundred deep the
// nesting ends at the extraction depth, which refuses what lies deeper, after one scan per level.
TEST_F(ContentScan, DataUrlPagesNestAsBrowsersReadThem) {
  const auto nest = [](std::string page, int depth) {
    for (int level = 0; level < depth; ++level) {
      std::string escaped;
      for (char c : page) escaped += c == '&' ? std::string("&amp;") : c == '"' ? std::string("&quot;") : std::string(1, c);
      page = "<iframe src=\"data:text/html," + escaped + "\"></iframe>";
    }
    return Page(page);
  };
  const uint32_t blockActive = VSA_ACTION_SCAN | VSA_ACTION_BLOCKACTIVE;
  EXPECT_EQ(scan("page.html", nest("<img src=\"x\" onerror=\"alert(1)\">", 5), blockActive), -3);
  EXPECT_EQ(std::string(si_->p_virusinfo[0].pszVirusName).rfind(kDataUrl, 0), 0u);
  const size_t before = engine_->requests();
  EXPECT_EQ(scan("page.html", nest("<p title=\"a\">harmless</p>", 5), blockActive), 0);
  EXPECT_EQ(engine_->requests(), before + 6);  // each level once, the page last
  EXPECT_EQ(scan("deep.html", nest("<p>innermost</p>", 200), blockActive), -6);
  const std::string reason = si_->p_virusinfo[0].pszVirusName;  // each level names its own
  EXPECT_EQ(reason.rfind(kDataUrl, 0), 0u) << reason;
  EXPECT_NE(reason.find("Maximum extraction depth exceeded"), std::string::npos) << reason;
}

// The engine reads the bytes as the host handed them in; only the markup checks read UTF-16 as
// UTF-8.
TEST_F(ContentScan, TheEngineGetsAUtf16PageAsWritten) {
  const std::string page = Utf16(kPlainPage, false);
  const size_t before = engine_->requests();
  ASSERT_EQ(scan("page.html", page), 0) << message_;
  ASSERT_EQ(engine_->requests(), before + 1);
  EXPECT_EQ(engine_->data(before), page);
}

// UTF-16 that decoders repair (an odd last byte, unpaired surrogates) and a BOM that disagrees with
// the declaration, each object in a buffer of exactly its size: the BOM decides, what decodes is
// read, and nothing is read past the object.
TEST_F(MarkupScan, BadUtf16IsReadAsDecodersReadIt) {
  const std::string unpaired = std::string("\xff\xfe") + "\x00\xd8" + Utf16(kScriptPage, false, false) + "\x00\xdc";
  struct Bad {
    const char* what;
    const char* name;
    std::string data;
    int rc;
  } const cases[] = {
      {"odd length", "page.html", Utf16(kScriptPage, false) + "<", -3},
      {"odd length, harmless", "page.html", Utf16(kPlainPage, true) + "<", 0},
      {"unpaired surrogates", "page.html", unpaired, -3},
      {"a BOM of UTF-16 before a declaration of UTF-8", "drawing.svg",
       Utf16("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n" + kScriptSvg, false), -3},
      {"a UTF-8 BOM before a declaration of UTF-16", "drawing.svg",
       "\xef\xbb\xbf<?xml version=\"1.0\" encoding=\"UTF-16\"?>\n" + kScriptSvg, -3},
      {"nothing but a BOM", "page.html", "\xff\xfe", 0},
  };
  gSettings.blockActiveContent = 1;
  for (const Bad& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(scanExact(c.name, c.data), c.rc) << message_;
  }
}

// Every image data URL gets its nested scan, the engine's included: a page of 2,000 small ones sends
// each to the engine before the page, a payload behind them is found, and so is a script behind
// an image signature.
TEST_F(MarkupScan, SmallImageDataUrlsEachGetTheirNestedScan) {
  quietTrace();
  gSettings.blockActiveContent = 1;
  std::string body;
  for (int i = 0; i < 2000; ++i) {
    body += "<img src=\"data:image/png;base64,iVBORw0KGgo=\" alt=\"icon " + std::to_string(i) + "\">\n";
  }
  const std::string page = Page(body);
  const size_t before = engine_->requests();
  ASSERT_EQ(scan("icons.html", page), 0) << message_;
  ASSERT_EQ(engine_->requests(), before + 2001);
  EXPECT_EQ(engine_->data(before), "\x89PNG\r\n\x1a\n");
  EXPECT_EQ(engine_->data(before + 2000), page);
  const std::string payload = std::string("MZ payload ") + kMarker + "\n";
  ASSERT_EQ(scan("icons.html", Page(body + "<img src=\"data:image/png;base64," + Base64(payload, 0) + "\">")), -2);
  EXPECT_STREQ(si_->p_virusinfo[0].pszVirusName, "Embedded data-URL blocked: QF-Test-Malware");
  const std::string png = std::string("\x89PNG\r\n\x1a\n", 8) + "<script>alert(1)</script>";
  ASSERT_EQ(scan("icons.html", Page(body + "<img src=\"data:image/png;base64," + Base64(png, 0) + "\">")), -3);
  EXPECT_EQ(std::string(si_->p_virusinfo[0].pszVirusName).rfind(kDataUrl, 0), 0u);
}

// The nested scan of an image applies the whole policy: a MIME list, the extraction depth.
TEST_F(ContentScan, ImageDataUrlsGetTheirScanWhereThePolicyCouldBlockThem) {
  // A 1x1 PNG as image editors write it.
  const std::string png64 = "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==";
  const std::string page = Page("<img src=\"data:image/png;base64," + png64 + "\" alt=\"icon\">");
  ASSERT_EQ(scan("icons.html", page), 0) << message_;
  gSettings.blockMimeTypes = std::string("image/png");
  ASSERT_EQ(scan("icons.html", page), -6) << message_;
  EXPECT_STREQ(si_->p_virusinfo[0].pszVirusName, "Embedded data-URL: MIME type image/png blocked");
  gSettings.blockMimeTypes.reset();
  gSettings.scanExtractDepth = 0;
  ASSERT_EQ(scan("icons.html", page), -6) << message_;
  EXPECT_STREQ(si_->p_virusinfo[0].pszVirusName, "Embedded data-URL: Maximum extraction depth exceeded");
}

// The walks stay one pass: a page of small (empty) image data URLs and a document of many namespace
// prefixes cost work that grows with their size. Both sizes fit in a core's cache; the processor
// time of this thread is compared over several paired runs (MedianThreadSeconds): a linear walk
// grows about four times, a quadratic one sixteen.
TEST_F(MarkupScan, DataUrlAndPrefixWalksStayLinear) {
  quietTrace();
  options_ = VsaScanOptions{};
  VsaFillScanOptions(&options_);
  options_.actionFlags = VSA_ACTION_SCAN | VSA_ACTION_BLOCKACTIVE;
  const auto icons = [](int n) {
    std::string page = "<html><body>";
    // Payloads that decode to no byte: each nested scan ends before the engine, so that the walk
    // and not the engine's round trips is measured.
    for (int i = 0; i < n; ++i) page += "<img src=\"data:image/png;base64,=\" alt=\"" + std::to_string(i) + "\">";
    return page + "</body></html>";
  };
  const auto prefixes = [](int n) {
    std::string doc = "<doc";
    for (int i = 0; i < n; ++i) doc += " xmlns:p" + std::to_string(i) + "=\"urn:example:" + std::to_string(i) + "\"";
    doc += ">";
    for (int i = 0; i < n; ++i) doc += "<p" + std::to_string(i) + ":script>x</p" + std::to_string(i) + ":script>";
    return doc + "</doc>";
  };
  const auto bytes = [](const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); };
  struct Walk {
    const char* what;
    std::string quarter, full;
    std::function<int(const std::string&)> run;
  } const walks[] = {
      {"image data URLs", icons(1000), icons(4000),
       [&](const std::string& s) { return findDataURL(1, bytes(s), s.size(), &options_); }},
      {"namespace prefixes", prefixes(1500), prefixes(6000), [&](const std::string& s) {
         return findJSTags(1, bytes(s), s.size(), nullptr, VsaMarkupReading::kXml) +
                DetectEventHandlers(bytes(s), s.size(), VSA_HANDLERS_ALL, VsaMarkupReading::kXml);
       }},
  };
  for (const Walk& w : walks) {
    SCOPED_TRACE(w.what);
    ASSERT_LT(w.full.size(), 512u << 10);
    const auto [quarterSeconds, fullSeconds] = qf::testing::MedianThreadSeconds(
        w.quarter, w.full, 7, [&](const std::string& text) { EXPECT_EQ(w.run(text), 0); });
    EXPECT_LT(fullSeconds, 10 * quarterSeconds) << "four times the text cost " << fullSeconds / quarterSeconds
                                                << " times the work (" << fullSeconds << " s)";
  }
  // A hundred thousand prefixes, the last one bound to SVG: no crash, and its script is found.
  std::string many = prefixes(100000);
  EXPECT_EQ(findJSTags(1, bytes(many), many.size(), nullptr, VsaMarkupReading::kXml), 0);
  many.insert(many.size() - 6, "<q:script xmlns:q=\"http://www.w3.org/2000/svg\">alert(1)</q:script>");
  EXPECT_EQ(findJSTags(1, bytes(many), many.size(), nullptr, VsaMarkupReading::kXml), 1);
}

}  // namespace
}  // namespace qf::coretest
