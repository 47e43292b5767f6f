// Test support: the encodings that carry one file inside another, written the way mail programs
// write them: base64 in lines of 76 characters (or one line) and the classic uuencoding (45 bytes
// a line, "`" for zero, a "begin <mode> <name>" line and "end").
#pragma once

#include <algorithm>
#include <cstddef>
#include <string>

namespace qf::testing {

// Base64 with "=" padding, broken into lines of `lineLength` characters (0: one line).
inline std::string Base64(const std::string& plain, size_t lineLength = 76) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (size_t at = 0; at < plain.size(); at += 3) {
    const size_t n = std::min<size_t>(3, plain.size() - at);
    unsigned v = 0;
    for (size_t k = 0; k < 3; ++k) v = v << 8 | (k < n ? static_cast<unsigned char>(plain[at + k]) : 0u);
    for (size_t k = 0; k < 4; ++k) out += k <= n ? kAlphabet[(v >> (18 - 6 * k)) & 63] : '=';
  }
  if (lineLength == 0) return out;
  std::string lines;
  for (size_t at = 0; at < out.size(); at += lineLength) lines += out.substr(at, lineLength) + "\n";
  return lines;
}

// A uuencoded block of `plain` under the file name `name` with mode 644.
inline std::string Uuencode(const std::string& name, const std::string& plain) {
  auto enc = [](unsigned v) { return static_cast<char>(v ? v + 0x20 : '`'); };
  std::string out = "begin 644 " + name + "\n";
  for (size_t at = 0; at < plain.size(); at += 45) {
    const size_t n = std::min<size_t>(45, plain.size() - at);
    out += enc(static_cast<unsigned>(n));
    for (size_t g = 0; g < n; g += 3) {
      unsigned char b[3] = {0, 0, 0};
      for (size_t k = 0; k < 3 && g + k < n; ++k) b[k] = static_cast<unsigned char>(plain[at + g + k]);
      out += enc(b[0] >> 2);
      out += enc(((b[0] & 3) << 4) | (b[1] >> 4));
      out += enc(((b[1] & 15) << 2) | (b[2] >> 6));
      out += enc(b[2] & 63);
    }
    out += '\n';
  }
  return out + "`\nend\n";
}

}  // namespace qf::testing
