// Markup decoded as browsers decode it, through the real buffer scan: numeric references without
// their ";", the encoding a page declares (a <meta> within its first KiB, an XML declaration,
// ISO-2022-JP escapes that a browser never shows), the event handlers of today's browsers, and the
// internal DTD subset of an XML document (attribute defaults, entities). Each construction that
// runs script has a harmless twin that passes.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <deque>
#include <string>
#include <vector>

#include "content/active_content.h"
#include "content/embedded.h"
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

// ---- A <meta> the parser meets past the first KiB ----------------------------------------------

// A head whose first KiB and more hold no declaration: `filler` (a long comment or style sheet),
// then `meta`, then the title.
std::string LateHead(const std::string& filler, const std::string& meta) {
  return "<!DOCTYPE html>\n<html><head>" + filler + meta + "<title>Report</title></head><body>\n";
}
std::string LongComment() {
  std::string text = "<!-- ";
  while (text.size() < 1500) text += "Figures for all regions, revised after the audit. ";
  return text + "-->\n";
}
std::string LongStyle() {
  std::string text = "<style>\n";
  while (text.size() < 2048) text += "p.note { margin: 0 0 1em 0; color: #333; }\n";
  return text + "</style>\n";
}
// A script element whose names an ISO-2022-JP escape back to ASCII splits: read byte by byte,
// neither tag names script; read in ISO-2022-JP, both do.
const std::string kSplitScript = "<scr" + kToAscii + "ipt>alert(1)</scr" + kToAscii + "ipt>";
// Its twin without the escape byte: text in either reading.
const std::string kSplitTwin = "<scr(Bipt>alert(1)</scr(Bipt>";

std::vector<Case> LateMetaConstructions() {
  const std::string jpMeta = "<meta charset=\"iso-2022-jp\">";
  const std::string jpPragma = "<meta http-equiv=\"Content-Type\" content=\"text/html; charset=ISO-2022-JP\">";
  const std::string end = "\n</body></html>\n";
  // A page with an event handler and a data URL a browser sees only in ISO-2022-JP.
  const std::string splitHandler = "<img src=x oner" + kToAscii + "ror=alert(1)>";
  const std::string splitDataUrl =
      "<iframe src=\"da" + kToAscii + "ta:text/html,%3Cscript%3Ealert(1)%3C/script%3E\"></iframe>";
  return {
      {"after a 1.5 KB comment", "page.html", LateHead(LongComment(), jpMeta) + kSplitScript + end, -3, kScript},
      {"after a 1.5 KB comment, the http-equiv form", "page.html",
       LateHead(LongComment(), jpPragma) + kSplitScript + end, -3, kScript},
      {"after a 2 KB style sheet", "page.html", LateHead(LongStyle(), jpMeta) + kSplitScript + end, -3, kScript},
      {"after a 2 KB style sheet, the http-equiv form", "page.html",
       LateHead(LongStyle(), jpPragma) + kSplitScript + end, -3, kScript},
      {"in the body, past the first KiB", "page.html",
       LateHead("", "") + "<p>" + std::string(1200, '.') + "</p>" + jpMeta + kSplitScript + end, -3, kScript},
      {"a late meta whose label the prescan cannot read", "page.html",
       LateHead("", "<meta charset=\"iso-2022&#45;jp\">") + kSplitScript + end, -3, kScript},
      {"an event handler seen in the second reading", "page.html",
       LateHead(LongComment(), jpMeta) + splitHandler + end, -3, kHandler},
      {"a data URL seen in the second reading", "page.html",
       LateHead(LongComment(), jpMeta) + splitDataUrl + end, -3, "Embedded data-URL: "},
      {"the twin without the escape", "page.html", LateHead(LongComment(), jpMeta) + kSplitTwin + end, 0, nullptr},
      {"the twin in a style sheet page", "page.html", LateHead(LongStyle(), jpPragma) + kSplitTwin + end, 0,
       nullptr},
      {"a late meta naming UTF-8", "page.html",
       LateHead(LongComment(), "<meta charset=\"utf-8\">") + kSplitScript + end, 0, nullptr},
      {"a late meta naming an unknown label", "page.html",
       LateHead(LongComment(), "<meta charset=\"x-no-such-encoding\">") + kSplitScript + end, 0, nullptr},
      {"a late meta inside a comment", "page.html",
       LateHead(LongComment() + "<!-- " + jpMeta + " -->", "") + kSplitScript + end, 0, nullptr},
      {"a late meta inside a style sheet", "page.html",
       LateHead(LongComment() + "<style>/* " + jpMeta + " */</style>", "") + kSplitScript + end, 0, nullptr},
      {"a late meta inside a textarea", "page.html",
       LateHead(LongComment(), "") + "<textarea>" + jpMeta + "</textarea>" + kSplitScript + end, 0, nullptr},
      {"the first KiB named windows-1252: a late meta changes nothing", "page.html",
       LateHead("<meta charset=\"latin1\">" + LongComment(), jpMeta) + kSplitScript + end, 0, nullptr},
      {"a UTF-8 byte-order mark decided: a late meta changes nothing", "page.html",
       "\xef\xbb\xbf" + LateHead(LongComment(), jpMeta) + kSplitScript + end, 0, nullptr},
  };
}

TEST_F(ContentScan, AMetaTheParserMeetsLaterMakesThePageReadInItsEncodingToo) {
  expectConstructions(LateMetaConstructions());
}

// ---- Every encoding a browser may decide on --------------------------------------------------

// Two lines of Japanese in Shift_JIS ("Nihongo no tekisuto desu."), Chinese in GBK and in Big5
// ("Chinese text"): enough native text for a browser's detector to guess the encoding.
const std::string kShiftJisLine = "\x93\xfa\x96\x7b\x8c\xea\x82\xcc\x83\x65\x83\x4c\x83\x58\x83\x67\x82\xc5\x82\xb7\x81\x42";
const std::string kGbkLine = "\xd6\xd0\xce\xc4\xce\xc4\xb1\xbe\xa1\xa3";
const std::string kBig5Line = "\xa4\xa4\xa4\xe5\xa4\xe5\xa5\xbb\xa1\x43";

// An SVG CDATA section after `x` and `lead`: read byte by byte, the section ends at once and the
// img after it is live; where `lead` and the "]" after it are one character, the img is text
// inside the section. Its twin has a blank inside the "]]>", so the img is text either way.
std::string CdataLive(const std::string& lead) {
  return "<svg><![CDATA[x" + lead + "]]><img src=x onerror=alert(1)>]]></svg>";
}
std::string CdataLiveTwin(const std::string& lead) {
  return "<svg><![CDATA[x" + lead + "]] ><img src=x onerror=alert(1)>]]></svg>";
}
// The reverse: byte by byte the section ends at once and the img stands in a comment; where
// `lead` takes the "]", the section runs on to the "]]>" inside the comment and the img stands in
// svg. Its twin lacks the lead byte: text in every reading.
std::string CdataHidden(const std::string& lead) {
  return "<svg><![CDATA[x" + lead + "]]><!--]]><img src=x onerror=alert(1)>--></svg>";
}
std::string CdataHiddenTwin() { return CdataHidden(""); }

std::vector<Case> EveryEncodingConstructions() {
  const std::string sjisMeta = "<meta charset=\"shift_jis\">";
  const std::string jpMeta = "<meta charset=\"iso-2022-jp\">";
  const std::string end = "\n</body></html>\n";
  const auto pragma = [](const std::string& content) {
    return "<meta http-equiv=\"Content-Type\" content=" + content + ">";
  };
  std::vector<Case> cases;
  const auto add = [&](std::string what, const std::string& page, const std::string& twin, const char* finding) {
    static std::deque<std::string> names;  // the case names outlive the table
    names.push_back(std::move(what));
    cases.push_back({names.back().c_str(), "page.html", page, -3, finding});
    names.push_back(names.back() + ", the twin");
    cases.push_back({names.back().c_str(), "page.html", twin, 0, nullptr});
  };
  // A meta the prescan takes and the parser never sees: the page is read byte by byte as well.
  for (const char* element : {"title", "style", "textarea", "iframe", "xmp", "noframes", "noembed"}) {
    const std::string hidden = std::string("<") + element + ">" + sjisMeta + "</" + element + ">";
    add(std::string("a Shift_JIS meta inside ") + element, LateHead("", hidden) + CdataLive("\x81") + end,
        LateHead("", hidden) + CdataLiveTwin("\x81") + end, kHandler);
  }
  add("an ISO-2022-JP meta inside title, an escape before the script",
      LateHead("", "<title>" + jpMeta + "</title>") + "<p>" + kToJis + "<script>alert(1)</script>" + kToAscii + "</p>" +
          end,
      LateHead(jpMeta, "") + "<p>" + kToJis + "<script>alert(1)</script>" + kToAscii + "</p>" + end, kScript);
  // Metas a browser honours that the prescan does not read.
  add("a reference in the label before a windows-1252 meta",
      LateHead("<meta charset=\"iso&#45;2022-jp\"><meta charset=\"windows-1252\">", "") + kSplitScript + end,
      LateHead("<meta charset=\"iso&#45;2022-jp\"><meta charset=\"windows-1252\">", "") + kSplitTwin + end, kScript);
  add("a meta after a comment ended by --!>",
      LateHead("<!-- --!>" + jpMeta + "<!-- --><meta charset=\"windows-1252\">", "") + kSplitScript + end,
      LateHead("<!-- --!>" + jpMeta + "<!-- --><meta charset=\"windows-1252\">", "") + kSplitTwin + end, kScript);
  add("a late meta inside noscript", LateHead(LongComment(), "<noscript>" + jpMeta + "</noscript>") + kSplitScript + end,
      LateHead(LongComment(), "<noscript>" + jpMeta + "</noscript>") + kSplitTwin + end, kScript);
  const std::pair<const char*, std::string> contents[] = {
      {"a trailing double quote in a single-quoted value", "'text/html; charset=iso-2022-jp\"'"},
      {"a quote and junk after the label", "\"text/html; charset=iso-2022-jp'x\""},
      {"a vertical tab before the label", "\"text/html; charset=\x0biso-2022-jp\""},
      {"a vertical tab before \"=\"", "\"text/html; charset\x0b=iso-2022-jp\""},
      {"a control byte after the label", "\"text/html; charset=iso-2022-jp\x01\""},
  };
  for (const auto& [what, content] : contents) {
    add(std::string("http-equiv, early: ") + what, LateHead(pragma(content), "") + kSplitScript + end,
        LateHead(pragma(content), "") + kSplitTwin + end, kScript);
    add(std::string("http-equiv, late: ") + what, LateHead(LongComment(), pragma(content)) + kSplitScript + end,
        LateHead(LongComment(), pragma(content)) + kSplitTwin + end, kScript);
  }
  // No declaration: the multi-byte encodings a detector may guess from native text.
  const std::string sjisText = "<p>" + kShiftJisLine + "</p>\n<p>" + kShiftJisLine + "</p>\n";
  add("native Shift_JIS text, no declaration", LateHead("", "") + sjisText + CdataHidden("\x81") + end,
      LateHead("", "") + sjisText + CdataHiddenTwin() + end, kHandler);
  add("native Shift_JIS text after 2.4 KB of ASCII",
      LateHead(LongComment() + LongComment(), "") + sjisText + CdataHidden("\x81") + end,
      LateHead(LongComment() + LongComment(), "") + sjisText + CdataHiddenTwin() + end, kHandler);
  const std::string gbkText = "<p>" + kGbkLine + "</p>\n<p>" + kGbkLine + "</p>\n";
  add("native GBK text, no declaration", LateHead("", "") + gbkText + CdataHidden("\xd6") + end,
      LateHead("", "") + gbkText + CdataHiddenTwin() + end, kHandler);
  const std::string big5Text = "<p>" + kBig5Line + "</p>\n<p>" + kBig5Line + "</p>\n";
  add("native Big5 text, no declaration", LateHead("", "") + big5Text + CdataHidden("\xa4") + end,
      LateHead("", "") + big5Text + CdataHiddenTwin() + end, kHandler);
  // The guesses copy the object, so only what a browser may read as a page gets them; an object of
  // another type gets them once the tag probe finds markup in it and it is read as HTML.
  const std::string header("\x7f\x00\x01\x02\x03\x00\x00\x00 report data \x00\x00\x00", 24);
  cases.push_back({"native Shift_JIS text behind a binary header", "page.bin",
                   header + LateHead("", "") + sjisText + CdataHidden("\x81") + end, -3, kHandler});
  cases.push_back({"native Shift_JIS text behind a binary header, the twin", "page.bin",
                   header + LateHead("", "") + sjisText + CdataHiddenTwin() + end, 0, nullptr});
  // Clean pages with native text and no declaration.
  cases.push_back({"a clean UTF-8 page with native text", "page.html",
                   LateHead("", "") + "<p>\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e\xe3\x81\xae\xe3\x83\x86\xe3\x82\xad"
                                      "\xe3\x82\xb9\xe3\x83\x88 [Tokyo] {x} \xe6\x97\xa5" "a]b</p>\n<p>\xe4\xb8\xad\xe6\x96"
                                      "\x87\xe6\x96\x87\xe6\x9c\xac</p>" +
                       end,
                   0, nullptr});
  cases.push_back({"a clean Shift_JIS page with native text", "page.html",
                   LateHead("", "") + sjisText + "<svg><text>x\x81]</text></svg>" + end, 0, nullptr});
  return cases;
}

TEST_F(ContentScan, APageIsReadInEveryEncodingABrowserMayDecideOn) {
  expectConstructions(EveryEncodingConstructions());
}

// An XML declaration a browser honours in a page, and a <meta> a <plaintext> makes text. The
// ISO-2022-JP pages hide an img in a bogus comment when read byte by byte ("<!" opens it); read in
// ISO-2022-JP the "<!" is one kanji and the img runs. Their twins hold a declaration a browser
// passes over. The <plaintext> pages are undeclared native text whose detector's guess shows an
// img; the meta after <plaintext> names nothing, so the guess stands. Their twins lack the lead
// byte, or have no <plaintext> before the meta, which then decides windows-1252.
std::vector<Case> DeclarationConstructions() {
  const std::string head = "<!DOCTYPE html>\n<html><head><title>Report</title></head><body>\n";
  const std::string trick = "<p>" + kToJis + "<!" + kToAscii + "<img src=x onerror=alert(1)></p>\n</body></html>\n";
  std::vector<Case> cases;
  static std::deque<std::string> names;  // the case names outlive the table
  const auto add = [&](std::string what, std::string page, int rc) {
    names.push_back(std::move(what));
    cases.push_back({names.back().c_str(), "page.html", std::move(page), rc, rc == 0 ? nullptr : kHandler});
  };
  const std::pair<const char*, std::string> honoured[] = {
      {"an XML declaration without \"?>\"", "<?xml version=\"1.0\" encoding=\"iso-2022-jp\">\n"},
      {"an XML declaration <?xml-x", "<?xml-x encoding=\"iso-2022-jp\"?>\n"},
      {"vertical tabs around \"=\"", "<?xml version=\"1.0\" encoding\x0b=\x0b\"iso-2022-jp\"?>\n"},
      {"the usual XML declaration", "<?xml version=\"1.0\" encoding=\"iso-2022-jp\"?>\n"},
      {"an XML declaration ending past the first KiB",
       "<?xml version=\"1.0\" encoding=\"iso-2022-jp\"" + std::string(3000, ' ') + "?>\n"},
  };
  for (const auto& [what, decl] : honoured) add(what, decl + head + trick, -3);
  const std::pair<const char*, std::string> passedOver[] = {
      {"<?XML in capitals", "<?XML version=\"1.0\" encoding=\"iso-2022-jp\"?>\n"},
      {"a line before the declaration", "\n<?xml version=\"1.0\" encoding=\"iso-2022-jp\"?>\n"},
      {"a blank inside the label's quotes", "<?xml version=\"1.0\" encoding=\" iso-2022-jp\"?>\n"},
      {"a \">\" before the encoding", "<?xml version=\"1.0\" x=\">\" encoding=\"iso-2022-jp\"?>\n"},
      {"a first encoding that names none", "<?xml version=\"1.0\" encoding=\"x-none\" encoding=\"iso-2022-jp\"?>\n"},
  };
  for (const auto& [what, decl] : passedOver) add(std::string("the twin: ") + what, decl + head + trick, 0);
  const std::pair<const char*, std::string> texts[] = {
      {"Shift_JIS", kShiftJisLine + "\x81"},
      {"Big5", kBig5Line + "\xa4"},
  };
  for (const auto& [encoding, lineAndLead] : texts) {
    const std::string line = lineAndLead.substr(0, lineAndLead.size() - 1);
    const std::string lead = lineAndLead.substr(lineAndLead.size() - 1);
    const std::string text = head + "<p>" + line + "</p>\n<p>" + line + "</p>\n";
    for (const char* label : {"windows-1252", "utf-8"}) {
      const std::string meta = std::string("<meta charset=\"") + label + "\">";
      const std::string what = std::string("native ") + encoding + " text, a " + label + " meta after <plaintext>";
      add(what, text + CdataHidden(lead) + "\n<plaintext>" + meta + "\n</body></html>\n", -3);
      add(what + ", the twin", text + CdataHiddenTwin() + "\n<plaintext>" + meta + "\n</body></html>\n", 0);
      add(what + ", the twin without <plaintext>", text + CdataHidden(lead) + "\n<p>" + meta + "\n</body></html>\n", 0);
    }
  }
  return cases;
}

TEST_F(ContentScan, AnXmlDeclarationAndPlaintextDecideAsInABrowser) {
  expectConstructions(DeclarationConstructions());
}

// A data URL's charset is the container's label: it decides, and a late meta in the page it
// carries changes nothing; without one the late meta counts there as in any page.
TEST_F(ContentScan, AContainerCharsetDecidesBeforeALateMeta) {
  std::string page = LateHead(LongComment(), "<meta charset=\"iso-2022-jp\">") + kSplitScript + "</body></html>";
  std::string encoded;
  for (const unsigned char c : page) {
    char hex[4];
    std::snprintf(hex, sizeof hex, "%%%02X", c);
    encoded += std::isalnum(c) != 0 ? std::string(1, static_cast<char>(c)) : std::string(hex);
  }
  const auto carrier = [&](const std::string& mediaType) {
    return Page("", "<iframe src=\"data:" + mediaType + "," + encoded + "\"></iframe>");
  };
  gSettings.blockActiveContent = 1;
  ASSERT_EQ(scan("page.html", carrier("text/html")), -3) << message_;
  ASSERT_EQ(si_->uiInfections, 1u);
  EXPECT_EQ(std::string(si_->p_virusinfo[0].pszVirusName).rfind("Embedded data-URL: ", 0), 0u)
      << si_->p_virusinfo[0].pszVirusName;
  EXPECT_EQ(scan("page.html", carrier("text/html;charset=utf-8")), 0) << message_;
  EXPECT_EQ(si_->uiInfections, 0u);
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
      {"an XML declaration naming UTF-16 in 8-bit bytes reads as UTF-8",
       "<?xml version=\"1.0\" encoding=\"UTF-16\"?><r/>", "", "UTF-8"},
      {"a meta after <plaintext> is text", "<plaintext><meta charset=\"koi8-r\">", "", ""},
      {"a self-closing <plaintext/> in svg the same", "<svg><PLAINTEXT/><meta charset=\"koi8-r\">", "", ""},
      {"a meta after a <plaintext> end tag counts", "</plaintext><meta charset=\"koi8-r\">", "", "KOI8-R"},
      {"a meta after <plaintext> in a comment counts", "<!--<plaintext>--><meta charset=\"koi8-r\">", "", "KOI8-R"},
      {"a meta after <plaintexts> counts", "<plaintexts><meta charset=\"koi8-r\">", "", "KOI8-R"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(VsaMarkupEncoding(c.bytes, c.charset), c.encoding) << c.what;
  }
  EXPECT_EQ(VsaEncodingOfLabel("  SJIS\t"), "Shift_JIS");
  EXPECT_EQ(VsaEncodingOfLabel("utf-7"), "");
  EXPECT_EQ(VsaEncodingOfLabel("iso-2022-kr"), "replacement");
}

// An XML declaration at the top of a page, read as a browser reads its label: the declaration
// ends at its first ">", any name may follow "<?xml", control bytes and bytes of 0x80 and above
// stand around "=", the first "encoding" counts, the label stands as written between its quotes.
TEST(MarkupEncoding, AnXmlDeclarationIsReadAsBrowsersReadIt) {
  using namespace std::string_literals;
  const std::string far(3000, ' ');
  struct Case {
    const char* what;
    std::string bytes;
    std::string encoding;
  } const cases[] = {
      {"the usual form", "<?xml version=\"1.0\" encoding=\"euc-kr\"?><p>x</p>", "EUC-KR"},
      {"no \"?>\": the first \">\" ends it", "<?xml version=\"1.0\" encoding=\"euc-kr\"><p>x</p>", "EUC-KR"},
      {"another name after <?xml", "<?xml-x encoding='euc-kr'?>", "EUC-KR"},
      {"no blank after <?xml", "<?xmlencoding=\"euc-kr\"?>", "EUC-KR"},
      {"control bytes around \"=\"", "<?xml encoding\x0b=\x01\x00\"euc-kr\"?>"s, "EUC-KR"},
      {"bytes of 0x80 and above around \"=\"", "<?xml encoding\xa0=\xff\"euc-kr\"?>", "EUC-KR"},
      {"the \">\" far past the first KiB", "<?xml version=\"1.0\"" + far + "encoding=\"euc-kr\"?>", "EUC-KR"},
      {"\"encoding\" inside another value", "<?xml version=\"encoding='euc-kr'\"?>", "EUC-KR"},
      {"any case in the label", "<?xml encoding=\"EUC-KR\"?>", "EUC-KR"},
      {"x-user-defined stands", "<?xml encoding=\"x-user-defined\"?>", "x-user-defined"},
      {"UTF-16 in 8-bit bytes reads as UTF-8", "<?xml encoding=\"utf-16be\"?>", "UTF-8"},
      {"not at the very start", " <?xml encoding=\"euc-kr\"?>", ""},
      {"<?XML in capitals", "<?XML encoding=\"euc-kr\"?>", ""},
      {"ENCODING in capitals", "<?xml ENCODING=\"euc-kr\"?>", ""},
      {"a \">\" before the encoding", "<?xml version=\">\" encoding=\"euc-kr\"?>", ""},
      {"no \">\" anywhere", "<?xml encoding=\"euc-kr\" " + far, ""},
      {"only the first encoding counts", "<?xml encoding=\"x-none\" encoding=\"euc-kr\"?>", ""},
      {"a word that holds encoding", "<?xml xencodingx=\"euc-kr\"?>", ""},
      {"DEL before \"=\"", "<?xml encoding\x7f=\"euc-kr\"?>", ""},
      {"a blank inside the quotes", "<?xml encoding=\"euc-kr \"?>", ""},
      {"a tab inside the quotes", "<?xml encoding=\"\teuc-kr\"?>", ""},
      {"an unquoted label", "<?xml encoding=euc-kr?>", ""},
      {"mismatched quotes", "<?xml encoding=\"euc-kr'?>", ""},
      {"an empty label", "<?xml encoding=\"\"?>", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(VsaXmlDeclaredEncoding(c.bytes), c.encoding) << c.what;
  }
  // A meta in the first KiB still decides before the declaration.
  EXPECT_EQ(VsaMarkupEncoding("<?xml encoding=\"euc-kr\"><meta charset=\"koi8-r\">"), "KOI8-R");
  EXPECT_EQ(VsaMarkupEncoding("<?xml encoding=\"euc-kr\"><p>x</p>"), "EUC-KR");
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

TEST(MarkupEncoding, TheParserActsOnTheFirstMetaItSeesThatNamesAnEncoding) {
  const std::string pad(1100, ' ');
  struct Case {
    const char* what;
    std::string bytes;
    std::string encoding;
  } const cases[] = {
      {"past the first KiB", pad + "<meta charset=\"koi8-r\">", "KOI8-R"},
      {"the http-equiv form, any case", pad + "<META HTTP-EQUIV=content-type CONTENT='text/html;charset=\"euc-jp\"'>",
       "EUC-JP"},
      {"a character reference in the label", "<meta charset=\"koi8&#x2d;r\">", "KOI8-R"},
      {"a charset that names none leaves the pragma",
       "<meta charset=\"x-bad\" http-equiv=\"Content-Type\" content=\"text/html; charset=koi8-r\">", "KOI8-R"},
      {"the charset before the pragma, whatever the order",
       "<meta content=\"text/html; charset=koi8-r\" http-equiv=\"Content-Type\" charset=\"shift_jis\">",
       "Shift_JIS"},
      {"in the body and in svg", pad + "<body><p>x</p><svg><meta charset=\"gbk\"></svg>", "GBK"},
      {"after a comment that closes", "<!-- x --><meta charset=\"big5\">", "Big5"},
      {"after a comment ended by --!>", "<!-- x --!><meta charset=\"big5\"><!-- -->", "Big5"},
      {"inside noscript, read as markup", pad + "<noscript><meta charset=\"big5\"></noscript>", "Big5"},
      {"an unknown label is passed over", "<meta charset=\"utf-7\"><meta charset=\"koi8-r\">", "KOI8-R"},
      {"the first that names one ends the walk", "<meta charset=\"utf-8\"><meta charset=\"koi8-r\">", "UTF-8"},
      {"UTF-16 reads as UTF-8", pad + "<meta charset=\"utf-16le\">", "UTF-8"},
      {"x-user-defined reads as windows-1252", pad + "<meta charset=\"x-user-defined\">", "windows-1252"},
      {"nothing declared", pad + "<p>x</p>", ""},
      {"inside a comment", pad + "<!-- <meta charset=\"koi8-r\"> -->", ""},
      {"inside a bogus comment", pad + "<! <meta charset=\"koi8-r\"> >", ""},
      {"inside a style sheet", pad + "<style>/* <meta charset=\"koi8-r\"> */</style>", ""},
      {"inside a script", pad + "<script>'<meta charset=\"koi8-r\">'</script>", ""},
      {"inside a textarea", pad + "<textarea><meta charset=\"koi8-r\"></textarea>", ""},
      {"inside a title", pad + "<title><meta charset=\"koi8-r\"></title>", ""},
      {"inside another tag's value", pad + "<a title='<meta charset=koi8-r>'>x</a>", ""},
      {"an end tag", pad + "</meta charset=\"koi8-r\">", ""},
      {"another element", pad + "<metadata charset=\"koi8-r\">", ""},
      {"the first of two charset attributes", pad + "<meta charset=\"x-bad\" CHARSET=\"koi8-r\">", ""},
      {"a pragma with a blank", pad + "<meta http-equiv=\"Content-Type \" content=\"charset=koi8-r\">", ""},
      {"content without the pragma", pad + "<meta content=\"text/html; charset=koi8-r\">", ""},
      {"an unmatched quote in content",
       pad + "<meta http-equiv=\"Content-Type\" content=\"text/html; charset='koi8-r\">", ""},
      {"a tag the text ends inside", pad + "<meta charset=\"koi8-r\"", ""},
      {"after <plaintext>", pad + "<plaintext><meta charset=\"koi8-r\">", ""},
      {"after <plaintext> in svg", pad + "<svg><plaintext a=b><meta charset=\"koi8-r\"></svg>", ""},
      {"after <plaintext> in noscript", pad + "<noscript><plaintext></noscript><meta charset=\"koi8-r\">", ""},
      {"after a <plaintext> end tag", pad + "</plaintext><meta charset=\"koi8-r\">", "KOI8-R"},
      {"after <plaintext> inside a title", pad + "<title><plaintext></title><meta charset=\"koi8-r\">", "KOI8-R"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(VsaParserMetaEncoding(c.bytes), c.encoding) << c.what;
  }
}

// The encodings of the readings besides the first, "" for the bytes as they stand.
std::vector<std::string> OtherReadings(const std::string& bytes, const std::string& charset = "") {
  std::vector<std::string> names;
  for (const VsaPageReading& r : VsaOtherPageReadings(bytes, charset)) {
    names.push_back(r.asWritten ? "" : std::string(r.encoding));
  }
  return names;
}

TEST(MarkupEncoding, APageIsReadInEveryEncodingABrowserMayDecideOn) {
  const std::string pad(1100, ' ');
  const std::string late = pad + "<meta charset=\"iso-2022-jp\">" + kSplitScript;
  const auto readings = VsaOtherPageReadings(late);
  ASSERT_EQ(readings.size(), 1u);
  EXPECT_EQ(readings[0].encoding, "ISO-2022-JP");
  EXPECT_NE(readings[0].text.find("<script>alert(1)</script>"), std::string::npos) << readings[0].text;
  // Native Shift_JIS text without a declaration: the guess takes the "]" after a lead byte.
  const std::string native = "<p>\x82\xa0\x82\xa2</p><svg><![CDATA[x\x81]]>";
  const auto guessed = VsaOtherPageReadings(native);
  ASSERT_EQ(guessed.size(), 1u);
  EXPECT_EQ(guessed[0].encoding, "Shift_JIS");
  EXPECT_EQ(guessed[0].text.size(), native.size());
  EXPECT_EQ(guessed[0].text.find("x\x81]]>"), std::string::npos);
  EXPECT_NE(guessed[0].text.find("\x81\x80]>"), std::string::npos);
  const std::string sjisMeta = "<meta charset=\"shift_jis\">";
  const std::string lenient = "<meta http-equiv=\"Content-Type\" content='text/html; charset=iso-2022-jp\"'>";
  struct Case {
    const char* what;
    std::string bytes;
    std::string charset;
    std::vector<std::string> encodings;
  } const cases[] = {
      {"nothing declared, ASCII only", "<p>x</p>", "", {}},
      {"nothing declared, native text read alike by the guesses", "<p>\x82\xa0\x82\xa2</p>", "", {}},
      {"a late meta", late, "", {"ISO-2022-JP"}},
      {"an unknown container label decides nothing", late, "utf-7", {"ISO-2022-JP"}},
      {"a container label", late, "utf-8", {}},
      {"a container label naming another encoding", late, "shift_jis", {}},
      {"a byte-order mark", "\xef\xbb\xbf" + late, "", {}},
      {"a meta in the first KiB names the first", "<meta charset=\"latin1\">" + late, "", {}},
      {"a late meta after an XML declaration", "<?xml version=\"1.0\" encoding=\"ISO-8859-2\"?>" + late, "",
       {"ISO-2022-JP"}},
      {"a late meta naming UTF-8", pad + "<meta charset=\"utf-8\">" + kSplitScript, "", {}},
      {"a late meta naming the replacement encoding", pad + "<meta charset=\"iso-2022-kr\">" + kSplitScript, "", {}},
      {"a late meta naming an unknown label", pad + "<meta charset=\"x-no-such\">" + kSplitScript, "", {}},
      {"a meta the prescan takes inside a title", "<title>" + sjisMeta + "</title><p>x\x81]</p>", "", {""}},
      {"the same inside a textarea, nothing swallowed: one reading", "<textarea>" + sjisMeta + "</textarea>", "", {}},
      {"a reference the prescan cannot read before another meta",
       "<meta charset=\"iso&#45;2022-jp\"><meta charset=\"windows-1252\">" + kSplitScript, "", {"ISO-2022-JP"}},
      {"a meta after a comment ended by --!>", "<!-- --!>" + sjisMeta + "<p>x\x81]</p><!-- -->", "", {"Shift_JIS"}},
      {"a late meta inside noscript", pad + "<noscript>" + sjisMeta + "</noscript><p>x\x81]</p>", "", {"Shift_JIS"}},
      {"a lenient http-equiv, early", lenient + kSplitScript, "", {"ISO-2022-JP"}},
      {"a lenient http-equiv, late", pad + lenient + kSplitScript, "", {"ISO-2022-JP"}},
      {"a label with a control byte before it",
       "<meta http-equiv=\"Content-Type\" content=\"text/html; charset=\x0biso-2022-jp\">" + kSplitScript, "",
       {"ISO-2022-JP"}},
      {"a control byte before \"=\"",
       "<meta http-equiv=\"Content-Type\" content=\"text/html; charset\x0b=iso-2022-jp\">" + kSplitScript, "",
       {"ISO-2022-JP"}},
      {"junk after the label",
       "<meta http-equiv=\"Content-Type\" content=\"text/html; charset=iso-2022-jp'x\">" + kSplitScript, "",
       {"ISO-2022-JP"}},
      // Readings that look alike to the checks are one reading.
      {"ISO-2022-JP without escape or shift bytes reads as the bytes do", pad + lenient + "<p>x\x81</p>", "", {}},
      {"EUC-JP gives every ASCII byte back", pad + "<meta charset=\"euc-jp\"><p>\xa4\xa2x\x81]</p>", "",
       {"Shift_JIS"}},
      {"a Shift_JIS meta and the Shift_JIS guess are one reading", pad + sjisMeta + "<p>x\x81]\xa1]</p>", "",
       {"Shift_JIS", "gb18030", "Big5"}},
      {"an EUC-KR meta takes a letter after a lead byte, as Shift_JIS and gb18030 do: one reading",
       pad + "<meta charset=\"euc-kr\">" + "<p>\xb0\xa1\x81" "A</p>", "", {"EUC-KR"}},
      {"EUC-KR and Shift_JIS take the letter, Big5 the bracket",
       "<p>\x88\x9f\x83" "e\xa1]</p>" + pad + "<meta charset=\"euc-kr\">", "", {"EUC-KR", "gb18030", "Big5"}},
      {"a lenient http-equiv after a strict meta", sjisMeta + lenient, "", {}},
      {"no declaration: Shift_JIS and gb18030 take the same byte, Big5 none", "<p>x\x81]</p>", "", {"Shift_JIS"}},
      {"no declaration: each guess takes other bytes", "<p>\xe6\x97\xa5\xe6\x9c\xac</p><p>\x81]\xa1]</p>", "",
       {"Shift_JIS", "gb18030", "Big5"}},
      {"a four-byte gb18030 sequence takes its digits", "<p>\x81\x30\x81\x30</p>", "", {"gb18030"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(OtherReadings(c.bytes, c.charset), c.encodings) << c.what;
  }
}

// The search for the parser's <meta> reads a page once: many <meta> tags with labels that name
// nothing, many hidden in comments, many "<meta" openings that never close, each with the meta
// that counts at the very end. The processor time of this thread is compared over paired runs
// (MedianThreadSeconds): a linear walk grows about four times, a quadratic one sixteen.
TEST(MarkupDecoding, TheParserMetaSearchStaysLinear) {
  const std::string last = "<meta charset=\"koi8-r\">";
  const auto repeated = [&](const std::string& unit, int n) {
    std::string text;
    text.reserve(unit.size() * static_cast<size_t>(n) + last.size());
    for (int i = 0; i < n; ++i) text += unit;
    return text + last;
  };
  struct Walk {
    const char* what;
    std::string quarter, full;
  } const walks[] = {
      {"labels that name nothing", repeated("<meta charset=\"x-bad\" content=charset=x-bad>", 2500),
       repeated("<meta charset=\"x-bad\" content=charset=x-bad>", 10000)},
      {"metas inside comments", repeated("<!-- <meta charset=koi8-r> -->", 3000),
       repeated("<!-- <meta charset=koi8-r> -->", 12000)},
      {"openings inside a script", "<script>" + repeated("<meta ", 10000), "<script>" + repeated("<meta ", 40000)},
      {"references in labels", repeated("<meta charset=\"&#x2d;&#x2d;&#x2d;&#x2d;&#x2d;\">", 2000),
       repeated("<meta charset=\"&#x2d;&#x2d;&#x2d;&#x2d;&#x2d;\">", 8000)},
  };
  for (const Walk& w : walks) {
    SCOPED_TRACE(w.what);
    ASSERT_LT(w.full.size(), 512u << 10);
    ASSERT_EQ(VsaParserMetaEncoding(w.full), w.full.rfind("<script>", 0) == 0 ? "" : "KOI8-R");
    const auto [quarterSeconds, fullSeconds] = qf::testing::MedianThreadSeconds(
        w.quarter, w.full, 7, [](const std::string& text) { VsaParserMetaEncoding(text); });
    EXPECT_LT(fullSeconds, 10 * quarterSeconds) << "four times the text cost " << fullSeconds / quarterSeconds
                                                << " times the work (" << fullSeconds << " s)";
  }
}

// Making every reading of a page reads it a few times at the most: lead bytes before "]" and
// "{" that each guessed encoding takes differently (three guessed readings), a meta in a title
// that the prescan takes and the parser does not, lenient http-equiv values, and four-byte
// gb18030 sequences. Processor time of this thread over paired runs (MedianThreadSeconds): a
// linear reading grows about four times with the text, a quadratic one sixteen.
TEST(MarkupDecoding, EveryReadingOfAPageStaysLinear) {
  const auto repeated = [](const std::string& head, const std::string& unit, int n) {
    std::string text = head;
    text.reserve(head.size() + unit.size() * static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) text += unit;
    return text;
  };
  const std::string titled = "<title><meta charset=\"shift_jis\"></title>";
  const std::string lenient = "<meta http-equiv=\"Content-Type\" content='text/html; charset=iso-2022-jp\"'>";
  struct Page {
    const char* what;
    std::string head, unit;
    size_t readings;
  } const pages[] = {
      {"lead bytes each guess takes differently", "", "<p>\x81]\xa1]\xa4{x</p>", 3},
      {"a titled meta and native text", titled, "<p>\x82\xa0\x81]</p>", 1},
      {"lenient http-equiv values", lenient, lenient + "<p>\x81\x30\x81\x30" + kToAscii + "</p>", 2},
  };
  for (const Page& p : pages) {
    SCOPED_TRACE(p.what);
    const std::string quarter = repeated(p.head, p.unit, 10000);
    const std::string full = repeated(p.head, p.unit, 40000);
    ASSERT_EQ(VsaOtherPageReadings(full).size(), p.readings);
    const auto [quarterSeconds, fullSeconds] = qf::testing::MedianThreadSeconds(
        quarter, full, 7, [](const std::string& text) { VsaOtherPageReadings(text); });
    EXPECT_LT(fullSeconds, 10 * quarterSeconds) << "four times the text cost " << fullSeconds / quarterSeconds
                                                << " times the work (" << fullSeconds << " s)";
  }
}

// The markup part of the buffer scan over a page: the first reading decided and decoded, the
// other readings made, then the tag probe, the data-URL walk and the script and handler checks
// over every text. 1 when a check finds something; *held is what the texts hold at once beyond the
// page itself, in bytes.
int ReadPageAsTheScanDoes(const std::string& page, size_t* held = nullptr) {
  VsaScanOptions options{};
  options.maxSizeKb = -1;
  options.extractDepth = 20;
  options.actionFlags = VSA_ACTION_SCAN | VSA_ACTION_BLOCKACTIVE;
  std::string decoded;
  const bool isDecoded = VsaDecodeMarkupText(page, "", &decoded);
  const std::string& first = isDecoded ? decoded : page;
  const std::vector<VsaPageReading> other = VsaOtherPageReadings(page);
  std::vector<VsaMarkupText> others;
  size_t bytes = isDecoded ? decoded.size() : 0;
  for (const VsaPageReading& r : other) {
    others.push_back(r.asWritten ? VsaMarkupText{reinterpret_cast<const uint8_t*>(page.data()), page.size()}
                                 : VsaMarkupText{reinterpret_cast<const uint8_t*>(r.text.data()), r.text.size()});
    bytes += r.text.size();
  }
  if (held != nullptr) *held = bytes;
  const auto* data = reinterpret_cast<const uint8_t*>(first.data());
  int found = DetectHTML(data, first.size(), 1);
  for (const VsaMarkupText& text : others) {
    if (found == 1) break;
    found = DetectHTML(text.data, text.length, 1);
  }
  if (found != 1) return 1;  // every page here is markup
  if (findDataURL(1, data, first.size(), &options, VsaMarkupReading::kHtml, others) != 0) return 1;
  VSA_SCANINFO* info = static_cast<VSA_SCANINFO*>(std::calloc(1, sizeof(VSA_SCANINFO)));
  info->StructSize = VSA_SCANINFO_SIZE;
  const int r = VsaCheckActiveContent(1, reinterpret_cast<const uint8_t*>(page.data()), page.size(), "page.html", info,
                                      0, &options, ".html", "text/html", "HTML document",
                                      isDecoded ? &decoded : nullptr, others);
  VsaFreeScanInfo(&info);
  return r != 0 ? 1 : 0;
}

// A page of `size` bytes that asks for many readings: `head` in its head, paragraphs of native
// Japanese text mixed with bytes each guessed encoding groups its own way (with `titled`, also in
// each paragraph's title attribute), `tail` at its end.
std::string ReadingsPage(size_t size, const std::string& head, const std::string& tail, bool titled = false) {
  const std::string line = kShiftJisLine + " \x81]\xa1] \x81\x30\x81\x30 \xa4\x40";
  const std::string open = titled ? "<p class=\"row\" title=\"" + line + "\">" : "<p class=\"row\">";
  std::string page = "<!DOCTYPE html>\n<html><head>" + head + "<title>Report</title></head><body>\n";
  page.reserve(size + 512);
  for (int i = 0; page.size() < size; ++i) page += open + std::to_string(i) + " " + line + "</p>\n";
  page += tail;
  page += "</body></html>\n";
  return page;
}

// In a title (text to the parser), a meta only the lenient prescan takes and one only the strict
// prescan takes.
const std::string kHiddenMetas =
    "<title><meta http-equiv=\"Content-Type\" content=\"text/html; charset=euc-jp'x\">"
    "<meta charset=\"utf-8\"></title>";

// The tag probe, the script and the handler checks on, traced at a level that leaves out each tag
// (the tag-by-tag trace of a debugging level would cost more than the reading).
void EveryMarkupCheckWithoutTagTraces(const std::string& base) {
  const std::string config = base + "/trace-level-4.cfg";
  write_file(config, "[TRACE]\nTRACEFILE=" + base + "/trace\nTRACELEVEL=4\n");
  QFTrcInitFromFiles({config}, QF_TRC_SUFFIX_CORE);
  gSettings.htmlDetection = 1;
  gSettings.htmlScript = 1;
  gSettings.htmlEventHandler = 1;
}

// The readings of a page that asks for many: in a title (text to the parser, read by the
// prescan), a meta only the lenient prescan takes and one only the strict prescan takes; native
// Japanese text mixed with bytes each guessed encoding groups its own way; a late meta the parser
// meets, naming GBK, which groups as the gb18030 guess does and counts once with it. Its twin is
// the same page with a Shift_JIS meta at the top, read once, decoded. The other readings are the
// three guesses, each the page's bytes with the ASCII bytes it takes set apart: together they hold
// at most three times what the twin's one decoding holds, and each is read.
TEST_F(ContentScan, ReadingsThatLookAlikeAreOneAndHoldNoMoreThanThreeDecodings) {
  EveryMarkupCheckWithoutTagTraces(base_);
  const std::string& hidden = kHiddenMetas;
  const auto pageOf = [](const std::string& head, const std::string& tail) {
    return ReadingsPage(20u << 20, head, tail);
  };
  const std::string lateMeta = "<meta charset=\"gbk\">";
  const std::string worst = pageOf(hidden, lateMeta);
  const std::string twin = pageOf("<meta charset=\"shift_jis\">" + hidden, "");
  std::vector<std::string> names;
  for (const VsaPageReading& r : VsaOtherPageReadings(worst)) names.emplace_back(r.asWritten ? "" : r.encoding);
  EXPECT_EQ(names, (std::vector<std::string>{"GBK", "Shift_JIS", "Big5"}));
  ASSERT_EQ(VsaOtherPageReadings(twin).size(), 0u);
  // Each reading is read: an img only the Shift_JIS reading shows is found, and one in every
  // reading of the twin; the twin of the first passes.
  EXPECT_EQ(ReadPageAsTheScanDoes(pageOf(hidden, lateMeta + CdataHidden("\x81"))), 1);
  EXPECT_EQ(ReadPageAsTheScanDoes(pageOf(hidden, lateMeta + CdataHiddenTwin())), 0);
  EXPECT_EQ(ReadPageAsTheScanDoes(pageOf("<meta charset=\"shift_jis\">" + hidden, "<img src=x onerror=alert(1)>")), 1);
  size_t worstHeld = 0;
  size_t twinHeld = 0;
  ASSERT_EQ(ReadPageAsTheScanDoes(worst, &worstHeld), 0);
  ASSERT_EQ(ReadPageAsTheScanDoes(twin, &twinHeld), 0);
  EXPECT_LE(worstHeld, 3 * twinHeld) << worstHeld << " bytes against " << twinHeld;
}

// Every reading of that page together costs at most three times the twin's one reading: the
// readings differ from the first only in the paragraphs' text, where the walks of the checks look
// for "<" alone, so their tags are the first reading's and are not read again. A guessed reading
// that differs inside a CDATA section is still walked, and its img found. Where the readings also
// differ in the values of the paragraphs' tags, which keep their places and names, only those
// tags are read again: an img inside a CDATA section is still found there. Processor time of this
// thread over paired runs (MedianThreadSeconds), the twin first.
TEST_F(ContentScan, EveryReadingOfAPageTogetherCostsAtMostThreeReadings) {
  EveryMarkupCheckWithoutTagTraces(base_);
  constexpr size_t kSize = 384u << 10;
  const std::string lateMeta = "<meta charset=\"euc-kr\">";
  for (const bool titled : {false, true}) {
    SCOPED_TRACE(titled ? "in the text and in title attributes" : "in the text");
    const std::string worst = ReadingsPage(kSize, kHiddenMetas, lateMeta, titled);
    const std::string twin = ReadingsPage(kSize, "<meta charset=\"shift_jis\">" + kHiddenMetas, "", titled);
    ASSERT_EQ(VsaOtherPageReadings(worst).size(), 4u);
    ASSERT_EQ(VsaOtherPageReadings(twin).size(), 0u);
    EXPECT_EQ(ReadPageAsTheScanDoes(ReadingsPage(kSize, kHiddenMetas, lateMeta + CdataHidden("\x81"), titled)), 1);
    EXPECT_EQ(ReadPageAsTheScanDoes(ReadingsPage(kSize, kHiddenMetas, lateMeta + CdataHiddenTwin(), titled)), 0);
    ASSERT_EQ(ReadPageAsTheScanDoes(worst), 0);
    // Every tag of a paragraph changed is read again in every reading: that costs about a
    // reading's walk each.
    if (titled) continue;
    const auto [twinSeconds, worstSeconds] = qf::testing::MedianThreadSeconds(
        twin, worst, 7, [](const std::string& page) { ReadPageAsTheScanDoes(page); });
    EXPECT_LE(worstSeconds, 3 * twinSeconds) << "every reading costs " << worstSeconds / twinSeconds
                                             << " times the twin's one (" << worstSeconds << " s)";
  }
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
