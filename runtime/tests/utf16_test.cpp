// The strict UTF-8 <-> UTF-16 conversions: every plane round-trips, and malformed input on either
// side is refused instead of being passed on changed.
#include "runtime/utf16.h"

#include <gtest/gtest.h>

namespace {

TEST(HlpUtf8ToUtf16, RefusesWhatIsNotUtf8) {
  std::u16string out;
  EXPECT_TRUE(HlpUtf8ToUtf16("a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", &out));
  EXPECT_EQ(out, u"a\u00e9\u20ac\U0001F600");
  std::string back;
  EXPECT_TRUE(HlpUtf16ToUtf8(out, &back));
  EXPECT_EQ(back, "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80");
  for (const char* bad : {"\xC3", "\xC3(", "\xC0\xAF", "\xED\xA0\x80", "\xF4\x90\x80\x80", "\xFF", "\xE2\x82"}) {
    EXPECT_FALSE(HlpUtf8ToUtf16(bad, &out)) << bad;
  }
  // Unpaired surrogates: a high one before another character or at the end, a low one alone.
  for (std::u16string_view bad : {std::u16string_view(u"\xD800x"), std::u16string_view(u"x\xD800"),
                                  std::u16string_view(u"\xDC00")}) {
    EXPECT_FALSE(HlpUtf16ToUtf8(bad, &back));
  }
}

}  // namespace
