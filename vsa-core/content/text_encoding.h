// The character encoding of markup and XML parts, decided before they are read: a page, an SVG or
// an Office part written in UTF-16 is converted to UTF-8 once, so every reader after it sees one
// encoding. Other encodings are read as they stand.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

enum class VsaTextEncoding : uint8_t {
  kAsWritten,  // no byte-order mark and nothing that names UTF-16: the bytes as they stand
  kUtf8Bom,    // begins with the UTF-8 byte-order mark
  kUtf16LE,
  kUtf16BE,
};

// The encoding of text as a browser or an XML reader decides it: a byte-order mark (UTF-8,
// UTF-16LE, UTF-16BE) decides; otherwise `charset`, a label such as a data URL's charset=
// parameter ("utf-16", "utf-16le", "ucs-2", "unicodefeff", ... little-endian; "utf-16be",
// "unicodefffe" big-endian; case and surrounding blanks ignored); otherwise a text that begins
// with "<?" written in 16-bit units (3C 00 3F 00 or 00 3C 00 3F, where an XML declaration in
// UTF-16 begins). A declaration that names UTF-16 in 8-bit bytes does not make the text UTF-16:
// its bytes disagree.
VsaTextEncoding VsaDetectTextEncoding(std::string_view bytes, std::string_view charset = {});

// Whether the charset label names UTF-16 (either order); *bigEndian tells which.
bool VsaCharsetIsUtf16(std::string_view charset, bool* bigEndian);

// The UTF-16 text in bytes (a leading byte-order mark of that order dropped, unless
// `dropByteOrderMark` is false: a piece from the middle of a text, where U+FEFF is a character)
// as UTF-8. An unpaired surrogate and a final odd byte each become U+FFFD, as decoders replace
// them; a zero unit becomes a zero byte. One pass, output at most 1.5 times the input.
std::string VsaUtf16ToUtf8(std::string_view bytes, bool bigEndian, bool dropByteOrderMark = true);

// When text is UTF-16 by VsaDetectTextEncoding, its UTF-8 form in *utf8 and true; false where it
// is read as written (*utf8 untouched).
bool VsaDecodeUtf16Text(std::string_view bytes, std::string_view charset, std::string* utf8);
