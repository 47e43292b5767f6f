// Tag-word probe, script and event-handler detection over markup; srcdoc values through the
// nested buffer scan.
#include "content/html_detect.h"

#include <gtest/gtest.h>
#include <time.h>

#include <algorithm>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "content_scan_fixture.h"
#include "pdf_fixture.h"
#include "thread_time.h"

namespace qf::coretest {
namespace {

const uint8_t* bytes(const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); }
int detect(const std::string& s, int mode) { return DetectHTML(bytes(s), s.size(), mode); }
int scripts(const std::string& s) { return findJSTags(1, bytes(s), s.size(), nullptr); }
int handlers(const std::string& s, int level = VSA_HANDLERS_ALL) { return DetectEventHandlers(bytes(s), s.size(), level); }

TEST(DetectHTML, FindsListedTagWordsNearTheStart) {
  struct Case {
    std::string text;
    int mode;
    int expected;
  } cases[] = {
      {"<html><body>", 1, 1},
      {"<!DOCTYPE html>", 1, 0},                 // a doctype alone is no SAFE tag
      {"< / script >", 2, 1},                    // blanks and slashes before the word
      {"<p>only a paragraph</p>", 2, 0},
      {"<!-- comment -->", 2, 1},
      {"<!--comment-->", 2, 0},
      {"<&#115;cript>", 2, 1},                   // the word is decoded
      {"<html>", 0, 0},                          // lax looks at nothing
      {"<SVG width=1>", VSA_DETECT_SVG, 1},
      {"<svg:svg>", VSA_DETECT_SVG, 0},
      {"<html>", 9, 0},
      {std::string(1023, ' ') + "<html>", 1, 1},
      {std::string(1024, ' ') + "<html>", 1, 0},
  };
  for (const Case& c : cases) EXPECT_EQ(detect(c.text, c.mode), c.expected) << c.text;
}

// PDF dictionaries ("<</Title (Report)", "<< /A 12 0 R") are no tags; markup in a PDF still is.
TEST(DetectHTML, ReadsPdfDictionariesAsNoTags) {
  const std::string pdf = "%PDF-1.7\n%\xe2\xe3\xcf\xd3\n";
  struct Case {
    std::string text;
    int mode;
    int expected;
  } cases[] = {
      {pdf + "1 0 obj <</Title (Report) /Author (x)>>\nendobj\n", 1, 0},
      {pdf + "1 0 obj\n<< /Type /Annot /Subtype /Link /A << /S /URI /URI (https://example.com/) >> >>", 1, 0},
      {pdf + "1 0 obj <<\r\n\t/Title (Report)>>", 2, 0},
      {pdf + "1 0 obj <</B 1 /Br 2 /Pre 3 /Table 4 /Img 5 /Head 6>>", 1, 0},
      {pdf + "<html><script>alert(1)</script>", 1, 1},
      {pdf + "<</Title (x)>> <body onload=x>", 1, 1},
      {pdf + "<<html>", 1, 1},                      // "<<" before a tag word opens no dictionary
      {pdf + "<< <script>", 2, 1},
      {pdf + "<</Title (x)>>", 2, 0},
      {pdf + "<<svg>", VSA_DETECT_SVG, 1},
      {"<</Title (Report)>>", 1, 1},                // no PDF: the tag-word rule as before
      {"<< /A 12 0 R >>", 1, 1},
      {std::string(900, ' ') + "%PDF-1.4\n<</Title (x)>>", 1, 0},  // a header within the first KiB
      {"<</Title (x)>>\n%PDF-1.4\n", 1, 0},
      {"<</Title (x)>>" + std::string(1100, ' ') + "%PDF-1.4\n", 1, 1},  // one beyond it makes no PDF
  };
  for (const Case& c : cases) EXPECT_EQ(detect(c.text, c.mode), c.expected) << c.text;
}

// A tag word is every byte up to a delimiter, "<", ">" or the end, zero bytes included, and
// names a listed tag only with the same length and bytes: "head" followed by a zero byte is
// another name to a browser.
TEST(DetectHTML, ComparesWholeWordsZeroBytesIncluded) {
  using namespace std::string_literals;
  struct Case {
    std::string text;
    int mode;
    int expected;
  } cases[] = {
      {"<head>", 1, 1},
      {"<head\0>"s, 1, 0},
      {"<he\0ad>"s, 1, 0},
      {"<html\0"s, 2, 0},
      {"<script\0\0\0\0\0\0\0\0\0\0 x>"s, 2, 0},
      {"<headline>", 1, 0},
      {"<" + std::string(40, 'a') + ">", 2, 0},
      {"<&#x0000000073;cript>", 2, 1},  // a long word is decoded whole
      {"<svg\0>"s, VSA_DETECT_SVG, 0},
  };
  for (const Case& c : cases) EXPECT_EQ(detect(c.text, c.mode), c.expected) << c.text;
}

// A PDF writer that embeds a TrueType font uncompressed in the first KiB: the font's table
// directory (tag, checksum, offset, length per table, big-endian) puts the byte 0x3C of the
// "glyf" length right before the tag "head" and a zero byte after it.
std::string PdfWithTrueTypeFont(const std::string& pageText) {
  auto be32 = [](uint32_t v) {
    return std::string{static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
                       static_cast<char>(v)};
  };
  struct Table {
    const char* tag;
    uint32_t checksum, length;
  } tables[] = {{"cvt ", 0x0D4A02B1, 0x26}, {"fpgm", 0x9E36F1D4, 0x0E0C}, {"glyf", 0x5C1A6B0E, 0x123C},
                {"head", 0x00A1B2C3, 0x36},  {"hhea", 0x0F7A06D3, 0x24},   {"hmtx", 0x7E2B1A44, 0x0190},
                {"loca", 0x3F1E2D10, 0x00CA}, {"maxp", 0x06C8011A, 0x20},  {"name", 0x11223344, 0x0150},
                {"post", 0xFF6A0064, 0x20},  {"prep", 0x68060C8B, 0x07}};
  constexpr uint16_t kTables = sizeof tables / sizeof tables[0];
  std::string font("\x00\x01\x00\x00\x00\x0B\x00\x80\x00\x03\x00\x30", 12);
  uint32_t offset = 12 + 16 * kTables;
  for (const Table& t : tables) {
    font += std::string(t.tag, 4) + be32(t.checksum) + be32(offset) + be32(t.length);
    offset += (t.length + 3) & ~3u;
  }
  font += std::string(64, '\0');  // the start of the first table
  return qf::pdftest::make_pdf(
      {"<< /Type /Catalog /Pages 2 0 R >>", "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
       "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 200] /Contents 5 0 R /Resources << /Font << /F1 << /Type "
       "/Font /Subtype /TrueType /BaseFont /AAAAAA+Body /FontDescriptor 6 0 R >> >> >> >>",
       "<< /Length " + std::to_string(font.size()) + " /Length1 " + std::to_string(font.size()) + " >>\nstream\n" +
           font + "\nendstream",
       "<< /Length " + std::to_string(pageText.size()) + " >>\nstream\n" + pageText + "\nendstream",
       "<< /Type /FontDescriptor /FontName /AAAAAA+Body /FontFile2 4 0 R >>"});
}

TEST(DetectHTML, ReadsAnEmbeddedFontTableDirectoryAsNoTag) {
  const std::string font = PdfWithTrueTypeFont("BT /F1 12 Tf 10 10 Td (Report) Tj ET");
  ASSERT_NE(font.find(std::string("<head\0", 6)), std::string::npos);
  ASSERT_LT(font.find(std::string("<head\0", 6)), 1024u);
  // Real markup in the same place is still found; the table directory is not.
  EXPECT_EQ(detect(PdfWithTrueTypeFont("<head><script>alert(1)</script>"), 1), 1);
  for (int mode : {1, 2}) EXPECT_EQ(detect(font, mode), 0) << mode;
}

// In a PDF's stream data (compressed, encrypted or image bytes) "<" and one or two characters, or
// "?", come by chance: such a word counts there only when it opens a tag with an attribute. Longer
// words count everywhere, and outside stream data every listed word counts as before.
TEST(DetectHTML, ShortWordsInPdfStreamDataNeedAnAttribute) {
  using qf::pdftest::image_first_pdf;
  const std::string jpeg("\xff\xd8\xff\xe0\x00\x10JFIF\x00\x01\x01", 13);
  const std::string tail(40, '\x9c');
  auto inImage = [&](const std::string& bytes) { return image_first_pdf("/Filter /DCTDecode", jpeg + bytes + tail); };
  auto inGluedImage = [&](const std::string& bytes) {
    return image_first_pdf("/Filter /DCTDecode", jpeg + bytes + tail, true);
  };
  // The same bytes on a comment line after the header, outside any stream.
  auto inComment = [&](const std::string& bytes) {
    return qf::pdftest::append_classic(std::string(qf::pdftest::kHeaderLine) + "%" + bytes + "\n", qf::pdftest::one_page());
  };
  struct Case {
    std::string text;
    int mode;
    int expected;
  } cases[] = {
      {inImage("<a href=\"javascript:alert(1)\">x</a>"), 1, 1},
      {inImage("<B onmouseover=alert(1)>"), 1, 1},
      {inImage("<a\thref = x>"), 1, 1},
      {inImage("<a/href=x>"), 1, 1},
      {inImage("<? x=1"), 1, 1},
      {inImage("<a href>"), 1, 0},      // an attribute without a value runs nothing
      {inImage("<a 1=x>"), 1, 0},       // no attribute name
      {inImage("<a =x>"), 1, 0},
      {inImage("<BR>"), 1, 0},          // two characters need an attribute too
      {inImage("<H1\n"), 1, 0},
      {inImage("<H6\f"), 1, 0},
      {inImage("<br clear=all>"), 1, 1},
      {inImage("<h1 onclick=alert(1)>"), 1, 1},
      {inImage("<td>"), 2, 0},
      {inImage("<td colspan=2>"), 2, 1},
      {inComment("<H6\f"), 1, 1},
      {inImage("<IMG>"), 1, 1},         // three characters and more count everywhere
      {inImage("<!-- x"), 2, 1},
      {inImage("<iframe src=x>"), 1, 1},
      {inImage("<img src=x onerror=alert(1)>"), 1, 1},
      {inImage("<q>"), 2, 0},
      {inImage("<q cite=x>"), 2, 1},
      {inComment("<q>"), 2, 1},
      {inImage("<svg>"), VSA_DETECT_SVG, 1},
      {jpeg + "<a>" + tail, 1, 1},      // no PDF: every listed word counts
  };
  for (const Case& c : cases) EXPECT_EQ(detect(c.text, c.mode), c.expected) << c.text;
  // Every chance tag is a SAFE word; RESTRICTIVE lists "a", "?", "h6" and "br", not "b".
  for (const std::string& tag : qf::pdftest::kChanceTags) {
    SCOPED_TRACE(tag);
    const bool restrictive = tag[1] != 'B';
    EXPECT_EQ(detect(inComment(tag), 1), 1);
    EXPECT_EQ(detect(inComment(tag), 2), restrictive ? 1 : 0);
    for (int mode : {1, 2}) {
      EXPECT_EQ(detect(inImage(tag), mode), 0) << mode;
      EXPECT_EQ(detect(inGluedImage(tag), mode), 0) << mode;  // the image is reached by its offset only
    }
  }
}

TEST(FindJSTags, FindsScriptsInTagsAndUrls) {
  struct Case {
    const char* text;
    int expected;
  } cases[] = {
      {"<p><script>alert(1)</script>", 1},
      {"<a href=\"javascript:alert(1)\">x</a>", 1},
      {"<a href=\"jav&#x09;ascript:alert(1)\">x</a>", 1},   // tab inside the scheme
      {"<a href=jav&#x09;ascript:alert(1)>x</a>", 1},       // also unquoted
      {"<a href=\"JaVaScRiPt&colon;alert(1)\">", 1},
      // The names browsers know beyond HTML 4.01 hide the scheme as well as numeric references.
      {"<a href=\"javascript&colon;alert&lpar;1&rpar;\">x</a>", 1},
      {"<a href=\"java&Tab;script&colon;alert&lpar;1&rpar;\">x</a>", 1},
      {"<a href=java&NewLine;script&colon;alert(1)>x</a>", 1},
      {"<a href=\"https&colon;&sol;&sol;example&period;com&sol;a&lpar;1&rpar;\">x</a>", 0},
      // A line end written into a quoted value is part of the value, and browsers remove it from
      // the URL as they remove a tab; outside a value it ends one and separates attributes.
      {"<a href=\"java\nscript:alert(1)\">x</a>", 1},
      {"<a href=\"java\rscript:alert(1)\">x</a>", 1},
      {"<a href=\"\r\njav\r\nascript\r\n:alert(1)\">x</a>", 1},
      {"<a href=\"java\n&#115;cript:alert(1)\">x</a>", 1},
      {"<a href=\"&#106;ava\tscr\nipt&colon;alert(1)\">x</a>", 1},
      {"<a href='jav\nascript:alert(1)'>x</a>", 1},
      {"<a href=jav\nascript:alert(1)>x</a>", 0},
      {"<img\nsrc=x\nalt=\"a\nb\">", 0},
      {"<a\r\nhref=\"/docs/java\r\nscript-guide.html\"\r\ntitle=\"Writing\nscripts\">x</a>", 0},
      {"<object data=x>", 1},
      {"<objects>", 0},                                     // not isolated
      {"<p title=\"script\">", 0},                          // only inside a quoted value
      {"<p>a script in text</p>", 0},
      {"<a x=&#115;cript>", 1},                            // decoded before the search
      {"<p id=&lt;b&gt; class=objectx embed>", 1},          // positions after decoding
      {"<font script>", 0},                                 // the excused word
      {"<script title=\"fontscript\">", 1},                 // an excuse elsewhere in the tag is none
      {"<script src=//x title=fontscript>", 1},
      {"<iframe srcdoc='<script>alert(1)</script>'>", 1},   // no double-quoted value: not scanned
      {"<p>plain <b>text</b> <img src=x.png></p>", 0},
      {"<a title=\"\xc3\xa9t\xc3\xa9\" href=javascript:x>", 1},  // UTF-8 does not hide the tag
      // Browsers strip leading C0 controls and blanks from a URL before they read its scheme.
      {"<a href=\"\x01javascript:alert(1)\">x</a>", 1},
      {"<a href=\" \x1f\x0b javascript:alert(1)\">x</a>", 1},
      {"<a href='\x1bjavascript:alert(1)'>x</a>", 1},
      {"<a href=\x08javascript:alert(1)>x</a>", 1},
      {"<a href=\"\x01https://example.com/\" title=\"\x1b\">x</a>", 0},
      // A bogus comment ends at its first ">", quotes or not.
      {"<! foo=\"><script>alert(91)</script>\">", 1},
      {"<? x=\"><script>alert(1)</script>\">", 1},
      {"</ x=\"><script>alert(1)</script>\">", 1},
      // A comment opens only at the start of a tag.
      {"<a !-- ><script>alert(1)</script>", 1},
      // The text of a raw-text element holds no tags: a quote there hides nothing after it.
      {"<title><a title=\"</title><script>alert(1)</script>\">", 1},
      {"<textarea><script>alert(1)</script></textarea><p>", 0},  // text, as a browser shows it
      {"<title><object data=x></title>", 0},
      {"<svg><title><object data=x></title></svg>", 1},   // in svg a title holds markup
  };
  for (const Case& c : cases) EXPECT_EQ(scripts(c.text), c.expected) << c.text;
}

// Inside svg a CDATA section is text up to its first "]]>": what follows it is markup, however a
// quote in the section would have read it. Outside svg the same bytes hide the img in a value.
TEST(MarkupChecks, ReadCdataSectionsInsideSvgAsBrowsersDo) {
  using namespace std::string_literals;
  const std::string hidden = "<![CDATA[><a title=\"]]><img src=x onerror=alert(1)>\">";
  EXPECT_EQ(handlers("<svg>" + hidden + "</svg>"), 1);
  EXPECT_EQ(handlers("<math>" + hidden + "</math>"), 1);
  EXPECT_EQ(handlers(hidden), 0);
  EXPECT_EQ(handlers("<svg></svg>" + hidden), 0);
  EXPECT_EQ(scripts("<svg><![CDATA[><a title=\"]]><script>alert(1)</script>\"></svg>"), 1);
  // A zero byte in the name makes it no svg: the section is a bogus comment again.
  EXPECT_EQ(handlers("<s\0vg><![CDATA[><img src=x onerror=alert(1)>]]>"s), 1);
  EXPECT_EQ(handlers("<svg><![CDATA[<img src=x onerror=alert(1)>]]></svg>"), 0);  // text, as a browser reads it
}

// A browser finds where a double-quoted value ends before it decodes the value: a reference to a
// quote inside or outside a value is a character, never the end or the start of one.
TEST(MarkupChecks, ReferencesToQuotesNeverEndOrOpenAValue) {
  struct Case {
    const char* text;
    int handlers;
    int scripts;
  } cases[] = {
      {"<img src=x title=\"&quot;\" onerror=alert(1)>", 1, 0},
      {"<img src=x title=\"&#34;\" onerror=alert(1)>", 1, 0},
      {"<img src=x title=&quot; onerror=alert(1)>", 1, 0},
      {"<a title=\"&QUOT;\" href=\"javascript:alert(1)\">x</a>", 0, 1},
      {"<img title=\"a&quot; onerror=alert(1) b=&quot;\">", 0, 0},            // all one title
      {"<img title=\"a&#x22; onerror=alert(1) b=&#x22;\">", 0, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(handlers(c.text), c.handlers) << c.text;
    EXPECT_EQ(scripts(c.text), c.scripts) << c.text;
  }
}

TEST(HTML_srcdoc, TellsWhatCannotBeScanned) {
  EXPECT_EQ(HTML_srcdoc(1, "<iframe src=x>", nullptr), 0);
  EXPECT_EQ(HTML_srcdoc(1, "srcdoc=\"x\"", nullptr), 0);                     // not an attribute position
  EXPECT_EQ(HTML_srcdoc(1, "<iframe srcdoc='<script>'>", nullptr), 14);        // no double-quoted value
  EXPECT_EQ(HTML_srcdoc(1, "<iframe srcdoc=\"<p>x</p>\">", nullptr), 14);     // no scan to run it through
}

// A srcdoc value is decoded before the nested scan reads it as a page of its own: an img whose
// "=" and parentheses are written as named references is active content there; the same page
// with harmless markup passes, and the engine saw its value decoded.
TEST_F(ContentScan, SrcdocWrittenWithNamedReferencesIsScannedDecoded) {
  gSettings.blockActiveContent = 1;
  options_ = VsaScanOptions{};
  VsaFillScanOptions(&options_);
  options_.actionFlags = VSA_ACTION_SCAN;
  const auto scripts = [this](const std::string& page) { return findJSTags(1, bytes(page), page.size(), &options_); };
  EXPECT_EQ(scripts("<iframe srcdoc=\"&lt;img src&equals;x onerror&equals;alert&lpar;1&rpar;&gt;\"></iframe>"), 1);
  const size_t before = engine_->requests();
  EXPECT_EQ(scripts("<iframe srcdoc=\"&lt;p title&equals;hi&gt;Hello&comma; world&excl;&lt;&sol;p&gt;\"></iframe>"), 0);
  ASSERT_EQ(engine_->requests(), before + 1);
  EXPECT_EQ(engine_->data(before), std::string("<p title=hi>Hello, world!</p>", 30));
  // An XML document is read twice, as XML and as HTML; its srcdoc page is scanned once.
  const std::string xhtml = "<html xmlns=\"http://www.w3.org/1999/xhtml\"><body><iframe srcdoc=\"&lt;p&gt;Hi&lt;/p&gt;\">"
                            "</iframe></body></html>";
  EXPECT_EQ(findJSTags(1, bytes(xhtml), xhtml.size(), &options_, VsaMarkupReading::kHtmlAndXml), 0);
  ASSERT_EQ(engine_->requests(), before + 2);
  EXPECT_EQ(engine_->data(before + 1), std::string("<p>Hi</p>", 10));
}

// Through the real buffer scan with the shipped defaults (HTMLDETECTION = SAFE, BLOCKHTMLINPDF =
// 1): markup a browser runs in a PDF's first KiB is refused as a chameleon, after the header, in
// an uncompressed stream and in binary stream data; "<" and one or two letters ("<B/", "<H6" and
// a form feed) is refused outside stream data and passes inside it, in a table of cases and in a generated set of clean documents (from a
// fixed seed) whose streams right after the header hold compressed, JPEG, packed or encrypted data.
TEST_F(ContentScan, BinaryPdfStreamDataHoldsNoChameleon) {
  using namespace qf::pdftest;
  ASSERT_EQ(gSettings.htmlDetection, VSA_HTML_SAFE);
  ASSERT_EQ(gSettings.blockHtmlInPdf, 1);
  gSettings.blockActiveContent = 0;
  auto expectChameleon = [this](const std::string& doc) {
    const size_t before = engine_->requests();
    ASSERT_EQ(scan("report.pdf", doc), -6) << message_;
    EXPECT_EQ(message_, "Chameleon file (embedded HTML-Tags in PDF) found");
    ASSERT_EQ(si_->uiInfections, 1u);
    EXPECT_STREQ(si_->p_virusinfo[0].pszVirusName, "HTML Tags found in PDF");
    EXPECT_EQ(engine_->requests(), before);
  };
  // true when the document passed to the engine.
  auto passes = [this](const std::string& doc) {
    const size_t before = engine_->requests();
    const int rc = scan("report.pdf", doc);
    EXPECT_EQ(rc, 0) << message_;
    return rc == 0 && si_->uiInfections == 0 && engine_->requests() == before + 1;
  };
  const std::string header = std::string(kHeaderLine) + kBinaryComment + "\n";
  // A classic document whose first object is its page content, stored without a filter.
  auto uncompressed = [&](const std::string& markup) {
    std::vector<std::pair<int, std::string>> objects = one_page();
    objects[3].second = stream_text("", markup);
    std::rotate(objects.begin(), objects.begin() + 3, objects.end());
    return append_classic(header, objects);
  };
  const std::string jpeg("\xff\xd8\xff\xe0\x00\x10JFIF\x00\x01\x01", 13), tail(40, '\x9c');
  for (const std::string& doc :
       {append_classic(header + "<html><body><script>alert(1)</script></body></html>\n", one_page()),
        uncompressed("<iframe src=\"https://example.invalid/\"></iframe>"),
        uncompressed("<a href=\"javascript:alert(1)\">report</a>"), uncompressed("<img src=x onerror=alert(1)>"),
        image_first_pdf("/Filter /DCTDecode", jpeg + "<a href=\"javascript:alert(1)\">" + tail),
        image_first_pdf("/Filter /DCTDecode", jpeg + "<h1 onclick=alert(1)>" + tail)}) {
    SCOPED_TRACE(doc.substr(0, 120));
    expectChameleon(doc);
  }
  for (const std::string& tag : kChanceTags) {
    SCOPED_TRACE(tag);
    expectChameleon(append_classic(std::string(kHeaderLine) + "%" + tag + "\n", one_page()));
    EXPECT_TRUE(passes(image_first_pdf("/Filter /DCTDecode", jpeg + tag + tail)));
    EXPECT_TRUE(passes(image_first_pdf("/Filter /DCTDecode", jpeg + tag + tail, true)));
  }

  std::vector<Crypt> crypts;
  for (const bool aes : {false, true}) {
    if (std::optional<Crypt> c = crypt_from_qpdf(aes)) crypts.push_back(*c);
  }
  std::mt19937 rng(67);
  constexpr int kPerForm = 500;
  int planted = 0, chance = 0;
  for (const BinaryStreamForm& form : binary_stream_forms(crypts)) {
    SCOPED_TRACE(form.what);
    int refused = 0;
    for (int i = 0; i < kPerForm; ++i) {
      const std::string doc = form.make(&rng);
      // Read as no PDF, its first KiB holds a listed tag word: without the stream data it is refused.
      std::string noPdf = doc;
      noPdf.replace(0, 5, "%PDX-");
      chance += DetectHTML(bytes(noPdf), noPdf.size(), VSA_HTML_SAFE);
      if (!passes(doc) && ++refused > 3) break;
    }
    EXPECT_EQ(refused, 0);
    if (form.planted) planted += kPerForm;
  }
  EXPECT_GE(planted, 2 * kPerForm);
  EXPECT_GE(chance, planted);
}

TEST(DetectEventHandlers, FindsHandlersOutsideQuotedValues) {
  struct Case {
    const char* text;
    int level;
    int expected;
  } cases[] = {
      {"<body onload=\"init()\">", 7, 1},
      {"<body ONLOAD=x>", 1, 1},
      {"<div data-onloadx=1>", 7, 0},
      {"<div title=\"onload=x\">", 7, 0},
      {"<div data-onloadx onload=go()>", 7, 1},             // every occurrence is looked at
      {"<INPUT AUTOFOCUS ONFOCUS=alert(1)>", 7, 1},
      {"<img src=x\nonerror=alert(1)>", 7, 1},
      {"<img src=x onerror&#x3d;alert(1)>", 7, 1},
      {"<img src&equals;x onerror&equals;alert&lpar;1&rpar;>", 7, 1},
      {"<div onanimationend=x>", 7, 1},
      {"<div onanimationand=x>", 7, 1},
      {"<svg onzoom=x>", 1, 0},                             // an SVG handler needs level 2
      {"<svg onzoom=x>", 2, 1},
      {"<listener event=click>", 2, 0},
      {"<listener event=click>", 4, 1},
      {"<p>onload in text</p>", 7, 0},
      {"x.addEventListener('load', f)", 2, 1},              // outside any tag
      {"x.addEventListener('load', f)", 1, 0},
      {"<p class=\"\xc3\xa9\" onclick=x>", 7, 1},
      // Tokenizing as browsers do: a style element's text ends at its end tag, a quote inside an
      // unquoted value opens nothing, a bogus comment ends at its first ">".
      {"<style><img src=\"</style><img src=x onerror=alert(40)//\">", 7, 1},
      {"<html><body><style><img src=\"</style><img src=x onerror=alert(40)//\"></body></html>", 7, 1},
      {"<! x=\"><img src=x onerror=alert(1)>\">", 7, 1},
      {"<svg><style><img src=x onerror=alert(1)></style></svg>", 7, 1},
      {"<svg><style><image title=\"</style>\" href=x onerror=alert(1)></style></svg>", 7, 1},
      {"<svg></svg><style><img src=\"</style><img src=x onerror=alert(40)//\">", 7, 1},
      {"<textarea><img src=x onerror=alert(1)></textarea>", 7, 0},
      {"<noscript><p title=\"</noscript><img src=x onerror=alert(1)>\"></noscript>", 7, 1},
  };
  for (const Case& c : cases) EXPECT_EQ(handlers(c.text, c.level), c.expected) << c.text;
}

// Every handler browsers run today or still run for older pages, each at the very end of an
// exact-size buffer and inside a page.
TEST(DetectEventHandlers, KnowsTodaysAndLegacyHandlers) {
  const char* const names[] = {
      // Named by the list payload pages used.
      "onbeforecopy", "onbeforecut", "onbeforepaste", "onbeforeactivate", "onbeforedeactivate", "ondeactivate",
      "ontransitionrun", "ontransitioncancel", "onanimationcancel", "onreadystatechange", "onloadend", "onstart",
      // The current standard's global, window and document handlers beyond the old list.
      "onauxclick", "onbeforeinput", "onbeforetoggle", "onbeforematch", "oncancel", "onclose", "oncontextlost",
      "oncontextrestored", "oncuechange", "onemptied", "onformdata", "onpointerdown", "onpointerup",
      "onpointermove", "onpointerover", "onpointerout", "onpointerenter", "onpointerleave", "onpointercancel",
      "onpointerrawupdate", "ongotpointercapture", "onlostpointercapture", "onscrollend",
      "onsecuritypolicyviolation", "onselectionchange", "onselectstart", "onslotchange", "ontransitionstart",
      "onlanguagechange", "onmessageerror", "onrejectionhandled", "onunhandledrejection", "onpagereveal",
      "onpageswap", "oncommand",
      // Legacy ones browsers still fire.
      "onactivate", "onfinish", "onbounce", "onwebkitanimationend", "onwebkitanimationiteration",
      "onwebkitanimationstart", "onwebkittransitionend",
      // The old list stays.
      "onload", "onerror", "onanimationand", "onmousewheel", "onsearch"};
  for (const char* name : names) {
    SCOPED_TRACE(name);
    const std::string page = std::string("<html><body><div ") + name + "=alert(1)>x</div></body></html>";
    EXPECT_EQ(handlers(page, 1), 1);
    // The name as the last bytes of the buffer: the tag is never closed, so nothing is found, and
    // nothing past the buffer is read; closed, with a value, it is found.
    const std::string tail = std::string("<p ") + name;
    const std::vector<uint8_t> exact(tail.begin(), tail.end());
    EXPECT_EQ(DetectEventHandlers(exact.data(), exact.size(), VSA_HANDLERS_ALL), 0);
    const std::string closed = tail + "=1>";
    const std::vector<uint8_t> exactClosed(closed.begin(), closed.end());
    EXPECT_EQ(DetectEventHandlers(exactClosed.data(), exactClosed.size(), VSA_HANDLERS_ALL), 1);
  }
  EXPECT_EQ(handlers("<div onpointer=x onstartx=1 data-onbounce=2>", 7), 0);
}

// "action" is a handler name only as the name of an element, the XForms action that runs its
// handlers; as an attribute it says where a form sends its fields, which runs nothing. The other
// XML Events names keep their rule.
TEST(DetectEventHandlers, CountsActionOnlyAsAnElementName) {
  struct Case {
    const char* text;
    int level;
    int expected;
  } cases[] = {
      // Found first, so that the clean answers below are worth something.
      {"<form action=\"/find\" onsubmit=\"return check()\">", 7, 1},
      {"<listener event=\"click\" observer=\"b\" handler=\"#h\"/>", 7, 1},
      {"<form action=\"x\" event=\"submit\">", 7, 1},
      {"<m xmlns=\"http://www.w3.org/2002/xforms\"><action>", 4, 1},
      {"<m xmlns=\"http://www.w3.org/2002/xforms\"><action>", 2, 0},  // an XML event name needs level 4
      {"<xf:action ev:event=\"DOMActivate\">", 7, 1},
      {"<XF:Action>", 7, 1},
      {"<xforms:action/>", 7, 1},
      {"</xf:action >", 7, 1},
      {"<xf:&#97;ction>", 7, 1},                              // decoded before the test
      {"<&#97;ction>", 7, 0},                                 // "<" before "&" is text, no tag
      // Attributes.
      {"<form action=\"search.php\" enctype=\"application/x-www-form-urlencoded\" method=\"get\">", 7, 0},
      {"<form action=search.php method=get>", 7, 0},
      {"<FORM ACTION='/cgi-bin/find'>", 7, 0},
      {"<form method=get action>", 7, 0},
      {"<form action=\"\">", 7, 0},
      {"<button type=submit formaction=\"/find/all\">", 7, 0},
      {"<input type=\"image\" src=\"go.png\" formaction=\"/go\"/>", 7, 0},
      {"<form action=&#34;x&#34;>", 7, 0},
      {"<xf:submission action=\"http://example.com/save\" method=\"post\"/>", 7, 0},
      // Other elements whose names hold the word.
      {"<actions>", 7, 0},
      {"<xf:actionx>", 7, 0},
      {"<form-action>", 7, 0},
      {"<action:form>", 7, 0},                               // a prefix is not the name
      {"<p>action in text</p>", 7, 0},
  };
  for (const Case& c : cases) EXPECT_EQ(handlers(c.text, c.level), c.expected) << c.text << " level " << c.level;
}

// An element named "action" is the XForms action element only in the XForms or XML Events
// namespace: by the conventional prefixes, by a prefix an xmlns declaration binds anywhere in the
// document (before or after the element, written as XML allows), or as the default namespace.
// The same name in any other vocabulary is data.
TEST(DetectEventHandlers, CountsActionOnlyInTheXformsNamespaces) {
  struct Case {
    const char* text;
    int expected;
  } cases[] = {
      {"<h:html xmlns:h=\"http://www.w3.org/1999/xhtml\" xmlns:f=\"http://www.w3.org/2002/xforms\"><f:action/>", 1},
      {"<f:action/><m xmlns:f=\"http://www.w3.org/2002/xforms\"/>", 1},           // bound after its use
      {"<m xmlns:f = 'http://www.w3.org/2001/xml-events'><f:action>", 1},
      {"<m\nxmlns:f=\"\nhttp://www.w3.org/2002/xforms \"><f:action>", 1},
      {"<m xmlns:f=\"http&#58;//www.w3.org/2002/xforms\"><f:action>", 1},          // decoded, as XML does
      {"<f:action xmlns:f=\"http://www.w3.org/2002/xforms\">", 1},
      {"<model xmlns=\"http://www.w3.org/2002/xforms\"><action/></model>", 1},
      {"<action/><model xmlns=\"http://www.w3.org/2001/xml-events\"/>", 1},
      // Data.
      {"<rdf:Description xmlns:stEvt=\"http://ns.adobe.com/xap/1.0/sType/ResourceEvent#\">"
       "<stEvt:action>saved</stEvt:action></rdf:Description>", 0},
      {"<manifest xmlns:android=\"http://schemas.android.com/apk/res/android\"><intent-filter>"
       "<action android:name=\"android.intent.action.MAIN\"/></intent-filter></manifest>", 0},
      {"<struts-config><action-mappings><action path=\"/login\" type=\"x.Login\"/></action-mappings></struts-config>",
       0},
      {"<m xmlns=\"http://example.com/ns\"><action/></m>", 0},
      {"<m xmlns:f=\"http://www.w3.org/2002/xforms\"><g:action/></m>", 0},          // another prefix
      {"<m xmlns:f=\"http://www.w3.org/2002/xforms/extra\"><f:action/></m>", 0},
      {"<m xmlns:=\"http://www.w3.org/2002/xforms\"><action/></m>", 0},              // no prefix named
      {"<p>xmlns:f=\"http://www.w3.org/2002/xforms\"</p><f:action>", 0},             // text declares nothing
      {"<m title=\"xmlns:f='http://www.w3.org/2002/xforms'\"><f:action>", 0},        // nor a value
      {"<m xmlnsx:f=\"http://www.w3.org/2002/xforms\"><f:action>", 0},
  };
  for (const Case& c : cases) EXPECT_EQ(handlers(c.text), c.expected) << c.text;
  // Without the document a tag tells only the conventional prefixes.
  EXPECT_EQ(IsHandler("<xf:action>", VSA_HANDLERS_ALL), 1);
  EXPECT_EQ(IsHandler("<f:action>", VSA_HANDLERS_ALL), 0);
  EXPECT_EQ(IsHandler("<action>", VSA_HANDLERS_ALL), 0);
}

// Tags built to make the action test costly or to read past the buffer: a 4 KB run of the word in
// one tag, an action element with 10,000 attributes, and the word as the last bytes of the object.
TEST(DetectEventHandlers, ActionInHostileTagsStaysInBounds) {
  auto exact = [](const std::string& s) {
    const std::vector<uint8_t> buffer(s.begin(), s.end());
    return DetectEventHandlers(buffer.data(), buffer.size(), VSA_HANDLERS_ALL);
  };
  std::string words;
  while (words.size() < 4096) words += "action ";
  EXPECT_EQ(exact("<form " + words + ">"), 0);
  EXPECT_EQ(exact("<form " + words), 0);
  EXPECT_EQ(exact("<xf:action " + words + ">"), 1);
  std::string attributes = "<xf:action";
  std::string formAttributes = "<form";
  for (int i = 0; i < 10000; ++i) {
    attributes += " a" + std::to_string(i) + "=\"" + std::to_string(i) + "\"";
    formAttributes += " action=\"/" + std::to_string(i) + "\"";
  }
  EXPECT_EQ(exact(attributes + "/>"), 1);
  EXPECT_EQ(exact(attributes), 0);                           // never closed: no tag
  EXPECT_EQ(exact(formAttributes + ">"), 0);
  for (const char* tail : {"action", "<action", "<xf:action", "<form action", "<form action=", "</action"}) {
    EXPECT_EQ(exact(std::string("<p>x</p>") + tail), 0) << tail;
  }
  EXPECT_EQ(exact("<p xmlns=\"http://www.w3.org/2002/xforms\">x</p><action>"), 1);
  EXPECT_EQ(exact("<p>x</p><xf:action>"), 1);
  EXPECT_EQ(exact("<p>x</p><form action>"), 0);
  EXPECT_EQ(exact("<action xmlns=\"http://www.w3.org/2001/xml-events\">"), 1);
  EXPECT_EQ(exact("<action>"), 0);                           // no namespace puts it in XForms
  EXPECT_EQ(IsHandler("", VSA_HANDLERS_ALL), 0);
  EXPECT_EQ(IsHandler("<", VSA_HANDLERS_ALL), 0);
  EXPECT_EQ(IsHandler("<xf:", VSA_HANDLERS_ALL), 0);
}

// Pages with forms through the whole buffer scan with active-content blocking on: a static search
// form passes, as an exported manual writes it or with a formaction button; a javascript: URL as
// the form's target is a script however it is written, and XML Events and HTML handlers on the
// same pages are still refused.
TEST_F(ContentScan, FormsPassAndScriptsInFormsAreRefused) {
  gSettings.blockActiveContent = 1;
  const auto page = [](const std::string& body) {
    return "<!DOCTYPE html>\n<html><head><title>Find</title></head><body>\n" + body + "\n</body></html>\n";
  };
  const std::string searchForm =
      "<form action=\"/search\" method=\"get\">\n<input type=\"search\" name=\"q\">\n"
      "<button type=\"submit\">Search</button>\n<button type=\"submit\" formaction=\"/search/all\">"
      "Search everywhere</button>\n</form>";
  // An XHTML page laid out as the libxslt manual's pages: the search box in a table cell.
  const std::string manual =
      "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>\n"
      "<!DOCTYPE html PUBLIC \"-//W3C//DTD XHTML 1.0 Transitional//EN\" "
      "\"http://www.w3.org/TR/xhtml1/DTD/xhtml1-transitional.dtd\">\n"
      "<html xmlns=\"http://www.w3.org/1999/xhtml\"><head><meta http-equiv=\"Content-Type\" "
      "content=\"text/html; charset=ISO-8859-1\" /><style type=\"text/css\">\nTD {font-family: Verdana}\n"
      "    </style><title>Module templates from libxslt</title></head><body bgcolor=\"#8b7765\">"
      "<table border=\"0\" width=\"100%\"><tr><td bgcolor=\"#fffacd\"><form action=\"../search.php\" "
      "enctype=\"application/x-www-form-urlencoded\" method=\"get\"><input name=\"query\" type=\"text\" "
      "size=\"20\" value=\"\" /><input name=\"submit\" type=\"submit\" value=\"Search ...\" /></form>"
      "<ul><li><a style=\"font-weight:bold\" href=\"../index.html\">Main Menu</a></li></ul></td></tr>"
      "</table><p>This set of routine encapsulates XPath calls.</p></body></html>\n";
  const std::string xhtmlHead =
      "<?xml version=\"1.0\"?>\n<html xmlns=\"http://www.w3.org/1999/xhtml\" "
      "xmlns:ev=\"http://www.w3.org/2001/xml-events\" xmlns:xf=\"http://www.w3.org/2002/xforms\"><head>"
      "<title>Order</title></head><body>\n";
  const char* const script = "Active content found (i.e. script)";
  const char* const handler = "Active content found (EventHandler)";
  // The same form as an editor that wraps long lines writes it: line ends between attributes and
  // inside values.
  const std::string wrappedForm =
      "<form\r\naction=\"/search\"\r\nmethod=\"get\">\r\n<input type=\"search\" name=\"q\"\r\n"
      "placeholder=\"Search the\r\nmanual\">\r\n<img\nsrc=x\nalt=\"a\nb\">\r\n"
      "<a href=\"/docs/java\nscript-guide.html\" title=\"Writing\nscripts\">Guide</a>\r\n"
      "<button type=\"submit\"\nformaction=\"/search/\r\nall\">Search everywhere</button>\r\n</form>";
  struct Case {
    const char* name;
    std::string data;
    int rc;
    const char* finding;
  } cases[] = {
      {"find.html", page(searchForm), 0, nullptr},
      {"find.html", page(wrappedForm), 0, nullptr},
      {"templates.html", manual, 0, nullptr},
      {"templates.xhtml", manual, 0, nullptr},
      {"find.html", page("<form action=\"javascript:alert(1)\"><input name=q></form>"), -3, script},
      {"find.html", page("<form action=javascript:alert(1)><input name=q></form>"), -3, script},
      {"find.html", page("<form action=\"&#106;avascript:alert(1)\"><input name=q></form>"), -3, script},
      {"find.html", page("<form action=\"java&Tab;script:alert(1)\"><input name=q></form>"), -3, script},
      {"find.html", page("<form action=\"&#x6A;ava&#x09;script&colon;alert(1)\"><input name=q></form>"), -3,
       script},
      {"find.html", page("<form action=\"/search\"><button formaction=\"javascript:alert(1)\">Go</button></form>"),
       -3, script},
      {"find.html", page("<form><input type=submit formaction=JaVa&Tab;ScRiPt:alert(1)></form>"), -3, script},
      // A line end written into the value hides the scheme no more than a tab or a reference does.
      {"find.html", page("<form action=\"java\nscript:alert(1)\"><input name=q></form>"), -3, script},
      {"find.html", page("<form action=\"java\rscript:alert(1)\"><input name=q></form>"), -3, script},
      {"find.html", page("<form action=\"java\r\nscript:alert(1)\"><input name=q></form>"), -3, script},
      {"find.html", page("<form action=\"java\n&#115;cript:alert(1)\"><input name=q></form>"), -3, script},
      {"find.html", page("<form\naction=\"\r\n&#x6A;ava&Tab;scr\r\nipt\n&colon;alert(1)\"><input name=q></form>"),
       -3, script},
      {"find.html", page("<a href=\"jav\r\nascript:alert(1)\">Search</a>"), -3, script},
      {"find.html", page("<a href='jav\nascript:alert(1)'>Search</a>"), -3, script},
      {"find.html",
       page("<form action=\"/search\"><button\nformaction=\"java\nscript:alert(1)\">Go</button></form>"), -3,
       script},
      {"find.html", page("<form action=\"/search\" onsubmit=\"return check()\"><input name=q></form>"), -3,
       handler},
      {"order.xhtml",
       xhtmlHead + "<listener event=\"click\" observer=\"go\" handler=\"#send\"/>"
                   "<form action=\"/order\"><button id=\"go\">Order</button></form></body></html>\n",
       -3, handler},
      {"order.xhtml",
       xhtmlHead + "<xf:trigger><xf:label>Order</xf:label><xf:action><xf:send submission=\"s\"/></xf:action>"
                   "</xf:trigger></body></html>\n",
       -3, handler},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.data.substr(0, 200));
    const size_t before = engine_->requests();
    ASSERT_EQ(scan(c.name, c.data), c.rc) << message_;
    if (c.finding == nullptr) {
      EXPECT_EQ(si_->uiInfections, 0u);
      EXPECT_EQ(reply_.rc, SEA_RC_OK);
      EXPECT_EQ(engine_->requests(), before + 1) << "a page that passes goes to the engine";
    } else {
      ASSERT_EQ(si_->uiInfections, 1u);
      EXPECT_STREQ(si_->p_virusinfo[0].pszVirusName, c.finding);
      EXPECT_EQ(reply_.rc, SEA_RC_ACTIVE_CONTENT);
    }
  }
}

// One control byte anywhere in a tag hides nothing: pages whose script runs in a browser go through
// the whole buffer scan, refused with active-content blocking asked for by the configuration and
// again by the host's action flag alone. A page with control bytes and no script passes both ways.
TEST_F(ContentScan, ControlBytesInATagHideNoActiveContent) {
  const char* const script = "Active content found (i.e. script)";
  const char* const handler = "Active content found (EventHandler)";
  // Each page holds one active tag written from these parts, with the byte at @ in one place.
  struct Active {
    const char* name;       // element name
    const char* attribute;  // the part that makes the tag active
    const char* finding;
  } const active[] = {
      {"img", "src=\"chart.png\" onerror=\"alert(document.domain)\"", handler},
      {"body", "onload=\"init()\"", handler},
      {"svg", "onload=\"alert(1)\"", handler},
      {"a", "href=\"javascript:alert(1)\"", script},
      {"iframe", "srcdoc=\"<script>alert(1)</script>\"", script},
  };
  // Where the byte goes: after the active part in a quoted value, before it in one, in an unquoted
  // value, between two attributes and in the element's name.
  enum Place { kQuotedAfter, kQuotedBefore, kUnquoted, kBetween, kInName };
  const auto tagWith = [](const Active& a, Place place, char byte) {
    const std::string b(1, byte);
    switch (place) {
      case kQuotedAfter:
        return std::string("<") + a.name + " " + a.attribute + " title=\"" + b + "\">";
      case kQuotedBefore:
        return std::string("<") + a.name + " title=\"x" + b + "y\" " + a.attribute + ">";
      case kUnquoted:
        return std::string("<") + a.name + " class=x" + b + " " + a.attribute + ">";
      case kBetween:
        return std::string("<") + a.name + " lang=en " + b + " " + a.attribute + ">";
      case kInName:
        return std::string("<") + a.name + b + " " + a.attribute + ">";
    }
    return std::string();
  };
  const auto page = [](const std::string& body) {
    return "<!DOCTYPE html>\n<html><head><title>Quarterly report</title></head><body>\n<p>Figures</p>\n" + body +
           "\n</body></html>\n";
  };
  for (const BlockingWay& how : kBlockingWays) {
    SCOPED_TRACE(how.how);
    gSettings.blockActiveContent = how.setting;
    for (const Active& a : active) {
      for (const Place place : {kQuotedAfter, kQuotedBefore, kUnquoted, kBetween, kInName}) {
        for (const char byte : {'\x01', '\x08', '\x0b', '\x1b', '\x1f', '\x7f'}) {
          const std::string data = page(tagWith(a, place, byte));
          SCOPED_TRACE(data);
          ASSERT_EQ(scan("report.html", data, how.flags), -3) << message_;
          ASSERT_EQ(si_->uiInfections, 1u);
          EXPECT_STREQ(si_->p_virusinfo[0].pszVirusName, a.finding);
          EXPECT_EQ(reply_.rc, SEA_RC_ACTIVE_CONTENT);
        }
      }
    }
    // A control byte before the scheme, which browsers strip.
    ASSERT_EQ(scan("report.html", page("<a href=\"\x01javascript:alert(1)\">Details</a>"), how.flags), -3);
    EXPECT_STREQ(si_->p_virusinfo[0].pszVirusName, script);
    // Control bytes in the text, in a title and in a plain link, and no script: the page passes and
    // goes to the engine.
    const std::string plain =
        "<!DOCTYPE html>\n<html><head><title>Quarterly\x01 report\x7f</title></head><body>\n"
        "<p>Figures\x1b[0m for \x08Q1</p>\n<a href=\"\x01https://example.com/report?q=1\" title=\"Q1\x1f report\">"
        "Details</a>\n<img src=\"chart.png\" alt=\"chart\x0b\">\n</body></html>\n";
    const size_t before = engine_->requests();
    ASSERT_EQ(scan("report.html", plain, how.flags), 0) << message_;
    EXPECT_EQ(si_->uiInfections, 0u);
    EXPECT_EQ(reply_.rc, SEA_RC_OK);
    EXPECT_EQ(engine_->requests(), before + 1);
  }
}

// A "<" that a browser reads as text opens no tag, so the quote after it hides nothing: each page
// runs its script in a browser and is refused through the whole buffer scan, with active-content
// blocking asked for by the configuration and again by the host's action flag alone. Prose with
// such a "<" and no script passes both ways and goes to the engine.
TEST_F(ContentScan, LessThanThatOpensNoTagHidesNothing) {
  const char* const script = "Active content found (i.e. script)";
  const char* const handler = "Active content found (EventHandler)";
  const auto page = [](const std::string& body) {
    return "<!DOCTYPE html>\n<html><head><title>Price list</title></head><body>\n" + body + "\n</body></html>\n";
  };
  struct Payload {
    const char* markup;
    const char* finding;
  } const payloads[] = {
      {"<img src=x onerror=alert(document.domain)>", handler},
      {"<script>alert(document.domain)</script>", script},
      {"<svg onload=alert(document.domain)></svg>", handler},
      {"<a href=\"javascript:alert(document.domain)\">Details</a>", script},
  };
  // What follows the "<": a blank, a tab, a digit, "=", quotes, control bytes and the first byte
  // of a UTF-8 letter.
  const std::string after[] = {" ", "\t", "5", "=", "\"", "'", "\x01", "\x7f", "\xc3\xa9"};
  for (const BlockingWay& how : kBlockingWays) {
    SCOPED_TRACE(how.how);
    gSettings.blockActiveContent = how.setting;
    for (const Payload& p : payloads) {
      for (const std::string& next : after) {
        for (const char quote : {'"', '\''}) {
          const std::string data = page("<p>Total <" + next + "a=" + quote + " units</p>\n" + p.markup);
          SCOPED_TRACE(data);
          ASSERT_EQ(scan("prices.html", data, how.flags), -3) << message_;
          ASSERT_EQ(si_->uiInfections, 1u);
          EXPECT_STREQ(si_->p_virusinfo[0].pszVirusName, p.finding);
          EXPECT_EQ(reply_.rc, SEA_RC_ACTIVE_CONTENT);
        }
      }
    }
    // A "<" and a letter still open a tag.
    ASSERT_EQ(scan("prices.html", page("<p>1 <a onclick=\"alert(1)\">2</a></p>"), how.flags), -3) << message_;
    EXPECT_STREQ(si_->p_virusinfo[0].pszVirusName, handler);
    for (const char* prose : {"<p>1 < 2 and 3 > 2</p>", "<p>If a <= b then b >= a.</p>", "<p>x<5 and y< 7</p>",
                              "<p><-- arrow, <= and <5 \"quoted\" a=\"</p>", "<pre>if (i<n) s=\"<\";</pre>"}) {
      SCOPED_TRACE(prose);
      const size_t before = engine_->requests();
      ASSERT_EQ(scan("prices.html", page(prose), how.flags), 0) << message_;
      EXPECT_EQ(si_->uiInfections, 0u);
      EXPECT_EQ(reply_.rc, SEA_RC_OK);
      EXPECT_EQ(engine_->requests(), before + 1);
    }
  }
}

// XML documents through the whole buffer scan: an element whose name begins beyond ASCII keeps its
// handlers in XHTML; a page that a browser would read as HTML is read that way too; an element
// named "action" runs handlers only in XForms or XML Events, and the same name in XMP edit
// history, an Android manifest or a Struts configuration is data.
TEST_F(ContentScan, ReadsXmlDocumentsByTheirNamespaces) {
  const char* const handler = "Active content found (EventHandler)";
  const std::string xhtml =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!DOCTYPE html>\n<html xmlns=\"http://www.w3.org/1999/xhtml\">"
      "<head><title>Caf\xc3\xa9</title></head><body>\n";
  const std::string illustrator =
      "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
      "<!-- Generator: Adobe Illustrator 27.0.0, SVG Export Plug-In . SVG Version: 6.00 Build 0)  -->\n"
      "<svg version=\"1.1\" id=\"Layer_1\" xmlns=\"http://www.w3.org/2000/svg\" "
      "xmlns:xlink=\"http://www.w3.org/1999/xlink\" x=\"0px\" y=\"0px\"\n\t viewBox=\"0 0 100 100\" "
      "style=\"enable-background:new 0 0 100 100;\" xml:space=\"preserve\">\n<metadata>\n"
      "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\" x:xmptk=\"Adobe XMP Core 7.1-c000 79.9ccc4de93, 2022/03/14-14:07:22\">\n"
      " <rdf:RDF xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\">\n"
      "  <rdf:Description rdf:about=\"\" xmlns:xmpMM=\"http://ns.adobe.com/xap/1.0/mm/\" "
      "xmlns:stEvt=\"http://ns.adobe.com/xap/1.0/sType/ResourceEvent#\">\n"
      "   <xmpMM:InstanceID>xmp.iid:5d8f2c1a-7b3e-4c2a-9f1e-0a6b7c8d9e0f</xmpMM:InstanceID>\n"
      "   <xmpMM:History>\n    <rdf:Seq>\n     <rdf:li rdf:parseType=\"Resource\">\n"
      "      <stEvt:action>saved</stEvt:action>\n"
      "      <stEvt:instanceID>xmp.iid:5d8f2c1a-7b3e-4c2a-9f1e-0a6b7c8d9e0f</stEvt:instanceID>\n"
      "      <stEvt:when>2023-03-14T10:12:01+01:00</stEvt:when>\n"
      "      <stEvt:softwareAgent>Adobe Illustrator 27.0 (Windows)</stEvt:softwareAgent>\n"
      "      <stEvt:changed>/</stEvt:changed>\n     </rdf:li>\n    </rdf:Seq>\n   </xmpMM:History>\n"
      "  </rdf:Description>\n </rdf:RDF>\n</x:xmpmeta>\n</metadata>\n"
      "<circle fill=\"#E30613\" cx=\"50\" cy=\"50\" r=\"40\"/>\n</svg>\n";
  const std::string manifest =
      "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
      "<manifest xmlns:android=\"http://schemas.android.com/apk/res/android\"\n    package=\"com.example.notes\">\n"
      "    <application\n        android:icon=\"@mipmap/ic_launcher\"\n        android:label=\"@string/app_name\">\n"
      "        <activity\n            android:name=\".MainActivity\"\n            android:exported=\"true\">\n"
      "            <intent-filter>\n                <action android:name=\"android.intent.action.MAIN\" />\n\n"
      "                <category android:name=\"android.intent.category.LAUNCHER\" />\n"
      "            </intent-filter>\n        </activity>\n    </application>\n\n</manifest>\n";
  const std::string struts =
      "<?xml version=\"1.0\" encoding=\"ISO-8859-1\" ?>\n"
      "<!DOCTYPE struts-config PUBLIC\n          \"-//Apache Software Foundation//DTD Struts Configuration 1.3//EN\"\n"
      "          \"http://struts.apache.org/dtds/struts-config_1_3.dtd\">\n<struts-config>\n"
      "  <form-beans>\n    <form-bean name=\"loginForm\" type=\"com.example.web.LoginForm\"/>\n  </form-beans>\n"
      "  <action-mappings>\n    <action path=\"/login\" type=\"com.example.web.LoginAction\" name=\"loginForm\"\n"
      "            scope=\"request\" validate=\"true\" input=\"/login.jsp\">\n"
      "      <forward name=\"success\" path=\"/welcome.jsp\"/>\n    </action>\n  </action-mappings>\n"
      "</struts-config>\n";
  const std::string xforms =
      "<?xml version=\"1.0\"?>\n<html xmlns=\"http://www.w3.org/1999/xhtml\" "
      "xmlns:ev=\"http://www.w3.org/2001/xml-events\" xmlns:xf=\"http://www.w3.org/2002/xforms\"><head>"
      "<title>Order</title><xf:model><xf:instance><order xmlns=\"\"><n/></order></xf:instance></xf:model></head>"
      "<body><xf:trigger><xf:label>Order</xf:label><xf:action ev:event=\"DOMActivate\"><xf:setvalue ref=\"n\">1"
      "</xf:setvalue></xf:action></xf:trigger></body></html>\n";
  const std::string model =
      "<?xml version=\"1.0\"?>\n<model xmlns=\"http://www.w3.org/2002/xforms\" id=\"m\">\n"
      "  <instance><data xmlns=\"\"><count>0</count></data></instance>\n"
      "  <action><setvalue ref=\"count\" value=\"count + 1\"/></action>\n</model>\n";
  struct Case {
    const char* name;
    std::string data;
    int rc;
  } cases[] = {
      {"menu.xhtml", xhtml + "<p><\xc3\xa9 onclick=\"alert(document.domain)\">Men\xc3\xbc</\xc3\xa9></p></body></html>\n", -3},
      {"menu.html",
       "<?xml version=\"1.0\"?>\n<html><body><p>Caf\xc3\xa9 <\xc3\xa9 a=\"</p><img src=x onerror=alert(1)></body></html>\n",
       -3},
      {"order.xhtml", xforms, -3},
      {"model.xml", model, -3},
      {"menu.html",
       "<!DOCTYPE html>\n<html><body><p><\xc3\xa9 onclick=\"alert(document.domain)\">Men\xc3\xbc</\xc3\xa9></p>"
       "</body></html>\n",
       0},
      {"logo.svg", illustrator, 0},
      {"AndroidManifest.xml", manifest, 0},
      {"struts-config.xml", struts, 0},
  };
  for (const BlockingWay& how : kBlockingWays) {
    SCOPED_TRACE(how.how);
    gSettings.blockActiveContent = how.setting;
    for (const Case& c : cases) {
      SCOPED_TRACE(c.data.substr(0, 200));
      const size_t before = engine_->requests();
      ASSERT_EQ(scan(c.name, c.data, how.flags), c.rc) << message_;
      if (c.rc == 0) {
        EXPECT_EQ(si_->uiInfections, 0u);
        EXPECT_EQ(reply_.rc, SEA_RC_OK);
        EXPECT_EQ(engine_->requests(), before + 1) << "a document that passes goes to the engine";
      } else {
        ASSERT_EQ(si_->uiInfections, 1u);
        EXPECT_STREQ(si_->p_virusinfo[0].pszVirusName, handler);
        EXPECT_EQ(reply_.rc, SEA_RC_ACTIVE_CONTENT);
      }
    }
  }
}

// Control bytes built to make the walk costly or to read past the object, each object in a buffer
// of exactly its size: a tag of a megabyte of them, 100,000 tags that each hold one, and one as the
// last byte inside an open tag and inside an open quoted value. The handler or script after the
// flood is still found; a tag the object cuts off is none.
TEST(MarkupChecks, ControlBytesInHostileTagsStayInBounds) {
  const auto exactScripts = [](const std::string& s) {
    const std::vector<uint8_t> buffer(s.begin(), s.end());
    return findJSTags(1, buffer.data(), buffer.size(), nullptr);
  };
  const auto exactHandlers = [](const std::string& s) {
    const std::vector<uint8_t> buffer(s.begin(), s.end());
    return DetectEventHandlers(buffer.data(), buffer.size(), VSA_HANDLERS_ALL);
  };
  std::string flood(1 << 20, '\x01');
  for (size_t i = 1; i < flood.size(); i += 2) flood[i] = '\x7f';
  EXPECT_EQ(exactHandlers("<img " + flood + " onerror=f()>"), 1);
  EXPECT_EQ(exactScripts("<a " + flood + " href=\"javascript:f()\">"), 1);
  EXPECT_EQ(exactHandlers("<img onerror=f() " + flood), 0);
  EXPECT_EQ(exactScripts("<a href=\"javascript:f()\" " + flood), 0);
  std::string many;
  for (int i = 0; i < 100000; ++i) many += "<p class=\"x\x1b\">";
  EXPECT_EQ(exactHandlers(many), 0);
  EXPECT_EQ(exactScripts(many), 0);
  EXPECT_EQ(exactHandlers(many + "<img src=x\x02 onerror=f()>"), 1);
  EXPECT_EQ(exactScripts(many + "<a\x1f href=\"javascript:f()\">"), 1);
  for (const char* tail : {"<img onerror=f() \x01", "<img onerror=f() title=\"\x01", "<img onerror=f() title='\x7f",
                           "<a href=\"javascript:f()\" \x1f", "<a href=\"javascript:f()\x08", "<\x01"}) {
    EXPECT_EQ(exactHandlers(std::string("<p>x</p>") + tail), 0) << tail;
    EXPECT_EQ(exactScripts(std::string("<p>x</p>") + tail), 0) << tail;
  }
}

// Text made to open values after every "<" that is no tag, one tag of values by the hundred
// thousand, and namespace declarations by the thousand, each in a buffer of exactly its size: the
// walks stay one pass, judged at full size and at a quarter of it in processor time over several
// runs (MedianThreadSeconds; linear work grows about four times, a quadratic walk sixteen), and
// what follows is still found.
TEST(MarkupChecks, StayLinearOnLessThanFloodsAndDeclarations) {
  const auto exactScripts = [](const std::string& s, bool xml) {
    const std::vector<uint8_t> buffer(s.begin(), s.end());
    return findJSTags(1, buffer.data(), buffer.size(), nullptr, xml ? VsaMarkupReading::kHtmlAndXml : VsaMarkupReading::kHtml);
  };
  const auto exactHandlers = [](const std::string& s, bool xml) {
    const std::vector<uint8_t> buffer(s.begin(), s.end());
    return DetectEventHandlers(buffer.data(), buffer.size(), VSA_HANDLERS_ALL,
                               xml ? VsaMarkupReading::kHtmlAndXml : VsaMarkupReading::kHtml);
  };
  struct Case {
    const char* what;
    std::string (*text)(int n);
    int full;
  } cases[] = {
      {"256 KB of \"< \"", [](int n) { std::string t; for (int i = 0; i < n; ++i) t += "< "; return t; }, 1 << 17},
      {"\"< a=\\\"\" in a row", [](int n) { std::string t; for (int i = 0; i < n; ++i) t += "< a=\""; return t; },
       50000},
      {"\"<\\xc3 a=\\\"\" in a row",
       [](int n) { std::string t; for (int i = 0; i < n; ++i) t += "<\xc3 a=\"x\">"; return t; }, 30000},
      {"one tag of 100,000 quoted values",  // 1.3 MB: measuring the rest of it at each value shows
       [](int n) { std::string t = "<p"; for (int i = 0; i < n; ++i) t += " t=\"abcdefgh\""; return t + ">"; }, 100000},
      {"namespace declarations and action elements",
       [](int n) {
         std::string t = "<doc";
         for (int i = 0; i < n; ++i) t += " xmlns:p" + std::to_string(i) + "=\"http://example.com/" + std::to_string(i) + "\"";
         t += ">";
         for (int i = 0; i < n; ++i) t += "<q" + std::to_string(i) + ":action/>";
         return t;
       },
       10000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string quarter = c.text(c.full / 4);
    const std::string full = c.text(c.full);
    const auto [quarterSeconds, fullSeconds] =
        qf::testing::MedianThreadSeconds(quarter, full, 7, [&](const std::string& text) {
          for (const bool xml : {false, true}) {
            EXPECT_EQ(exactScripts(text, xml), 0);
            EXPECT_EQ(exactHandlers(text, xml), 0);
          }
        });
    EXPECT_LT(fullSeconds, 10 * quarterSeconds) << "four times the text cost " << fullSeconds / quarterSeconds
                                                << " times the work (" << fullSeconds << " s)";
    for (const bool xml : {false, true}) {
      EXPECT_EQ(exactHandlers(full + "<img src=x onerror=f()>", xml), 1);
      EXPECT_EQ(exactScripts(full + "<script>f()</script>", xml), 1);
      EXPECT_EQ(exactHandlers(full + "<", xml), 0);
      EXPECT_EQ(exactScripts(full + "<", xml), 0);
    }
  }
}

TEST(MarkupChecks, StayLinearOnHostileInput) {
  // Each of these would cost seconds with a quadratic step; here they finish at once.
  const std::string unterminated = "<a " + std::string(10 << 20, 'x');
  EXPECT_EQ(scripts(unterminated), 0);
  EXPECT_EQ(handlers(unterminated), 0);
  const std::string lt(1 << 20, '<');
  EXPECT_EQ(scripts(lt), 0);
  EXPECT_EQ(handlers(lt), 0);
  std::string refs;
  while (refs.size() < (1u << 20)) refs += "<a &#&#&#&#>";
  EXPECT_EQ(scripts(refs), 0);
  EXPECT_EQ(handlers(refs), 0);
  std::string comment = "<!--" + std::string(1 << 20, '-') + ">";
  EXPECT_EQ(scripts(comment), 0);
  // Bogus comments and raw-text elements that never end, and dictionaries that never close.
  std::string bogus;
  while (bogus.size() < (1u << 20)) bogus += "<!";
  EXPECT_EQ(scripts(bogus), 0);
  EXPECT_EQ(handlers(bogus), 0);
  std::string style;
  while (style.size() < (1u << 20)) style += "<style>";
  EXPECT_EQ(handlers(style), 0);
  EXPECT_EQ(handlers("<svg>" + style), 0);
  EXPECT_EQ(scripts(style), 0);
  std::string dictionaries = "%PDF-1.7\n";
  while (dictionaries.size() < (1u << 20)) dictionaries += "<</";
  const std::vector<uint8_t> exact(dictionaries.begin(), dictionaries.end());
  EXPECT_EQ(DetectHTML(exact.data(), exact.size(), 2), 0);
  const std::string noHeader = dictionaries.substr(9);
  EXPECT_EQ(DetectHTML(bytes(noHeader), noHeader.size(), 2), 0);
}

}  // namespace
}  // namespace qf::coretest
