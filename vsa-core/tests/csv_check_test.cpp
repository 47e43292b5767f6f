// Formula injection in delimited text.
#include "content/csv_check.h"

#include <gtest/gtest.h>

#include <string>

namespace {

int csv(const std::string& s, const char* skip = nullptr, bool known = false) {
  return CommandInCSV(reinterpret_cast<const uint8_t*>(s.data()), s.size(), skip, known);
}
int validate(const std::string& s) { return _ValidateCSV(reinterpret_cast<const uint8_t*>(s.data()), s.size()); }

TEST(CommandInCSV, FindsFormulaCells) {
  struct Case {
    std::string text;
    int expected;
  } cases[] = {
      {"a,b\nc,=HYPERLINK(x)\n", 1},
      {"a,b\nc,=1+2\n", 1},
      {"a,b\nc,@SUM(A1)\n", 1},
      {"a,b\nc,+49 171 1\n", 1},
      {"a,b\nc,-123\n", 0},
      {"a,b\nc,+1.5\n", 0},
      {"a;b\nc;=1,2\n", 0},
      {"a,b\nc, =1+2\n", 0},                      // a blank first: text to a spreadsheet
      {"a,b\n-5,x\nc,=cmd|' /C calc'!A0\n", 1},   // a harmless cell does not end the walk
      {"a,b\nc,d\nx,=cmd|' /C calc'!A0", 1},      // the last line needs no line feed
      {"a,b\rc,d\rx,=1+A1\r", 1},                 // a carriage return ends a line
      {"a,b\nc,\"=HYPERLINK(\"\"http://x\"\")\"\n", 1},  // quotes around the cell are stripped
      {"a,b\n-5,total\n", 0},                      // a negative number beside text
      {"a|b\nc|=2+x\n", 1},
      {"a\tb\nc\t@x\n", 1},
      {"plain text, nothing more", 0},
  };
  for (const Case& c : cases) EXPECT_EQ(csv(c.text), c.expected) << c.text;
}

TEST(CommandInCSV, SkipsLinesWithSkipTokens) {
  const std::string text = "a,b\nSAFE,=1+x\n";
  EXPECT_EQ(csv(text), 1);
  EXPECT_EQ(csv(text, "OTHER;SAFE"), 0);
  EXPECT_EQ(csv(text, "safe"), 1);  // tokens are case-sensitive
  EXPECT_EQ(csv(text, ";;"), 1);
}

TEST(CommandInCSV, WalksRaggedTextOnlyWhenKnownToBeDelimited) {
  const std::string ragged = "a,b,c\nd,e\nf,=1+x\n";
  EXPECT_EQ(validate(ragged), 0);
  EXPECT_EQ(csv(ragged), -1);
  EXPECT_EQ(csv(ragged, nullptr, true), 1);
}

TEST(ValidateCSV, TellsDelimitedTextByItsLines) {
  struct Case {
    std::string text;
    int expected;
  } cases[] = {
      {"a,b", 1},
      {"\"a,b\"", 0},           // commas only inside quotes
      {"a\\,b", 0},             // or after a backslash
      {"a,b\n", 0},             // the only line feed is the last byte
      {"a,b\nc,d\n", 1},
      {"a,b\nc,d,e\n", 0},
      {"a;b\nc;d\n\nx;y", 1},     // an empty line makes the rest of the object one line
      {"a;b\nc;d\n\nx;y\nz;w", 0},
      {"a,b\nx\nc,d\n", 1},        // a one-byte line is not compared
  };
  for (const Case& c : cases) EXPECT_EQ(validate(c.text), c.expected) << c.text;
}

TEST(CommandInCSV, IsLinearOnLongLines) {
  std::string line = "a,b\n";
  line += "-" + std::string(1 << 20, '1') + "," + std::string(1 << 20, '2') + "\n";
  EXPECT_EQ(csv(line, nullptr, true), 0);
}

}  // namespace
