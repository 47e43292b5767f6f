// UTF-8 <-> UTF-16, strict in both directions: text that is not valid UTF-8 (overlong forms,
// surrogates, values above U+10FFFF, cut sequences) is refused rather than guessed, and so is an
// unpaired surrogate.
#include "runtime/utf16.h"

#include <cstddef>
#include <cstdint>

// Each loop step decodes one sequence. The lead byte gives the number of continuation bytes and
// the smallest value that length may encode, and each continuation byte adds six bits. Returns
// false at the first invalid sequence, with out holding what was decoded before it.
bool HlpUtf8ToUtf16(std::string_view text, std::u16string* out) {
  out->clear();
  // Each input byte yields at most one UTF-16 unit, so the byte count is enough room.
  out->reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    const auto byte = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
    uint32_t c = byte(i);
    size_t extra;
    uint32_t min;
    if (c < 0x80) {
      extra = 0;
      min = 0;
    } else if ((c & 0xE0) == 0xC0) {
      extra = 1;
      c &= 0x1F;
      min = 0x80;
    } else if ((c & 0xF0) == 0xE0) {
      extra = 2;
      c &= 0x0F;
      min = 0x800;
    } else if ((c & 0xF8) == 0xF0) {
      extra = 3;
      c &= 0x07;
      min = 0x10000;
    } else {
      return false;
    }
    if (text.size() - i <= extra) return false;  // cut sequence
    for (size_t k = 1; k <= extra; ++k) {
      if ((byte(i + k) & 0xC0) != 0x80) return false;
      c = (c << 6) | (byte(i + k) & 0x3F);
    }
    // Overlong forms fail the minimum test: C0 80 decodes to 0, which is below 0x80.
    if (c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return false;
    // For U+1F600: minus 0x10000 is 0xF600. Its top ten bits, 0x3D, give 0xD83D, and its low ten
    // bits, 0x200, give 0xDE00.
    if (c >= 0x10000) {
      c -= 0x10000;
      out->push_back(static_cast<char16_t>(0xD800 + (c >> 10)));
      out->push_back(static_cast<char16_t>(0xDC00 + (c & 0x3FF)));
    } else {
      out->push_back(static_cast<char16_t>(c));
    }
    i += extra + 1;
  }
  return true;
}

// Joins each high surrogate with the low one after it, refuses a lone surrogate of either kind,
// and writes each value in its shortest UTF-8 form. On false, out holds what was written before
// that point.
bool HlpUtf16ToUtf8(std::u16string_view text, std::string* out) {
  out->clear();
  for (size_t i = 0; i < text.size(); ++i) {
    uint32_t c = text[i];
    if (c >= 0xD800 && c <= 0xDBFF) {
      if (i + 1 >= text.size() || text[i + 1] < 0xDC00 || text[i + 1] > 0xDFFF) return false;
      // Reverses the split: 0xD83D followed by 0xDE00 gives 0x10000 + (0x3D << 10) + 0x200, which
      // is 0x1F600.
      c = 0x10000 + ((c - 0xD800) << 10) + (text[i + 1] - 0xDC00);
      ++i;
    } else if (c >= 0xDC00 && c <= 0xDFFF) {
      return false;
    }
    // The byte count follows the value: one below 0x80, two below 0x800, three below 0x10000, and
    // four above that. For example, U+1F600 becomes F0 9F 98 80.
    if (c < 0x80) {
      out->push_back(static_cast<char>(c));
    } else if (c < 0x800) {
      out->push_back(static_cast<char>(0xC0 | (c >> 6)));
      out->push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
      out->push_back(static_cast<char>(0xE0 | (c >> 12)));
      out->push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      out->push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
      out->push_back(static_cast<char>(0xF0 | (c >> 18)));
      out->push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
      out->push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      out->push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
  }
  return true;
}
