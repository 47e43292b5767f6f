// Encoding decisions for markup and XML parts, the UTF-16 conversion, and the namespace reading
// that the markup and Office checks share.
#include "content/text_encoding.h"

#include <gtest/gtest.h>

#include <string>

#include "content/xml_namespaces.h"

namespace {

using namespace std::string_literals;

// Writes each UTF-16 code unit as two bytes, high byte first when bigEndian. A mark prepends
// U+FEFF, which comes out as FE FF big-endian or FF FE little-endian. For example, u"<"
// little-endian gives "<\0". A character above U+FFFF already sits in the u16string as two
// surrogate units, and each unit is written in turn.
std::string utf16(const std::u16string& text, bool bigEndian, bool bom) {
  std::string out;
  auto put = [&](char16_t u) {
    const char hi = static_cast<char>(u >> 8), lo = static_cast<char>(u & 0xFF);
    out += bigEndian ? std::string{hi, lo} : std::string{lo, hi};
  };
  if (bom) put(0xFEFF);
  for (char16_t u : text) put(u);
  return out;
}

TEST(TextEncoding, ByteOrderMarkThenCharsetThenDeclarationLayout) {
  // The cases trace the order of the decision. A byte-order mark overrides any label. Next comes
  // the charset label, trimmed, with any case, and "UnicodeFFFE" meaning big-endian. Last comes
  // the layout of a "<?" declaration in the first bytes. An unknown label such as "utf-16x"
  // decides nothing.
  struct Case {
    std::string bytes;
    std::string charset;
    VsaTextEncoding expected;
  } cases[] = {
      {"\xEF\xBB\xBF<p>", "utf-16be", VsaTextEncoding::kUtf8Bom},         // the mark wins over the label
      {utf16(u"<p>", false, true), "", VsaTextEncoding::kUtf16LE},
      {utf16(u"<p>", true, true), "utf-8", VsaTextEncoding::kUtf16BE},
      {utf16(u"<p>", true, false), " UTF-16BE ", VsaTextEncoding::kUtf16BE},
      {utf16(u"<p>", false, false), "utf-16", VsaTextEncoding::kUtf16LE},  // no order: little-endian
      {utf16(u"<p>", false, false), "UnicodeFFFE", VsaTextEncoding::kUtf16BE},
      {utf16(u"<?xml version=\"1.0\" encoding=\"UTF-16\"?>", false, false), "", VsaTextEncoding::kUtf16LE},
      {utf16(u"<?xml version=\"1.0\"?>", true, false), "", VsaTextEncoding::kUtf16BE},
      // A declaration naming UTF-16 in 8-bit bytes: the bytes disagree and stand as written.
      {"<?xml version=\"1.0\" encoding=\"UTF-16\"?><a/>", "", VsaTextEncoding::kAsWritten},
      {"<p>", "utf-8", VsaTextEncoding::kAsWritten},
      {"<p>", "utf-16x", VsaTextEncoding::kAsWritten},
      {utf16(u"<p>", false, false), "", VsaTextEncoding::kAsWritten},  // no mark, no label, no "<?"
      {"", "", VsaTextEncoding::kAsWritten},
      {"\xFF", "", VsaTextEncoding::kAsWritten},
  };
  for (const Case& c : cases) {
    // The bytes may be binary, so the message shows the charset and the byte count instead.
    EXPECT_EQ(VsaDetectTextEncoding(c.bytes, c.charset), c.expected) << c.charset << " / " << c.bytes.size();
  }
}

TEST(TextEncoding, ConvertsUtf16WithTheDecodersReplacements) {
  const std::u16string text = u"<script>\u00e9\u4e2d\U0001F600</script>";
  // Each byte order is tried with and without a mark. The mark is dropped, and U+00E9, U+4E2D and
  // U+1F600 come out as two, three and four UTF-8 bytes.
  for (bool big : {false, true}) {
    EXPECT_EQ(VsaUtf16ToUtf8(utf16(text, big, true), big), "<script>\xC3\xA9\xE4\xB8\xAD\xF0\x9F\x98\x80</script>");
    EXPECT_EQ(VsaUtf16ToUtf8(utf16(text, big, false), big), "<script>\xC3\xA9\xE4\xB8\xAD\xF0\x9F\x98\x80</script>");
  }
  // These are the UTF-8 bytes of U+FFFD, the replacement character.
  const std::string fffd = "\xEF\xBF\xBD";
  EXPECT_EQ(VsaUtf16ToUtf8(utf16(u"a", false, false) + "b", false), "a" + fffd);  // a final odd byte
  EXPECT_EQ(VsaUtf16ToUtf8(utf16(std::u16string{u'a', char16_t(0xD800), u'b'}, false, false), false),
            "a" + fffd + "b");  // a high surrogate with no low one
  EXPECT_EQ(VsaUtf16ToUtf8(utf16(std::u16string{char16_t(0xDC00), u'<'}, true, false), true), fffd + "<");
  EXPECT_EQ(VsaUtf16ToUtf8(utf16(std::u16string{u'a', char16_t(0xD83D)}, false, false), false), "a" + fffd);
  // The s suffix keeps the embedded NUL, which would otherwise end the literal. The NUL passes
  // through as a character.
  EXPECT_EQ(VsaUtf16ToUtf8(utf16(std::u16string{u'<', u'\0', u'p'}, false, false), false), "<\0p"s);
  EXPECT_EQ(VsaUtf16ToUtf8("", false), "");
}

// For input that is not UTF-16, the function returns false and leaves `out` as it was. This
// includes a UTF-8 mark under a "utf-16" label, because the mark wins over the label.
TEST(TextEncoding, DecodesOnlyWhatIsUtf16) {
  std::string out = "untouched";
  EXPECT_FALSE(VsaDecodeUtf16Text("<html>", "", &out));
  EXPECT_FALSE(VsaDecodeUtf16Text("\xEF\xBB\xBF<html>", "utf-16", &out));
  EXPECT_EQ(out, "untouched");
  ASSERT_TRUE(VsaDecodeUtf16Text(utf16(u"<html><script>", false, true), "", &out));
  EXPECT_EQ(out, "<html><script>");
  ASSERT_TRUE(VsaDecodeUtf16Text(utf16(u"<svg>", true, false), "utf-16be", &out));
  EXPECT_EQ(out, "<svg>");
}

// Each URI watched by VsaXmlNamespaces gets one bit, in constructor order. SVG is 1 and XHTML is
// 2, so a prefix declared for both reads 3.
constexpr std::string_view kSvg = "http://www.w3.org/2000/svg";
constexpr std::string_view kXhtml = "http://www.w3.org/1999/xhtml";

// Prefix lookup ignores case. Blanks and newlines may surround '='. Quotes may be single, double
// or absent. Text inside another attribute's value is not a declaration, and neither are "xmlns:"
// with an empty prefix or "xmlnsx".
TEST(XmlNamespaces, BindsPrefixesAndTheDefaultAnywhereInTheDocument) {
  struct Case {
    std::string tag;
    std::string prefix;
    uint32_t expected;
  } cases[] = {
      {R"(<svg:svg xmlns:svg="http://www.w3.org/2000/svg">)", "svg", 1},
      {R"(<a xmlns:S='http://www.w3.org/2000/svg'>)", "s", 1},  // either quote, any case
      {"<a\n  xmlns:h\n  =\n  \"http://www.w3.org/1999/xhtml\"\n>", "h", 2},
      {R"(<html xmlns="http://www.w3.org/1999/xhtml">)", "", 2},
      {R"(<a xmlns:svg="http://example.com/not-svg">)", "svg", 0},
      {R"(<a title='xmlns:svg="http://www.w3.org/2000/svg"'>)", "svg", 0},  // inside a value
      {R"(<a xmlns:svg=http://www.w3.org/2000/svg>)", "svg", 1},
      {R"(<a xmlns:svg="http://www.w3.org/2000/svg" xmlns:svg="http://www.w3.org/1999/xhtml">)", "svg", 3},
      {R"(<a xmlns:="http://www.w3.org/2000/svg">)", "", 0},
      {R"(<a xmlnsx="http://www.w3.org/2000/svg">)", "", 0},
  };
  for (const Case& c : cases) {
    // A fresh reader for each case keeps bindings from carrying over between tags.
    VsaXmlNamespaces ns{kSvg, kXhtml};
    ns.read(c.tag);
    EXPECT_EQ(ns.bound(c.prefix), c.expected) << c.tag;
  }
}

TEST(XmlNamespaces, ManyDeclarationsKeepOnlyTheWatchedBindings) {
  std::string tag = "<a";
  // 100,000 declarations of unwatched URIs come before the watched one. Only "s" ends up bound,
  // and neither p99999 nor the default namespace is bound.
  for (int i = 0; i < 100000; ++i) tag += " xmlns:p" + std::to_string(i) + "=\"urn:x:" + std::to_string(i) + "\"";
  tag += " xmlns:s=\"http://www.w3.org/2000/svg\">";
  VsaXmlNamespaces ns{kSvg};
  ns.read(tag);
  EXPECT_EQ(ns.bound("s"), 1u);
  EXPECT_EQ(ns.bound("p99999"), 0u);
  EXPECT_EQ(ns.bound(""), 0u);
}

// The tag name starts after "<" or "</" and any blanks, and ends at a blank or newline. Splitting
// at the last colon turns "a:b:c" into "a:b" and "c". A name without a colon has an empty prefix.
TEST(XmlNamespaces, SplitsNamesAtTheLastColon) {
  EXPECT_EQ(VsaXmlTagName("</ svg:script attr=1>"), "svg:script");
  EXPECT_EQ(VsaXmlTagName("<x:ddeLink\nxmlns:x='u'>"), "x:ddeLink");
  const VsaXmlQualifiedName q = VsaXmlSplitName("a:b:c");
  EXPECT_EQ(q.prefix, "a:b");
  EXPECT_EQ(q.local, "c");
  EXPECT_EQ(VsaXmlSplitName("script").prefix, "");
}

}  // namespace
