// Encoding detection by byte-order mark, container label, XML declaration layout and the
// declarations a page makes, one linear UTF-16 to UTF-8 conversion with the replacements decoders
// make, and the other encodings browsers know decoded by the Encoding standard's decoders
// (encoding_decoders.h).
#include "content/text_encoding.h"

#include <algorithm>
#include <cstdlib>
#include <new>
#include <vector>

#include "content/encoding_decoders.h"
#include "content/markup.h"

namespace {

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool startsWith(std::string_view bytes, std::string_view prefix) {
  return bytes.size() >= prefix.size() && bytes.substr(0, prefix.size()) == prefix;
}

constexpr char32_t kReplacement = 0xFFFD;

}  // namespace

void VsaAppendUtf8(std::string* out, char32_t c) {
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
        VsaAppendUtf8(&out, 0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00));
        ++i;
        continue;
      }
    }
    VsaAppendUtf8(&out, u >= 0xD800 && u <= 0xDFFF ? kReplacement : u);
  }
  if (bytes.size() % 2 != 0) VsaAppendUtf8(&out, kReplacement);
  return out;
}

bool VsaDecodeUtf16Text(std::string_view bytes, std::string_view charset, std::string* utf8) {
  const VsaTextEncoding encoding = VsaDetectTextEncoding(bytes, charset);
  if (encoding != VsaTextEncoding::kUtf16LE && encoding != VsaTextEncoding::kUtf16BE) return false;
  *utf8 = VsaUtf16ToUtf8(bytes, encoding == VsaTextEncoding::kUtf16BE);
  return true;
}

// ---- Every encoding a browser reads markup in ---------------------------------------------------

namespace {

struct Encoding {
  std::string_view name;    // the Encoding standard's name
  std::string_view labels;  // separated by blanks
};

// The Encoding standard's encodings and labels.
const Encoding kEncodings[] = {
    {"UTF-8", "unicode-1-1-utf-8 unicode11utf8 unicode20utf8 utf-8 utf8 x-unicode20utf8"},
    {"IBM866", "866 cp866 csibm866 ibm866"},
    {"ISO-8859-2",
     "csisolatin2 iso-8859-2 iso-ir-101 iso8859-2 iso88592 iso_8859-2 iso_8859-2:1987 l2 latin2"},
    {"ISO-8859-3",
     "csisolatin3 iso-8859-3 iso-ir-109 iso8859-3 iso88593 iso_8859-3 iso_8859-3:1988 l3 latin3"},
    {"ISO-8859-4",
     "csisolatin4 iso-8859-4 iso-ir-110 iso8859-4 iso88594 iso_8859-4 iso_8859-4:1988 l4 latin4"},
    {"ISO-8859-5",
     "csisolatincyrillic cyrillic iso-8859-5 iso-ir-144 iso8859-5 iso88595 iso_8859-5 iso_8859-5:1988"},
    {"ISO-8859-6",
     "arabic asmo-708 csiso88596e csiso88596i csisolatinarabic ecma-114 iso-8859-6 iso-8859-6-e "
     "iso-8859-6-i iso-ir-127 iso8859-6 iso88596 iso_8859-6 iso_8859-6:1987"},
    {"ISO-8859-7",
     "csisolatingreek ecma-118 elot_928 greek greek8 iso-8859-7 iso-ir-126 iso8859-7 iso88597 iso_8859-7 "
     "iso_8859-7:1987 sun_eu_greek"},
    {"ISO-8859-8",
     "csiso88598e csisolatinhebrew hebrew iso-8859-8 iso-8859-8-e iso-ir-138 iso8859-8 iso88598 iso_8859-8 "
     "iso_8859-8:1988 visual"},
    {"ISO-8859-8-I", "csiso88598i iso-8859-8-i logical"},
    {"ISO-8859-10",
     "csisolatin6 iso-8859-10 iso-ir-157 iso8859-10 iso885910 l6 latin6"},
    {"ISO-8859-13", "iso-8859-13 iso8859-13 iso885913"},
    {"ISO-8859-14", "iso-8859-14 iso8859-14 iso885914"},
    {"ISO-8859-15", "csisolatin9 iso-8859-15 iso8859-15 iso885915 iso_8859-15 l9"},
    {"ISO-8859-16", "iso-8859-16"},
    {"KOI8-R", "cskoi8r koi koi8 koi8-r koi8_r"},
    {"KOI8-U", "koi8-ru koi8-u"},
    {"macintosh", "csmacintosh mac macintosh x-mac-roman"},
    {"windows-874", "dos-874 iso-8859-11 iso8859-11 iso885911 tis-620 windows-874"},
    {"windows-1250", "cp1250 windows-1250 x-cp1250"},
    {"windows-1251", "cp1251 windows-1251 x-cp1251"},
    {"windows-1252",
     "ansi_x3.4-1968 ascii cp1252 cp819 csisolatin1 ibm819 iso-8859-1 iso-ir-100 iso8859-1 iso88591 "
     "iso_8859-1 iso_8859-1:1987 l1 latin1 us-ascii windows-1252 x-cp1252"},
    {"windows-1253", "cp1253 windows-1253 x-cp1253"},
    {"windows-1254",
     "cp1254 csisolatin5 iso-8859-9 iso-ir-148 iso8859-9 iso88599 iso_8859-9 iso_8859-9:1989 l5 latin5 "
     "windows-1254 x-cp1254"},
    {"windows-1255", "cp1255 windows-1255 x-cp1255"},
    {"windows-1256", "cp1256 windows-1256 x-cp1256"},
    {"windows-1257", "cp1257 windows-1257 x-cp1257"},
    {"windows-1258", "cp1258 windows-1258 x-cp1258"},
    {"x-mac-cyrillic", "x-mac-cyrillic x-mac-ukrainian"},
    {"GBK",
     "chinese csgb2312 csiso58gb231280 gb2312 gb_2312 gb_2312-80 gbk iso-ir-58 x-gbk"},
    {"gb18030", "gb18030"},
    {"Big5", "big5 big5-hkscs cn-big5 csbig5 x-x-big5"},
    {"EUC-JP", "cseucpkdfmtjapanese euc-jp x-euc-jp"},
    {"ISO-2022-JP", "csiso2022jp iso-2022-jp"},
    {"Shift_JIS",
     "csshiftjis ms932 ms_kanji shift-jis shift_jis sjis windows-31j x-sjis"},
    {"EUC-KR",
     "cseuckr csksc56011987 euc-kr iso-ir-149 korean ks_c_5601-1987 ks_c_5601-1989 ksc5601 ksc_5601 windows-949"},
    // The whole document decodes to one U+FFFD there, which runs nothing; the bytes are read.
    {"replacement", "csiso2022kr hz-gb-2312 iso-2022-cn iso-2022-cn-ext iso-2022-kr replacement"},
    {"UTF-16BE", "unicodefffe utf-16be"},
    {"UTF-16LE",
     "csunicode iso-10646-ucs-2 ucs-2 unicode unicodefeff utf-16 utf-16le"},
    {"x-user-defined", "x-user-defined"},
};

bool isAsciiWhiteSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

std::string_view trimmed(std::string_view s) {
  while (!s.empty() && isAsciiWhiteSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && isAsciiWhiteSpace(s.back())) s.remove_suffix(1);
  return s;
}

bool sameLabel(std::string_view written, std::string_view label) {
  if (written.size() != label.size()) return false;
  for (size_t i = 0; i < label.size(); ++i) {
    if (lower(written[i]) != label[i]) return false;
  }
  return true;
}

const Encoding* encodingOfLabel(std::string_view label) {
  label = trimmed(label);
  if (label.empty() || label.size() > 32) return nullptr;
  for (const Encoding& e : kEncodings) {
    for (std::string_view rest = e.labels; !rest.empty();) {
      const size_t blank = rest.find(' ');
      if (sameLabel(label, rest.substr(0, blank))) return &e;
      rest = blank == std::string_view::npos ? std::string_view{} : rest.substr(blank + 1);
    }
  }
  return nullptr;
}

bool isUtf16(std::string_view name) { return name == "UTF-16LE" || name == "UTF-16BE"; }

// The "charset=" of a Content-Type value already in lower case, as a browser extracts it from a
// <meta>: the first "charset" followed by "=" (blanks around it allowed), then a quoted label (an
// unmatched quote names none) or the bytes up to a blank or ";". Empty when it names none.
std::string_view charsetInContent(std::string_view v) {
  size_t i = 0;
  for (;;) {
    const size_t at = v.find("charset", i);
    if (at == std::string_view::npos) return {};
    i = at + 7;
    while (i < v.size() && isAsciiWhiteSpace(v[i])) ++i;
    if (i < v.size() && v[i] == '=') break;
  }
  ++i;
  while (i < v.size() && isAsciiWhiteSpace(v[i])) ++i;
  if (i >= v.size()) return {};
  if (v[i] == '"' || v[i] == '\'') {
    const size_t close = v.find(v[i], i + 1);
    if (close == std::string_view::npos) return {};
    return v.substr(i + 1, close - i - 1);
  }
  size_t end = i;
  while (end < v.size() && !isAsciiWhiteSpace(v[end]) && v[end] != ';') ++end;
  return v.substr(i, end - i);
}

// The "charset=" of a Content-Type value already in lower case, read leniently as some browsers
// read it: any byte up to U+0020 counts as a blank around "=" and ends the label, a quote before
// the label is passed over and a quote or ";" ends it, so a stray quote or junk after the label
// leaves the label ("charset=iso-2022-jp\"", "charset=\x0Biso-2022-jp"). Empty when it names none.
std::string_view charsetInContentLeniently(std::string_view v) {
  auto blank = [](char c) { return static_cast<unsigned char>(c) <= 0x20; };
  size_t i = 0;
  for (;;) {
    const size_t at = v.find("charset", i);
    if (at == std::string_view::npos) return {};
    i = at + 7;
    while (i < v.size() && blank(v[i])) ++i;
    if (i < v.size() && v[i] == '=') break;
  }
  ++i;
  while (i < v.size() && blank(v[i])) ++i;
  if (i < v.size() && (v[i] == '"' || v[i] == '\'')) ++i;
  size_t end = i;
  while (end < v.size() && !blank(v[end]) && v[end] != '"' && v[end] != '\'' && v[end] != ';') ++end;
  return v.substr(i, end - i);
}

// The charset= of a content value by the standard's extraction or the lenient one.
std::string_view charsetInContent(std::string_view v, bool lenient) {
  return lenient ? charsetInContentLeniently(v) : charsetInContent(v);
}

// The encoding a page changes to when a <meta> names `e`: UTF-16 declared in 8-bit bytes reads as
// UTF-8 and x-user-defined as windows-1252, as browsers read them.
std::string_view metaEncodingName(const Encoding& e) {
  if (isUtf16(e.name)) return "UTF-8";
  if (e.name == "x-user-defined") return "windows-1252";
  return e.name;
}

// The prescan reads the first KiB of a page, as browsers do before they parse it.
constexpr size_t kPrescanWindow = 1024;

// A reader over the prescan window that follows the standard's "get an attribute" steps.
class Prescan {
 public:
  Prescan(std::string_view bytes, bool lenient)
      : b_(bytes.substr(0, std::min(bytes.size(), kPrescanWindow))), lenient_(lenient) {}

  std::string_view run() {
    while (p_ < b_.size()) {
      if (startsHere("<!--")) {
        // To the first ">" preceded by "--" that comes after the "<".
        size_t q = p_ + 2;
        for (; q < b_.size(); ++q) {
          if (b_[q] == '>' && b_[q - 1] == '-' && b_[q - 2] == '-') break;
        }
        p_ = q + 1;
        continue;
      }
      if (startsHereNoCase("<meta") && p_ + 5 < b_.size() && (isAsciiWhiteSpace(b_[p_ + 5]) || b_[p_ + 5] == '/')) {
        p_ += 6;
        const std::string_view found = meta();
        if (!found.empty()) return found;
        continue;
      }
      if (b_[p_] == '<' && p_ + 1 < b_.size() &&
          (isLetter(b_[p_ + 1]) || (b_[p_ + 1] == '/' && p_ + 2 < b_.size() && isLetter(b_[p_ + 2])))) {
        const size_t nameStart = p_ + 1;
        while (p_ < b_.size() && !isAsciiWhiteSpace(b_[p_]) && b_[p_] != '>') ++p_;
        // <plaintext> makes the rest of the page text: no <meta> after it is seen.
        const std::string_view tagName = b_.substr(nameStart, p_ - nameStart);
        if (sameLabel(tagName.substr(0, std::min(tagName.size(), tagName.find('/'))), "plaintext")) return {};
        std::string name, value;
        while (attribute(&name, &value)) {
        }
        ++p_;
        continue;
      }
      if (startsHere("<!") || startsHere("</") || startsHere("<?")) {
        while (p_ < b_.size() && b_[p_] != '>') ++p_;
        ++p_;
        continue;
      }
      ++p_;
    }
    return {};
  }

 private:
  static bool isLetter(char c) { return (c | 0x20) >= 'a' && (c | 0x20) <= 'z'; }
  bool startsHere(std::string_view s) const { return b_.substr(p_, s.size()) == s; }
  bool startsHereNoCase(std::string_view s) const { return sameLabel(b_.substr(p_, s.size()), s); }

  // The attributes of a <meta> tag; the encoding it declares or empty.
  std::string_view meta() {
    std::string names;  // each attribute name counts once: "|name|"
    bool gotPragma = false;
    int needPragma = -1;  // -1 none, 0 false, 1 true
    const Encoding* charset = nullptr;
    std::string name, value;
    while (attribute(&name, &value)) {
      const std::string key = "|" + name + "|";
      if (names.find(key) != std::string::npos) continue;
      names += key;
      if (name == "http-equiv") {
        if (value == "content-type") gotPragma = true;
      } else if (name == "content") {
        const Encoding* named = charset == nullptr ? encodingOfLabel(charsetInContent(value, lenient_)) : nullptr;
        if (named != nullptr) {
          charset = named;
          needPragma = 1;
        }
      } else if (name == "charset" && charset == nullptr) {
        charset = encodingOfLabel(value);
        needPragma = 0;
      }
    }
    if (needPragma == -1 || (needPragma == 1 && !gotPragma) || charset == nullptr) return {};
    return metaEncodingName(*charset);
  }

  // One attribute at the position, names and values in lower case; false at ">" or the end.
  bool attribute(std::string* name, std::string* value) {
    name->clear();
    value->clear();
    while (p_ < b_.size() && (isAsciiWhiteSpace(b_[p_]) || b_[p_] == '/')) ++p_;
    if (p_ >= b_.size() || b_[p_] == '>') return false;
    for (;; ++p_) {
      if (p_ >= b_.size()) return false;
      const char c = b_[p_];
      if (c == '=' && !name->empty()) {
        ++p_;
        break;
      }
      if (isAsciiWhiteSpace(c)) {
        while (p_ < b_.size() && isAsciiWhiteSpace(b_[p_])) ++p_;
        if (p_ >= b_.size()) return false;
        if (b_[p_] != '=') return true;
        ++p_;
        break;
      }
      if (c == '/' || c == '>') return true;
      name->push_back(lower(c));
    }
    while (p_ < b_.size() && isAsciiWhiteSpace(b_[p_])) ++p_;
    if (p_ >= b_.size()) return false;
    if (b_[p_] == '"' || b_[p_] == '\'') {
      const char quote = b_[p_++];
      for (; p_ < b_.size(); ++p_) {
        if (b_[p_] == quote) {
          ++p_;
          return true;
        }
        value->push_back(lower(b_[p_]));
      }
      return false;
    }
    if (b_[p_] == '>') return true;
    for (; p_ < b_.size(); ++p_) {
      if (isAsciiWhiteSpace(b_[p_]) || b_[p_] == '>') return true;
      value->push_back(lower(b_[p_]));
    }
    return false;
  }

  std::string_view b_;
  bool lenient_;
  size_t p_ = 0;
};

// The bytes in the encoding `name` as UTF-8 (see VsaDecodeMarkupText); false for UTF-8 and the
// encodings that are read as the bytes stand.
bool decodeAs(std::string_view name, std::string_view bytes, std::string* utf8, std::string_view* encoding) {
  if (isUtf16(name)) {
    *utf8 = VsaUtf16ToUtf8(bytes, name == "UTF-16BE");
  } else if (!VsaLegacyDecode(name, bytes, utf8)) {
    return false;
  }
  if (encoding != nullptr) *encoding = name;
  return true;
}

// A value of a tag as the tokenizer hands it to the tree builder: its character references
// decoded, in lower case (the labels and the pragma are compared without regard to case).
std::string tokenizedValue(std::string_view value) {
  std::string out(value.substr(0, std::min(value.size(), value.find('\0'))));
  out.resize(DecodeHtmlEntities(out.data(), nullptr));
  for (char& c : out) c = lower(c);
  return out;
}

// The encoding a <meta> start tag (as the tag scanner stores it) makes the parser change to, as
// the tree builder acts on one: its charset attribute when that names an encoding; otherwise, with
// http-equiv="Content-Type", the charset= of its content attribute. Of attributes that share a
// name the first counts, as the tokenizer drops the others. Null when the tag names none.
const Encoding* encodingOfMetaTag(const MarkupTagParts& parts, bool lenient) {
  const MarkupAttribute* charset = nullptr;
  const MarkupAttribute* httpEquiv = nullptr;
  const MarkupAttribute* content = nullptr;
  for (const MarkupAttribute& a : parts.attributes) {
    const MarkupAttribute** slot = sameLabel(a.name, "charset")      ? &charset
                                   : sameLabel(a.name, "http-equiv") ? &httpEquiv
                                   : sameLabel(a.name, "content")    ? &content
                                                                     : nullptr;
    if (slot != nullptr && *slot == nullptr) *slot = &a;
  }
  if (charset != nullptr) {
    if (const Encoding* e = encodingOfLabel(tokenizedValue(charset->value))) return e;
  }
  if (httpEquiv == nullptr || content == nullptr || tokenizedValue(httpEquiv->value) != "content-type") return nullptr;
  return encodingOfLabel(charsetInContent(tokenizedValue(content->value), lenient));
}

// Where the last "<meta" (any case) of the text begins; npos for none.
size_t lastMetaOpening(std::string_view text) {
  size_t last = std::string_view::npos;
  for (size_t at = text.find('<'); at != std::string_view::npos; at = text.find('<', at + 1)) {
    if (sameLabel(text.substr(at + 1, 4), "meta")) last = at;
  }
  return last;
}

// The tag scanner's buffer, freed on every path.
struct TagBuffer {
  TagBuffer() : tag(static_cast<char*>(std::malloc(kCapacity + 1))) {
    if (tag == nullptr) throw std::bad_alloc();
  }
  ~TagBuffer() { std::free(tag); }
  TagBuffer(const TagBuffer&) = delete;
  TagBuffer& operator=(const TagBuffer&) = delete;
  static constexpr uint64_t kCapacity = 4095;
  char* tag;
};

}  // namespace

std::string_view VsaEncodingOfLabel(std::string_view label) {
  const Encoding* e = encodingOfLabel(label);
  return e != nullptr ? e->name : std::string_view{};
}

std::string_view VsaMetaDeclaredEncoding(std::string_view bytes, bool lenient) {
  return Prescan(bytes, lenient).run();
}

std::string_view VsaXmlDeclaredEncoding(std::string_view bytes) {
  using namespace std::string_view_literals;
  if (!startsWith(bytes, "<?xml"sv)) return {};
  // The declaration runs to the first ">" wherever it stands; without one there is none.
  const size_t close = bytes.find('>');
  if (close == std::string_view::npos) return {};
  const std::string_view decl = bytes.substr(0, close);
  // The first "encoding" counts, wherever it stands (inside another value too).
  const size_t at = decl.find("encoding");
  if (at == std::string_view::npos) return {};
  // Bytes up to U+0020 and bytes of 0x80 and above stand around "=" unseen.
  auto passed = [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return u <= 0x20 || u >= 0x80;
  };
  size_t i = at + 8;
  while (i < decl.size() && passed(decl[i])) ++i;
  if (i >= decl.size() || decl[i] != '=') return {};
  ++i;
  while (i < decl.size() && passed(decl[i])) ++i;
  if (i >= decl.size() || (decl[i] != '"' && decl[i] != '\'')) return {};
  const size_t end = decl.find(decl[i], i + 1);
  if (end == std::string_view::npos) return {};
  // The label as it stands between the quotes: white space around it makes it no label.
  const std::string_view label = decl.substr(i + 1, end - i - 1);
  if (label.empty() || isAsciiWhiteSpace(label.front()) || isAsciiWhiteSpace(label.back())) return {};
  const Encoding* e = encodingOfLabel(label);
  if (e == nullptr) return {};
  return isUtf16(e->name) ? "UTF-8" : e->name;
}

std::string_view VsaMarkupEncoding(std::string_view bytes, std::string_view charset) {
  switch (VsaDetectTextEncoding(bytes, charset)) {
    case VsaTextEncoding::kUtf8Bom:
      return "UTF-8";
    case VsaTextEncoding::kUtf16LE:
      return "UTF-16LE";
    case VsaTextEncoding::kUtf16BE:
      return "UTF-16BE";
    case VsaTextEncoding::kAsWritten:
      break;
  }
  if (const Encoding* e = encodingOfLabel(charset)) return e->name;
  const std::string_view meta = VsaMetaDeclaredEncoding(bytes);
  if (!meta.empty()) return meta;
  return VsaXmlDeclaredEncoding(bytes);
}

namespace {

// What the walk for the parser's <meta> found: the first meta that names an encoding by the
// standard's content extraction, the first by the lenient one, and where the latter ends.
struct ParserMetas {
  std::string_view strict;
  std::string_view lenient;
  uint64_t lenientEnd = 0;
};

ParserMetas findParserMetas(std::string_view bytes) {
  ParserMetas found;
  // Only a text that holds "<meta" somewhere needs the walk, and the walk ends at the last one.
  const size_t last = lastMetaOpening(bytes);
  if (last == std::string_view::npos) return found;
  TagBuffer buffer;
  MarkupWalk walk;  // read as HTML: comments, bogus comments and raw-text elements hide their tags
  walk.noscriptHoldsMarkup = true;
  walk.plaintextEndsMarkup = true;
  uint64_t position = 0;
  uint64_t count = 0;
  while (position <= last && (found.strict.empty() || found.lenient.empty())) {
    const int r = getNextTag(bytes.data(), bytes.size(), &position, &buffer.tag, &count, TagBuffer::kCapacity, &walk);
    if (r == -1) throw std::bad_alloc();  // the scanner could not grow its buffer
    if (r == 0) break;
    // Only a start tag that begins "<meta" can be one; the others are not read into attributes.
    if (count < 5 || !sameLabel(std::string_view(buffer.tag + 1, 4), "meta")) continue;
    const MarkupTagParts parts = VsaReadTag(std::string_view(buffer.tag, static_cast<size_t>(count)));
    if (parts.endTag || !sameLabel(parts.name, "meta")) continue;
    if (found.strict.empty()) {
      if (const Encoding* e = encodingOfMetaTag(parts, false)) found.strict = metaEncodingName(*e);
    }
    if (found.lenient.empty()) {
      if (const Encoding* e = encodingOfMetaTag(parts, true)) {
        found.lenient = metaEncodingName(*e);
        found.lenientEnd = position;
      }
    }
  }
  return found;
}

}  // namespace

std::string_view VsaParserMetaEncoding(std::string_view bytes, bool lenient) {
  const ParserMetas found = findParserMetas(bytes);
  return lenient ? found.lenient : found.strict;
}

bool VsaDecodeMarkupText(std::string_view bytes, std::string_view charset, std::string* utf8,
                         std::string_view* encoding) {
  const std::string_view name = VsaMarkupEncoding(bytes, charset);
  if (name.empty()) return false;
  return decodeAs(name, bytes, utf8, encoding);
}

namespace {

// ---- Multi-byte encodings a browser may guess for a page that declares none ---------------------

enum class Guess : uint8_t { kShiftJis, kGb18030, kBig5 };

constexpr std::string_view kGuessNames[] = {"Shift_JIS", "gb18030", "Big5"};

// What a reading in an encoding looks like to the markup checks, which tell characters apart
// only where they are ASCII. kAsWritten: every ASCII byte stays itself and nothing else is ASCII
// (the encodings of one byte per character, UTF-8, EUC-JP, whose decoder gives every ASCII byte
// after a lead back, and ISO-2022-JP in a text without the escape and shift bytes that leave its
// ASCII state). kGrouped: the bytes as they stand with the ASCII bytes the encoding takes into a
// character of several bytes set apart (Shift_JIS, gb18030 and GBK, Big5, EUC-KR). kDecoded: a
// text only its decoding shows (ISO-2022-JP with escapes, UTF-16).
enum class View : uint8_t { kAsWritten, kGrouped, kDecoded };

View viewOf(std::string_view name, std::string_view bytes) {
  if (name == "Shift_JIS" || name == "gb18030" || name == "GBK" || name == "Big5" || name == "EUC-KR") {
    return View::kGrouped;
  }
  if (name == "ISO-2022-JP") {
    return bytes.find_first_of("\x1b\x0e\x0f") == std::string_view::npos ? View::kAsWritten : View::kDecoded;
  }
  if (isUtf16(name)) return View::kDecoded;
  return View::kAsWritten;
}

// The ASCII bytes a grouping encoding takes into a character of several bytes (or an error), as
// the Encoding standard's decoder groups the bytes, one bit per byte of the page, computed once per
// encoding and page. Text read this way holds those bytes no more: a "]" after a lead byte, for
// one, no longer ends a CDATA section.
class Groupings {
 public:
  explicit Groupings(std::string_view bytes) : bytes_(bytes) {}
  // The bits of `name` (a kGrouped encoding); null when it takes no ASCII byte.
  const std::vector<uint64_t>* of(std::string_view name) {
    // GBK is read by gb18030's decoder.
    static constexpr std::string_view kNames[] = {"Shift_JIS", "gb18030", "Big5", "EUC-KR"};
    const size_t k = name == "Shift_JIS" ? 0 : (name == "gb18030" || name == "GBK") ? 1 : name == "Big5" ? 2 : 3;
    if (!done_[k]) {
      done_[k] = true;
      any_[k] = VsaAsciiNotKept(kNames[k], bytes_, &bits_[k]);
      if (!any_[k]) std::vector<uint64_t>().swap(bits_[k]);
    }
    return any_[k] ? &bits_[k] : nullptr;
  }

 private:
  std::string_view bytes_;
  std::vector<uint64_t> bits_[4];
  bool done_[4] = {};
  bool any_[4] = {};
};

// The bytes with the ASCII bytes in `bits` set to 0x80: a grouped reading as the checks read it.
std::string groupedText(std::string_view bytes, const std::vector<uint64_t>& bits) {
  std::string text(bytes);
  for (size_t w = 0; w < bits.size(); ++w) {
    for (uint64_t word = bits[w]; word != 0; word &= word - 1) {
      text[w * 64 + static_cast<size_t>(__builtin_ctzll(word))] = '\x80';
    }
  }
  return text;
}

}  // namespace

std::vector<VsaPageReading> VsaOtherPageReadings(std::string_view bytes, std::string_view charset, bool guesses) {
  std::vector<VsaPageReading> readings;
  // A byte-order mark, a UTF-16 layout or the container's label decides for every browser.
  if (VsaDetectTextEncoding(bytes, charset) != VsaTextEncoding::kAsWritten || encodingOfLabel(charset) != nullptr) {
    return readings;
  }
  const std::string_view prescan = VsaMetaDeclaredEncoding(bytes);
  const std::string_view xml = VsaXmlDeclaredEncoding(bytes);
  // Readings that look alike to the checks are one reading: the bytes as they stand once, each
  // grouping of ASCII bytes once (whichever encodings share it), each decoded encoding once.
  Groupings groupings(bytes);
  bool asWrittenRead = false;
  std::vector<const std::vector<uint64_t>*> groupsRead;
  std::vector<std::string_view> decodedRead;
  // How the reading of `name` looks to the checks, and whether one that looks alike was read
  // before (kNone); marks it read.
  enum class Mark : uint8_t { kNone, kAsWritten, kGrouped, kDecoded };
  auto markRead = [&](std::string_view name) {
    switch (viewOf(name, bytes)) {
      case View::kAsWritten:
        break;
      case View::kGrouped:
        if (const std::vector<uint64_t>* bits = groupings.of(name)) {
          for (const std::vector<uint64_t>* seen : groupsRead) {
            if (*seen == *bits) return Mark::kNone;
          }
          groupsRead.push_back(bits);
          return Mark::kGrouped;
        }
        break;  // it takes no ASCII byte: it reads as the bytes stand
      case View::kDecoded: {
        const std::string_view key = name == "GBK" ? "gb18030" : name;
        if (std::find(decodedRead.begin(), decodedRead.end(), key) != decodedRead.end()) return Mark::kNone;
        decodedRead.push_back(key);
        return Mark::kDecoded;
      }
    }
    if (asWrittenRead) return Mark::kNone;
    asWrittenRead = true;
    return Mark::kAsWritten;
  };
  markRead(!prescan.empty() ? prescan : xml);  // the first reading, VsaMarkupEncoding's
  auto readIn = [&](std::string_view name) {
    if (name.empty()) return;
    switch (markRead(name)) {
      case Mark::kNone:
        return;
      case Mark::kAsWritten:
        readings.push_back({{}, {}, true});
        return;
      case Mark::kGrouped:
        readings.push_back({name, groupedText(bytes, *groupsRead.back()), false});
        return;
      case Mark::kDecoded: {
        VsaPageReading reading;
        if (decodeAs(name, bytes, &reading.text, &reading.encoding)) readings.push_back(std::move(reading));
        return;
      }
    }
  };
  const ParserMetas parser = findParserMetas(bytes);
  readIn(VsaMetaDeclaredEncoding(bytes, true));
  readIn(parser.strict);
  readIn(parser.lenient);
  // Where a browser finds no declaration before it starts reading (its prescan names none, or its
  // parser meets no <meta> within the first KiB), it reads the bytes as they stand, or what its
  // detector guesses from the text.
  const bool parserDeclared = !parser.lenient.empty() && parser.lenientEnd < kPrescanWindow;
  if (!xml.empty() || (!prescan.empty() && parserDeclared)) return readings;
  readIn("windows-1252");
  if (!guesses) return readings;
  for (const Guess guess : {Guess::kShiftJis, Guess::kGb18030, Guess::kBig5}) {
    readIn(kGuessNames[static_cast<size_t>(guess)]);
  }
  return readings;
}
