// The INI reader: separators, comments, continuation lines, section headers, error lines, long
// lines and line ends.
#include "runtime/config.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// One call of the handler: section, name and value, compared field by field so a whole expected
// list can be matched in one EXPECT_EQ.
struct Pair {
  std::string section, name, value;
  bool operator==(const Pair&) const = default;
};

// Keeps every pair in the order the parser hands it over; with reject set, the handler refuses
// each pair, which the parser counts as an error on that pair's line.
struct Recorder {
  std::vector<Pair> pairs;
  bool reject = false;
};

// The handler given to the parser: the strings are copied into the Recorder, and 1 accepts the
// pair while 0 rejects it.
int record(void* user, const char* section, const char* name, const char* value) {
  auto* r = static_cast<Recorder*>(user);
  r->pairs.push_back({section, name, value});
  return r->reject ? 0 : 1;
}

// Reads the text from memory through fmemopen, so no file is needed. The parser returns 0 when
// every line was read, else the number of the first line in error.
int parse(const std::string& text, Recorder& r) {
  FILE* f = fmemopen(const_cast<char*>(text.data()), text.size(), "r");
  const int rc = IniParseStream(f, record, &r);
  fclose(f);
  return rc;
}

struct Case {
  const char* input;
  std::vector<Pair> pairs;
  int result;
};

TEST(IniParse, Dialect) {
  const Case cases[] = {
      {"[S]\nKEY = value\nKEY2:value2\n", {{"S", "KEY", "value"}, {"S", "KEY2", "value2"}}, 0},
      {"[S]\nA:B=C\n", {{"S", "A:B", "C"}}, 0},
      {"[S]\nKEY = 1 ; note\n", {{"S", "KEY", "1 ; note"}}, 0},
      {"[S]\nKEY ; x = 1\n", {}, 2},
      {"[S]\nKEY =\n   more\n", {{"S", "KEY", "more"}}, 0},
      {"[S]\n  indented = pair\n", {{"S", "indented", "pair"}}, 0},
      {"[S]\nK = a\n  [not a header]\n  ;not a comment\n", {{"S", "K", "a"}, {"S", "K", "[not a header]"}, {"S", "K", ";not a comment"}}, 0},
      {"[ SCAN ]\nK=v\n", {{" SCAN ", "K", "v"}}, 0},
      {"[A]\n[SCAN\nK=v\n", {{"A", "K", "v"}}, 2},
      {"[A] trailing text\nK=v\n", {{"A", "K", "v"}}, 0},
      {"K=before any section\n", {{"", "K", "before any section"}}, 0},
      {"# comment\n  # indented comment\n; semi\n\n[S]\nK=v\n", {{"S", "K", "v"}}, 0},
      {"[S]\nK=v\n# comment\n  continued\n", {{"S", "K", "v"}, {"S", "K", "continued"}}, 0},
      {"[S]\nno separator\nK=v\n", {{"S", "K", "v"}}, 2},
      {"\xEF\xBB\xBF[S]\nK=v\n", {{"", "K", "v"}}, 1},
  };
  // A fresh Recorder per case, so pairs of one input never count for the next.
  for (const auto& c : cases) {
    Recorder r;
    EXPECT_EQ(parse(c.input, r), c.result) << c.input;
    EXPECT_EQ(r.pairs, c.pairs) << c.input;
  }
}

TEST(IniParse, CrLfReadsLikeLf) {
  Recorder lf, crlf;
  EXPECT_EQ(parse("[INIT]\nA = 1\nB=two words\n  cont\n", lf), 0);
  EXPECT_EQ(parse("[INIT]\r\nA = 1\r\nB=two words\r\n  cont\r\n", crlf), 0);
  EXPECT_EQ(lf.pairs, crlf.pairs);
  ASSERT_EQ(crlf.pairs.size(), 3u);
  EXPECT_EQ(crlf.pairs[2].value, "cont");
}

TEST(IniParse, FirstErrorLineIsReportedAndParsingGoesOn) {
  Recorder r;
  r.reject = true;
  EXPECT_EQ(parse("[S]\nA=\nbad line\nB=1\nC=2\n", r), 3);
  EXPECT_EQ(r.pairs.size(), 2u) << "later pairs still reach the handler";
  Recorder r2;
  r2.reject = true;
  EXPECT_EQ(parse("[S]\nA=\nB=1\n", r2), 3) << "an empty value is not a rejection";
}

TEST(IniParse, LongLinesAreReadInPieces) {
  // A line longer than 2047 characters: the first 2047 form one line, the rest another, and the
  // line numbers count both.
  const std::string text = "[S]\nK=" + std::string(2045, 'v') + "X=y\nbad\n";
  Recorder r;
  EXPECT_EQ(parse(text, r), 4);
  ASSERT_EQ(r.pairs.size(), 2u);
  EXPECT_EQ(r.pairs[0].value, std::string(2045, 'v'));
  EXPECT_EQ(r.pairs[1], (Pair{"S", "X", "y"}));
}

TEST(IniParse, LongSectionNamesAreCut) {
  Recorder r;
  // A name of 80 characters keeps only its first 49.
  parse("[" + std::string(80, 's') + "]\nK=v\n", r);
  ASSERT_EQ(r.pairs.size(), 1u);
  EXPECT_EQ(r.pairs[0].section, std::string(49, 's'));
}

// -1 cannot be a line number, so it tells an unreadable file from an error on some line.
TEST(IniParse, MissingFile) { EXPECT_EQ(IniParse("/nonexistent/qfvsa31.cfg", record, nullptr), -1); }

TEST(IniHelpers, StringFunctions) {
  // IniRstrip changes the buffer in place, so IniLskip afterwards sees the text already cut at the
  // right.
  char s[] = "  value \t ";
  EXPECT_STREQ(IniRstrip(s), "  value");
  EXPECT_STREQ(IniLskip(s), "value");
  // A semicolon only starts a comment after whitespace: in a;b it is part of the name, in a ;b the
  // search stops there.
  EXPECT_EQ(*IniFindCharOrComment("a;b = c", '='), '=');
  EXPECT_EQ(*IniFindCharOrComment("a ;b = c", '='), ';');
  EXPECT_EQ(*IniFindCharOrComment("abc", '='), '\0');
  char dst[4];
  // At most size-1 characters are copied, then a terminator: abc from abcdef into four bytes.
  EXPECT_STREQ(IniStrncpy0(dst, "abcdef", sizeof dst), "abc");
}

}  // namespace
