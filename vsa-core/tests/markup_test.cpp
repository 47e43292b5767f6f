// The markup scanner: tags as the checks see them, isolated keywords and character references.
#include "content/markup.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Every tag getNextTag yields from text, in order.
std::vector<std::string> tags(const std::string& text, uint64_t capacity = 4095) {
  std::vector<std::string> out;
  char* buffer = static_cast<char*>(std::malloc(capacity + 1));
  uint64_t pos = 0, count = 0;
  while (pos < text.size()) {
    const int r = getNextTag(text.data(), text.size(), &pos, &buffer, &count, capacity);
    if (r != 1) break;
    out.emplace_back(buffer, count);
  }
  std::free(buffer);
  return out;
}

std::string decode(const std::string& s) {
  std::string copy = s;
  const size_t n = DecodeHtmlEntities(copy.data(), nullptr);
  EXPECT_LE(n, s.size());
  return copy.substr(0, n);
}

TEST(GetNextTag, FindsTagsAsTheChecksSeeThem) {
  using V = std::vector<std::string>;
  struct Case {
    const char* text;
    V expected;
  } cases[] = {
      {"x<a>y<b c=d>", V{"<a>", "<b c=d>"}},
      {"<a title=\"x>y\">", V{"<a title=\"x>y\">"}},              // ">" in quotes does not end it
      {"<a t=\"x\\\">y\">", V{"<a t=\"x\\\">y\">"}},              // an escaped quote does not toggle
      {"<a\tb\fc>", V{"<a\tb\fc>"}},                               // tab and form feed are kept
      {"<img src=x\nonerror=alert(1)>", V{"<img src=x onerror=alert(1)>"}},  // a line end is a blank
      {"<img src=x\r\nonerror=1>", V{"<img src=x onerror=1>"}},
      {"<a <b>", V{"<a b>"}},                                      // a second "<" is dropped
      {"<a title=\"\xc3\xa9\" onclick=x>", V{"<a title=\"\xc3\xa9\" onclick=x>"}},  // UTF-8 is text
      {"<a \x01 b><c>", V{"<c>"}},                                 // a control byte discards the tag
      {"<a \x01\"open><c>", V{"<c>"}},                             // also with an open quote
      {"<!-- <hidden> - <found>", V{"<found>"}},                   // comments resume at a hyphen
      {"<!--<x>", V{}},
      {"<a><unterminated", V{"<a>"}},
  };
  for (const Case& c : cases) EXPECT_EQ(tags(c.text), c.expected) << c.text;
}

TEST(GetNextTag, GrowsForLongTagsAndShrinksAfterADiscard) {
  const std::string longTag = "<a " + std::string(10000, 'x') + ">";
  const auto found = tags(longTag + "<b \x02" + std::string(9000, 'y') + "<c>");
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found[0], longTag);
  EXPECT_EQ(found[1], "<c>");
}

TEST(GetNextTag, RefusesAMissingBuffer) {
  uint64_t pos = 0, count = 0;
  char* none = nullptr;
  EXPECT_EQ(getNextTag("<a>", 3, &pos, &none, &count, 4095), -1);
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
      {"&AMP;", "&AMP;"},                // names are case-sensitive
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
      {"&#115", "&#115"},                // no ";"
  };
  for (const Case& c : cases) EXPECT_EQ(decode(c.in), c.out) << c.in;
}

TEST(DecodeHtmlEntities, IsLinearOnReferenceFloods) {
  std::string flood;
  for (int i = 0; i < 200000; ++i) flood += "&#";
  EXPECT_EQ(decode(flood), flood);
  std::string amps(1 << 20, '&');
  EXPECT_EQ(decode(amps), amps);
}

}  // namespace
