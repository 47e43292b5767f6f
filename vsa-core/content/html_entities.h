// The named character references the markup scanner decodes: every name browsers know, written
// with its ";", and the one or two code points it stands for (nbsp as a plain blank, so that it
// separates words; nGt and nLt without their overlay, so that no value outgrows its reference).
// The rows are generated from a maintained copy of the names (scripts/gen-html-entities.py); this
// header gives them their shape and checks at compile time what the decoder relies on.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <string_view>

struct HtmlEntity {
  const char* name;          // with its ";"
  uint32_t codePoint;
  uint32_t secondCodePoint;  // 0 when the name stands for one code point
};

inline constexpr HtmlEntity kHtmlEntities[] = {
#include "content/html_entities.inc"
};
inline constexpr size_t kHtmlEntityCount = std::size(kHtmlEntities);

namespace html_entities_detail {

constexpr size_t utf8Length(uint32_t v) { return v < 0x80 ? 1 : v < 0x800 ? 2 : v <= 0xFFFF ? 3 : 4; }

// The lookup is a binary search, so the names must stand in byte order ("sup1;" before "sup;",
// since "1" sorts before ";"); a name out of place is never found.
constexpr bool inByteOrder() {
  for (size_t i = 1; i < kHtmlEntityCount; ++i) {
    if (!(std::string_view(kHtmlEntities[i - 1].name) < std::string_view(kHtmlEntities[i].name))) return false;
  }
  return true;
}

// Callers decode in place in fixed buffers: no value may take more bytes than "&name;".
constexpr bool neverLongerThanTheReference() {
  for (const HtmlEntity& e : kHtmlEntities) {
    const size_t value = utf8Length(e.codePoint) + (e.secondCodePoint != 0 ? utf8Length(e.secondCodePoint) : 0);
    if (value > 1 + std::string_view(e.name).size()) return false;
  }
  return true;
}

constexpr size_t longestName() {
  size_t longest = 0;
  for (const HtmlEntity& e : kHtmlEntities) {
    if (std::string_view(e.name).size() > longest) longest = std::string_view(e.name).size();
  }
  return longest;
}

}  // namespace html_entities_detail

// The longest name with its ";": the decoder looks no further than this for the ";" after an "&",
// which keeps a text full of "&" linear.
inline constexpr size_t kLongestHtmlEntity = html_entities_detail::longestName();

static_assert(kHtmlEntityCount == 2125, "the current standard's names written with their \";\"");
static_assert(html_entities_detail::inByteOrder(), "the reference table must be sorted by byte value");
static_assert(html_entities_detail::neverLongerThanTheReference(), "a reference would grow when decoded");
