// Tests of the text helpers: folding limited to A-Z, the wildcard matcher against a reference
// glob, the strided byte search against a naive search, and the bounds of the copying helpers.
#include "runtime/strings.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace {

// Reduces a comparison to -1, 0 or 1, since the comparers promise only the sign.
int sign(int v) { return (v > 0) - (v < 0); }

// Each case is checked in both orders, so the result must also flip sign when the arguments are
// swapped.
TEST(StringsCompare, FoldsOnlyAsciiLettersAndOrdersAsSignedBytes) {
  struct Case {
    const char* a;
    const char* b;
    int expectedSign;
  } cases[] = {
      {"TRACE", "trace", 0},
      {"Section1", "sECTION1", 0},
      {"", "", 0},
      {"\xC4X", "\xE4x", -1},  // Latin-1 A/a umlaut: not folded; 0xC4 < 0xE4 as signed bytes too
      {"a", "B", -1},
      {"abc", "ab", 1},
      {"\xE4", "a", -1},  // a byte above 0x7f is negative as a signed character
      {"[", "a", -1},     // '[' sits between 'Z' and 'a': folding must not touch it
  };
  for (const Case& c : cases) {
    EXPECT_EQ(sign(qf::strcasecmp(c.a, c.b)), c.expectedSign) << c.a << " vs " << c.b;
    EXPECT_EQ(sign(qf::strcasecmp(c.b, c.a)), -c.expectedSign) << c.b << " vs " << c.a;
  }
}

// A limit of 3 stops before X/y. A limit of 100 must stop at the shared terminator of "ab"/"AB",
// while "ab" against "ABc" differs at that terminator. A limit of 0 compares nothing.
TEST(StringsCompare, BoundedCompareStopsAtLimitAndTerminator) {
  EXPECT_EQ(qf::strncasecmp("abcX", "ABCy", 3), 0);
  EXPECT_NE(qf::strncasecmp("abcX", "ABCy", 4), 0);
  EXPECT_EQ(qf::strncasecmp("ab", "AB", 100), 0);  // must not read past the terminators
  EXPECT_NE(qf::strncasecmp("ab", "ABc", 100), 0);
  EXPECT_EQ(qf::strncasecmp("x", "y", 0), 0);
}

// "aaab" against "AAB" needs the search to restart after a partial match at offset 0. An empty
// needle hits at the start. 0xE4 is not folded, so it does not match 0xC4.
TEST(StringsSearch, CaseInsensitiveSubstring) {
  struct Case {
    const char* haystack;
    const char* needle;
    int offset;  // -1: not found
  } cases[] = {
      {"Hello World", "WORLD", 6}, {"aaab", "AAB", 1},     {"/JavaScript", "/javascript", 0},
      {"abc", "", 0},              {"", "a", -1},          {"ab", "abc", -1},
      {"x\xC4y", "\xE4", -1},      {"vsa-ADAPTER.so", "vsa-adapter", 0}, {"abcabd", "ABD", 3},
  };
  for (const Case& c : cases) {
    const char* hit = qf::strcasestr(c.haystack, c.needle);
    if (c.offset < 0) {
      EXPECT_EQ(hit, nullptr) << c.haystack << " / " << c.needle;
    } else {
      EXPECT_EQ(hit, c.haystack + c.offset) << c.haystack << " / " << c.needle;
    }
  }
}

// The suffix test is case-sensitive. A suffix longer than the text fails, and an empty suffix
// always matches.
TEST(StringsSmall, EndsWithTrimPrintableReplyType) {
  EXPECT_EQ(HlpEndsWith("trace.log", ".log"), 1);
  EXPECT_EQ(HlpEndsWith("trace.log", ".LOG"), 0);
  EXPECT_EQ(HlpEndsWith("og", ".log"), 0);
  EXPECT_EQ(HlpEndsWith("x", ""), 1);

  // Trim returns a pointer into the buffer and keeps inner runs of spaces.
  char text[] = " \t value with  inner \r\n";
  char* trimmed = HlpTrim(text);
  EXPECT_STREQ(trimmed, "value with  inner");
  char blank[] = " \t\r\n";
  EXPECT_STREQ(HlpTrim(blank), "");

  // Printable means space through '~': a tab and a byte above 0x7E both fail.
  const uint8_t printable[] = {'a', ' ', '~'};
  const uint8_t tab[] = {'a', '\t'};
  const uint8_t high[] = {'a', 0xE4};
  EXPECT_EQ(HlpIsPrintable(printable, sizeof printable), 1);
  EXPECT_EQ(HlpIsPrintable(tab, sizeof tab), 0);
  EXPECT_EQ(HlpIsPrintable(high, sizeof high), 0);
  // An empty range passes, even with a null pointer.
  EXPECT_EQ(HlpIsPrintable(nullptr, 0), 1);

  EXPECT_EQ(SeaReplyType(1), 0x8003u);
  // 0xFFFFFFFF plus 0x8002 wraps in 32 bits to 0x8001, the same offset that takes 1 to 0x8003.
  EXPECT_EQ(SeaReplyType(0xFFFFFFFFu), 0x8001u);  // 32-bit wrap-around
}

// ---- WildcardMatch ---------------------------------------------------------------------------

TEST(Wildcard, DocumentedCases) {
  // caseSensitive 0 folds letters, as in the "*.log" pair. The stop character '\0' used below
  // means only the terminators end text and pattern.
  struct Case {
    const char* text;
    const char* pattern;
    int caseSensitive;
    bool match;
  } cases[] = {
      {"TRACE.LOG", "*.log", 0, true},
      {"TRACE.LOG", "*.log", 1, false},
      {"abc", "a*c", 1, true},
      {"abc", "a?c", 1, true},
      {"abc", "*", 1, true},
      {"abc", "ab", 1, false},
      {"", "*", 1, true},
      {"", "", 1, true},
      {"", "?", 1, false},
      {"aab", "*ab", 1, true},
      {"abcbcd", "a*bcd", 1, true},
      {"mississippi", "*sip*", 1, true},
      {"mississippi", "m*iss*ppi", 1, true},
      {"mississippi", "m*x*", 1, false},
      {"application/x-msdownload", "application/*", 0, true},
      {"APPLICATION/PDF", "application/p?f", 0, true},
      {"text/html", "text/xml", 0, false},
      // A '*' or '?' inside the text is an ordinary character: a name cannot slip past a block
      // pattern by starting with the pattern's own wildcard.
      {"*x.exe", "*.exe", 0, true},
      {"**.exe", "*.exe", 0, true},
      {"a*b", "a*", 1, true},
      {"?", "x", 1, false},
      {"*", "a", 1, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(WildcardMatch(c.text, c.pattern, c.caseSensitive, '\0'), c.match)
        << '"' << c.text << "\" against \"" << c.pattern << "\" cs=" << c.caseSensitive;
  }
}

// ';' ends both strings: "abc;def" is read as "abc" and "a*;zzz" as "a*". "abd" fails on its third
// letter, and "ab" against "a?" matches whatever follows the ';'.
TEST(Wildcard, StopCharacterEndsTextAndPattern) {
  EXPECT_TRUE(WildcardMatch("abc;def", "abc", 1, ';'));
  EXPECT_TRUE(WildcardMatch("abc", "a*;zzz", 1, ';'));
  EXPECT_FALSE(WildcardMatch("abd;c", "abc;", 1, ';'));
  EXPECT_TRUE(WildcardMatch("ab;x", "a?;y", 1, ';'));
}

// Plain recursive glob: the meaning the matcher must have.
bool reference_glob(const char* t, const char* p, bool cs) {
  // Folds only 'A' to 'Z', adding 32 ('A' 65 becomes 'a' 97), and only when case-insensitive. It
  // applies to both pattern and text characters.
  auto f = [cs](char c) { return (!cs && c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; };
  if (*p == '\0') return *t == '\0';
  // A '*' tries every suffix of the text, the empty one at the terminator included, before giving
  // up. This is exponential in the worst case, but the inputs here are short.
  if (*p == '*') {
    for (const char* s = t;; ++s) {
      if (reference_glob(s, p + 1, cs)) return true;
      if (*s == '\0') return false;
    }
  }
  // Text ran out while the pattern still needs a character.
  if (*t == '\0') return false;
  if (*p == '?' || f(*p) == f(*t)) return reference_glob(t + 1, p + 1, cs);
  return false;
}

// Calls f on every string over the alphabet with length 0 to maxLength. Each length works like an
// odometer whose digits index the alphabet, with digits[0] turning fastest.
void for_each_string(const char* alphabet, int maxLength, const std::function<void(const std::string&)>& f) {
  const size_t k = strlen(alphabet);
  std::vector<size_t> digits;
  for (int length = 0; length <= maxLength; ++length) {
    digits.assign(length, 0);
    for (;;) {
      std::string s;
      for (size_t d : digits) s += alphabet[d];
      f(s);
      // Carry: each digit that reaches k goes back to 0 and the next one is bumped. When every
      // digit has wrapped, i equals length and this length is done. For length 0 that happens at
      // once, so the empty string is visited once.
      int i = 0;
      while (i < length && ++digits[i] == k) digits[i++] = 0;
      if (i == length) break;
    }
  }
}

TEST(Wildcard, AgreesWithReferenceGlobOnEveryShortInput) {
  // Texts may hold '*' and '?' too, which must then be plain characters.
  long mismatches = 0;
  // Texts use uppercase 'B' and patterns lowercase 'b', so only the folding case can match them.
  // Texts up to length 5 (1365 strings) against patterns up to length 4 (341), in both modes, make
  // 930930 comparisons.
  for_each_string("aB*?", 5, [&](const std::string& text) {
    for_each_string("ab*?", 4, [&](const std::string& pattern) {
      for (int cs = 0; cs <= 1; ++cs) {
        bool expected = reference_glob(text.c_str(), pattern.c_str(), cs != 0);
        // Every mismatch is counted, but only the first five are reported, which keeps the output
        // short.
        if (WildcardMatch(text.c_str(), pattern.c_str(), cs, '\0') != expected && ++mismatches <= 5) {
          ADD_FAILURE() << '"' << text << "\" against \"" << pattern << "\" cs=" << cs << " expected " << expected;
        }
      }
    });
  });
  EXPECT_EQ(mismatches, 0);
}

// Twenty thousand 'a' with no 'b' under three stars: a matcher that retries every star position
// would take on the order of n cubed steps to reject this. The test expects the call to end.
TEST(Wildcard, LongHostileTextEndsWithoutMatch) {
  std::string text(20000, 'a');
  // Making the last byte 'b' turns the same text into a match.
  EXPECT_FALSE(WildcardMatch(text.c_str(), "*a*a*a*b", 1, '\0'));
  text.back() = 'b';
  EXPECT_TRUE(WildcardMatch(text.c_str(), "*a*a*a*b", 1, '\0'));
}

// ---- _FindBinaryPattern ----------------------------------------------------------------------

const uint8_t* bytes(const char* s) { return reinterpret_cast<const uint8_t*>(s); }

// The result points just past the match. For "AAB" in "AAAB", the match starts at 1, so the result
// is 1 + 3 = 4.
TEST(BinaryPattern, DocumentedCasesAndBounds) {
  const char* aaab = "AAAB";
  const uint8_t* hit = _FindBinaryPattern(bytes(aaab), 4, bytes("AAB"), 3, 0);
  ASSERT_NE(hit, nullptr);
  EXPECT_EQ(hit, bytes(aaab) + 4);  // just past the match at offset 1

  // Stride 1 means pattern bytes sit two apart: 'a' at 0 and 'b' at 2 match whatever lies between,
  // a NUL included.
  EXPECT_NE(_FindBinaryPattern(bytes("a-b-"), 4, bytes("ab"), 2, 1), nullptr);
  EXPECT_NE(_FindBinaryPattern(bytes("a\0b\0"), 4, bytes("ab"), 2, 1), nullptr);
  EXPECT_EQ(_FindBinaryPattern(bytes("ab--"), 4, bytes("ab"), 2, 1), nullptr);
  EXPECT_NE(_FindBinaryPattern(bytes("xxa-b"), 5, bytes("ab"), 2, 1), nullptr);  // last byte at the end
  // Here 'b' would have to sit at offset 5, past the 5-byte buffer.
  EXPECT_EQ(_FindBinaryPattern(bytes("xxxa-"), 5, bytes("ab"), 2, 1), nullptr);
  EXPECT_EQ(_FindBinaryPattern(bytes("AB"), 2, bytes("ABC"), 3, 0), nullptr);
  EXPECT_EQ(_FindBinaryPattern(bytes("AB"), 2, bytes(""), 0, 0), nullptr);
  // A pattern longer than the buffer, an empty pattern, a negative stride and a buffer length one
  // short of the pattern all give null.
  EXPECT_EQ(_FindBinaryPattern(bytes("AB"), 2, bytes("A"), 1, -1), nullptr);
  EXPECT_EQ(_FindBinaryPattern(bytes("%PDF-1"), 5, bytes("%PDF-1"), 6, 0), nullptr);  // length bounds
}

// Reference search. A start s qualifies only if the pattern's last byte, at s + (len - 1) * step,
// still lies inside the buffer.
const uint8_t* naive_find(const std::vector<uint8_t>& buf, const std::vector<uint8_t>& pat, int stride) {
  const size_t step = static_cast<size_t>(stride) + 1;
  for (size_t s = 0; s + (pat.size() - 1) * step < buf.size(); ++s) {
    size_t k = 0;
    while (k < pat.size() && buf[s + k * step] == pat[k]) ++k;
    if (k == pat.size()) return buf.data() + s;
  }
  return nullptr;
}

TEST(BinaryPattern, AgreesWithNaiveSearchOnRandomBuffers) {
  std::mt19937 rng(12345);
  for (int round = 0; round < 3000; ++round) {
    // A two-letter alphabet makes partial matches and matches at the very end common.
    std::vector<uint8_t> buf(rng() % 40), pat(1 + rng() % 4);
    // Buffers of 0 to 39 bytes, patterns of 1 to 4 bytes and strides 0 to 2, all over 'a' and 'b'.
    for (auto& b : buf) b = static_cast<uint8_t>('a' + rng() % 2);
    for (auto& b : pat) b = static_cast<uint8_t>('a' + rng() % 2);
    int stride = static_cast<int>(rng() % 3);
    // Exact-size heap copy, so that a read past the end is caught by the address sanitizer.
    std::unique_ptr<uint8_t[]> exact(new uint8_t[buf.size() + 1]);
    // memcpy is skipped for an empty buffer, whose data() may be null.
    if (!buf.empty()) memcpy(exact.get(), buf.data(), buf.size());
    const uint8_t* expected = naive_find(buf, pat, stride);
    const uint8_t* got = _FindBinaryPattern(exact.get(), buf.size(), pat.data(), pat.size(), stride);
    ASSERT_EQ(got != nullptr, expected != nullptr) << "round " << round;
    if (expected != nullptr) {
      size_t start = static_cast<size_t>(expected - buf.data());
      // The expected end is start + len * step, cut to the buffer's end. For "xxa-b" with "ab" at
      // stride 1: 2 + 2 * 2 = 6, which is cut to 5.
      size_t past = std::min(start + pat.size() * (stride + 1), buf.size());
      EXPECT_EQ(got, exact.get() + past) << "round " << round;
    }
  }
}

// ---- Header values and quoted text -----------------------------------------------------------

const char kReply[] =
    "ICAP/1.0 200 OK\r\n"
    "Service: Engine 4.2\r\n"
    "ISTag: \"abc\"\r\n"
    "Options-TTL: 3600\r\n"
    "Negative: -3\r\n"
    "Huge: 99999999999999999999\r\n"
    "Partly: 12abc\r\n"
    "Empty: \r\n";

// The value is the run after "Name: " up to the CR. The return value points at the "\r\n" that
// ends it.
TEST(HeaderValue, CopiesPrintableRunAndReturnsPositionAfterIt) {
  char out[64];
  const char* next = HlpGetHeaderValue(kReply, "Service", out, sizeof out);
  EXPECT_STREQ(out, "Engine 4.2");
  EXPECT_EQ(strncmp(next, "\r\nISTag", 7), 0);

  // A missing name returns out itself, holding an empty string.
  EXPECT_EQ(HlpGetHeaderValue(kReply, "Missing", out, sizeof out), out);
  EXPECT_STREQ(out, "");

  HlpGetHeaderValue(kReply, "ISTag", out, sizeof out);
  EXPECT_STREQ(out, "\"abc\"");
}

// A 16-byte buffer holds 15 'x' and the terminator.
TEST(HeaderValue, LongValueIsCutToTheCallersBuffer) {
  std::string reply = "Server: " + std::string(5000, 'x') + "\r\n";
  char out[16];
  memset(out, '#', sizeof out);
  const char* next = HlpGetHeaderValue(reply.c_str(), "Server", out, sizeof out);
  EXPECT_EQ(std::string(out), std::string(15, 'x'));
  // 8 is the length of "Server: ". The return value skips all 5000 characters even though only 15
  // were copied.
  EXPECT_EQ(next, reply.c_str() + 8 + 5000);  // after the whole run, not after the cut
}

// Names are limited: 109 characters plus ": " (111) still work, but 110 plus ": " (112) are
// treated as absent.
TEST(HeaderValue, OverlongNameCountsAsMissing) {
  std::string name(110, 'N');  // with ": " one more than fits
  std::string reply = name + ": 5\r\n";
  char out[8] = "junk";
  EXPECT_EQ(HlpGetHeaderValue(reply.c_str(), name.c_str(), out, sizeof out), out);
  EXPECT_STREQ(out, "");
  // Absent means the caller's default, here -7.
  EXPECT_EQ(HlpGetHeaderIntValue(reply.c_str(), name.c_str(), -7), -7);
  name.pop_back();  // 109 + 2 fits exactly
  reply = name + ": 5\r\n";
  EXPECT_EQ(HlpGetHeaderIntValue(reply.c_str(), name.c_str(), -7), 5);
}

// Cases: an absent name gives the default -1. "-3" yields 0, so a minus sign is not taken as
// negative. Overflow clamps to INT_MAX, only leading digits count ("12abc" gives 12), an empty
// value gives 0, and a value without a trailing CRLF still parses.
TEST(HeaderValue, IntegerValues) {
  struct Case {
    const char* text;
    const char* name;
    int expected;
  } cases[] = {
      {kReply, "Options-TTL", 3600}, {kReply, "Missing", -1},       {kReply, "Negative", 0},
      {kReply, "Huge", INT_MAX},     {kReply, "Partly", 12},        {kReply, "Empty", 0},
      {"Name: 42", "Name", 42},      {"no field here", "Name", -1},
  };
  for (const Case& c : cases) EXPECT_EQ(HlpGetHeaderIntValue(c.text, c.name, -1), c.expected) << c.name;
}

// A quote at offset 0 never opens, and a backslash keeps the next quote as text. A quote right
// after the opener is copied and the scan goes on. The closer must lie at or before length - 1.
// The result is the copied length plus one (4 for "abc"), and end points just past the closer.
TEST(QuotedText, CopiesFirstQuotationWithinLength) {
  struct Case {
    const char* text;
    size_t length;
    size_t result;
    const char* copied;  // when result > 0
    int endOffset;       // -1: not checked
  } cases[] = {
      {"x\"abc\"y", 7, 4, "abc", 6},
      {"\"ab\"", 5, 0, nullptr, -1},          // quote at 0 never opens; the second never closes
      {"no quotes", 10, 0, nullptr, -1},
      {"x\"a\\\"b\"y", 9, 5, "a\\\"b", 7},     // an escaped quote is copied with its backslash
      {"x\"\"abc\"", 8, 5, "\"abc", 7},       // an at once closing quote is copied and goes on
      {"x\"abc\"y", 5, 0, nullptr, -1},       // the closing quote lies beyond length - 1
      {"x\"abc", 6, 0, nullptr, -1},          // no second quote anywhere
      {"abc\"d\"", 3, 0, nullptr, -1},        // the first quote beyond length
  };
  for (const Case& c : cases) {
    char out[64];
    char* end = nullptr;
    EXPECT_EQ(HlpGetQuotedText(c.text, c.length, out, &end), c.result) << c.text;
    if (c.result > 0) {
      EXPECT_STREQ(out, c.copied) << c.text;
    }
    if (c.endOffset >= 0) {
      EXPECT_EQ(end, c.text + c.endOffset) << c.text;
    }
  }
}

TEST(QuotedText, LengthBeyondTheTerminatorIsNotReadPastIt) {
  // Exact-size heap buffer: a walk that ignored the terminator would be caught by ASan.
  const char text[] = "x\"a\"";
  std::unique_ptr<char[]> exact(new char[sizeof text]);
  memcpy(exact.get(), text, sizeof text);
  char out[64];
  // With a length of 100 on a 5-byte string, the scan must stop at the terminator: "a" gives 1 + 1
  // = 2.
  EXPECT_EQ(HlpGetQuotedText(exact.get(), 100, out, nullptr), 2u);
  EXPECT_STREQ(out, "a");
  const char open[] = "\"a\"";
  std::unique_ptr<char[]> exact2(new char[sizeof open]);
  memcpy(exact2.get(), open, sizeof open);
  // The leading quote cannot open, and the quote at 2 has no closer before the terminator, so the
  // result is 0.
  EXPECT_EQ(HlpGetQuotedText(exact2.get(), 100, out, nullptr), 0u);
}

// ---- Conversions and allocation --------------------------------------------------------------

TEST(Conversions, PathToNameIsOneFileName) {
  // ':', '\\' and '/' each become '_', so "C:\\dir\\file" turns into "C__dir_file". Up to 259
  // characters are kept. From 260 on, the name is cut to 258, whatever the input length.
  char out[QF_PATH_TO_NAME_OUT];
  struct Case {
    std::string path;
    std::string name;
  } cases[] = {
      {"C:\\dir\\file", "C__dir_file"},
      {"/opt/Quillfern3x", "_opt_Quillfern3x"},
      {"", ""},
      {std::string(259, 'p'), std::string(259, 'p')},
      {std::string(260, 'p'), std::string(258, 'p')},
      {std::string(4000, '/'), std::string(258, '_')},
  };
  for (const Case& c : cases) {
    memset(out, '#', sizeof out);
    char* end = HlpPathToName(c.path.c_str(), out);
    EXPECT_EQ(std::string(out), c.name) << c.path.size();
    EXPECT_EQ(end, out + c.name.size());
    // The returned end points at the first of two NULs.
    EXPECT_EQ(end[1], '\0');  // followed by two NULs
  }
}

TEST(Conversions, EscapeBackslashes) {
  char out[32];
  // Each backslash is doubled, so one becomes two and two become four. The result points at the
  // new terminator.
  char* end = HlpEscapeBackslashes("a\\b\\\\c", out);
  EXPECT_STREQ(out, "a\\\\b\\\\\\\\c");
  EXPECT_EQ(end, out + strlen(out));
}

// Each character above 0x7F becomes one '?', a surrogate pair included. n counts the terminator: 3
// leaves room for "ab". The result is the written length minus one, so "a?b" gives 2 and empty
// output gives -1.
TEST(Conversions, WideToAscii) {
  struct Case {
    std::vector<uint16_t> source;  // without terminator
    size_t n;
    const char* text;
    int result;
  } cases[] = {
      {{'a', 0xD83D, 0xDE00, 'b'}, 16, "a?b", 2},
      {{'a', 0x00E9, 'b'}, 16, "a?b", 2},
      {{'a', 'b', 'c', 'd'}, 3, "ab", 1},
      {{'a'}, 1, "", -1},
      {{'x', 0xD83D}, 16, "x?", 1},  // lone high surrogate: the terminator is not swallowed
      {{}, 4, "", -1},
  };
  for (const Case& c : cases) {
    std::vector<uint16_t> source = c.source;
    source.push_back(0);
    char out[16];
    memset(out, '#', sizeof out);
    EXPECT_EQ(HlpWideToAscii(source.data(), out, c.n), c.result) << c.text;
    EXPECT_STREQ(out, c.text);
  }
  char untouched = '#';
  // With n of 0, nothing is written, not even a terminator, and the result is -1.
  EXPECT_EQ(HlpWideToAscii(std::vector<uint16_t>{'a', 0}.data(), &untouched, 0), -1);
  EXPECT_EQ(untouched, '#');
}

TEST(Allocation, AsprintfAndStrndup) {
  char* text = nullptr;
  // Returns the formatted length, 6 for "job-42". The text is malloc'ed and released with free.
  ASSERT_EQ(qf::asprintf(&text, "%s-%d", "job", 42), 6);
  EXPECT_STREQ(text, "job-42");
  free(text);

  char* copy = qf::strndup("abcdef", 3);
  EXPECT_STREQ(copy, "abc");
  free(copy);
  // A limit beyond the source stops at its terminator, so only "ab" is copied.
  copy = qf::strndup("ab", 10);
  EXPECT_STREQ(copy, "ab");
  free(copy);
}

}  // namespace
