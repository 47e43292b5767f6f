// Markup decoded as browsers decode it, through the real buffer scan: numeric references without
// their ";", the encoding a page declares (a <meta> within its first KiB, an XML declaration,
// ISO-2022-JP escapes that a browser never shows), the event handlers of today's browsers, and the
// internal DTD subset of an XML document (attribute defaults, entities). Each construction that
// runs script has a harmless twin that passes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "content/html_detect.h"
#include "content/markup.h"
#include "content/text_encoding.h"
#include "content/xml_dtd.h"
#include "content_scan_fixture.h"
#include "thread_time.h"

namespace qf::coretest {
namespace {

constexpr char kScript[] = "Active content found (i.e. script)";
constexpr char kHandler[] = "Active content found (EventHandler)";

const std::string kEsc = "\x1b";
const std::string kToAscii = kEsc + "(B";
const std::string kToJis = kEsc + "$B";

std::string Page(const std::string& head, const std::string& body) {
  return "<!DOCTYPE html>\n<html><head>" + head + "<title>Report</title></head><body>\n" + body +
         "\n</body></html>\n";
}

// The word spelled with a numeric reference per character: decimal padded to seven digits, as
// the classic filter-evasion lists write it, or hexadecimal; never with a ";". (A hexadecimal
// reference runs on into a following "a" to "f", as in a browser.)
std::string Padded(const std::string& word) {
  std::string out;
  for (char c : word) {
    std::string n = std::to_string(static_cast<int>(c));
    out += "&#" + std::string(7 - n.size(), '0') + n;
  }
  return out;
}
std::string Hex(const std::string& word) {
  std::string out;
  char buf[8];
  for (char c : word) {
    std::snprintf(buf, sizeof buf, "&#x%x", static_cast<unsigned>(c));
    out += buf;
  }
  return out;
}
std::string Decimal(const std::string& word) {
  std::string out;
  for (char c : word) out += "&#" + std::to_string(static_cast<int>(c));
  return out;
}

using Case = MarkupConstruction;

std::vector<Case> Constructions() {
  const std::string jpMeta = "<meta charset=\"iso-2022-jp\">";
  const std::string jpPragma = "<meta http-equiv=\"Content-Type\" content=\"text/html; charset=ISO-2022-JP\">";
  const std::string svgNs = "xmlns=\"http://www.w3.org/2000/svg\"";
  const std::string xhtmlNs = "xmlns=\"http://www.w3.org/1999/xhtml\"";
  const std::string xlinkNs = "xmlns:xlink=\"http://www.w3.org/1999/xlink\"";
  return {
      // ---- Numeric references without ";" ----------------------------------------------------------
      {"zero-padded references in an iframe src", "page.html",
       Page("", "<iframe src=\"" + Padded("javascript:") + "alert(1)\"></iframe>"), -3, kScript},
      {"zero-padded references spelling a web address", "page.html",
       Page("", "<iframe src=\"" + Padded("https:") + "//example.com/\"></iframe>"), 0, nullptr},
      {"hexadecimal references in an a href", "page.html",
       Page("", "<a href=\"" + Hex("javascript:") + "prompt(1)\">x</a>"), -3, kScript},
      {"hexadecimal references in a harmless href", "page.html",
       Page("", "<a href=\"" + Hex("mailto:") + "info@example.com\">x</a>"), 0, nullptr},
      {"decimal references in an unquoted href", "page.html",
       Page("", "<a href=" + Decimal("javascript:") + "alert(1)>x</a>"), -3, kScript},
      {"decimal references in a srcdoc page", "page.html",
       Page("", "<iframe srcdoc=\"" + Padded("<") + "script" + Padded(">") + "alert(1)" + Padded("<") + "/script" +
                    Padded(">") + "\"></iframe>"),
       -3, kScript},
      {"decimal references in a harmless srcdoc page", "page.html",
       Page("", "<iframe srcdoc=\"" + Padded("<") + "b" + Padded(">") + "bold" + Padded("<") + "/b" + Padded(">") +
                    "\"></iframe>"),
       0, nullptr},
      {"references without \";\" a level down, in a srcdoc page", "page.html",
       Page("", "<iframe srcdoc=\"<a href=&quot;" + Decimal("javascript:") + "alert(1)&quot;>x</a>\"></iframe>"), -3,
       kScript},

      // ---- Declared encodings ----------------------------------------------------------------------
      // The escape stands in the end tag too: read byte by byte, neither tag names script.
      {"ISO-2022-JP escape inside <script>", "page.html",
       Page(jpMeta, "<scr" + kToAscii + "ipt>alert(1)</scr" + kToAscii + "ipt>"), -3, kScript},
      {"ISO-2022-JP escape inside an attribute name", "page.html",
       Page(jpMeta, "<img src=x oner" + kToAscii + "ror=alert(1)>"), -3, kHandler},
      {"ISO-2022-JP escape inside the scheme", "page.html",
       Page(jpPragma, "<a href=\"java" + kToAscii + "script:alert(1)\">x</a>"), -3, kScript},
      {"two-byte JIS text that reads as a script tag byte by byte", "page.html",
       Page(jpMeta, "<p>" + kToJis + "<script>alert(1)</script>" + kToAscii + "</p>"), 0, nullptr},
      {"ISO-2022-JP declared by an XML declaration", "drawing.svg",
       "<?xml version=\"1.0\" encoding=\"ISO-2022-JP\"?>\n<svg " + svgNs + "><scr" + kToAscii +
           "ipt>alert(1)</scr" + kToAscii + "ipt></svg>\n",
       -3, kScript},
      {"two-byte JIS in an SVG declared by an XML declaration", "drawing.svg",
       "<?xml version=\"1.0\" encoding=\"ISO-2022-JP\"?>\n<svg " + svgNs + "><desc>" + kToJis +
           "<script>alert(1)</script>" + kToAscii + "</desc></svg>\n",
       0, nullptr},
      {"a truncated escape sequence at the end", "page.html", Page(jpMeta, "<p>x</p>") + kEsc + "$", 0, nullptr},
      {"an unknown label: the bytes as they stand", "page.html",
       Page("<meta charset=\"x-no-such-encoding\">", "<scr" + kToAscii + "ipt>alert(1)</scr" + kToAscii + "ipt>"),
       0, nullptr},
      {"UTF-7 is read as bytes", "page.html",
       Page("<meta charset=\"utf-7\">", "+ADw-script+AD4-alert(1)+ADw-/script+AD4-"), 0, nullptr},
      {"a Shift_JIS page keeps its script", "page.html",
       Page("<meta charset=\"shift_jis\">", "<p>\x93\xfa\x96\x7b</p><script>alert(1)</script>"), -3, kScript},
      {"a harmless Shift_JIS page", "page.html", Page("<meta charset=\"shift_jis\">", "<p>\x93\xfa\x96\x7b</p>"), 0,
       nullptr},

      // ---- Event handlers of today's browsers --------------------------------------------------------
      {"oncontentvisibilityautostatechange", "page.html",
       Page("", "<div style=\"content-visibility:auto\" oncontentvisibilityautostatechange=alert(1)>x</div>"), -3,
       kHandler},
      {"onscrollsnapchange", "page.html", Page("", "<div onscrollsnapchange=\"alert(1)\">x</div>"), -3, kHandler},
      {"onscrollsnapchanging", "page.html", Page("", "<div onscrollsnapchanging=\"alert(1)\">x</div>"), -3, kHandler},
      {"the event names as attribute values", "page.html",
       Page("", "<div class=\"oncontentvisibilityautostatechange onscrollsnapchange onscrollsnapchanging\">x</div>"),
       0, nullptr},

      // ---- The internal DTD subset of XML -------------------------------------------------------------
      {"an ATTLIST default onload for svg", "drawing.svg",
       "<?xml version=\"1.0\"?>\n<!DOCTYPE svg [\n<!ATTLIST svg onload CDATA \"alert(1)\">\n]>\n<svg " + svgNs +
           "><circle r=\"4\"/></svg>\n",
       -3, kHandler},
      {"an ATTLIST default of a harmless attribute", "drawing.svg",
       "<?xml version=\"1.0\"?>\n<!DOCTYPE svg [\n<!ATTLIST svg class CDATA \"onload\">\n]>\n<svg " + svgNs +
           "><circle r=\"4\"/></svg>\n",
       0, nullptr},
      {"an ATTLIST default onerror for an XHTML img", "page.xhtml",
       "<?xml version=\"1.0\"?>\n<!DOCTYPE html [\n<!ATTLIST img onerror CDATA #FIXED 'alert(1)'>\n]>\n<html " +
           xhtmlNs + "><body><img src=\"x\"/></body></html>\n",
       -3, kHandler},
      {"an ATTLIST default for an element the document lacks", "page.xhtml",
       "<?xml version=\"1.0\"?>\n<!DOCTYPE html [\n<!ATTLIST img onerror CDATA 'alert(1)'>\n]>\n<html " + xhtmlNs +
           "><body><p>x</p></body></html>\n",
       0, nullptr},
      {"an entity for the scheme in xlink:href", "drawing.svg",
       "<?xml version=\"1.0\"?>\n<!DOCTYPE svg [\n<!ENTITY j \"javascript\">\n]>\n<svg " + svgNs + " " + xlinkNs +
           "><a xlink:href=\"&j;:alert(1)\"><text>x</text></a></svg>\n",
       -3, kScript},
      {"an entity for a web address in xlink:href", "drawing.svg",
       "<?xml version=\"1.0\"?>\n<!DOCTYPE svg [\n<!ENTITY j \"https\">\n]>\n<svg " + svgNs + " " + xlinkNs +
           "><a xlink:href=\"&j;://example.com/\"><text>x</text></a></svg>\n",
       0, nullptr},
      {"an entity whose references spell a script element", "drawing.svg",
       "<?xml version=\"1.0\"?>\n<!DOCTYPE svg [\n<!ENTITY s \"&#60;script&#62;alert(1)&#60;/script&#62;\">\n]>\n"
       "<svg " + svgNs + "><g>&s;</g></svg>\n",
       -3, kScript},
      {"the same entity never referenced", "drawing.svg",
       "<?xml version=\"1.0\"?>\n<!DOCTYPE svg [\n<!ENTITY s \"&#60;script&#62;alert(1)&#60;/script&#62;\">\n]>\n"
       "<svg " + svgNs + "><g>s</g></svg>\n",
       0, nullptr},
      {"an entity whose text is an element with a handler", "drawing.svg",
       "<?xml version=\"1.0\"?>\n<!DOCTYPE svg [\n<!ENTITY i \"&#60;image href='x' onerror='alert(1)'/&#62;\">\n]>\n"
       "<svg " + svgNs + ">&i;</svg>\n",
       -3, kHandler},
  };
}

TEST_F(ContentScan, MarkupIsDecodedAsBrowsersDecodeIt) {
  expectConstructions(Constructions());
}

// The engine reads a declared page as the host handed it in; only the markup checks read it
// decoded.
TEST_F(ContentScan, TheEngineGetsADeclaredPageAsWritten) {
  const std::string page = Page("<meta charset=\"iso-2022-jp\">", "<p>" + kToJis + "F|K\\" + kToAscii + "</p>");
  const size_t before = engine_->requests();
  ASSERT_EQ(scan("page.html", page), 0) << message_;
  ASSERT_EQ(engine_->requests(), before + 1);
  EXPECT_EQ(engine_->data(before), page);
}

TEST(MarkupEncoding, FollowsTheBrowsersOrder) {
  struct Case {
    const char* what;
    std::string bytes;
    std::string charset;
    std::string encoding;
  } const cases[] = {
      {"nothing declared", "<p>x</p>", "", ""},
      {"meta charset", "<meta charset=\"Shift_JIS\"><p>x</p>", "", "Shift_JIS"},
      {"meta charset unquoted, in capitals", "<META CHARSET=latin1>", "", "windows-1252"},
      {"the pragma form", "<meta content='text/html; charset=euc-jp' http-equiv='content-type'>", "", "EUC-JP"},
      {"a content without the pragma", "<meta content=\"text/html; charset=euc-jp\">", "", ""},
      {"meta in a comment", "<!-- <meta charset=\"koi8-r\"> --><p>x</p>", "", ""},
      {"meta in another tag's value", "<a title='<meta charset=koi8-r>'>", "", ""},
      {"meta past the first KiB", std::string(1024, ' ') + "<meta charset=\"koi8-r\">", "", ""},
      {"UTF-16 named in 8-bit bytes reads as UTF-8", "<meta charset=\"utf-16\">", "", "UTF-8"},
      {"x-user-defined reads as windows-1252", "<meta charset=\"x-user-defined\">", "", "windows-1252"},
      {"the container's label first", "<meta charset=\"koi8-r\">", " ISO-2022-JP ", "ISO-2022-JP"},
      {"a BOM before all", "\xef\xbb\xbf<meta charset=\"koi8-r\">", "koi8-r", "UTF-8"},
      {"an unknown container label leaves the meta", "<meta charset=\"koi8-r\">", "utf-7", "KOI8-R"},
      {"an XML declaration", "<?xml version=\"1.0\" encoding='ISO-8859-2'?><r/>", "", "ISO-8859-2"},
      {"an XML declaration naming UTF-16 in 8-bit bytes", "<?xml version=\"1.0\" encoding=\"UTF-16\"?><r/>", "", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(VsaMarkupEncoding(c.bytes, c.charset), c.encoding) << c.what;
  }
  EXPECT_EQ(VsaEncodingOfLabel("  SJIS\t"), "Shift_JIS");
  EXPECT_EQ(VsaEncodingOfLabel("utf-7"), "");
  EXPECT_EQ(VsaEncodingOfLabel("iso-2022-kr"), "replacement");
}

TEST(MarkupEncoding, DecodesOnceToUtf8AndRepairsWhatItCannotRead) {
  std::string utf8;
  std::string_view encoding;
  // The escape back to ASCII in the middle of a word is invisible.
  ASSERT_TRUE(VsaDecodeMarkupText("<scr" + kToAscii + "ipt>", "iso-2022-jp", &utf8, &encoding));
  EXPECT_EQ(utf8, "<script>");
  EXPECT_EQ(encoding, "ISO-2022-JP");
  // Two-byte JIS: what reads as ASCII byte by byte is kanji (or U+FFFD) and no ASCII is left.
  ASSERT_TRUE(VsaDecodeMarkupText(kToJis + "<script>" + kToAscii + "x", "iso-2022-jp", &utf8));
  EXPECT_EQ(utf8.find('<'), std::string::npos) << utf8;
  EXPECT_EQ(utf8.back(), 'x');
  // A truncated escape sequence, a lone lead byte: U+FFFD, and nothing is read past the end.
  ASSERT_TRUE(VsaDecodeMarkupText("ab" + kEsc + "$", "iso-2022-jp", &utf8));
  EXPECT_EQ(utf8.substr(0, 2), "ab");
  EXPECT_NE(utf8.find("\xef\xbf\xbd"), std::string::npos);
  ASSERT_TRUE(VsaDecodeMarkupText("ab\x81", "shift_jis", &utf8));
  EXPECT_EQ(utf8, "ab\xef\xbf\xbd");
  ASSERT_TRUE(VsaDecodeMarkupText("caf\xe9", "latin1", &utf8));
  EXPECT_EQ(utf8, "caf\xc3\xa9");
  // UTF-8, UTF-7, an unknown label, the replacement encoding: the bytes as they stand.
  EXPECT_FALSE(VsaDecodeMarkupText("<p>", "utf-8", &utf8));
  EXPECT_FALSE(VsaDecodeMarkupText("<p>", "utf-7", &utf8));
  EXPECT_FALSE(VsaDecodeMarkupText("<p>", "no-such-label", &utf8));
  EXPECT_FALSE(VsaDecodeMarkupText("<p>", "iso-2022-kr", &utf8));
  // UTF-16 as before.
  ASSERT_TRUE(VsaDecodeMarkupText(std::string("<\0p\0", 4), "utf-16le", &utf8));
  EXPECT_EQ(utf8, "<p");
}

TEST(XmlDtd, ReadsEntitiesAndDefaultsOfTheInternalSubset) {
  const std::string doc =
      "<?xml version=\"1.0\"?>\n<!-- a comment -->\n<!DOCTYPE r SYSTEM \"r.dtd\" [\n"
      "  <!ENTITY a \"first\"> <!ENTITY a \"second\">\n"
      "  <!ENTITY % p \"parameter\"> %p;\n"
      "  <!ENTITY ext SYSTEM \"http://example.com/x\">\n"
      "  <!ELEMENT r (#PCDATA)>\n"
      "  <!ATTLIST r id ID #IMPLIED kind (x|y) \"x\" note CDATA #FIXED 'say \"hi\"' kind CDATA \"z\">\n"
      "  <?pi ignored?>\n"
      "]>\n<r>&a;&ext;&p;</r>";
  VsaXmlDtd dtd = VsaXmlDtd::Read(doc, 1 << 20);
  ASSERT_NE(dtd.entity("a"), nullptr);
  EXPECT_EQ(*dtd.entity("a"), "first");  // the first declaration counts
  EXPECT_EQ(dtd.entity("p"), nullptr);    // parameter entities are not general ones
  EXPECT_EQ(dtd.entity("ext"), nullptr);  // external ones are never loaded
  ASSERT_NE(dtd.defaults("r"), nullptr);
  EXPECT_EQ(*dtd.defaults("r"), " kind=\"x\" note='say \"hi\"'");
  EXPECT_EQ(dtd.defaults("R"), nullptr);
  EXPECT_EQ(doc.substr(dtd.end(), 4), "\n<r>");
  EXPECT_EQ(dtd.referencedIn(doc.substr(dtd.end())).size(), 1u);
  EXPECT_EQ(dtd.expand("&a;-&a;-&b;"), "first-first-&b;");  // one level, unknown names stay
  // Without a subset, or with the doctype after the root element, nothing applies.
  EXPECT_TRUE(VsaXmlDtd::Read("<r/><!DOCTYPE r [<!ENTITY a \"x\">]>", 1 << 20).empty());
  // The budget bounds what values may grow by.
  VsaXmlDtd small = VsaXmlDtd::Read("<!DOCTYPE r [<!ENTITY a \"0123456789\">]><r/>", 15);
  EXPECT_EQ(small.expand("&a;&a;"), "0123456789&a;");
  EXPECT_TRUE(small.exhausted());
}

// Hostile inputs stay linear: an ATTLIST of many attributes with many elements that take them, a
// page of references without ";", many entity references. The processor time of this thread is
// compared over paired runs (MedianThreadSeconds): a linear walk grows about four times, a
// quadratic one sixteen.
TEST(MarkupDecoding, HostileInputsStayLinear) {
  const auto attlist = [](int n) {
    std::string doc = "<?xml version=\"1.0\"?>\n<!DOCTYPE svg [\n<!ATTLIST svg";
    for (int i = 0; i < n; ++i) doc += " a" + std::to_string(i) + " CDATA \"v\"";
    doc += ">\n]>\n<svg>";
    for (int i = 0; i < n / 4; ++i) doc += "<svg/>";
    return doc + "</svg>";
  };
  const auto references = [](int n) {
    std::string page = "<a href=\"";
    for (int i = 0; i < n; ++i) page += "&#0000106";
    return page + "\">x</a>";
  };
  const auto entities = [](int n) {
    std::string doc = "<?xml version=\"1.0\"?>\n<!DOCTYPE r [<!ENTITY e \"" + std::string(64, 'x') + "\">]>\n<r";
    for (int i = 0; i < n; ++i) doc += " a" + std::to_string(i) + "=\"&e;&e;\"";
    return doc + "/>";
  };
  const auto bytes = [](const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); };
  const auto both = [&](const std::string& s) {
    return findJSTags(1, bytes(s), s.size(), nullptr, VsaMarkupReading::kXml) +
           DetectEventHandlers(bytes(s), s.size(), VSA_HANDLERS_ALL, VsaMarkupReading::kXml);
  };
  struct Walk {
    const char* what;
    std::string quarter, full;
  } const walks[] = {
      {"an ATTLIST of many attributes", attlist(4000), attlist(16000)},
      {"references without \";\"", references(8000), references(32000)},
      {"entity references in values", entities(1000), entities(4000)},
  };
  for (const Walk& w : walks) {
    SCOPED_TRACE(w.what);
    ASSERT_LT(w.full.size(), 512u << 10);
    const auto [quarterSeconds, fullSeconds] = qf::testing::MedianThreadSeconds(
        w.quarter, w.full, 7, [&](const std::string& text) { EXPECT_EQ(both(text), 0); });
    EXPECT_LT(fullSeconds, 10 * quarterSeconds) << "four times the text cost " << fullSeconds / quarterSeconds
                                                << " times the work (" << fullSeconds << " s)";
  }
  // An ATTLIST of 100,000 attributes, the last an event handler: no crash, and it is found.
  std::string many = attlist(100000);
  EXPECT_EQ(both(many), 0);
  many.replace(many.find(" a99999 "), 8, " onload ");
  EXPECT_EQ(DetectEventHandlers(bytes(many), many.size(), VSA_HANDLERS_ALL, VsaMarkupReading::kXml), 1);
  // A document whose references would grow its values past the budget counts as active.
  std::string bomb =
      "<?xml version=\"1.0\"?>\n<!DOCTYPE r [<!ENTITY e \"" + std::string(1 << 16, 'x') + "\">]>\n<r a=\"";
  for (int i = 0; i < 200; ++i) bomb += "&e;";
  bomb += "\"/>";
  EXPECT_EQ(findJSTags(1, bytes(bomb), bomb.size(), nullptr, VsaMarkupReading::kXml), 1);
}

}  // namespace
}  // namespace qf::coretest
