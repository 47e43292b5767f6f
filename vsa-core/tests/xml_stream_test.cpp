// XML parts read a piece at a time: the same tags and text whatever the pieces, UTF-16 decoded as
// one reading, and hostile parts (odd lengths, lone surrogates, encodings that disagree, floods of
// namespace declarations) read without a crash at a cost that grows with their size only.
#include "content/xml_stream.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "content/office_check.h"
#include "content/opc_package.h"
#include "content/text_encoding.h"
#include "office_fixture.h"
#include "thread_time.h"

namespace {

using qf::officetest::make_zip;

// What a handler is told, adjacent text joined.
class Recorder : public VsaXmlHandler {
 public:
  void startTag(std::string_view tag) override { events.push_back("S" + std::string(tag)); }
  void endTag(std::string_view name) override { events.push_back("E" + std::string(name)); }
  void text(std::string_view chars) override {
    if (!events.empty() && events.back()[0] == 'T') {
      events.back().append(chars);
    } else {
      events.push_back("T" + std::string(chars));
    }
  }
  std::vector<std::string> events;
};

std::vector<std::string> read(std::string_view xml, size_t piece, size_t tagLimit = SIZE_MAX) {
  Recorder r;
  VsaXmlStream stream(&r, tagLimit);
  for (size_t at = 0; at < xml.size(); at += piece) stream.feed(xml.substr(at, piece));
  stream.finish();
  return r.events;
}

// Every construct the Office parts hold, and the odd forms a tolerant reader meets.
const std::string kDocument =
    "\xEF\xBB\xBF<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n<!DOCTYPE w [<!ENTITY x \"y\">]>"
    "<w:document xmlns:w=\"urn:w\" a='>' b=\"'\" c=>d e=f><!-- a <comment> --- --->"
    "<w:instrText xml:space=\"preserve\"> &#x44;&#0000068;E&#69;AUTO &amp;amp; &lt;&gt;&quot;&apos; &#xZZ; &foo; &#;"
    " \xE3\x80\x80\xF0\x9F\x98\x80 </w:instrText><![CDATA[ a ]] ]]]><b> ]]>"
    "<?pi a ?? ?><a<b c=\"1\"/><x y z=\"2\" / >< /w:document >&#1234567890123;&#x41;&#68";

TEST(VsaXmlStream, HandsOverTheSameTagsAndTextWhateverThePieces) {
  const std::vector<std::string> whole = read(kDocument, kDocument.size());
  const std::vector<std::string> expected = {
      "T\xEF\xBB\xBF\r\n]>",
      "S<w:document xmlns:w=\"urn:w\" a='>' b=\"'\" c=>",
      "Td e=f>",
      "S<w:instrText xml:space=\"preserve\">",
      "T DDEEAUTO &amp; <>\"' &#xZZ; &foo; &#; \xE3\x80\x80\xF0\x9F\x98\x80 ",
      "Ew:instrText",
      "T a ]] ]",
      "S<b>",
      "T ]]>",
      "S<a<b c=\"1\"/>",
      "S<x y z=\"2\" / >",
      "S< /w:document >",
      "T&#1234567890123;A&#68",
  };
  EXPECT_EQ(whole, expected);
  for (size_t piece = 1; piece <= 9; ++piece) {
    SCOPED_TRACE(piece);
    EXPECT_EQ(read(kDocument, piece), whole);
  }
  // Two pieces, cut at every byte.
  for (size_t cut = 0; cut <= kDocument.size(); ++cut) {
    Recorder r;
    VsaXmlStream stream(&r, SIZE_MAX);
    stream.feed(std::string_view(kDocument).substr(0, cut));
    stream.feed(std::string_view(kDocument).substr(cut));
    stream.finish();
    ASSERT_EQ(r.events, whole) << "cut at " << cut;
  }
}

// Whether every UTF-8 sequence that begins in text also ends in it.
bool wholeUtf8(std::string_view text) {
  for (size_t i = 0; i < text.size();) {
    const auto b = static_cast<unsigned char>(text[i]);
    const size_t n = b < 0x80 ? 1 : b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : 2;
    if (i + n > text.size()) return false;
    i += n;
  }
  return true;
}

// Text never ends inside a UTF-8 sequence that goes on, so a blank of several bytes before a field's
// name is still one character to the field reader.
TEST(VsaXmlStream, NeverSplitsACharacter) {
  struct Pieces : VsaXmlHandler {
    void text(std::string_view chars) override { pieces.emplace_back(chars); }
    std::vector<std::string> pieces;
  };
  const std::string text = "\xE3\x80\x80\xC2\xA0\xF0\x9F\x98\x80x";
  for (size_t cut = 0; cut <= text.size(); ++cut) {
    Pieces p;
    VsaXmlStream stream(&p, SIZE_MAX);
    stream.feed(std::string_view(text).substr(0, cut));
    stream.feed(std::string_view(text).substr(cut));
    stream.finish();
    std::string joined;
    for (const std::string& piece : p.pieces) {
      EXPECT_TRUE(wholeUtf8(piece)) << "cut at " << cut;
      joined += piece;
    }
    EXPECT_EQ(joined, text);
  }
}

// Unterminated constructs at the end of the text are handed over as they stand; a tag over the
// limit is passed over and said to be, and what follows it is read.
TEST(VsaXmlStream, EndsOpenConstructsAndPassesOverLongTags) {
  EXPECT_EQ(read("<a b=\"x>", 3), (std::vector<std::string>{"S<a b=\"x>"}));
  EXPECT_EQ(read("t<![CDATA[ x ]]", 2), (std::vector<std::string>{"Tt x ]]"}));
  EXPECT_EQ(read("<!-- x", 2), (std::vector<std::string>{}));
  EXPECT_EQ(read("</a", 2), (std::vector<std::string>{"Ea"}));
  EXPECT_EQ(read("x&am", 2), (std::vector<std::string>{"Tx&am"}));
  EXPECT_EQ(read("<", 1), (std::vector<std::string>{"S<"}));
  Recorder r;
  VsaXmlStream stream(&r, 16);
  stream.feed("<short/><long a=\"" + std::string(100, 'x') + "\"/><after/>");
  stream.finish();
  EXPECT_TRUE(stream.overlong());
  EXPECT_EQ(r.events, (std::vector<std::string>{"S<short/>", "S<after/>"}));
}

std::string decode(std::string_view bytes, size_t piece) {
  VsaXmlPartDecoder decoder;
  std::string out;
  const auto sink = [&](std::string_view text) { out.append(text); };
  for (size_t at = 0; at < bytes.size(); at += piece) decoder.feed(bytes.substr(at, piece), sink);
  decoder.finish(sink);
  return out;
}

// A part is decoded as one reading, whatever its pieces: a surrogate pair or a unit cut between
// pieces is joined again, a U+FEFF after the first unit stays a character, and what a decoder
// replaces (a lone surrogate, a final odd byte) is replaced once.
TEST(VsaXmlPartDecoder, DecodesUtf16AsOneReadingWhateverThePieces) {
  using namespace std::string_literals;
  const std::string little = "\xFF\xFE<\0?\0x\0\xFF\xFE=\0\x3D\xD8\x00\xDE\x00\xD8>\0"s;  // FEFF inside, a pair, a lone high
  const std::string big = "\xFE\xFF\0<\0?\0x\xFE\xFF\0=\xD8\x3D\xDE\x00\xDC\x00\0>\0"s;  // a lone low, an odd byte
  const std::string noBom = "<\0?\0x\0m\0l\0"s;
  const struct {
    const char* what;
    std::string bytes;
    std::string utf8;
  } cases[] = {
      {"UTF-16LE", little, "<?x\xEF\xBB\xBF=\xF0\x9F\x98\x80\xEF\xBF\xBD>"},
      {"UTF-16BE, lone low surrogate, odd length", big, "<?x\xEF\xBB\xBF=\xF0\x9F\x98\x80\xEF\xBF\xBD>\xEF\xBF\xBD"},
      {"UTF-16LE by its declaration", noBom, "<?xml"},
      {"UTF-8 as written", "<?xml version='1.0'?><a/>", "<?xml version='1.0'?><a/>"},
      {"short part", "<a", "<a"},
      // The byte-order mark decides where the declaration disagrees; a declaration in 8-bit bytes
      // naming UTF-16 is read as written.
      {"UTF-16 mark, UTF-8 declaration", "\xFF\xFE<\0?\0x\0m\0l\0 \0e\0n\0c\0=\0'\0U\0T\0F\0-\0\x38\0'\0"s,
       "<?xml enc='UTF-8'"},
      {"UTF-8 mark, UTF-16 declaration", "\xEF\xBB\xBF<?xml encoding='UTF-16'?>", "\xEF\xBB\xBF<?xml encoding='UTF-16'?>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    for (size_t piece = 1; piece <= 7; ++piece) EXPECT_EQ(decode(c.bytes, piece), c.utf8) << "pieces of " << piece;
  }
}

// Hostile parts through the checks that read them: no crash (the sanitizer build and the fuzz
// target watch memory), a verdict that follows the rules, and work that grows with the part. Each
// part is read at its full size and at a quarter of it; linear work grows about four times, a
// quadratic one sixteen, compared in processor time over several paired runs
// (MedianThreadSeconds).
TEST(OfficeParts, HostilePartsStayLinear) {
  const std::string main = "http://schemas.openxmlformats.org/spreadsheetml/2006/main";
  const std::string linkType = "application/vnd.openxmlformats-officedocument.spreadsheetml.externalLink+xml";
  // A workbook whose external link part holds `link`, in UTF-16LE when `wide`.
  const auto workbook = [&](const std::string& link, bool wide) {
    std::string part = link;
    if (wide) {
      std::string w = "\xFF\xFE";
      for (const char c : link) w += std::string{c, '\0'};
      part = w;
    }
    return make_zip({{"[Content_Types].xml", "<Types><Override PartName=\"/xl/links/a.xml\" ContentType=\"" + linkType + "\"/></Types>"},
                     {"xl/workbook.xml", "<workbook/>"},
                     {"xl/links/a.xml", part}});
  };
  const auto declarations = [&](int n, const std::string& uri) {
    std::string tag = "<x:externalLink";
    for (int i = 0; i < n; ++i) tag += " xmlns:p" + std::to_string(i) + "=\"" + uri + "\"";
    return tag + " xmlns:x=\"" + main + "\">";
  };
  struct Case {
    const char* what;
    std::function<std::string(int)> make;
    int full;
    int expected;
  } cases[] = {
      {"100,000 declarations of other namespaces", [&](int n) { return workbook(declarations(n, "urn:other") + "<x:ddeLink/></x:externalLink>", false); },
       100000, 1},
      {"100,000 prefixes bound to the namespace, one link under the last",
       [&](int n) { return workbook(declarations(n, main) + "<p" + std::to_string(n - 1) + ":ddeLink/></x:externalLink>", false); },
       100000, 1},
      {"100,000 declarations, each on an element of its own, unbound links",
       [&](int n) {
         std::string body;
         for (int i = 0; i < n; ++i) body += "<q:a xmlns:p" + std::to_string(i) + "=\"urn:o\"><o" + std::to_string(i) + ":ddeLink/></q:a>";
         return workbook("<x:externalLink xmlns:x=\"" + main + "\">" + body + "</x:externalLink>", false);
       },
       100000, 0},
      {"a prefix bound twice, 100,000 times",
       [&](int n) {
         std::string body;
         for (int i = 0; i < n; ++i) body += "<x:b xmlns:x=\"urn:o\"/><x:b xmlns:x=\"" + main + "\"/>";
         return workbook("<x:externalLink xmlns:x=\"urn:o\">" + body + "<x:ddeLink/></x:externalLink>", false);
       },
       100000, 1},
      {"UTF-16 lone surrogates", [&](int n) {
         std::string part = "\xFF\xFE";
         for (int i = 0; i < n; ++i) part += std::string("\x00\xD8<\0x\0>\0", 8);
         return make_zip({{"[Content_Types].xml", "<Types/>"}, {"xl/workbook.xml", "<workbook/>"}, {"xl/externalLinks/a.xml", part + std::string("\x01", 1)}});
       },
       200000, 0},
      {"UTF-16 references", [&](int n) {
         std::string link;
         for (int i = 0; i < n; ++i) link += "<t>&#x44;&#00068;&amp;</t>";
         return workbook("<externalLink xmlns=\"" + main + "\">" + link + "</externalLink>", true);
       },
       100000, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string quarter = c.make(c.full / 4);
    const std::string full = c.make(c.full);
    const auto [quarterSeconds, fullSeconds] =
        qf::testing::MedianThreadSeconds(quarter, full, 7, [&](const std::string& zip) {
          const auto* bytes = reinterpret_cast<const uint8_t*>(zip.data());
          const OpcPackage map = OpcPackage::Read(bytes, zip.size());
          EXPECT_EQ(hasDDE(bytes, zip.size(), VSA_XML_TAG_LIMIT, &map), c.expected);
        });
    EXPECT_LT(fullSeconds, 10 * quarterSeconds) << "four times the part cost " << fullSeconds / quarterSeconds
                                                << " times the work (" << fullSeconds << " s)";
  }
}

}  // namespace
