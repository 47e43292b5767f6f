// The legacy decoders against the Encoding standard's rules for each decoder's errors (outputs
// checked against a browser's decoder), the marks the guessed readings make by the same decoders,
// and pages through the real buffer scan whose script a browser runs only because its decoder
// takes an invalid pair as one error, keeps an accent byte apart from its letter or keeps what
// follows a sequence cut off at the end.
#include "content/encoding_decoders.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "content/text_encoding.h"
#include "content_scan_fixture.h"
#include "thread_time.h"

namespace qf::coretest {
namespace {

const std::string R = "\xef\xbf\xbd";  // U+FFFD
const std::string kEsc = "\x1b";

TEST(LegacyDecoders, DecodeAndTakeErrorsAsTheStandardSays) {
  struct Case {
    const char* encoding;
    std::string in;
    std::string out;
  } const cases[] = {
      // Shift_JIS: an invalid pair with a non-ASCII trail is one error; an ASCII trail reads on
      // its own; leads 0xF0 to 0xF9 read into the private use area; a lead at the end is one error.
      {"Shift_JIS", "\x81\xe9]", R + "]"},
      {"Shift_JIS", "\x81\x7f>", R + "\x7f>"},
      {"Shift_JIS", "\x81]]>", "\xe2\x80\x90]>"},
      {"Shift_JIS", "\xf0\x40", "\xee\x80\x80"},
      {"Shift_JIS", "\x80\xa1\xa0\xfd", "\xc2\x80\xef\xbd\xa1" + R + R},
      {"Shift_JIS", "ab\x81", "ab" + R},
      // EUC-JP: half-width katakana after 0x8E, JIS X 0212 after 0x8F, an ASCII byte given back.
      {"EUC-JP", "\x8e\xa1", "\xef\xbd\xa1"},
      {"EUC-JP", "\x8e>", R + ">"},
      {"EUC-JP", "\x8f\xa2\xaf", "\xcb\x98"},
      {"EUC-JP", "\x8f\xa1\xa1", R},
      {"EUC-JP", "\x8f\xa2>", R + ">"},
      {"EUC-JP", "\xa1\xa1", "\xe3\x80\x80"},
      {"EUC-JP", "\xa1>", R + ">"},
      {"EUC-JP", "\x8f\xa2", R},
      // ISO-2022-JP: the escapes switch between ASCII, JIS X 0201 Roman, katakana and JIS X 0208;
      // an ESC that starts no sequence is one error and the bytes after it are read again; two
      // escape sequences in a row are an error; a lead byte cut off by the end or an ESC is one.
      {"ISO-2022-JP", kEsc + "$B0!" + kEsc + "(Ba", "\xe4\xba\x9c" "a"},
      {"ISO-2022-JP", kEsc + ">", R + ">"},
      {"ISO-2022-JP", "a" + kEsc, "a" + R},
      {"ISO-2022-JP", kEsc + "$(D", R + "$(D"},
      {"ISO-2022-JP", kEsc + "$B" + kEsc + "(Bx", R + "x"},
      {"ISO-2022-JP", kEsc + "(J\\~a", "\xc2\xa5\xe2\x80\xbe" "a"},
      {"ISO-2022-JP", kEsc + "(I!", "\xef\xbd\xa1"},
      {"ISO-2022-JP", kEsc + "$B0", R},
      {"ISO-2022-JP", kEsc + "$B0" + kEsc + "(Bx", R + "x"},
      {"ISO-2022-JP", "\x0e\x0f\x80" "a", R + R + R + "a"},
      {"ISO-2022-JP", kEsc + kEsc + kEsc, R + R + R},
      // EUC-KR.
      {"EUC-KR", "\xa2\xe8]", R + "]"},
      {"EUC-KR", "\xb0\xa1", "\xea\xb0\x80"},
      {"EUC-KR", "\x81\x41", "\xea\xb0\x82"},
      {"EUC-KR", "\x81>", R + ">"},
      {"EUC-KR", "\x80\xff", R + R},
      {"EUC-KR", "\xb0", R},
      // Big5: four pointers stand for two code points.
      {"Big5", "\x81\xe9]", R + "]"},
      {"Big5", "\xa4\x40", "\xe4\xb8\x80"},
      {"Big5", "\xa4]", "\xe4\xb9\x9f"},
      {"Big5", "\x81@", R + "@"},
      {"Big5", "\x88\x62", "\xc3\x8a\xcc\x84"},
      {"Big5", "\x80\xa4", R + R},
      // gb18030: the four-byte ranges, their ends, a sequence that breaks off giving back all but
      // its first byte, one cut off by the end of the text being one error.
      {"gb18030", "\x81\x30\x81\x30", "\xc2\x80"},
      {"gb18030", "\x84\x31\xa4\x39", "\xef\xbf\xbf"},
      {"gb18030", "\x84\x31\xa5\x30", R},
      {"gb18030", "\x90\x30\x81\x30", "\xf0\x90\x80\x80"},
      {"gb18030", "\xe3\x32\x9a\x35", "\xf4\x8f\xbf\xbf"},
      {"gb18030", "\xe3\x32\x9a\x36", R},
      {"gb18030", "\x81\x35\xf4\x37", "\xee\x9f\x87"},
      {"gb18030", "\xa5\x39>", R + "9>"},
      {"gb18030", "\xa5\x39\x81>", R + "9" + R + ">"},
      {"gb18030", "\xa5\x39", R},
      {"gb18030", "\x80\xff", "\xe2\x82\xac" + R},
      {"gb18030", "\x81\x7f", R + "\x7f"},
      {"GBK", "\xa6\xd9", "\xef\xb8\x90"},  // as browsers decode it since GB18030-2022
      // Single-byte encodings: a table, no composition, U+FFFD where the index has nothing.
      {"windows-1258", "<o\xec", "<o\xcc\x81"},
      {"windows-874", "\xdb\xa1", R + "\xe0\xb8\x81"},
      {"ISO-8859-8-I", "\xe0", "\xd7\x90"},
      {"KOI8-U", "\xa4", "\xd1\x94"},
  };
  for (const Case& c : cases) {
    std::string utf8 = "untouched";
    ASSERT_TRUE(VsaLegacyDecode(c.encoding, c.in, &utf8)) << c.encoding;
    EXPECT_EQ(utf8, c.out) << c.encoding << " " << ::testing::PrintToString(c.in);
    EXPECT_LE(utf8.size(), 3 * c.in.size() + 3);
  }
  // Every legacy encoding a label names has its decoder, the single-byte ones a table each.
  for (const char* label :
       {"ibm866", "latin2", "latin3", "latin4", "cyrillic", "arabic", "greek", "hebrew", "logical", "latin6",
        "iso-8859-13", "iso-8859-14", "l9", "iso-8859-16", "koi8-r", "koi8-u", "mac", "tis-620", "cp1250",
        "cp1251", "latin1", "cp1253", "latin5", "cp1255", "cp1256", "cp1257", "cp1258", "x-mac-cyrillic", "gbk",
        "gb18030", "big5", "euc-jp", "iso-2022-jp", "sjis", "euc-kr"}) {
    EXPECT_TRUE(VsaHasLegacyDecoder(VsaEncodingOfLabel(label))) << label;
  }
  std::string utf8 = "untouched";
  for (const char* none : {"UTF-8", "UTF-16LE", "replacement", "x-user-defined", "shift_jis", ""}) {
    EXPECT_FALSE(VsaHasLegacyDecoder(none)) << none;
    EXPECT_FALSE(VsaLegacyDecode(none, "<p>", &utf8)) << none;
  }
  EXPECT_EQ(utf8, "untouched");
}

// The marks as a string: "x" for a marked byte, "." for any other.
std::string Marks(const char* encoding, const std::string& in, bool* any) {
  std::vector<uint64_t> bits;
  *any = VsaAsciiNotKept(encoding, in, &bits);
  std::string marks;
  for (size_t i = 0; i < in.size(); ++i) marks += (bits[i / 64] >> (i % 64) & 1) != 0 ? 'x' : '.';
  return marks;
}

TEST(LegacyDecoders, MarkTheAsciiBytesTheyDoNotGiveBack) {
  struct Case {
    const char* encoding;
    std::string in;
    std::string marks;
  } const cases[] = {
      {"Shift_JIS", "\x81]]>", ".x.."},
      {"Shift_JIS", "\x81\xe9]]>", "....."},
      {"Shift_JIS", "\xf9]", ".x"},
      {"Shift_JIS", "a\x81\x7f", "..."},
      {"Big5", "\xa4]]>", ".x.."},
      {"Big5", "\x81\xe9]]>", "....."},
      {"Big5", "\x81]", ".."},
      {"EUC-KR", "\x81\x41<", ".x."},
      {"EUC-KR", "\xa2\xe8]", "..."},
      {"EUC-JP", "\x8f\xa2\x41<", "...."},
      {"gb18030", "\x81\x30\x81\x30<", ".x.x."},
      {"gb18030", "\x84\x31\xa5\x30<", ".x.x."},  // an error of four bytes takes its digits
      {"gb18030", "\xa5\x39>", "..."},
      {"gb18030", "<\xa5\x39", "..x"},  // cut off by the end: one error
      {"gb18030", "\x81@<", ".x."},
      {"ISO-2022-JP", kEsc + "$B0!" + kEsc + "(Ba<", "xxxxxxxx.."},
      {"ISO-2022-JP", kEsc + ">", "x."},
      {"ISO-2022-JP", kEsc + "(J\\a~", "xxxx.x"},
      {"ISO-2022-JP", kEsc + "(I<" + kEsc + "(B<", "xxxxxxx."},
      {"ISO-2022-JP", kEsc + "$B" + kEsc + "(", "xxxxx"},  // the "(" is read again as a lead byte
  };
  for (const Case& c : cases) {
    bool any = false;
    EXPECT_EQ(Marks(c.encoding, c.in, &any), c.marks) << c.encoding << " " << ::testing::PrintToString(c.in);
    EXPECT_EQ(any, c.marks.find('x') != std::string::npos);
  }
  bool any = true;
  EXPECT_EQ(Marks("windows-1258", "<o\xec>", &any), "....");
  EXPECT_FALSE(any);
  std::vector<uint64_t> bits = {1};
  EXPECT_FALSE(VsaAsciiNotKept("UTF-8", "<p>", &bits));
  EXPECT_TRUE(bits.empty());
}

// The guessed readings group bytes as the decoding does: for every lead byte and every second
// byte followed by ASCII, the ASCII the decoding keeps is exactly the ASCII left unmarked.
TEST(LegacyDecoders, MarksAgreeWithTheDecodingForEveryPair) {
  for (const char* encoding : {"Shift_JIS", "EUC-JP", "ISO-2022-JP", "EUC-KR", "Big5", "gb18030"}) {
    for (unsigned lead = 0; lead <= 0xFF; ++lead) {
      for (unsigned trail = 0; trail <= 0xFF; ++trail) {
        std::string in = std::string(1, static_cast<char>(lead)) + static_cast<char>(trail) + "]\x30\x81\x30<";
        if (std::string(encoding) == "ISO-2022-JP") in = kEsc + "$B" + in;
        std::string utf8;
        ASSERT_TRUE(VsaLegacyDecode(encoding, in, &utf8));
        std::string kept;
        for (char c : utf8) {
          if (static_cast<unsigned char>(c) < 0x80) kept += c;
        }
        std::vector<uint64_t> bits;
        VsaAsciiNotKept(encoding, in, &bits);
        std::string unmarked;
        for (size_t i = 0; i < in.size(); ++i) {
          if (static_cast<unsigned char>(in[i]) < 0x80 && (bits[i / 64] >> (i % 64) & 1) == 0) unmarked += in[i];
        }
        ASSERT_EQ(kept, unmarked) << encoding << " " << lead << " " << trail;
      }
    }
  }
}

// Every decoder reads each byte a bounded number of times, escapes that name nothing and sequences
// that break off included. Processor time of this thread over paired runs (MedianThreadSeconds): a
// linear decoder grows about four times with the text, a quadratic one sixteen.
TEST(LegacyDecoders, StayLinearOnHostileInput) {
  struct Input {
    const char* encoding;
    std::string unit;
  } const inputs[] = {
      {"ISO-2022-JP", kEsc + "$" + kEsc + "(" + kEsc},
      {"ISO-2022-JP", kEsc + "$B!" + kEsc + "(B" + kEsc + "(J\\"},
      {"gb18030", "\x81\x30\x81<\x81\x30\x81\x30\xa5"},
      {"EUC-JP", "\x8f\xa2<\x8e>"},
      {"Shift_JIS", "\x81\xe9\x81]\xf0<"},
      {"Big5", "\x88\x62\x81@"},
  };
  for (const Input& in : inputs) {
    SCOPED_TRACE(in.encoding);
    std::string quarter, full;
    for (int i = 0; i < 20000; ++i) quarter += in.unit;
    for (int i = 0; i < 4; ++i) full += quarter;
    const auto [quarterSeconds, fullSeconds] =
        qf::testing::MedianThreadSeconds(quarter, full, 7, [&](const std::string& text) {
          std::string utf8;
          std::vector<uint64_t> bits;
          VsaLegacyDecode(in.encoding, text, &utf8);
          VsaAsciiNotKept(in.encoding, text, &bits);
        });
    EXPECT_LT(fullSeconds, 10 * quarterSeconds) << "four times the text cost " << fullSeconds / quarterSeconds
                                                << " times the work (" << fullSeconds << " s)";
  }
}

// A page that declares nothing is read as well in the encodings a browser may guess for it, each
// with the ASCII bytes its decoder takes into a character set apart: by the decoders themselves,
// so Big5 takes the "~" after 0x8E (a character there) and gives back the "]" after 0x81 (an
// error), where gb18030 takes both.
TEST(LegacyDecoders, TheGuessedReadingsGroupBytesAsTheDecodersDo) {
  const std::string big5Line = "\xb3\x5c\xa5\x5c\xbb\x5c\xa4\xa4\xa4\xe5\xa4\xe5\xa5\xbb\xa1" "C";
  const std::string page = "<html><body><p>" + big5Line + "</p><p>" + big5Line + "</p><p>a\x8e~b\x81]c</p></body></html>";
  const size_t tilde = page.find('~');
  const size_t bracket = page.find(']');
  bool sawBig5 = false;
  bool sawGb18030 = false;
  for (const VsaPageReading& r : VsaOtherPageReadings(page)) {
    if (r.encoding == "Big5") {
      sawBig5 = true;
      EXPECT_EQ(r.text[tilde], '\x80');
      EXPECT_EQ(r.text[bracket], ']');
    } else if (r.encoding == "gb18030") {
      sawGb18030 = true;
      EXPECT_EQ(r.text[tilde], '\x80');
      EXPECT_EQ(r.text[bracket], '\x80');
    }
  }
  EXPECT_TRUE(sawBig5);
  EXPECT_TRUE(sawGb18030);
}

// ---- Through the buffer scan ----------------------------------------------------------------------

constexpr char kHandler[] = "Active content found (EventHandler)";

std::string Page(const std::string& head, const std::string& body) {
  return "<!DOCTYPE html>\n<html><head>" + head + "<title>Report</title></head><body>\n" + body +
         "\n</body></html>\n";
}

std::string Meta(const std::string& label) { return "<meta charset=\"" + label + "\">"; }

// An SVG CDATA section holding `trick` before its "]]>", then an img. Where the decoder takes
// `trick` as one error the section ends and the img runs; where it takes the "]" into a character
// the section runs on to the end and the img is text.
std::string Cdata(const std::string& trick, const std::string& close = "]]>") {
  return "<svg><desc><![CDATA[x" + trick + close + "</desc></svg><img src=x onerror=alert(1)>";
}

// Native text of each multi-byte encoding, pairs with ASCII second bytes ("\\", "]", "@") included.
const std::string kShiftJisText =
    "\x95\x5c\x8e\xa6\x83\x5c\x83t\x83g\x81]\x93\xfa\x96{\x8c\xea\x82\xcc\x83" "e\x83L\x83X\x83g\x82\xc5\x82\xb7\x81"
    "B\x81u\x97\x5c\x92\xe8\x81v";
const std::string kEucJpText =
    "\xc9\xbd\xbc\xa8\xa5\xbd\xa5\xd5\xa5\xc8\xc6\xfc\xcb\xdc\xb8\xec\xa4\xce\xa5\xc6\xa5\xad\xa5\xb9\xa5\xc8\xa4\xc7"
    "\xa4\xb9\xa1\xa3\xa1\xd6\xcd\xbd\xc4\xea\xa1\xd7";
const std::string kIso2022JpText = "\x1b$BI=<(%=%U%HF|K\x5c" "8l$N%F%-%9%H$G$9!#\x1b(B";
const std::string kEucKrText =
    "\xc7\xd1\xb1\xb9\xbe\xee \xc5\xd8\xbd\xba\xc6\xae\xc0\xd4\xb4\xcf\xb4\xd9. \xa1\xb8\xbe\xc8\xb3\xbb\xa1\xb9";
const std::string kBig5Text = "\xb3\x5c\xa5\x5c\xbb\x5c\xa4\xa4\xa4\xe5\xa4\xe5\xa5\xbb\xa1" "C\xa1u\xbb\xa1\xa9\xfa\xa1v";
const std::string kGbkText = "\x81@\x81\x5c\xd6\xd0\xce\xc4\xce\xc4\xb1\xbe\xa1\xa3\xa1\xb8\xcb\xb5\xc3\xf7\xa1\xb9";
const std::string kGb18030Text = "\x81@\xd6\xd0\xce\xc4\xce\xc4\xb1\xbe\xa2\xe3\x95" "2\x82" "6\xa1\xa3";

std::vector<MarkupConstruction> DecoderConstructions() {
  const std::string sjisPragma = "<meta http-equiv=\"Content-Type\" content=\"text/html; charset=Shift_JIS\">";
  const std::string sjisXml = "<?xml version=\"1.0\" encoding=\"Shift_JIS\"?>\n";
  const std::string w1258 = Meta("windows-1258") + "<style>@keyframes x{}</style>";
  const std::string animated = " style=\"animation:x 1s\" onanimationstart=alert(1)>x</o\xec>";
  const std::string end = Page(Meta("iso-2022-jp"), "<p>x</p>");
  const std::string gbEnd = Page(Meta("gb18030"), "<p>x</p>");
  const auto clean = [](const char* label, const std::string& text) {
    return Page(Meta(label), "<p>" + text + "</p>\n<p>[" + text + "] a]b</p>\n<svg><text>" + text + "</text></svg>");
  };
  return {
      // An invalid pair before "]]>" is one error: the section ends there. The twins take the
      // "]" into a character (or hold no "]]>"), so the img is text.
      {"Shift_JIS: an invalid pair before ]]>", "page.html", Page(Meta("shift_jis"), Cdata("\x81\xe9")), -3, kHandler},
      {"Shift_JIS: a lead byte that takes the ]", "page.html", Page(Meta("shift_jis"), Cdata("\x81")), 0, nullptr},
      {"Shift_JIS by http-equiv: an invalid pair", "page.html", Page(sjisPragma, Cdata("\x81\xe9")), -3, kHandler},
      {"Shift_JIS by http-equiv: the twin", "page.html", Page(sjisPragma, Cdata("\x81")), 0, nullptr},
      {"Shift_JIS by an XML declaration: an invalid pair", "page.html", sjisXml + Page("", Cdata("\x81\xe9")), -3,
       kHandler},
      {"Shift_JIS by an XML declaration: the twin", "page.html", sjisXml + Page("", Cdata("\x81")), 0, nullptr},
      {"Big5: an invalid pair before ]]>", "page.html", Page(Meta("big5"), Cdata("\x81\xe9")), -3, kHandler},
      {"Big5: a lead byte that takes the ]", "page.html", Page(Meta("big5"), Cdata("\xa4")), 0, nullptr},
      {"EUC-KR: an invalid pair before ]]>", "page.html", Page(Meta("euc-kr"), Cdata("\xa2\xe8")), -3, kHandler},
      {"EUC-KR: the same pair, no ]]>", "page.html", Page(Meta("euc-kr"), Cdata("\xa2\xe8", "] ]>")), 0, nullptr},
      // An accent byte after a letter is a character of its own: "<o" opens an element.
      {"windows-1258: a letter and an accent open an element", "page.html", Page(w1258, "<o\xec" + animated), -3,
       kHandler},
      {"windows-1258: the twin with a blank after <", "page.html", Page(w1258, "< o\xec" + animated), 0, nullptr},
      // A sequence cut off at the end is one U+FFFD and the ">" after it closes the img.
      {"ISO-2022-JP: an ESC before the last >", "page.html", end + "<img src=x onerror=alert(1) \x1b>", -3, kHandler},
      {"ISO-2022-JP: the img never closed", "page.html", end + "<img src=x onerror=alert(1) \x1b", 0, nullptr},
      {"gb18030: a broken four-byte sequence before the last >", "page.html",
       gbEnd + "<img src=x onerror=alert(1) \xa5\x39>", -3, kHandler},
      {"gb18030: the img never closed", "page.html", gbEnd + "<img src=x onerror=alert(1) \xa5\x39", 0, nullptr},
      // Clean pages of native text in every multi-byte encoding.
      {"clean Shift_JIS", "page.html", clean("shift_jis", kShiftJisText), 0, nullptr},
      {"clean EUC-JP", "page.html", clean("euc-jp", kEucJpText), 0, nullptr},
      {"clean ISO-2022-JP", "page.html", clean("iso-2022-jp", kIso2022JpText), 0, nullptr},
      {"clean EUC-KR", "page.html", clean("euc-kr", kEucKrText), 0, nullptr},
      {"clean Big5", "page.html", clean("big5", kBig5Text), 0, nullptr},
      {"clean GBK", "page.html", clean("gbk", kGbkText), 0, nullptr},
      {"clean gb18030", "page.html", clean("gb18030", kGb18030Text), 0, nullptr},
  };
}

TEST_F(ContentScan, PagesAreDecodedAsTheBrowsersDecoderDecodesThem) {
  expectConstructions(DecoderConstructions());
}

}  // namespace
}  // namespace qf::coretest
