// Case-insensitive tests on MIME types and libmagic descriptions: ASCII letters only, whatever
// the host process's locale says.
#pragma once

#include <cstddef>
#include <string_view>

inline char VsaAsciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

inline bool VsaEqualsNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (VsaAsciiLower(a[i]) != VsaAsciiLower(b[i])) return false;
  }
  return true;
}

inline bool VsaContainsNoCase(std::string_view text, std::string_view word) {
  if (word.size() > text.size()) return false;
  for (size_t i = 0; i + word.size() <= text.size(); ++i) {
    if (VsaEqualsNoCase(text.substr(i, word.size()), word)) return true;
  }
  return word.empty();
}
