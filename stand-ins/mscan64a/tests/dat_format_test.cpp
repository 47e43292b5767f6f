// The virus-data file reader: what it accepts, that it writes back what it read, and that it
// refuses every malformed file instead of loading part of it.
#include "mscan64a/dat_format.h"

#include <gtest/gtest.h>

namespace {

using mscan::DatFile;
using mscan::DatKind;
using mscan::ParseDat;

// The extra file mixes in what the reader must tolerate: a leading comment line, CRLF endings, a
// blank line, and a names entry with doubled spaces and a trailing blank. The expectations below
// show the inner runs of spaces kept and the outer ones dropped.
TEST(DatFormat, ReadsEverySectionOfAnExtraFile) {
  std::string text =
      "# shipped with update 17\r\n"
      "MSCANDAT extra 1002.3 2024-02-29\r\n"
      "\n"
      "[names]\n"
      "QF-A 10  Tool  with   spaces \n"
      "QF-B 0 Second\n"
      "[clean]\n"
      "QF-B\n"
      "[ndb]\n"
      "QF-A:0:*:41424344\n"
      "[hdb]\n"
      "0123456789abcdef0123456789abcdef:10:QF-B\n";
  DatFile f;
  std::string error;
  // ASSERT ends the test on refusal, because every later check reads fields of f; the streamed
  // error says why the text was refused.
  ASSERT_TRUE(ParseDat(text, &f, &error)) << error;
  EXPECT_EQ(f.kind, DatKind::kExtra);
  EXPECT_EQ(f.major, 1002u);
  EXPECT_EQ(f.minor, 3u);
  EXPECT_EQ(f.year, 2024);
  EXPECT_EQ(f.month, 2);
  EXPECT_EQ(f.day, 29);
  ASSERT_EQ(f.names.size(), 2u);
  EXPECT_EQ(f.names[0].id, "QF-A");
  EXPECT_EQ(f.names[0].type, 10);
  EXPECT_EQ(f.names[0].name, "Tool  with   spaces");
  EXPECT_EQ(f.clean, std::vector<std::string>{"QF-B"});
  // Signature sections keep file order, each with its format and raw lines, so ndb is at index 0
  // and hdb at index 1.
  ASSERT_EQ(f.signatures.size(), 2u);
  EXPECT_EQ(f.signatures[0].format, "ndb");
  EXPECT_EQ(f.signatures[0].lines, std::vector<std::string>{"QF-A:0:*:41424344"});
  EXPECT_EQ(f.signatures[1].format, "hdb");

  // Round trip: WriteDat's output must parse again to the same spaced threat name, clean ids,
  // signature lines and date.
  DatFile again;
  ASSERT_TRUE(ParseDat(mscan::WriteDat(f), &again, &error)) << error;
  EXPECT_EQ(again.names[0].name, f.names[0].name);
  EXPECT_EQ(again.clean, f.clean);
  EXPECT_EQ(again.signatures[1].lines, f.signatures[1].lines);
  EXPECT_EQ(again.day, 29);
}

// Each case carries one defect. Refusing means both returning false and filling the error text, so
// no refusal is silent.
TEST(DatFormat, RefusesMalformedFiles) {
  struct Case {
    const char* why;
    std::string text;
  };
  // A valid scan header used as a prefix, so that in those cases only the appended body is at
  // fault.
  const std::string scan = "MSCANDAT scan 1.0 2025-01-01\n";
  // The date cases pair with the accepted 2024-02-29 above. 2023-02-29 must fail, so leap years
  // are checked, and 1979 fails because it lies before the first MS-DOS date year of 1980.
  const Case cases[] = {
      {"empty", ""},
      {"only comments", "# nothing\n\n"},
      {"foreign magic", "CLAMDAT scan 1.0 2025-01-01\n"},
      {"unknown kind", "MSCANDAT virus 1.0 2025-01-01\n"},
      {"version without minor", "MSCANDAT scan 1 2025-01-01\n"},
      {"negative version", "MSCANDAT scan -1.0 2025-01-01\n"},
      {"version overflow", "MSCANDAT scan 99999999999.0 2025-01-01\n"},
      {"month 13", "MSCANDAT scan 1.0 2025-13-01\n"},
      {"29 February of a common year", "MSCANDAT scan 1.0 2023-02-29\n"},
      {"year before MS-DOS dates", "MSCANDAT scan 1.0 1979-12-31\n"},
      {"trailing header text", "MSCANDAT scan 1.0 2025-01-01 extra\n"},
      {"text before any section", scan + "QF-A:0:*:41\n"},
      {"names section in a scan file", scan + "[names]\nQF-A 0 A\n"},
      {"signatures in a names file", "MSCANDAT names 1.0 2025-01-01\n[ndb]\nQF-A:0:*:41\n"},
      {"clean section in a names file", "MSCANDAT names 1.0 2025-01-01\n[clean]\nQF-A\n"},
      {"unknown signature format", scan + "[cvd]\nx\n"},
      {"unterminated section", scan + "[ndb\n"},
      {"name without type", "MSCANDAT names 1.0 2025-01-01\n[names]\nQF-A\n"},
      {"name without threat name", "MSCANDAT names 1.0 2025-01-01\n[names]\nQF-A 0\n"},
      {"type out of range", "MSCANDAT names 1.0 2025-01-01\n[names]\nQF-A 70000 A\n"},
      {"id with a slash", "MSCANDAT clean 1.0 2025-01-01\n[clean]\nQF/A\n"},
      {"control character", scan + "[ndb]\nQF-A:0:*:41\x1b\n"},
      {"NUL byte", scan + std::string("[ndb]\nQF-A\0", 11) + "\n"},
      {"eight-bit byte", scan + "[ndb]\nQF-\xe4:0:*:41\n"},
      {"line too long", scan + "[ndb]\n" + std::string(mscan::kDatMaxLine + 1, 'a') + "\n"},
      {"threat name too long", "MSCANDAT names 1.0 2025-01-01\n[names]\nQF-A 0 " + std::string(300, 'n') + "\n"},
  };
  // Each case gets a fresh DatFile and error string, so text left by an earlier case cannot make a
  // later one look refused.
  for (const Case& c : cases) {
    DatFile f;
    std::string error;
    EXPECT_FALSE(ParseDat(c.text, &f, &error)) << c.why;
    EXPECT_FALSE(error.empty()) << c.why;
  }
}

}  // namespace
