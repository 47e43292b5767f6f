// The character encoding of markup and XML parts, decided before they are read: a page, an SVG or
// an Office part written in UTF-16 is converted to UTF-8 once, so every reader after it sees one
// encoding; a page (or SVG) in another encoding it declares is converted the same way for the
// markup checks (VsaDecodeMarkupText), and a page is read as well in every other encoding a
// browser may decide on for it (VsaOtherPageReadings).
#pragma once

#include <cstdint>
#include <string>
#include <span>
#include <string_view>
#include <vector>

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

// The code point in UTF-8 at the end of *out (four bytes at the most).
void VsaAppendUtf8(std::string* out, char32_t c);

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

// ---- Every encoding a browser reads markup in ---------------------------------------------------

// The name of the encoding a label names by the Encoding standard's table ("latin1" and "ascii"
// name windows-1252, "sjis" Shift_JIS, "utf-16" UTF-16LE, ...), the label stripped of surrounding
// ASCII white space and compared without regard to ASCII case; empty when it names none (UTF-7,
// a misspelling).
std::string_view VsaEncodingOfLabel(std::string_view label);

// The encoding the first 1,024 bytes of an HTML page declare, found as a browser's prescan finds
// it: <meta charset="..."> or <meta http-equiv="Content-Type" content="...; charset=...">, outside
// comments and past other tags' attributes, and none after a <plaintext> start tag, which makes
// the rest of the page text to a browser's search. UTF-16 declared in 8-bit bytes reads as UTF-8 and
// x-user-defined as windows-1252, as browsers read them. Empty for none.
// With `lenient`, a content value's charset= is read as VsaOtherPageReadings describes.
std::string_view VsaMetaDeclaredEncoding(std::string_view bytes, bool lenient = false);

// The encoding an XML declaration at the start of the text names, read as browsers read it in a
// page: the text begins with "<?xml" (any name may follow: "<?xml-x"), and the declaration runs to
// its first ">" (no "?>" needed, however far away); the first "encoding" in it, then "=" and a
// quoted label, with any bytes up to U+0020 or of 0x80 and above on either side of the "=". The
// label counts as written between its quotes (white space around it makes it none). UTF-16
// declared in 8-bit bytes reads as UTF-8. Empty for none.
std::string_view VsaXmlDeclaredEncoding(std::string_view bytes);

// The encoding a browser reads markup in, as one of the standard's names: a byte-order mark;
// otherwise `charset` (the label its container names, such as a data URL's charset=) when it is a
// label; otherwise the 16-bit layout of an XML declaration; otherwise the page's <meta> within its
// first 1,024 bytes; otherwise an XML declaration. Empty when the bytes are read as they stand.
std::string_view VsaMarkupEncoding(std::string_view bytes, std::string_view charset = {});

// The text decoded once to UTF-8 for the checks that read markup when VsaMarkupEncoding names an
// encoding that is not UTF-8: UTF-16 as VsaUtf16ToUtf8 converts it, the others by the Encoding
// standard's decoders (VsaLegacyDecode), errors as that standard takes them: an invalid pair of
// bytes is one U+FFFD and an ASCII byte that ends a sequence reads on its own, a sequence cut off
// by the end of the text is one U+FFFD and nothing after it is lost. *encoding names the encoding
// read. False when the bytes are read as they stand: UTF-8, no declaration, the replacement and
// x-user-defined encodings (which change no ASCII byte a check looks for), a label browsers do
// not support. One pass; the output is at most three times the input and a few bytes.
bool VsaDecodeMarkupText(std::string_view bytes, std::string_view charset, std::string* utf8,
                         std::string_view* encoding = nullptr);

// The encoding the first <meta> that names one declares, found as a browser's parser acts on it
// when it meets the tag anywhere in the page, past the first KiB too: its charset attribute when
// that is a label, else with http-equiv="Content-Type" the charset= of its content attribute; the
// values read as the tokenizer hands them on (character references decoded, the first of the
// attributes that share a name). The page is walked tag by tag as HTML (getNextTag): a <meta>
// inside a comment (ended at "-->" or "--!>"), a bogus comment or the text of a raw-text element
// (script, style, textarea, title, xmp, iframe, noembed, noframes) is text to the tokenizer and
// names nothing; one inside noscript counts, as browsers' searches read noscript as markup, and
// one in the body or in svg counts, as the tree builder hands it to its head rules there too. A
// <meta> whose label names no encoding is passed over; the first that names one ends the walk,
// which reads the text once at the most and stops at its last "<meta". A <plaintext> start tag
// makes the rest of the page text, as it does to the tokenizer. With `lenient`, the
// content value's charset= is read as VsaOtherPageReadings describes. UTF-16 reads as UTF-8 and
// x-user-defined as windows-1252. Empty for none. Throws std::bad_alloc when memory runs out.
std::string_view VsaParserMetaEncoding(std::string_view bytes, bool lenient = false);

// One more reading of a page for the markup checks (VsaOtherPageReadings), kept to what the
// checks tell apart (characters, but only where they are ASCII): for an encoding that takes ASCII
// bytes after a lead byte into a character (Shift_JIS, gb18030 and GBK, Big5, EUC-KR), the bytes
// with every ASCII byte its decoder takes
// (into a character or an error) set to 0x80, the page's length; for ISO-2022-JP with escape or
// shift bytes, the page in `encoding` as UTF-8; or, where `asWritten`, the object's bytes as they
// stand.
struct VsaPageReading {
  std::string_view encoding;
  std::string text;
  bool asWritten = false;
};

// The readings of a page besides the one VsaMarkupEncoding decides, each encoding a browser may
// read it in once: where no byte-order mark, UTF-16 layout or container label decides, the
// encoding the prescan gives when it reads http-equiv content leniently (a stray quote or junk
// after the label, control bytes around "=" and the label), the first <meta> the parser meets by
// the standard's extraction and by the lenient one (VsaParserMetaEncoding), and, where a browser
// may start reading without a declaration (no XML declaration, and the prescan names none or the
// parser meets no <meta> naming one within the first KiB), the bytes as they stand and each of
// Shift_JIS, gb18030 and Big5 that takes an ASCII byte of the page into a character of several
// bytes, as a browser's detector may guess them from native text (one of those that take the
// same bytes). Readings that look alike to the checks count once, the first reading included: an
// encoding that gives every ASCII byte back as itself (one byte per character, UTF-8, EUC-JP,
// ISO-2022-JP in a page without escape or shift bytes) reads as the bytes stand, and encodings
// that take the same ASCII bytes are one reading. The markup checks read each; a finding in any
// counts. Throws std::bad_alloc when memory runs out.
// Without `guesses`, the detector's guesses are left out (an object no browser reads as a page).
std::vector<VsaPageReading> VsaOtherPageReadings(std::string_view bytes, std::string_view charset = {},
                                                 bool guesses = true);

// A text the markup checks read, and the texts of a page they read in order: the object as
// VsaMarkupEncoding decides it, then the others (VsaOtherPageReadings).
struct VsaMarkupText {
  const uint8_t* data;
  uint64_t length;
};
class VsaMarkupTexts {
 public:
  VsaMarkupTexts(const uint8_t* data, uint64_t length, std::span<const VsaMarkupText> others) {
    texts_.reserve(others.size() + 1);
    texts_.push_back({data, length});
    texts_.insert(texts_.end(), others.begin(), others.end());
  }
  const VsaMarkupText* begin() const { return texts_.data(); }
  const VsaMarkupText* end() const { return texts_.data() + texts_.size(); }
  size_t size() const { return texts_.size(); }

 private:
  std::vector<VsaMarkupText> texts_;
};
