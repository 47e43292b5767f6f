// The engine's virus-data reader on the line layout: comments, blank lines and CR LF ends, sections
// opened more than once, and the reason and line number it gives for each file it refuses (the
// round trip through the writer is in engine_test.cpp).
#include "savi/sav_format.h"

#include <gtest/gtest.h>

namespace {

using savi::ParseSav;
using savi::SavFile;

// A comment, CR LF ends, a blank line, a leap day and a reopened [viruses] are all accepted.
// Viruses from both [viruses] sections are collected in file order, and signature sections stay in
// their order.
TEST(SavFormat, SkipsCommentsAndReopensSections) {
  const std::string text =
      "# identity shipped with the update\r\n"
      "SAVDATA ide 5.94.1 2024-02-29 23:59\r\n"
      "\n"
      "[viruses]\n"
      "QF-A 0 4142=20  EICAR  test \n"
      "QF-B 2 - Scanner\n"
      "[ndb]\n"
      "QF-A:0:*:4142\n"
      "[viruses]\n"
      "QF-C 4 - Late\n"
      "[hdb]\n"
      "0123456789abcdef0123456789abcdef:10:QF-B\n";
  SavFile f;
  std::string error;
  ASSERT_TRUE(ParseSav(text, &f, &error)) << error;
  EXPECT_EQ(f.kind, savi::SavKind::kIdentity);
  EXPECT_EQ(f.version, "5.94.1");
  EXPECT_EQ(f.day, 29);
  EXPECT_EQ(f.hour, 23);
  EXPECT_EQ(f.minute, 59);
  ASSERT_EQ(f.viruses.size(), 3u);
  // "4142=20" decodes to cure_bytes "AB" and a blank as fill.
  EXPECT_EQ(f.viruses[0].cure_bytes, "AB");
  EXPECT_EQ(f.viruses[0].cure_fill, ' ');
  EXPECT_EQ(f.viruses[0].name, "EICAR  test");
  EXPECT_TRUE(f.viruses[1].cure_bytes.empty());
  EXPECT_EQ(f.viruses[2].id, "QF-C");
  ASSERT_EQ(f.signatures.size(), 2u);
  EXPECT_EQ(f.signatures[0].lines, std::vector<std::string>{"QF-A:0:*:4142"});
  EXPECT_EQ(f.signatures[1].format, "hdb");
}

// Each error reads "line N: reason". N is 0 when the fault is found before any line, as with an
// empty or binary text; otherwise N is the line where reading stopped, so a file with only a
// comment and a blank line gives 2.
TEST(SavFormat, RefusesMalformedFilesNamingTheLine) {
  struct Case {
    std::string text;
    const char* error;
  };
  const std::string head = "SAVDATA main 5.94 2025-06-02 09:30\n";
  const Case cases[] = {
      {"", "line 0: empty file"},
      {"# only a comment\n\n", "line 2: empty file"},
      {std::string("SAVDATA main\0", 13), "line 0: binary content"},
      {"SAVDATA virus 5.94 2025-06-02 09:30\n", "line 1: unknown kind"},
      {"# comment first\nOTHER main 5.94 2025-06-02 09:30\n", "line 1: not a virus-data file"},
      {"SAVDATA main 5..94 2025-06-02 09:30\n", "line 1: bad version"},
      {"SAVDATA main 5.94 2023-02-29 09:30\n", "line 1: bad date"},
      {"SAVDATA main 5.94 2025-06-02 24:00\n", "line 1: bad time"},
      {"SAVDATA main 5.94 2025-06-02 09:30 more\n", "line 1: trailing text"},
      {head + "QF-A 0 - A\n", "line 2: text outside a section"},
      {head + "[ndb\n", "line 2: bad section line"},
      {head + "[cvd]\n", "line 2: unknown section: cvd"},
      {head + "[viruses]\nQF-A 0 414=20 A\n", "line 3: bad virus line"},
      {head + "[viruses]\nQF-A 0 41=2020 A\n", "line 3: bad virus line"},
      {head + "[viruses]\nQF/A 0 - A\n", "line 3: bad virus line"},
      {head + "[viruses]\nQF-A 0 -\n", "line 3: bad virus line"},
      {head + "\n[ndb]\nQF-A:0:*:41\x1b\n", "line 4: unprintable characters"},
      {head + "[ndb]\n" + std::string(savi::kSavMaxLine + 1, 'a') + "\n", "line 3: line too long"},
  };
  for (const Case& c : cases) {
    SavFile f;
    std::string error;
    EXPECT_FALSE(ParseSav(c.text, &f, &error)) << c.error;
    EXPECT_EQ(error, c.error);
  }
}

}  // namespace
