// The content checks of MIME handling on their own: the sniffer of secure MIME mode, the XML
// heuristic, the bank, KEYENCE and base64 recognisers with the base64 codec, the list matcher and
// MimeFilter, the content codes and the archive types.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "alloc.h"
#include "content/base64.h"
#include "content/mime_policy.h"
#include "content/mime_sniff.h"
#include "content/recognisers.h"
#include "content/xml_validate.h"
#include "settings.h"

namespace {

const uint8_t* bytes(const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); }

std::string sniff(const std::string& s) {
  // An exact-size copy, so that any read past the object shows under ASan.
  const std::vector<uint8_t> copy(s.begin(), s.end());
  const char* type = MimeSniff(copy.data(), copy.size());
  return type ? type : "(none)";
}

// The text as UTF-16 code units in the given byte order.
std::string utf16(const std::string& text, bool bigEndian) {
  std::string out;
  for (char c : text) {
    if (bigEndian) out.push_back('\0');
    out.push_back(c);
    if (!bigEndian) out.push_back('\0');
  }
  return out;
}

TEST(MimeSniff, TablesInTheirOrder) {
  struct Case {
    std::string data;
    const char* type;
  };
  const std::string riff4 = std::string("RIFF") + std::string("\x10\x20\x30\x40", 4);
  const Case cases[] = {
      {"", "text/plain"},
      {"  <html>", "text/html"},
      {"<hTmL lang=en>", "text/html"},
      {"<!doctype html>", "text/html"},
      {"<HTML", "text/plain"},  // the pattern ends the header: no terminating byte
      {"<html\t", "text/html"},  // a tab ends a tag here
      {"<br>", "text/html"},
      {"<bR>", "text/html"},
      {"<b>", "text/html"},
      {"<!-- x -->", "text/html"},
      {"<a href=x>", "text/html"},
      {"<abbr>", "text/plain"},
      {"\n\r <?xml version='1.0'?>", "text/xml"},
      {"<?xml", "text/xml"},  // no terminator needed
      {"%PDF-1.7", "application/pdf"},
      {" %PDF-1.7", "text/plain"},
      {"\xEF\xBB\xBF<html>", "text/plain"},
      {"\xFF\xFEh\0i\0", "text/plain"},
      {"\xFE\xFF\0h\0i", "text/plain"},
      {"%!PS-Adobe-3.0", "application/postscript"},
      {std::string("OggS\0", 5), "application/ogg"},
      {riff4 + "WAVEfmt ", "audio/x-wave"},
      {riff4 + "WEBPVP8 ", "image/webp"},
      {"\x1A\x45\xDF\xA3", "video/webm"},
      {std::string("Rar!\x1A\x07\0", 7), "application/x-rar-compressed"},
      {std::string("Rar \x1A\x07\0", 7), "application/octet-stream"},
      {"PK\x03\x04", "application/zip"},
      {"\x1F\x8B\x08", "application/x-gzip"},
      {"GIF87a", "image/gif"},
      {"GIF89a", "image/gif"},
      {"\x89PNG\r\n\x1A\n", "image/png"},
      {"\xFF\xD8\xFF\xE0", "image/jpeg"},
      {"BM6", "image/bmp"},
      {std::string("\0\0\1\0", 4), "image/vnd.microsoft.icon"},
      {"plain words \x1B with an escape", "text/plain"},
      {std::string("plain\0words", 11), "application/octet-stream"},
      {std::string(1024, 'a') + std::string("\0", 1), "text/plain"},  // beyond the header
      {std::string(1020, ' ') + "<html>", "text/plain"},                 // the terminator lies beyond it
      {std::string("MZ\x90\0\x03", 5), "application/octet-stream"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.data.substr(0, 20));
    EXPECT_EQ(sniff(c.data), c.type);
  }
  EXPECT_STREQ(MimeSniff(nullptr, 10), "text/plain");
}

// Compound documents, TIFF and RTF, which the web's tables lack: each row takes its whole
// signature at the first byte and nothing more, and comes after every other table.
TEST(MimeSniff, DocumentRowsAfterTheWebsTables) {
  struct Case {
    std::string data;
    const char* type;
  };
  const std::string cfb("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1", 8);
  const std::string nul(1, '\0');
  const Case cases[] = {
      {cfb, "application/x-ole-storage"},
      {cfb + std::string(504, '\0'), "application/x-ole-storage"},
      {cfb.substr(0, 7), "application/octet-stream"},  // a truncated signature is only binary data
      {cfb.substr(0, 7) + "\xE0", "application/octet-stream"},
      {" " + cfb, "application/octet-stream"},  // no whitespace is skipped
      {"II*" + nul, "image/tiff"},
      {"MM" + nul + "*", "image/tiff"},
      {"II*" + nul + "\x08" + nul + nul + nul, "image/tiff"},  // a header alone
      {"MM" + nul + "*" + nul + nul + nul + "\x08", "image/tiff"},
      {"II*", "text/plain"},
      {"MM" + nul + "+", "application/octet-stream"},
      {"II" + nul + "*", "application/octet-stream"},  // the byte orders do not mix
      {"{\\rtf", "text/rtf"},
      {"{\\rtf1\\ansi\\ansicpg1252\\deff0{\\fonttbl{\\f0 Arial;}}\\pard Hello\\par}", "text/rtf"},
      {"{\\rtf1" + nul + "\x01", "text/rtf"},  // the row decides before the text-or-binary test
      {"{\\rt", "text/plain"},
      {"{\\RTF1", "text/plain"},
      {" {\\rtf1", "text/plain"},
      {"\xEF\xBB\xBF{\\rtf1", "text/plain"},  // a byte-order mark is decided first
      {"%PDF-1.4 " + cfb, "application/pdf"},
      {"MZ\x90" + nul + "\x03" + nul + nul + nul + "{\\rtf", "application/octet-stream"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.data.substr(0, 20));
    EXPECT_EQ(sniff(c.data), c.type);
  }
}

TEST(XmlValidate, FirstElementAndItsClosingTag) {
  struct Case {
    std::string data;
    int rc;
    const char* mime;  // after the call
  };
  const Case cases[] = {
      {"<?xml version=\"1.0\"?><a>", 0, "application/xml"},
      {"<HTML lang=\"de\"><body>", 2, "text/html"},
      {"<svg width=\"10\"></svg>", 3, "image/svg"},
      {"<note to=\"x\">text</NOTE>", 0, "application/xml"},
      {"<note>text</no te>", 0, "application/xml"},  // a blank inside the tag, within its span
      {"<note>text</note", 1, "keep/me"},             // the last byte is never looked at
      {"<note>text</other>", 1, "keep/me"},
      {"\r\n<?xml version=\"1.0\"?>", 1, "keep/me"},
      {"\n<?xml version=\"1.0\"?>", 0, "application/xml"},  // a single leading byte is not looked at
      {"\xEF\xBB\xBF<?xml version=\"1.0\"?>", 1, "keep/me"},
      {"<a\tb></a>", 1, "keep/me"},
      {"no markup at all", 1, "keep/me"},
      {std::string(1100, 'x') + "<a></a>", 1, "keep/me"},  // the first element starts too late
      {"<b>bold</b>", 0, "application/xml"},
      {"", 1, "keep/me"},
      {"<", 1, "keep/me"},
      {"<a", 1, "keep/me"},
      {"<" + std::string(2000, 'n') + ">x</" + std::string(2000, 'n') + ">", 1, "keep/me"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.data.substr(0, 30));
    char mime[1024] = "keep/me", description[1024] = "kept";
    // An exact-size copy, so that any read past the object shows under ASan.
    std::vector<uint8_t> data(c.data.begin(), c.data.end());
    EXPECT_EQ(QFValidateXMLBuffer(data.data(), data.size(), mime, description), c.rc);
    EXPECT_STREQ(mime, c.mime);
    if (c.rc == 1) {
      EXPECT_STREQ(description, "kept");
    }
  }
}

TEST(Recognisers, BankStatements) {
  const std::string bai = "01,A,B/\r\n02,C/\n03,D/\n16,not counted/\n98,E/\n99,F/\n";
  EXPECT_EQ(IsBAI(bytes(bai), bai.size()), 1);
  const std::string four = "01,A/\n02,B/\n03,C/\n16,D/\n49,E/\n88,F/\n98,G\n99,H/\n";
  EXPECT_EQ(IsBAI(bytes(four), four.size()), 0);
  std::string cut = bai;
  cut[cut.find("99,")] = '\0';
  EXPECT_EQ(IsBAI(bytes(cut), cut.size()), 0);
  EXPECT_EQ(IsBAI(nullptr, 0), 0);

  const std::string mt940 = ":20:REF\r\n:25:ACCOUNT\r\n:28C:1/1\r\n:60F:C1\r\n:62F:C2\r\n";
  EXPECT_EQ(IsMT940(bytes(mt940), mt940.size(), 0), 1);
  const std::string lacking = ":20:REF\r\n:25:ACCOUNT\r\n:28C:1/1\r\n";
  EXPECT_EQ(IsMT940(bytes(lacking), lacking.size(), 0), 0);
  for (bool big : {false, true}) {
    const std::string wide = utf16(mt940, big);
    EXPECT_EQ(IsMT940(bytes(wide), wide.size(), 1), 1);
    EXPECT_EQ(IsMT940(bytes(wide), wide.size(), 0), 0);
  }
  const std::string cfonb = "0130002 ACCOUNT\n0430002 LINE\n0730002 BALANCE\n";
  EXPECT_EQ(IsCFONB(bytes(cfonb), cfonb.size(), 0), 1);
  const std::string noBalance = "0130002 ACCOUNT\n0430002 LINE\n";
  EXPECT_EQ(IsCFONB(bytes(noBalance), noBalance.size(), 0), 0);
  const std::string wideCfonb = utf16(cfonb, false);
  EXPECT_EQ(IsCFONB(bytes(wideCfonb), wideCfonb.size(), 1), 1);
}

TEST(Recognisers, KeyenceFiles) {
  std::string mha(81, 'x');
  mha.replace(76, 4, "BM6l");
  char mime[1024] = "application/octet-stream", description[1024] = "data";
  EXPECT_EQ(IsKeyenceFile(bytes(mha), 80, mime, description), 0);  // bytes 76 to 79 are not enough
  EXPECT_EQ(IsKeyenceFile(bytes(mha), mha.size(), mime, description), 1);
  EXPECT_STREQ(mime, "application/x-keyence");
  EXPECT_STREQ(description, "KEYENCE Marking Builder .MHA");

  const std::string mhl("\x06\x02\x01\x01\x24rest", 9);
  std::strcpy(mime, "application/octet-stream");
  std::strcpy(description, "Microsoft a.out executable");
  EXPECT_EQ(IsKeyenceFile(bytes(mhl), mhl.size(), mime, description), 1);
  EXPECT_STREQ(description, "KEYENCE Marking Builder .MHL");
  std::strcpy(mime, "Application/octet-stream");  // the type must be exactly this one
  std::strcpy(description, "Microsoft a.out executable");
  EXPECT_EQ(IsKeyenceFile(bytes(mhl), mhl.size(), mime, description), 0);
  EXPECT_EQ(IsKeyenceFile(bytes(mhl), 3, mime, description), 0);
}

TEST(Recognisers, Base64TestAndCodec) {
  struct Case {
    std::string data;
    int rc;
  };
  const Case cases[] = {
      {"", 1},
      {"QUJD\r\nREVG\tR0g=", 1},
      {"abc def", 0},
      {"abc\x80", 0},
      {std::string("abc=\0\xff\x01", 7), 1},
      {std::string("ab\0c", 4), 0},
  };
  for (const Case& c : cases) EXPECT_EQ(is_base64(bytes(c.data), c.data.size()), c.rc) << c.data;

  // The codec against the RFC 4648 test vectors, both ways.
  const std::pair<std::string, std::string> vectors[] = {{"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},
                                                         {"foo", "Zm9v"},  {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="},
                                                         {"foobar", "Zm9vYmFy"}};
  for (const auto& [plain, encoded] : vectors) {
    char out[16];
    ASSERT_EQ(Base64Encode(bytes(plain), plain.size(), out, encoded.size() + 1), 1);
    EXPECT_EQ(std::string(out), encoded);
    EXPECT_EQ(Base64Encode(bytes(plain), plain.size(), out, encoded.size()), 0);  // no room for the end
    uint8_t decoded[16];
    const int64_t n = Base64Decode(encoded.data(), encoded.size(), decoded, sizeof decoded);
    ASSERT_EQ(n, static_cast<int64_t>(plain.size()));
    EXPECT_EQ(std::string(reinterpret_cast<char*>(decoded), static_cast<size_t>(n)), plain);
  }
  uint8_t out[3];
  EXPECT_EQ(Base64DecodeBlock("Zm9v", out), 3);
  EXPECT_EQ(Base64DecodeBlock("Zg==", out), 1);
  EXPECT_EQ(Base64DecodeBlock("Z=g=", out), 0);  // padding only at the end
  EXPECT_EQ(Base64DecodeBlock("Zm9*", out), 0);
  EXPECT_EQ(Base64CharValue('/'), 63);
  EXPECT_EQ(Base64CharValue('='), -1);
  // Line breaks and other bytes between the characters are skipped; the capacity is respected.
  const std::string wrapped = "Zm9v\r\nYmFy\n";
  uint8_t small[5];
  EXPECT_EQ(Base64Decode(wrapped.data(), wrapped.size(), small, sizeof small), -1);
  uint8_t big[8];
  EXPECT_EQ(Base64Decode(wrapped.data(), wrapped.size(), big, sizeof big), 6);
}

TEST(MimePolicy, ListMatcher) {
  EXPECT_EQ(VsaFindWildInList("*.pdf *.docx", 12, ".PDF"), 1);
  EXPECT_EQ(VsaFindWildInList("*.pdf;;  *.docx", 15, ".docx"), 1);
  EXPECT_EQ(VsaFindWildInList("*.pdf *.docx", 6, ".docx"), 0);  // only the first bytes count
  EXPECT_EQ(VsaFindWildInList("application/?df", 15, "application/pdf"), 1);
  EXPECT_EQ(VsaFindWildInList("*.pdf", 0, ".pdf"), 0);
  EXPECT_EQ(VsaFindWildInList("*.pdf", 100, ".pdf"), 1);  // a length beyond the text stops at its end
  VsaFailAllocationAfter(0);
  EXPECT_EQ(VsaFindWildInList("*.pdf", 5, ".pdf"), -1);
  VsaFailAllocationAfter(-1);
}

class MimeFilterTest : public ::testing::Test {
 protected:
  void SetUp() override { VsaSetDefaults(); }
  void TearDown() override { VsaFailAllocationAfter(-1); }
  int filter(uint64_t length, const char* extension, const char* mime) {
    text_[0] = '\0';
    return MimeFilter(nullptr, &options_, length, extension, mime, text_);
  }
  VsaScanOptions options_{};
  char text_[MIME_FILTER_TEXT_SIZE] = {};
};

TEST_F(MimeFilterTest, ListsInTheirOrder) {
  struct Case {
    const char* what;
    const char* extAllow;
    const char* extBlock;
    const char* mimeAllow;
    const char* mimeBlock;
    uint64_t length;
    const char* extension;
    const char* mime;
    int rc;
    const char* text;
  };
  const Case cases[] = {
      {"allowed extension", "*.pdf *.docx", nullptr, nullptr, nullptr, 10, ".pdf", "application/pdf", 0, ""},
      {"extension not allowed", "*.pdf *.docx", nullptr, nullptr, nullptr, 10, ".exe", "application/x-dosexec", -6,
       "File extension .exe not allowed"},
      {"no extension passes both extension lists", "*.pdf", "*.exe", nullptr, nullptr, 10, "", "text/plain", 0, ""},
      {"forbidden extension", nullptr, ".exe;.com", nullptr, nullptr, 10, ".com", "application/x-dosexec", -6,
       "File extension .com forbidden"},
      {"MIME type blocked", nullptr, nullptr, nullptr, "application/x-dosexec", 10, ".txt", "application/x-dosexec",
       -6, "MIME type application/x-dosexec blocked"},
      {"the allow list blocks first", nullptr, nullptr, "application/pdf", "application/x-dosexec", 10, ".txt",
       "application/x-dosexec", -6, "MIME type application/x-dosexec not allowed"},
      {"an empty MIME type skips the MIME lists", nullptr, nullptr, "application/pdf", "*", 10, ".txt", "", 0, ""},
      {"extension lists before MIME lists", nullptr, "*.txt", nullptr, "text/*", 10, ".txt", "text/plain", -6,
       "File extension .txt forbidden"},
      {"a 4-byte object is filtered", nullptr, "*.txt", nullptr, nullptr, 4, ".txt", "text/plain", -6,
       "File extension .txt forbidden"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    options_ = VsaScanOptions{};
    options_.extAllowList = c.extAllow != nullptr;
    options_.extAllow = c.extAllow;
    options_.extBlockList = c.extBlock != nullptr;
    options_.extBlock = c.extBlock;
    options_.mimeAllowList = c.mimeAllow != nullptr;
    options_.mimeAllow = c.mimeAllow;
    options_.mimeBlockList = c.mimeBlock != nullptr;
    options_.mimeBlock = c.mimeBlock;
    EXPECT_EQ(filter(c.length, c.extension, c.mime), c.rc);
    EXPECT_STREQ(text_, c.text);
  }
  // A list that is switched off, or empty, is not applied.
  options_ = VsaScanOptions{};
  options_.extBlock = "*.txt";
  options_.mimeBlockList = 1;
  options_.mimeBlock = "";
  EXPECT_EQ(filter(10, ".txt", "text/plain"), 0);
}

TEST_F(MimeFilterTest, ShortObjectsAndListErrors) {
  options_.extBlockList = 1;
  options_.extBlock = "*";
  options_.mimeBlockList = 1;
  options_.mimeBlock = "*";
  gSettings.shortFileMimeMode = VSA_SHORT_DISABLED;
  for (uint64_t length : {0u, 1u, 2u, 3u}) EXPECT_EQ(filter(length, ".txt", "text/plain"), 0) << length;
  EXPECT_EQ(filter(4, ".txt", "text/plain"), -6);
  gSettings.shortFileMimeMode = VSA_SHORT_MAGIC;
  for (uint64_t length : {0u, 1u, 2u, 3u}) EXPECT_EQ(filter(length, ".txt", "text/plain"), -6) << length;
  // No memory for a list copy: the filter cannot tell, and says so.
  VsaFailAllocationAfter(0);
  EXPECT_EQ(filter(10, ".txt", "text/plain"), 13);
  VsaFailAllocationAfter(-1);
}

TEST(MimePolicy, ContentCodesAndArchiveTypes) {
  struct Case {
    const char* mime;
    int32_t code;
    bool archive;
  };
  const Case cases[] = {
      {"text/plain", 0, false},
      {"text/html", 1, false},
      {"application/pdf", 505, false},
      {"application/zip", 602, true},
      {"application/x-dosexec", 507, false},
      {"application/x-gzip", 604, true},
      {"application/x-gzip-compressed", 500, true},  // an archive type by substring, not in the table
      {"video/x-DivX-3", 300, false},
      {"video/x-divx-3", 500, false},  // the table compares exactly
      {"APPLICATION/ZIP", 500, true},
      {"application/sar", 500, true},
      {"application/vnd.ms-excel", 500, true},
      {"application/x-7z-compressed", 500, true},
      {"model/vrml", 901, false},
      {"", 500, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mime);
    EXPECT_EQ(VsaMimeResultCode(c.mime), c.code);
    EXPECT_EQ(VsaIsArchiveMimeType(c.mime), c.archive);
  }
  EXPECT_EQ(VsaMimeResultCode(nullptr), 500);
  EXPECT_FALSE(VsaIsArchiveMimeType(nullptr));
}

}  // namespace
