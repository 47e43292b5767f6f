// Encoding detection by byte-order mark, container label and XML declaration layout, and one
// linear UTF-16 to UTF-8 conversion with the replacements decoders make.
#include "content/text_encoding.h"

namespace {

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool startsWith(std::string_view bytes, std::string_view prefix) {
  return bytes.size() >= prefix.size() && bytes.substr(0, prefix.size()) == prefix;
}

void appendUtf8(std::string* out, char32_t c) {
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

constexpr char32_t kReplacement = 0xFFFD;

}  // namespace

bool VsaCharsetIsUtf16(std::string_view charset, bool* bigEndian) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; };
  while (!charset.empty() && blank(charset.front())) charset.remove_prefix(1);
  while (!charset.empty() && blank(charset.back())) charset.remove_suffix(1);
  // The labels browsers map to UTF-16; "utf-16" without an order is little-endian there.
  static constexpr std::string_view kLittle[] = {"utf-16",  "utf-16le",        "ucs-2",    "unicode",
                                                  "unicodefeff", "iso-10646-ucs-2", "csunicode"};
  static constexpr std::string_view kBig[] = {"utf-16be", "unicodefffe"};
  auto is = [&](std::string_view label) {
    if (label.size() != charset.size()) return false;
    for (size_t i = 0; i < label.size(); ++i) {
      if (lower(charset[i]) != label[i]) return false;
    }
    return true;
  };
  for (std::string_view l : kBig) {
    if (is(l)) {
      *bigEndian = true;
      return true;
    }
  }
  for (std::string_view l : kLittle) {
    if (is(l)) {
      *bigEndian = false;
      return true;
    }
  }
  return false;
}

VsaTextEncoding VsaDetectTextEncoding(std::string_view bytes, std::string_view charset) {
  using namespace std::string_view_literals;
  if (startsWith(bytes, "\xEF\xBB\xBF"sv)) return VsaTextEncoding::kUtf8Bom;
  if (startsWith(bytes, "\xFF\xFE"sv)) return VsaTextEncoding::kUtf16LE;
  if (startsWith(bytes, "\xFE\xFF"sv)) return VsaTextEncoding::kUtf16BE;
  bool big = false;
  if (VsaCharsetIsUtf16(charset, &big)) return big ? VsaTextEncoding::kUtf16BE : VsaTextEncoding::kUtf16LE;
  if (startsWith(bytes, "<\0?\0"sv)) return VsaTextEncoding::kUtf16LE;
  if (startsWith(bytes, "\0<\0?"sv)) return VsaTextEncoding::kUtf16BE;
  return VsaTextEncoding::kAsWritten;
}

std::string VsaUtf16ToUtf8(std::string_view bytes, bool bigEndian, bool dropByteOrderMark) {
  using namespace std::string_view_literals;
  if (dropByteOrderMark && startsWith(bytes, bigEndian ? "\xFE\xFF"sv : "\xFF\xFE"sv)) bytes.remove_prefix(2);
  std::string out;
  out.reserve(bytes.size() + bytes.size() / 2);
  const size_t units = bytes.size() / 2;
  auto unit = [&](size_t i) -> char32_t {
    const auto a = static_cast<unsigned char>(bytes[2 * i]);
    const auto b = static_cast<unsigned char>(bytes[2 * i + 1]);
    return bigEndian ? (char32_t{a} << 8 | b) : (char32_t{b} << 8 | a);
  };
  for (size_t i = 0; i < units; ++i) {
    const char32_t u = unit(i);
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < units) {
      const char32_t low = unit(i + 1);
      if (low >= 0xDC00 && low <= 0xDFFF) {
        appendUtf8(&out, 0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00));
        ++i;
        continue;
      }
    }
    appendUtf8(&out, u >= 0xD800 && u <= 0xDFFF ? kReplacement : u);
  }
  if (bytes.size() % 2 != 0) appendUtf8(&out, kReplacement);
  return out;
}

bool VsaDecodeUtf16Text(std::string_view bytes, std::string_view charset, std::string* utf8) {
  const VsaTextEncoding encoding = VsaDetectTextEncoding(bytes, charset);
  if (encoding != VsaTextEncoding::kUtf16LE && encoding != VsaTextEncoding::kUtf16BE) return false;
  *utf8 = VsaUtf16ToUtf8(bytes, encoding == VsaTextEncoding::kUtf16BE);
  return true;
}
