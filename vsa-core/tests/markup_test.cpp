// The markup scanner: tags as the checks see them, isolated keywords and character references.
#include "content/markup.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <iterator>
#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "content/html_entities.h"

namespace {

// Every tag getNextTag yields from text, in order; with a walk when one is given.
std::vector<std::string> tags(std::string_view text, uint64_t capacity = 4095, MarkupWalk* walk = nullptr) {
  std::vector<std::string> out;
  char* buffer = static_cast<char*>(std::malloc(capacity + 1));
  uint64_t pos = 0, count = 0;
  while (pos < text.size()) {
    const int r = getNextTag(text.data(), text.size(), &pos, &buffer, &count, capacity, walk);
    if (r != 1) break;
    out.emplace_back(buffer, count);
  }
  std::free(buffer);
  return out;
}

std::vector<std::string> walkTags(const std::string& text, bool tagsInRawText) {
  MarkupWalk walk;
  walk.tagsInRawText = tagsInRawText;
  return tags(text, 4095, &walk);
}

std::string decode(const std::string& s) {
  std::string copy = s;
  const size_t n = DecodeHtmlEntities(copy.data(), nullptr);
  EXPECT_LE(n, s.size());
  return copy.substr(0, n);
}

// Decodes s held in a buffer of exactly its size with its terminator, in place or from it into a
// second buffer of the same size, so that a sanitizer build sees any byte read past the terminator
// or written past the source's length.
std::string decodeExact(const std::string& s, bool inPlace) {
  std::vector<char> source(s.begin(), s.end());
  source.push_back('\0');
  std::vector<char> text(source.size());
  char* out = inPlace ? source.data() : text.data();
  const size_t n = DecodeHtmlEntities(out, inPlace ? nullptr : source.data());
  EXPECT_LE(n, s.size());
  return std::string(out, n);
}

// UTF-8 of one code point, written out here rather than taken from the decoder.
std::string utf8(uint32_t v) {
  std::string out;
  if (v < 0x80) {
    out += static_cast<char>(v);
  } else if (v < 0x800) {
    out += static_cast<char>(0xC0 | (v >> 6));
    out += static_cast<char>(0x80 | (v & 0x3F));
  } else if (v < 0x10000) {
    out += static_cast<char>(0xE0 | (v >> 12));
    out += static_cast<char>(0x80 | ((v >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (v & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (v >> 18));
    out += static_cast<char>(0x80 | ((v >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((v >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (v & 0x3F));
  }
  return out;
}

TEST(GetNextTag, FindsTagsAsTheChecksSeeThem) {
  using V = std::vector<std::string>;
  struct Case {
    const char* text;
    V expected;
  } cases[] = {
      {"x<a>y<b c=d>", V{"<a>", "<b c=d>"}},
      {"<a title=\"x>y\">", V{"<a title=\"x>y\">"}},              // ">" in quotes does not end it
      {"<a t=\"x\\\">y\">", V{"<a t=\"x\\\">"}},                   // a backslash escapes nothing
      {"<a\tb\fc>", V{"<a\tb\fc>"}},                               // tab and form feed are kept
      {"<img src=x\nonerror=alert(1)>", V{"<img src=x onerror=alert(1)>"}},  // a line end is a blank
      {"<img src=x\r\nonerror=1>", V{"<img src=x onerror=1>"}},
      {"<a b=\"x\"\r\nc=d>", V{"<a b=\"x\" c=d>"}},                // also after a value
      {"<a b=x'\ny'>", V{"<a b=x' y'>"}},                          // a quote inside a word opens nothing
      {"<a \"x\ny\">", V{"<a \"x y\">"}},                         // nor one in a name
      {"<img\nsrc=x\nalt=\"a\nb\">", V{"<img src=x alt=\"a\nb\">"}},  // a quoted value keeps its line ends
      {"<a href=\"java\r\nscript:x\" t= 'u\rv'>", V{"<a href=\"java\r\nscript:x\" t= 'u\rv'>"}},
      {"<a <b>", V{"<a b>"}},                                      // a second "<" is dropped
      {"<a title=\"\xc3\xa9\" onclick=x>", V{"<a title=\"\xc3\xa9\" onclick=x>"}},  // UTF-8 is text
      {"<a \x01 b><c>", V{"<a \x01 b>", "<c>"}},                    // a control byte is tag text
      {"<!-- <hidden> - <hidden> --><found>", V{"<found>"}},      // a comment ends at "-->"
      {"<!-- <hidden> - <hidden>", V{}},                           // or at the end of the text
      {"<!--<x>", V{}},
      {"<a><unterminated", V{"<a>"}},
  };
  for (const Case& c : cases) EXPECT_EQ(tags(c.text), c.expected) << c.text;
}

// Where the scanner and a browser read the same bytes differently, markup hides: a browser ends
// a bogus comment at its first ">" and reads no tag word out of it, ends a comment at "-->" or
// "--!>" ("<!-->" at once), opens a quoted value only after "=" and ends it only at its own quote,
// and reads no tags in the text of raw-text elements.
TEST(GetNextTag, TokenizesAsBrowsersWhereMarkupCouldHide) {
  using V = std::vector<std::string>;
  struct Case {
    const char* text;
    V expected;
  } cases[] = {
      {"<! foo=\"><script>alert(91)</script>\">", V{"<script>", "</script>"}},
      {"<? x=\"><b>\">", V{"<b>"}},
      {"</ x=\"><b>", V{"<b>"}},
      {"</3 \"><b>", V{"<b>"}},
      {"I </3 Mondays; a < script kiddie wrote this.</p><b>", V{"<b>"}},  // no word of it is a tag
      {"</>script<b>", V{"<b>"}},
      {"<![CDATA[\"><b>]]>", V{"<b>"}},
      {"<!DOCTYPE html PUBLIC \"-//W3C//DTD XHTML 1.0 Strict//EN\" \"x.dtd\"><b>", V{"<b>"}},
      {"<!--><img src=x>", V{"<img src=x>"}},                      // "<!-->" is a whole comment
      {"<!---><img src=x>", V{"<img src=x>"}},
      {"<!----><img src=x>", V{"<img src=x>"}},
      {"<!-- a -- b --!><img src=x>", V{"<img src=x>"}},
      {"<!-- <script> -- > --><b>", V{"<b>"}},
      {"<a !-- ><b>", V{"<a !-- >", "<b>"}},                         // a comment opens only a tag
      // A value ends only at its own quote: the other quote, ">" and "<" are bytes of it.
      {"<a title='a=\"' href=#><img src=x onerror=f()>", V{"<a title='a=\"' href=#>", "<img src=x onerror=f()>"}},
      {"<a title=\"it's\" b=c><i>", V{"<a title=\"it's\" b=c>", "<i>"}},
      {"<a title='x>y<z' b=c><i>", V{"<a title='x>y<z' b=c>", "<i>"}},
      {"<a b=c'd e=f><i>", V{"<a b=c'd e=f>", "<i>"}},               // a quote inside an unquoted value
      {"<a b==\"c>d\">", V{"<a b==\"c>"}},                          // a value may begin with "="
      {"<img src=x onerror=alert(1)//\"><b>", V{"<img src=x onerror=alert(1)//\">", "<b>"}},
      {"<a b= \"x>y\">", V{"<a b= \"x>y\">"}},                      // blanks after "=" still open it
      {"<a \"x>y\">", V{"<a \"x>"}},                                 // a quote in a name opens nothing
      {"<style><img src=\"</style><img src=x onerror=alert(40)//\">",
       V{"<style>", "</style>", "<img src=x onerror=alert(40)//\">"}},
      {"<script>if (a<b) s='</scripts>';</SCRIPT ><p>", V{"<script>", "</SCRIPT >", "<p>"}},
      {"<TextArea><b onclick=x></textarea\t><i>", V{"<TextArea>", "</textarea\t>", "<i>"}},
      {"<title><b onclick=x>no end tag", V{"<title>"}},
      {"<script/><b onclick=x></script>", V{"<script/>", "</script>"}},  // "/>" ends no script
      {"<div><b onclick=x></div>", V{"<div>", "<b onclick=x>", "</div>"}},
  };
  for (const Case& c : cases) EXPECT_EQ(tags(c.text), c.expected) << c.text;
  for (const char* element : {"script", "style", "textarea", "title", "xmp", "iframe", "noembed", "noframes",
                              "noscript"}) {
    const std::string open = std::string("<") + element + ">", close = std::string("</") + element + ">";
    EXPECT_EQ(tags(open + "<b onclick=x>" + close + "<i>"), (V{open, close, "<i>"})) << element;
  }
}

// Inside svg and math the raw-text names are ordinary elements and browsers read their content as
// markup (an img there even leaves the svg and runs), and XML knows no raw text at all: there the
// walk reads the tags inside them like all others, as it does for a check that asks to.
TEST(GetNextTag, ReadsRawTextNamesAsOrdinaryElementsOutsideHtml) {
  using V = std::vector<std::string>;
  struct Case {
    const char* text;
    bool tagsInRawText;
    V expected;
  } cases[] = {
      {"<svg><style><img src=x onerror=alert(1)></style></svg>", false,
       V{"<svg>", "<style>", "<img src=x onerror=alert(1)>", "</style>", "</svg>"}},
      {"<svg><style><image title=\"</style>\" href=x onerror=alert(1)>", false,
       V{"<svg>", "<style>", "<image title=\"</style>\" href=x onerror=alert(1)>"}},
      {"<math><title><b></title></math><title><i></title>", false,
       V{"<math>", "<title>", "<b>", "</title>", "</math>", "<title>", "</title>"}},
      {"<svg></svg><style><img src=x onerror=1></style>", false, V{"<svg>", "</svg>", "<style>", "</style>"}},
      {"<?xml version=\"1.0\"?><doc><title><script>f()</script></title></doc>", false,
       V{"<doc>", "<title>", "<script>", "</script>", "</title>", "</doc>"}},
      {"<?xml-stylesheet href=\"a\"?><title><b></title>", false, V{"<title>", "</title>"}},
      {"<script>x='<a href=\"data:,x\">'</script><b>", true,
       V{"<script>", "<a href=\"data:,x\">", "</script>", "<b>"}},
      {"<script>x='<a href=\"data:,x\">'</script><b>", false, V{"<script>", "</script>", "<b>"}},
  };
  for (const Case& c : cases) EXPECT_EQ(walkTags(c.text, c.tagsInRawText), c.expected) << c.text;
}

// Where the current element is an SVG or MathML element a browser reads "<![CDATA[" to the first
// "]]>" as text and the markup after it as markup; where it is an HTML element, also one inside svg
// or math, the same bytes open a bogus comment that ends at the first ">". An element name that
// holds a zero byte is another name to a browser, so it opens no svg, math or raw-text element
// (the zero byte itself is not stored).
TEST(GetNextTag, ReadsCdataSectionsAsBrowsersDoInsideSvgAndMath) {
  using V = std::vector<std::string>;
  using namespace std::string_literals;
  struct Case {
    std::string text;
    V expected;
  } cases[] = {
      {"<svg><![CDATA[><a title=\"]]><img src=x onerror=alert(1)>\"></svg>",
       V{"<svg>", "<img src=x onerror=alert(1)>", "</svg>"}},
      {"<math><![CDATA[<b onclick=x>]]><i></math>", V{"<math>", "<i>", "</math>"}},
      {"<svg><g><![CDATA[a]]>b<![CDATA[<c>]]><d></g></svg>", V{"<svg>", "<g>", "<d>", "</g>", "</svg>"}},
      {"<svg><![CDATA[<b>", V{"<svg>"}},                                      // no end: text to the end
      {"<svg><![CDATA]<b>", V{"<svg>"}},                                   // a bogus comment, no section
      {"<![CDATA[><a title=\"]]><img src=x onerror=alert(1)>\">",
       V{"<a title=\"]]><img src=x onerror=alert(1)>\">"}},                    // outside: a bogus comment
      {"<svg></svg><![CDATA[><b>]]>", V{"<svg>", "</svg>", "<b>"}},
      {"<s\0vg><![CDATA[><img src=x onerror=alert(1)>]]>"s, V{"<svg>", "<img src=x onerror=alert(1)>"}},
      // Inside an HTML element within foreign content (below a foreignObject, an mtext, an
      // annotation-xml that holds HTML) the current element is HTML: a bogus comment again.
      {"<svg><foreignObject><div><![CDATA[><img src=x onerror=f()>]]>",
       V{"<svg>", "<foreignObject>", "<div>", "<img src=x onerror=f()>"}},
      {"<math><mtext><p><![CDATA[><img src=x onerror=f()>]]>", V{"<math>", "<mtext>", "<p>", "<img src=x onerror=f()>"}},
      {"<math><annotation-xml encoding=\"text/html\"><i><![CDATA[><img src=x onerror=f()>]]>",
       V{"<math>", "<annotation-xml encoding=\"text/html\">", "<i>", "<img src=x onerror=f()>"}},
      // The integration points themselves are SVG and MathML elements: a section there.
      {"<svg><desc><![CDATA[><img src=x onerror=f()>]]></desc></svg>", V{"<svg>", "<desc>", "</desc>", "</svg>"}},
      {"<svg><foreignObject><![CDATA[><img src=x onerror=f()>]]>", V{"<svg>", "<foreignObject>"}},
      {"<math><mtext><![CDATA[><img src=x onerror=f()>]]>", V{"<math>", "<mtext>"}},
      {"<svg><foreignObject><div></div><![CDATA[><b>]]>", V{"<svg>", "<foreignObject>", "<div>", "</div>"}},
      // An HTML start tag leaves foreign content, so do "</p>" and an end tag that closes an element
      // around the svg; "/>" closes a foreign element at once; an end tag that a special element
      // below it stops does not close the svg.
      {"<svg><p><![CDATA[><b>]]>", V{"<svg>", "<p>", "<b>"}},
      {"<svg><g><font color=red><![CDATA[><b>]]>", V{"<svg>", "<g>", "<font color=red>", "<b>"}},
      {"<svg><font x=1><![CDATA[><b>]]>", V{"<svg>", "<font x=1>"}},
      {"<svg></p><![CDATA[><b>]]>", V{"<svg>", "</p>", "<b>"}},
      {"<div><svg><g></div><![CDATA[><b>]]>", V{"<div>", "<svg>", "<g>", "</div>", "<b>"}},
      {"<svg><g/><![CDATA[><b>]]>", V{"<svg>", "<g/>"}},
      {"<svg/><![CDATA[><b>]]>", V{"<svg/>", "<b>"}},
      {"<svg><foreignObject><ul><li></foreignObject></svg><![CDATA[><b>]]>",
       V{"<svg>", "<foreignObject>", "<ul>", "<li>", "</foreignObject>", "</svg>", "<b>"}},
      {"<scr\0ipt><img src=x onerror=1></script>"s, V{"<script>", "<img src=x onerror=1>", "</script>"}},
      {"<svg><![CDATA[x]]></s\0vg><![CDATA[<b>]]><i>"s, V{"<svg>", "</svg>", "<i>"}},  // no end tag of svg
      {"<script a=\0><b></script>"s, V{"<script a=>", "</script>"}},        // a zero byte after the name
  };
  for (const Case& c : cases) EXPECT_EQ(walkTags(c.text, false), c.expected) << c.text;
  // A megabyte of sections that never end inside svg is one section.
  std::string flood = "<svg>";
  while (flood.size() < (1u << 20)) flood += "<![CDATA[";
  EXPECT_EQ(walkTags(flood, false), V{"<svg>"});
}

// A "<" opens a tag only before an ASCII letter, "/", "!" or "?", as a browser's tokenizer reads
// it; any other "<" is text, and a quote after it opens no value that could hide the tags that
// follow. In an XML document a name may also begin beyond ASCII.
TEST(GetNextTag, OpensTagsOnlyWhereBrowsersDo) {
  using V = std::vector<std::string>;
  using namespace std::string_literals;
  struct Case {
    std::string text;
    V html;  // read as HTML
    V xml;   // read as an XML document
  } cases[] = {
      {"<p>If 1 < 2 a=\" then</p><img src=x onerror=f()>", V{"<p>", "</p>", "<img src=x onerror=f()>"},
       V{"<p>", "</p>", "<img src=x onerror=f()>"}},
      {"a <=\" b<b>", V{"<b>"}, V{"<b>"}},
      {"price <5 a=\" each<b>", V{"<b>"}, V{"<b>"}},
      {"<\ta=\"<b>", V{"<b>"}, V{"<b>"}},
      {"<\"a=\"<b>", V{"<b>"}, V{"<b>"}},
      {"<'a='<b>", V{"<b>"}, V{"<b>"}},
      {"<\x01 a=\"<b>", V{"<b>"}, V{"<b>"}},
      {"<\x7f a=\"<b>", V{"<b>"}, V{"<b>"}},
      {"<\0a=\"<b>"s, V{"<b>"}, V{"<b>"}},
      {"<-- arrow <b>", V{"<b>"}, V{"<b>"}},
      {"<svg><text>1 < 2 a=\"</text><image href=x onerror=f()></svg>",                   // so too in svg
       V{"<svg>", "<text>", "</text>", "<image href=x onerror=f()>", "</svg>"},
       V{"<svg>", "<text>", "</text>", "<image href=x onerror=f()>", "</svg>"}},
      {"<<<b>", V{"<b>"}, V{"<b>"}},                                   // only the last opens the tag
      {"<\xc3\xa9 onclick=\"f()\"><b>", V{"<b>"}, V{"<\xc3\xa9 onclick=\"f()\">", "<b>"}},
      {"<\xc3\xa9 a=\"x\"/><b>", V{"<b>"}, V{"<\xc3\xa9 a=\"x\"/>", "<b>"}},
      {"<B>x</B>", V{"<B>", "</B>"}, V{"<B>", "</B>"}},
      {"</ x=\"><b>", V{"<b>"}, V{"<b>"}},                             // "</" and no letter: bogus comment
      {"<!x><?y?>", V{}, V{}},
      {"</\xc3\xa9 x=y><b>", V{"<b>"}, V{"</\xc3\xa9 x=y>", "<b>"}},
      // XML reads a CDATA section wherever it stands.
      {"<doc><![CDATA[><b onclick=f()>]]><i>", V{"<doc>", "<b onclick=f()>", "<i>"}, V{"<doc>", "<i>"}},
      {"<a <1 b>", V{"<a 1 b>"}, V{"<a 1 b>"}},                       // inside a tag, as before
      {"x <", V{}, V{}},
      {"<", V{}, V{}},
      {"<\xc3", V{}, V{}},
      // An XML document holds no raw text: its title and script hold elements.
      {"<title><b></title>", V{"<title>", "</title>"}, V{"<title>", "<b>", "</title>"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    MarkupWalk html;
    EXPECT_EQ(tags(c.text, 4095, &html), c.html);
    MarkupWalk xml;
    xml.xmlDocument = true;
    EXPECT_EQ(tags(c.text, 4095, &xml), c.xml);
    // The text in a buffer of exactly its size, where a sanitizer build sees a byte read past it.
    const std::unique_ptr<char[]> exact(new char[c.text.size()]);
    std::memcpy(exact.get(), c.text.data(), c.text.size());
    MarkupWalk exactXml;
    exactXml.xmlDocument = true;
    EXPECT_EQ(tags(std::string_view(exact.get(), c.text.size()), 4095, &exactXml), c.xml);
  }
}

TEST(GetNextTag, GrowsForLongTags) {
  const std::string longTag = "<a " + std::string(10000, 'x') + ">";
  const std::string controlTag = "<b \x02" + std::string(9000, 'y') + "\x7f>";
  const auto found = tags(longTag + controlTag + "<c>");
  ASSERT_EQ(found.size(), 3u);
  EXPECT_EQ(found[0], longTag);
  EXPECT_EQ(found[1], controlTag);
  EXPECT_EQ(found[2], "<c>");
}

// The C0 control bytes that are no delimiter, and DEL: a browser keeps each in the name or value
// it falls in, so the tag is read whole, and where values begin and end does not change.
TEST(GetNextTag, KeepsControlBytesWhereTheyFall) {
  using V = std::vector<std::string>;
  std::vector<char> bytes;
  for (char c = 0x01; c < 0x20; ++c) {
    if (c != '\t' && c != '\n' && c != '\f' && c != '\r') bytes.push_back(c);
  }
  bytes.push_back(0x7F);
  ASSERT_EQ(bytes.size(), 28u);
  for (const char b : bytes) {
    const std::string x(1, b);
    SCOPED_TRACE(static_cast<int>(b));
    struct Case {
      std::string text;
      V expected;
    } cases[] = {
        {"<im" + x + "g src=x onerror=f()><i>", V{"<im" + x + "g src=x onerror=f()>", "<i>"}},
        {"<img" + x + " src=x onerror=f()>", V{"<img" + x + " src=x onerror=f()>"}},
        {"<img src=x" + x + " onerror=f()>", V{"<img src=x" + x + " onerror=f()>"}},
        {"<img src=x " + x + " onerror=f()>", V{"<img src=x " + x + " onerror=f()>"}},
        {"<img onerror=f() title=\"" + x + "\">", V{"<img onerror=f() title=\"" + x + "\">"}},
        {"<img title=\"" + x + ">\" onerror=f()>", V{"<img title=\"" + x + ">\" onerror=f()>"}},  // still a value
        {"<img title='" + x + "\n' a=b>", V{"<img title='" + x + "\n' a=b>"}},        // a line end kept in it
        {"<img t=" + x + "\"a>b\"><i>", V{"<img t=" + x + "\"a>", "<i>"}},  // unquoted: the quote opens nothing
        {"<a" + x + "\n" + x + "b>", V{"<a" + x + " " + x + "b>"}},            // a line end is a blank
        {"<scr" + x + "ipt><img src=x onerror=f()></script>",
         V{"<scr" + x + "ipt>", "<img src=x onerror=f()>", "</script>"}},     // another name: no raw text
        {"<script>" + x + "<b></script" + x + "><i></script>", V{"<script>", "</script>"}},
    };
    for (const Case& c : cases) EXPECT_EQ(tags(c.text), c.expected) << c.text;
  }
}

// A tag cut off by the end of the object after a control byte is no tag, whether it ends inside a
// name or inside a quoted value; the object is held in a buffer of exactly its size, so a
// sanitizer build sees a byte read past it.
TEST(GetNextTag, StopsAtTheEndOfTheObjectAfterAControlByte) {
  for (const char* text : {"<a \x01", "<a b=\"\x1b", "<a b='\x7f", "<p>x</p><img src=x onerror=f() t=\"\x08",
                           "\x01", "<\x1f"}) {
    const size_t n = std::strlen(text);
    const std::unique_ptr<char[]> exact(new char[n]);
    std::memcpy(exact.get(), text, n);
    const std::vector<std::string> expected =
        std::strncmp(text, "<p>", 3) == 0 ? std::vector<std::string>{"<p>", "</p>"} : std::vector<std::string>{};
    EXPECT_EQ(tags(std::string_view(exact.get(), n)), expected) << text;
  }
}

// A tag of a megabyte of control bytes is one tag, closed or not, and 100,000 tags that each hold
// one are each found: the walk stays one pass over the text.
TEST(GetNextTag, ReadsControlByteFloodsInOnePass) {
  std::string flood(1 << 20, '\0');
  for (size_t i = 0; i < flood.size(); ++i) flood[i] = static_cast<char>(i % 2 == 0 ? 0x01 : 0x7F);
  EXPECT_EQ(tags("<a " + flood + ">"), std::vector<std::string>{"<a " + flood + ">"});
  EXPECT_TRUE(tags("<a " + flood).empty());
  std::string many;
  for (int i = 0; i < 100000; ++i) many += "<b \x01>";
  const auto found = tags(many);
  ASSERT_EQ(found.size(), 100000u);
  EXPECT_EQ(found.front(), "<b \x01>");
  EXPECT_EQ(found.back(), "<b \x01>");
}

TEST(GetNextTag, RefusesAMissingBuffer) {
  uint64_t pos = 0, count = 0;
  char* none = nullptr;
  EXPECT_EQ(getNextTag("<a>", 3, &pos, &none, &count, 4095), -1);
}

// Walks `text` as the checks do, recording where the walk read it; whether `other` reads alike to
// that walk, what differences() answers and the tags it hands over, and the tags of both.
struct AlikeWalk {
  bool alike;
  std::vector<std::string> tags, otherTags;
  int differences = 0;
  std::vector<std::pair<std::string, std::string>> changed;
};
AlikeWalk walkAlike(const std::string& text, const std::string& other, bool tagsInRawText, bool finish = true) {
  VsaMarkupSpans spans(text.size());
  MarkupWalk walk;
  walk.tagsInRawText = tagsInRawText;
  walk.spans = &spans;
  AlikeWalk out{false, tags(text, 4095, &walk), walkTags(other, tagsInRawText), 0, {}};
  if (finish) spans.finish();
  const auto* walked = reinterpret_cast<const uint8_t*>(text.data());
  const auto* read = reinterpret_cast<const uint8_t*>(other.data());
  out.alike = spans.readsAlike(walked, read, other.size());
  out.differences = spans.differences(walked, read, other.size(), [&](std::string_view tag, std::string_view was) {
    out.changed.emplace_back(tag, was);
    return 0;
  });
  return out;
}

// Another reading of a page (the bytes an encoding takes into its characters set apart) reads
// alike to the walk of the first exactly where the walk only looked for the next "<": in the
// text between tags. Anywhere the walk read bytes for what they are (a tag, the byte after a "<"
// that opens nothing, a comment, raw text, a CDATA section), a differing byte makes it a reading
// of its own, as does a "<" only the other holds. Where it reads alike, its tags are the same.
TEST(MarkupSpans, AnotherReadingReadsAlikeOnlyWhereTheWalkLookedForALessThanSign) {
  const std::string pad(40, 'x');
  const auto para = [&](const std::string& inner) { return "<p class=a>" + pad + inner + pad + "</p><p>" + pad + "</p>"; };
  struct Case {
    const char* what;
    std::string text, other;
    bool alike, alikeWithRawTextTags;
  } const cases[] = {
      {"a byte the encoding takes, in the text", para("\x81]y"), para("\x81\x80y"), true, true},
      {"the same text", para("\x81]y"), para("\x81]y"), true, true},
      {"text right after a tag", "<p>\x81]y</p>", "<p>\x81\x80y</p>", true, true},
      {"inside a quoted value", "<img alt=\"\x81]\" src=x>" + pad, "<img alt=\"\x81\x80\" src=x>" + pad, false,
       false},
      {"a \"<\" only the other holds", para("a\x80" "b"), para("a<b"), false, false},
      {"the byte after a \"<\" that opens nothing", para("1 <\x80 2"), para("1 <a 2"), false, false},
      {"inside a comment", pad + "<!-- \x81] -->" + pad, pad + "<!-- \x81\x80 -->" + pad, false, false},
      {"inside a bogus comment", pad + "<!x \x81] >" + pad, pad + "<!x \x81\x80 >" + pad, false, false},
      {"inside a CDATA section", "<svg><![CDATA[\x81]]]>" + pad + "</svg>", "<svg><![CDATA[\x81\x80]]>" + pad + "</svg>",
       false, false},
      {"inside raw text", "<title>" + pad + "\x81]" + pad + "</title>", "<title>" + pad + "\x81\x80" + pad + "</title>",
       false, true},
      {"in a tag cut off by the end", pad + "<a b=\x81]", pad + "<a b=\x81\x80", false, false},
      {"another length", para("\x81]y"), para("\x81]"), false, false},
  };
  for (const Case& c : cases) {
    for (const bool rawTextTags : {false, true}) {
      SCOPED_TRACE(std::string(c.what) + (rawTextTags ? ", tags in raw text read" : ""));
      const AlikeWalk w = walkAlike(c.text, c.other, rawTextTags);
      EXPECT_EQ(w.alike, rawTextTags ? c.alikeWithRawTextTags : c.alike);
      if (w.alike) {
        EXPECT_EQ(w.otherTags, w.tags);
      }
    }
  }
  // A walk that did not reach the end (a finding stopped it) tells nothing.
  EXPECT_FALSE(walkAlike(para("\x81]y"), para("\x81\x80y"), false, false).alike);
}

// Differences only inside tags that keep their place, their element's name and what the walk's
// state takes from them hand those tags over, in order, and the reading needs no walk of its own.
// A tag that ends elsewhere, names another element, closes itself where the other did not, or is
// an element whose attributes the walk's state reads needs one.
TEST(MarkupSpans, DifferencesInsideTagsHandOverTheChangedTags) {
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  const std::string pad(40, 'x');
  struct Case {
    const char* what;
    std::string text, other;
    bool ownWalk;
    Pairs changed;  // (the other's tag, the walked one's)
  } const cases[] = {
      {"a value", pad + "<img alt=\"\x81]\" src=x>" + pad, pad + "<img alt=\"\x81\x80\" src=x>" + pad, false,
       Pairs{{"<img alt=\"\x81\x80\" src=x>", "<img alt=\"\x81]\" src=x>"}}},
      {"two tags and the text between", "<a b=\x81]>\x81]<c d=\x81]>", "<a b=\x81\x80>\x81\x80<c d=\x81\x80>", false,
       Pairs{{"<a b=\x81\x80>", "<a b=\x81]>"}, {"<c d=\x81\x80>", "<c d=\x81]>"}}},
      {"an attribute's name", "<p \x81id=1>" + pad, "<p \x81\x80" "d=1>" + pad, false, Pairs{{"<p \x81\x80" "d=1>", "<p \x81id=1>"}}},
      {"an end tag's attribute", "</p \x81]>", "</p \x81\x80>", false, Pairs{{"</p \x81\x80>", "</p \x81]>"}}},
      {"the element's name", "<p\x81" "a>" + pad, "<p\x81\x80>" + pad, true, Pairs{}},
      {"the tag's end", "<a b='x>' c>" + pad, "<a b=\x80x>' c>" + pad, true, Pairs{}},
      // The other reads a bogus comment, an XML declaration (which changes the walk's state) and
      // then an end tag of the same name that ends at the same ">".
      {"an end tag that opens a bogus comment instead", "</d b='>' x='<?xml ?>' c='</d e=\"'f\">",
       "</\x80 b='>' x='<?xml ?>' c='</d e=\"'f\">", true, Pairs{}},
      {"closing itself", "<svg><circle r=1 />" + pad, "<svg><circle r=1 \x80>" + pad, true, Pairs{}},
      {"font, whose attributes leave svg", "<svg><font \x81]>" + pad, "<svg><font \x81\x80>" + pad, true, Pairs{}},
      {"annotation-xml, whose encoding opens html",
       "<math><annotation-xml encoding=\"text/html\" \x81]>", "<math><annotation-xml encoding=\"text/html\" \x81\x80>",
       true, Pairs{}},
      {"a value of a raw-text element's tag, then its text", "<title a=\x81]>\x81]</title>",
       "<title a=\x81\x80>\x81\x80</title>", true, Pairs{}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    VsaMarkupSpans spans(c.text.size());
    MarkupWalk walk;
    walk.spans = &spans;
    tags(c.text, 4095, &walk);
    spans.finish();
    Pairs handed;
    const int r = spans.differences(reinterpret_cast<const uint8_t*>(c.text.data()),
                                    reinterpret_cast<const uint8_t*>(c.other.data()), c.other.size(),
                                    [&](std::string_view other, std::string_view walked) {
                                      handed.emplace_back(other, walked);
                                      return 0;
                                    });
    if (c.ownWalk) {
      EXPECT_EQ(r, VsaMarkupSpans::kOwnWalk);
    } else {
      EXPECT_EQ(r, 0);
      EXPECT_EQ(handed, c.changed);
    }
  }
  // The first result other than 0 ends the reading.
  const std::string text = "<a b=\x81]><c d=\x81]>", other = "<a b=\x81\x80><c d=\x81\x80>";
  VsaMarkupSpans spans(text.size());
  MarkupWalk walk;
  walk.spans = &spans;
  tags(text, 4095, &walk);
  spans.finish();
  int calls = 0;
  EXPECT_EQ(spans.differences(reinterpret_cast<const uint8_t*>(text.data()),
                              reinterpret_cast<const uint8_t*>(other.data()), other.size(),
                              [&](std::string_view, std::string_view) { return ++calls == 1 ? 1 : 0; }),
            1);
  EXPECT_EQ(calls, 1);
}

// Whatever bytes change, a reading that reads alike to the walk yields the walk's tags, and one
// whose differences lie in tags that differences() hands over yields the walk's tags with exactly
// those changed, in order: random pages of markup pieces with random bytes changed (fixed seed),
// in both raw-text modes. Every answer occurs.
TEST(MarkupSpans, AReadingThatReadsAlikeYieldsTheSameTags) {
  const std::string pieces[] = {"<p class=\"a\">", "</p>", "text ", "\x81]", "<svg>", "</svg>", "<![CDATA[", "]]>",
                                "<!--", "-->", "<title>", "</title>", "<script>", "</script>", "<img src=x onerror=f()>",
                                "<", "<!x>", "<?xml ?>", "<math>", "<desc>", "\n", "<a b='c'", "<plaintext>",
                                "<i t=\"\x81]\" u=v/>", "<font size=1>", "</i x>"};
  const char replacements[] = {'\x80', '<', ']', '-', '>', '"', '\'', 'a', '!', '/', '?', ' ', '='};
  std::mt19937 random(78);
  int alike = 0, apart = 0, changedTags = 0;
  for (int round = 0; round < 3000; ++round) {
    std::string text;
    const int n = 5 + static_cast<int>(random() % 30);
    for (int i = 0; i < n; ++i) text += pieces[random() % std::size(pieces)];
    std::string other = text;
    const int changes = 1 + static_cast<int>(random() % 3);
    for (int i = 0; i < changes; ++i) other[random() % other.size()] = replacements[random() % sizeof replacements];
    for (const bool rawTextTags : {false, true}) {
      const AlikeWalk w = walkAlike(text, other, rawTextTags);
      if (w.alike) {
        ++alike;
        ASSERT_EQ(w.otherTags, w.tags) << "text: " << text << "\nother: " << other;
      } else {
        ++apart;
      }
      if (w.differences == VsaMarkupSpans::kOwnWalk) continue;
      ASSERT_EQ(w.differences, 0);
      ASSERT_EQ(w.otherTags.size(), w.tags.size()) << "text: " << text << "\nother: " << other;
      size_t next = 0;
      const auto skipUnchanged = [&] {
        while (next < w.changed.size() && w.changed[next].first == w.changed[next].second) ++next;
      };
      for (size_t k = 0; k < w.tags.size(); ++k) {
        if (w.otherTags[k] == w.tags[k]) continue;
        skipUnchanged();
        ASSERT_LT(next, w.changed.size()) << "text: " << text << "\nother: " << other;
        ASSERT_EQ(w.changed[next], std::make_pair(w.otherTags[k], w.tags[k])) << "text: " << text << "\nother: " << other;
        ++next;
        ++changedTags;
      }
      skipUnchanged();
      EXPECT_EQ(next, w.changed.size()) << "text: " << text << "\nother: " << other;
    }
  }
  EXPECT_GT(alike, 100);
  EXPECT_GT(apart, 100);
  EXPECT_GT(changedTags, 100);
}

// A stored tag read into its parts by the tokenizer's rules, and written back for the checks with
// each part's references decoded on its own: every value that had quotes gets double quotes, and
// no decoded quote can end or open one.
TEST(ReadTag, SplitsAndDecodesEachPartOnItsOwn) {
  const MarkupTagParts parts = VsaReadTag("<img title='a=\"' alt=\"it's\" src=x hidden onerror=f()/>");
  EXPECT_EQ(parts.name, "img");
  EXPECT_FALSE(parts.endTag);
  EXPECT_FALSE(parts.selfClosing);  // the "/" is the last byte of an unquoted value
  ASSERT_EQ(parts.attributes.size(), 5u);
  EXPECT_EQ(parts.attributes[0].name, "title");
  EXPECT_EQ(parts.attributes[0].value, "a=\"");
  EXPECT_EQ(parts.attributes[0].quote, '\'');
  EXPECT_EQ(parts.attributes[1].value, "it's");
  EXPECT_EQ(parts.attributes[2].value, "x");
  EXPECT_EQ(parts.attributes[2].quote, '\0');
  EXPECT_FALSE(parts.attributes[3].hasValue);
  EXPECT_EQ(parts.attributes[4].value, "f()/");  // an unquoted value ends at a blank or ">" only
  EXPECT_FALSE(VsaReadTag("<a href=x/>").selfClosing);
  EXPECT_TRUE(VsaReadTag("<a href=\"x\"/>").selfClosing);
  EXPECT_TRUE(VsaReadTag("<br/>").selfClosing);
  EXPECT_TRUE(VsaReadTag("</p>").endTag);

  struct Case {
    const char* stored;
    const char* decoded;
  } const cases[] = {
      {"<img title='a=\"' onerror=f()>", "<img title=\"a='\" onerror=f()>"},
      {"<img title=&apos; onerror=f() x=&apos;>", "<img title=' onerror=f() x='>"},
      {"<img title=&quot; onerror=f()>", "<img title=' onerror=f()>"},
      {"<a href=\"java&Tab;script&colon;x\" t='&#34;'>", "<a href=\"java\tscript:x\" t=\"'\">"},
      {"<img src&equals;x onerror&equals;f()>", "<img src=x onerror=f()>"},
      {"<svg:script xlink:href = 'u' >", "<svg:script xlink:href=\"u\">"},
      {"</a b=\"c>d\">", "</a b=\"c>d\">"},
      {"<p title='x>y<z'>", "<p title=\"x>y<z\">"},
  };
  for (const Case& c : cases) EXPECT_EQ(VsaDecodedTag(c.stored), c.decoded) << c.stored;
}

TEST(IsolatedKeyword, StandsApartOnlyBetweenTheRightNeighbours) {
  struct Case {
    const char* text;
    size_t pos;
    int expected;
  } cases[] = {
      {"script", 0, 1},      {"a script", 2, 1},    {"xscript", 1, 0},    {"scripts", 0, 0},
      {"\"script", 1, 1},    {"script:", 0, 1},     {"=script=", 1, 1},   {":script", 1, 0},
      {"'script'", 1, 1},    {"/script/", 1, 1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(VsaIsIsolatedKeyword(c.text, std::strlen(c.text), c.pos, 6), c.expected) << c.text;
  }
}

TEST(RemoveQuotedText, KeepsTheQuotesNotTheirContents) {
  const std::string in = "<a b=\"x y\" c=\"unclosed";
  std::string out(in.size() + 1, '\0');
  const size_t n = removeQuotedText(in.data(), in.size(), out.data());
  EXPECT_EQ(out.substr(0, n), "<a b=\"\" c=\"");
}

TEST(DecodeHtmlEntities, DecodesReferencesAndLeavesTheRest) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"&lt;&gt;", "<>"},
      {"&#115;&#x73;&#X73;", "sss"},
      {"&Amp;&aMP;", "&Amp;&aMP;"},      // names are case-sensitive
      {"a&nbsp;b", "a b"},               // nbsp separates words
      {"&colon;&excl;&commat;&apos;", ":!@'"},
      {"&lang;", "\xe3\x80\x88"},
      {"&#x110000;", "&#x110000;"},      // above the last code point
      {"&#;x", "&#;x"},                  // never a zero byte
      {"&#0;&#x0;&#x;", "&#0;&#x0;&#x;"},
      {"&#0000000115;", "s"},
      {"&# 115;", "s"},                  // the C conversion skips white space
      {"&#-4294967181;", "s"},           // and wraps a negative value in 32 bits
      {"&#4294967411;", "&#4294967411;"},  // out of a 32-bit range
      {"&#x1F600;", "\xf0\x9f\x98\x80"},
      {"&unknown; &", "&unknown; &"},
      {"&#115", "s"},                    // no ";": as the HTML tokenizer reads it
      {"&#0000106&#x61&#X76&#97", "java"},  // any number of zeros, up to the first byte not a digit
      {"&#0&#x110000&#xD800x", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbdx"},  // U+FFFD, as browsers decode them
      {"&#128&#x9d", "\xe2\x82\xac\xc2\x9d"},  // windows-1252's euro sign; 0x9D, which it lacks, as itself
      {"&# 115 &#-115", "&# 115 &#-115"},  // without ";" only digits right after "&#" count
  };
  for (const Case& c : cases) EXPECT_EQ(decode(c.in), c.out) << c.in;
}

// The names the decoder always knew keep their code points (HTML 4.01's names, nbsp as a blank,
// lang and rang as the CJK brackets, and apos, colon, commat and excl), in code-point order.
TEST(DecodeHtmlEntities, KeepsTheCodePointsOfItsFirstNames) {
  struct Name {
    const char* name;
    uint32_t codePoint;
  } const names[] = {
    {"nbsp", 0x20}, {"excl", 0x21}, {"quot", 0x22}, {"amp", 0x26}, {"apos", 0x27}, {"colon", 0x3A}, {"lt", 0x3C},
    {"gt", 0x3E}, {"commat", 0x40}, {"iexcl", 0xA1}, {"cent", 0xA2}, {"pound", 0xA3}, {"curren", 0xA4},
    {"yen", 0xA5}, {"brvbar", 0xA6}, {"sect", 0xA7}, {"uml", 0xA8}, {"copy", 0xA9}, {"ordf", 0xAA}, {"laquo", 0xAB},
    {"not", 0xAC}, {"shy", 0xAD}, {"reg", 0xAE}, {"macr", 0xAF}, {"deg", 0xB0}, {"plusmn", 0xB1}, {"sup2", 0xB2},
    {"sup3", 0xB3}, {"acute", 0xB4}, {"micro", 0xB5}, {"para", 0xB6}, {"middot", 0xB7}, {"cedil", 0xB8},
    {"sup1", 0xB9}, {"ordm", 0xBA}, {"raquo", 0xBB}, {"frac14", 0xBC}, {"frac12", 0xBD}, {"frac34", 0xBE},
    {"iquest", 0xBF}, {"Agrave", 0xC0}, {"Aacute", 0xC1}, {"Acirc", 0xC2}, {"Atilde", 0xC3}, {"Auml", 0xC4},
    {"Aring", 0xC5}, {"AElig", 0xC6}, {"Ccedil", 0xC7}, {"Egrave", 0xC8}, {"Eacute", 0xC9}, {"Ecirc", 0xCA},
    {"Euml", 0xCB}, {"Igrave", 0xCC}, {"Iacute", 0xCD}, {"Icirc", 0xCE}, {"Iuml", 0xCF}, {"ETH", 0xD0},
    {"Ntilde", 0xD1}, {"Ograve", 0xD2}, {"Oacute", 0xD3}, {"Ocirc", 0xD4}, {"Otilde", 0xD5}, {"Ouml", 0xD6},
    {"times", 0xD7}, {"Oslash", 0xD8}, {"Ugrave", 0xD9}, {"Uacute", 0xDA}, {"Ucirc", 0xDB}, {"Uuml", 0xDC},
    {"Yacute", 0xDD}, {"THORN", 0xDE}, {"szlig", 0xDF}, {"agrave", 0xE0}, {"aacute", 0xE1}, {"acirc", 0xE2},
    {"atilde", 0xE3}, {"auml", 0xE4}, {"aring", 0xE5}, {"aelig", 0xE6}, {"ccedil", 0xE7}, {"egrave", 0xE8},
    {"eacute", 0xE9}, {"ecirc", 0xEA}, {"euml", 0xEB}, {"igrave", 0xEC}, {"iacute", 0xED}, {"icirc", 0xEE},
    {"iuml", 0xEF}, {"eth", 0xF0}, {"ntilde", 0xF1}, {"ograve", 0xF2}, {"oacute", 0xF3}, {"ocirc", 0xF4},
    {"otilde", 0xF5}, {"ouml", 0xF6}, {"divide", 0xF7}, {"oslash", 0xF8}, {"ugrave", 0xF9}, {"uacute", 0xFA},
    {"ucirc", 0xFB}, {"uuml", 0xFC}, {"yacute", 0xFD}, {"thorn", 0xFE}, {"yuml", 0xFF}, {"OElig", 0x152},
    {"oelig", 0x153}, {"Scaron", 0x160}, {"scaron", 0x161}, {"Yuml", 0x178}, {"fnof", 0x192}, {"circ", 0x2C6},
    {"tilde", 0x2DC}, {"Alpha", 0x391}, {"Beta", 0x392}, {"Gamma", 0x393}, {"Delta", 0x394}, {"Epsilon", 0x395},
    {"Zeta", 0x396}, {"Eta", 0x397}, {"Theta", 0x398}, {"Iota", 0x399}, {"Kappa", 0x39A}, {"Lambda", 0x39B},
    {"Mu", 0x39C}, {"Nu", 0x39D}, {"Xi", 0x39E}, {"Omicron", 0x39F}, {"Pi", 0x3A0}, {"Rho", 0x3A1},
    {"Sigma", 0x3A3}, {"Tau", 0x3A4}, {"Upsilon", 0x3A5}, {"Phi", 0x3A6}, {"Chi", 0x3A7}, {"Psi", 0x3A8},
    {"Omega", 0x3A9}, {"alpha", 0x3B1}, {"beta", 0x3B2}, {"gamma", 0x3B3}, {"delta", 0x3B4}, {"epsilon", 0x3B5},
    {"zeta", 0x3B6}, {"eta", 0x3B7}, {"theta", 0x3B8}, {"iota", 0x3B9}, {"kappa", 0x3BA}, {"lambda", 0x3BB},
    {"mu", 0x3BC}, {"nu", 0x3BD}, {"xi", 0x3BE}, {"omicron", 0x3BF}, {"pi", 0x3C0}, {"rho", 0x3C1},
    {"sigmaf", 0x3C2}, {"sigma", 0x3C3}, {"tau", 0x3C4}, {"upsilon", 0x3C5}, {"phi", 0x3C6}, {"chi", 0x3C7},
    {"psi", 0x3C8}, {"omega", 0x3C9}, {"thetasym", 0x3D1}, {"upsih", 0x3D2}, {"piv", 0x3D6}, {"ensp", 0x2002},
    {"emsp", 0x2003}, {"thinsp", 0x2009}, {"zwnj", 0x200C}, {"zwj", 0x200D}, {"lrm", 0x200E}, {"rlm", 0x200F},
    {"ndash", 0x2013}, {"mdash", 0x2014}, {"lsquo", 0x2018}, {"rsquo", 0x2019}, {"sbquo", 0x201A},
    {"ldquo", 0x201C}, {"rdquo", 0x201D}, {"bdquo", 0x201E}, {"dagger", 0x2020}, {"Dagger", 0x2021},
    {"bull", 0x2022}, {"hellip", 0x2026}, {"permil", 0x2030}, {"prime", 0x2032}, {"Prime", 0x2033},
    {"lsaquo", 0x2039}, {"rsaquo", 0x203A}, {"oline", 0x203E}, {"frasl", 0x2044}, {"euro", 0x20AC},
    {"image", 0x2111}, {"weierp", 0x2118}, {"real", 0x211C}, {"trade", 0x2122}, {"alefsym", 0x2135},
    {"larr", 0x2190}, {"uarr", 0x2191}, {"rarr", 0x2192}, {"darr", 0x2193}, {"harr", 0x2194}, {"crarr", 0x21B5},
    {"lArr", 0x21D0}, {"uArr", 0x21D1}, {"rArr", 0x21D2}, {"dArr", 0x21D3}, {"hArr", 0x21D4}, {"forall", 0x2200},
    {"part", 0x2202}, {"exist", 0x2203}, {"empty", 0x2205}, {"nabla", 0x2207}, {"isin", 0x2208}, {"notin", 0x2209},
    {"ni", 0x220B}, {"prod", 0x220F}, {"sum", 0x2211}, {"minus", 0x2212}, {"lowast", 0x2217}, {"radic", 0x221A},
    {"prop", 0x221D}, {"infin", 0x221E}, {"ang", 0x2220}, {"and", 0x2227}, {"or", 0x2228}, {"cap", 0x2229},
    {"cup", 0x222A}, {"int", 0x222B}, {"there4", 0x2234}, {"sim", 0x223C}, {"cong", 0x2245}, {"asymp", 0x2248},
    {"ne", 0x2260}, {"equiv", 0x2261}, {"le", 0x2264}, {"ge", 0x2265}, {"sub", 0x2282}, {"sup", 0x2283},
    {"nsub", 0x2284}, {"sube", 0x2286}, {"supe", 0x2287}, {"oplus", 0x2295}, {"otimes", 0x2297}, {"perp", 0x22A5},
    {"sdot", 0x22C5}, {"lceil", 0x2308}, {"rceil", 0x2309}, {"lfloor", 0x230A}, {"rfloor", 0x230B}, {"loz", 0x25CA},
    {"spades", 0x2660}, {"clubs", 0x2663}, {"hearts", 0x2665}, {"diams", 0x2666}, {"lang", 0x3008},
    {"rang", 0x3009},
  };
  ASSERT_EQ(sizeof names / sizeof names[0], 256u);
  for (const Name& n : names) {
    EXPECT_EQ(decode(std::string("a&") + n.name + ";b"), "a" + utf8(n.codePoint) + "b") << n.name;
  }
}

// The names browsers decode beyond HTML 4.01's, the ones attackers use to spell "javascript:"
// and markup among them, with the bytes they decode to.
TEST(DecodeHtmlEntities, DecodesTheNamesOfTheCurrentStandard) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"&equals;&lpar;&rpar;&sol;&period;&comma;&semi;&quest;", "=()/.,;?"},
      {"java&Tab;script&colon;", "java\tscript:"},
      {"a&NewLine;b", "a\nb"},
      {"&AMP;&LT;&GT;&QUOT;", "&<>\""},                         // capitals the standard lists
      {"&Colon;", "\xe2\x88\xb7"},                               // U+2237, not ":": case matters
      {"&Afr;", "\xf0\x9d\x94\x84"},                             // U+1D504 in four bytes
      {"&NotEqualTilde;", "\xe2\x89\x82\xcc\xb8"},               // U+2242 U+0338
      {"&ThickSpace;x", "\xe2\x81\x9f\xe2\x80\x8ax"},           // U+205F U+200A
      {"&fjlig;", "fj"},
      {"&CounterClockwiseContourIntegral;", "\xe2\x88\xb3"},     // the longest name
      {"&lang;&rang;", "\xe3\x80\x88\xe3\x80\x89"},             // kept at U+3008 and U+3009
      {"&langle;&rangle;", "\xe2\x9f\xa8\xe2\x9f\xa9"},         // the current names of U+27E8/9
      {"a&nbsp;b", "a b"},
      {"&NonBreakingSpace;", "\xc2\xa0"},                        // only nbsp becomes a blank
      // Their value with the combining overlay would be longer than the reference: the relation
      // sign alone.
      {"&nGt;&nLt;", "\xe2\x89\xab\xe2\x89\xaa"},
      {"&amp &lt x&Tab", "&amp &lt x&Tab"},                       // no names without their ";"
      {"&CounterClockwiseContourIntegralX;", "&CounterClockwiseContourIntegralX;"},
      {"&Equals;&TAB;&equals", "&Equals;&TAB;&equals"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(decode(c.in), c.out) << c.in;
    EXPECT_EQ(decodeExact(c.in, false), c.out) << c.in;
  }
}

// Every name of the table is found through the decoder, alone and between text, and decodes to
// the UTF-8 of its code points, never to more bytes than the reference.
TEST(DecodeHtmlEntities, FindsEveryNameOfTheTable) {
  size_t twoCodePoints = 0;
  for (const HtmlEntity& e : kHtmlEntities) {
    SCOPED_TRACE(e.name);
    const std::string reference = std::string("&") + e.name;
    std::string value = utf8(e.codePoint);
    if (e.secondCodePoint != 0) {
      value += utf8(e.secondCodePoint);
      ++twoCodePoints;
    }
    ASSERT_LE(value.size(), reference.size());
    EXPECT_EQ(decode("x" + reference + "y"), "x" + value + "y");
    EXPECT_EQ(decodeExact(reference, true), value);
  }
  // The standard's 93 two-code-point names but nGt and nLt.
  EXPECT_EQ(twoCodePoints, 91u);
}

// A reference cut off by the end of the text stays text, and nothing past the terminator is read.
TEST(DecodeHtmlEntities, LeavesReferencesCutOffByTheEndAsText) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"&", "&"},
      {"a&", "a&"},
      {"&&", "&&"},
      {"&;", "&;"},
      {"&Tab", "&Tab"},
      {"x&NewLine", "x&NewLine"},
      {"&nGt", "&nGt"},
      {"&CounterClockwiseContourIntegral", "&CounterClockwiseContourIntegral"},
      {"&#", "&#"},
      {"&#x41", "A"},                                            // complete at the very end without its ";"
      {"&lt;&", "<&"},
      {"a&Tab;", "a\t"},                                          // complete at the very end
      {"&CounterClockwiseContourIntegral;", "\xe2\x88\xb3"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(decodeExact(c.in, true), c.out) << c.in;
    EXPECT_EQ(decodeExact(c.in, false), c.out) << c.in;
  }
}

TEST(DecodeHtmlEntities, IsLinearOnReferenceFloods) {
  std::string flood;
  for (int i = 0; i < 200000; ++i) flood += "&#";
  EXPECT_EQ(decode(flood), flood);
  std::string amps(1 << 20, '&');
  EXPECT_EQ(decode(amps), amps);
  // Unknown names longer than any known one: the ";" is looked for no further than the longest
  // name, so each "&" costs the same however far the next ";" lies.
  std::string longNames;
  while (longNames.size() < (4u << 20)) longNames += "&" + std::string(40, 'Q');
  EXPECT_EQ(decode(longNames), longNames);
  EXPECT_EQ(decode(longNames + ";"), longNames + ";");
  // Unknown names of the longest length, each with its ";", go through the lookup one by one.
  std::string nearMisses;
  while (nearMisses.size() < (4u << 20)) nearMisses += "&" + std::string(31, 'Q') + ";";
  EXPECT_EQ(decode(nearMisses), nearMisses);
  std::string known, decoded;
  while (known.size() < (4u << 20)) {
    known += "&CounterClockwiseContourIntegral;&NotEqualTilde;";
    decoded += "\xe2\x88\xb3\xe2\x89\x82\xcc\xb8";
  }
  EXPECT_EQ(decode(known), decoded);
}

}  // namespace
