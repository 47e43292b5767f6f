// Tag walk, isolated keywords, quoted values and character references for the markup checks.
#include "content/markup.h"

#include <cstdlib>
#include <cstring>
#include <string_view>

#include "runtime/log.h"
#include "runtime/strings.h"

namespace {

// The HTML 4.01 character entity references with nbsp as a plain blank (so that it separates
// words like the blank it renders as), and the four names browsers also accept in attributes
// that attackers use to hide "javascript:". Sorted by byte value for the binary search.
struct Entity {
  const char* name;  // with its ";"
  uint32_t codePoint;
};
constexpr Entity kEntities[] = {
    {"AElig;", 0xC6}, {"Aacute;", 0xC1}, {"Acirc;", 0xC2}, {"Agrave;", 0xC0}, {"Alpha;", 0x391},
    {"Aring;", 0xC5}, {"Atilde;", 0xC3}, {"Auml;", 0xC4}, {"Beta;", 0x392}, {"Ccedil;", 0xC7}, {"Chi;", 0x3A7},
    {"Dagger;", 0x2021}, {"Delta;", 0x394}, {"ETH;", 0xD0}, {"Eacute;", 0xC9}, {"Ecirc;", 0xCA},
    {"Egrave;", 0xC8}, {"Epsilon;", 0x395}, {"Eta;", 0x397}, {"Euml;", 0xCB}, {"Gamma;", 0x393},
    {"Iacute;", 0xCD}, {"Icirc;", 0xCE}, {"Igrave;", 0xCC}, {"Iota;", 0x399}, {"Iuml;", 0xCF},
    {"Kappa;", 0x39A}, {"Lambda;", 0x39B}, {"Mu;", 0x39C}, {"Ntilde;", 0xD1}, {"Nu;", 0x39D}, {"OElig;", 0x152},
    {"Oacute;", 0xD3}, {"Ocirc;", 0xD4}, {"Ograve;", 0xD2}, {"Omega;", 0x3A9}, {"Omicron;", 0x39F},
    {"Oslash;", 0xD8}, {"Otilde;", 0xD5}, {"Ouml;", 0xD6}, {"Phi;", 0x3A6}, {"Pi;", 0x3A0}, {"Prime;", 0x2033},
    {"Psi;", 0x3A8}, {"Rho;", 0x3A1}, {"Scaron;", 0x160}, {"Sigma;", 0x3A3}, {"THORN;", 0xDE}, {"Tau;", 0x3A4},
    {"Theta;", 0x398}, {"Uacute;", 0xDA}, {"Ucirc;", 0xDB}, {"Ugrave;", 0xD9}, {"Upsilon;", 0x3A5},
    {"Uuml;", 0xDC}, {"Xi;", 0x39E}, {"Yacute;", 0xDD}, {"Yuml;", 0x178}, {"Zeta;", 0x396}, {"aacute;", 0xE1},
    {"acirc;", 0xE2}, {"acute;", 0xB4}, {"aelig;", 0xE6}, {"agrave;", 0xE0}, {"alefsym;", 0x2135},
    {"alpha;", 0x3B1}, {"amp;", 0x26}, {"and;", 0x2227}, {"ang;", 0x2220}, {"apos;", 0x27}, {"aring;", 0xE5},
    {"asymp;", 0x2248}, {"atilde;", 0xE3}, {"auml;", 0xE4}, {"bdquo;", 0x201E}, {"beta;", 0x3B2},
    {"brvbar;", 0xA6}, {"bull;", 0x2022}, {"cap;", 0x2229}, {"ccedil;", 0xE7}, {"cedil;", 0xB8},
    {"cent;", 0xA2}, {"chi;", 0x3C7}, {"circ;", 0x2C6}, {"clubs;", 0x2663}, {"colon;", 0x3A}, {"commat;", 0x40},
    {"cong;", 0x2245}, {"copy;", 0xA9}, {"crarr;", 0x21B5}, {"cup;", 0x222A}, {"curren;", 0xA4},
    {"dArr;", 0x21D3}, {"dagger;", 0x2020}, {"darr;", 0x2193}, {"deg;", 0xB0}, {"delta;", 0x3B4},
    {"diams;", 0x2666}, {"divide;", 0xF7}, {"eacute;", 0xE9}, {"ecirc;", 0xEA}, {"egrave;", 0xE8},
    {"empty;", 0x2205}, {"emsp;", 0x2003}, {"ensp;", 0x2002}, {"epsilon;", 0x3B5}, {"equiv;", 0x2261},
    {"eta;", 0x3B7}, {"eth;", 0xF0}, {"euml;", 0xEB}, {"euro;", 0x20AC}, {"excl;", 0x21}, {"exist;", 0x2203},
    {"fnof;", 0x192}, {"forall;", 0x2200}, {"frac12;", 0xBD}, {"frac14;", 0xBC}, {"frac34;", 0xBE},
    {"frasl;", 0x2044}, {"gamma;", 0x3B3}, {"ge;", 0x2265}, {"gt;", 0x3E}, {"hArr;", 0x21D4}, {"harr;", 0x2194},
    {"hearts;", 0x2665}, {"hellip;", 0x2026}, {"iacute;", 0xED}, {"icirc;", 0xEE}, {"iexcl;", 0xA1},
    {"igrave;", 0xEC}, {"image;", 0x2111}, {"infin;", 0x221E}, {"int;", 0x222B}, {"iota;", 0x3B9},
    {"iquest;", 0xBF}, {"isin;", 0x2208}, {"iuml;", 0xEF}, {"kappa;", 0x3BA}, {"lArr;", 0x21D0},
    {"lambda;", 0x3BB}, {"lang;", 0x3008}, {"laquo;", 0xAB}, {"larr;", 0x2190}, {"lceil;", 0x2308},
    {"ldquo;", 0x201C}, {"le;", 0x2264}, {"lfloor;", 0x230A}, {"lowast;", 0x2217}, {"loz;", 0x25CA},
    {"lrm;", 0x200E}, {"lsaquo;", 0x2039}, {"lsquo;", 0x2018}, {"lt;", 0x3C}, {"macr;", 0xAF},
    {"mdash;", 0x2014}, {"micro;", 0xB5}, {"middot;", 0xB7}, {"minus;", 0x2212}, {"mu;", 0x3BC},
    {"nabla;", 0x2207}, {"nbsp;", 0x20}, {"ndash;", 0x2013}, {"ne;", 0x2260}, {"ni;", 0x220B}, {"not;", 0xAC},
    {"notin;", 0x2209}, {"nsub;", 0x2284}, {"ntilde;", 0xF1}, {"nu;", 0x3BD}, {"oacute;", 0xF3},
    {"ocirc;", 0xF4}, {"oelig;", 0x153}, {"ograve;", 0xF2}, {"oline;", 0x203E}, {"omega;", 0x3C9},
    {"omicron;", 0x3BF}, {"oplus;", 0x2295}, {"or;", 0x2228}, {"ordf;", 0xAA}, {"ordm;", 0xBA},
    {"oslash;", 0xF8}, {"otilde;", 0xF5}, {"otimes;", 0x2297}, {"ouml;", 0xF6}, {"para;", 0xB6},
    {"part;", 0x2202}, {"permil;", 0x2030}, {"perp;", 0x22A5}, {"phi;", 0x3C6}, {"pi;", 0x3C0}, {"piv;", 0x3D6},
    {"plusmn;", 0xB1}, {"pound;", 0xA3}, {"prime;", 0x2032}, {"prod;", 0x220F}, {"prop;", 0x221D},
    {"psi;", 0x3C8}, {"quot;", 0x22}, {"rArr;", 0x21D2}, {"radic;", 0x221A}, {"rang;", 0x3009},
    {"raquo;", 0xBB}, {"rarr;", 0x2192}, {"rceil;", 0x2309}, {"rdquo;", 0x201D}, {"real;", 0x211C},
    {"reg;", 0xAE}, {"rfloor;", 0x230B}, {"rho;", 0x3C1}, {"rlm;", 0x200F}, {"rsaquo;", 0x203A},
    {"rsquo;", 0x2019}, {"sbquo;", 0x201A}, {"scaron;", 0x161}, {"sdot;", 0x22C5}, {"sect;", 0xA7},
    {"shy;", 0xAD}, {"sigma;", 0x3C3}, {"sigmaf;", 0x3C2}, {"sim;", 0x223C}, {"spades;", 0x2660},
    {"sub;", 0x2282}, {"sube;", 0x2286}, {"sum;", 0x2211}, {"sup1;", 0xB9}, {"sup2;", 0xB2}, {"sup3;", 0xB3},
    {"sup;", 0x2283}, {"supe;", 0x2287}, {"szlig;", 0xDF}, {"tau;", 0x3C4}, {"there4;", 0x2234},
    {"theta;", 0x3B8}, {"thetasym;", 0x3D1}, {"thinsp;", 0x2009}, {"thorn;", 0xFE}, {"tilde;", 0x2DC},
    {"times;", 0xD7}, {"trade;", 0x2122}, {"uArr;", 0x21D1}, {"uacute;", 0xFA}, {"uarr;", 0x2191},
    {"ucirc;", 0xFB}, {"ugrave;", 0xF9}, {"uml;", 0xA8}, {"upsih;", 0x3D2}, {"upsilon;", 0x3C5},
    {"uuml;", 0xFC}, {"weierp;", 0x2118}, {"xi;", 0x3BE}, {"yacute;", 0xFD}, {"yen;", 0xA5}, {"yuml;", 0xFF},
    {"zeta;", 0x3B6}, {"zwj;", 0x200D}, {"zwnj;", 0x200C},
};
constexpr size_t kEntityCount = sizeof kEntities / sizeof kEntities[0];
// The lookup is a binary search, so the names must stand in byte order ("sup1;" before "sup;",
// since "1" sorts before ";"); a name out of place is never found.
constexpr bool entitiesInByteOrder() {
  for (size_t i = 1; i < kEntityCount; ++i) {
    if (!(std::string_view(kEntities[i - 1].name) < std::string_view(kEntities[i].name))) return false;
  }
  return true;
}
static_assert(kEntityCount == 256, "HTML 4.01's 252 names and apos, colon, commat and excl");
static_assert(entitiesInByteOrder(), "the reference table must be sorted by byte value");
// The longest name with its ";".
constexpr size_t kLongestEntity = 9;

inline constexpr uint64_t kTagBlock = 4096;

bool lookupEntity(std::string_view name, uint32_t* codePoint) {
  size_t lo = 0, hi = sizeof kEntities / sizeof kEntities[0];
  while (lo < hi) {
    const size_t mid = (lo + hi) / 2;
    const int c = name.compare(kEntities[mid].name);
    if (c == 0) {
      *codePoint = kEntities[mid].codePoint;
      return true;
    }
    if (c < 0) {
      hi = mid;
    } else {
      lo = mid + 1;
    }
  }
  return false;
}

size_t encodeUtf8(uint32_t v, char* out) {
  if (v < 0x80) {
    out[0] = static_cast<char>(v);
    return 1;
  }
  if (v < 0x800) {
    out[0] = static_cast<char>(0xC0 | (v >> 6));
    out[1] = static_cast<char>(0x80 | (v & 0x3F));
    return 2;
  }
  if (v <= 0xFFFF) {
    out[0] = static_cast<char>(0xE0 | (v >> 12));
    out[1] = static_cast<char>(0x80 | ((v >> 6) & 0x3F));
    out[2] = static_cast<char>(0x80 | (v & 0x3F));
    return 3;
  }
  out[0] = static_cast<char>(0xF0 | (v >> 18));
  out[1] = static_cast<char>(0x80 | ((v >> 12) & 0x3F));
  out[2] = static_cast<char>(0x80 | ((v >> 6) & 0x3F));
  out[3] = static_cast<char>(0x80 | (v & 0x3F));
  return 4;
}

bool isCSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

int digitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return 99;
}

// The unsigned-long conversion of a 32-bit C library (leading white space, a sign, "0x" for base
// 16), done here so that a reference decodes alike on every platform. Returns false on a range
// error; *end is where the conversion stopped (the start when there are no digits).
bool convertNumber(const char* s, int base, uint32_t* value, const char** end) {
  const char* p = s;
  while (isCSpace(*p)) ++p;
  bool negative = false;
  if (*p == '+' || *p == '-') negative = *p++ == '-';
  if (base == 16 && p[0] == '0' && (p[1] == 'x' || p[1] == 'X') && digitValue(p[2]) < 16) p += 2;
  const char* digits = p;
  uint64_t magnitude = 0;
  bool overflow = false;
  while (digitValue(*p) < base) {
    magnitude = magnitude * static_cast<uint64_t>(base) + static_cast<uint64_t>(digitValue(*p));
    if (magnitude > 0xFFFFFFFFull) {
      overflow = true;
      magnitude = 0xFFFFFFFFull;  // keeps the product in range while the digits are consumed
    }
    ++p;
  }
  if (p == digits) {
    *value = 0;
    *end = s;
    return true;
  }
  *end = p;
  if (overflow) return false;
  *value = negative ? static_cast<uint32_t>(0x100000000ull - magnitude) : static_cast<uint32_t>(magnitude);
  return true;
}

// Decodes the reference at src ("&..."); false when it is none (then the "&" is kept as text).
bool decodeReference(const char* src, size_t* consumed, char* out, size_t* outLength) {
  uint32_t value = 0;
  if (src[1] == '#') {
    const bool hex = src[2] == 'x' || src[2] == 'X';
    const char* start = src + (hex ? 3 : 2);
    const char* end = nullptr;
    if (!convertNumber(start, hex ? 16 : 10, &value, &end)) return false;
    // A zero byte would end the text for every later string test: such a reference stays text.
    if (*end != ';' || value == 0 || value > 0x10FFFF) return false;
    *consumed = static_cast<size_t>(end - src) + 1;
  } else {
    // A name and its ";" are at most kLongestEntity bytes; looking further cannot find one.
    size_t n = 1;
    while (n <= kLongestEntity && src[n] != '\0' && src[n] != ';') ++n;
    if (src[n] != ';' || n > kLongestEntity) return false;
    if (!lookupEntity(std::string_view(src + 1, n), &value)) return false;
    *consumed = n + 1;
  }
  *outLength = encodeUtf8(value, out);
  return true;
}

bool isDiscardByte(unsigned char c) {
  if (c == 0x7F) return true;
  return c < 0x20 && c != 0 && !VsaIsMarkupDelimiter(c);
}

bool isAsciiLetter(unsigned char c) { return (c | 0x20) >= 'a' && (c | 0x20) <= 'z'; }

// `word` is in lower case and NUL-terminated; `text` holds at least word.size() bytes.
bool equalsNoCase(const char* text, std::string_view word) { return qf::strncasecmp(text, word.data(), word.size()) == 0; }

bool sameName(std::string_view name, std::string_view word) {
  return name.size() == word.size() && equalsNoCase(name.data(), word);
}

// Elements whose text browsers never read as markup: only the element's end tag ends it.
constexpr std::string_view kRawTextElements[] = {"script",  "style",   "textarea", "title",   "xmp",
                                                 "iframe",  "noembed", "noframes", "noscript"};

// The raw-text element `name` names, in lower case; empty when it names none.
std::string_view rawTextElement(std::string_view name) {
  for (std::string_view element : kRawTextElements) {
    if (sameName(name, element)) return element;
  }
  return {};
}

// Browsers read "<!" not followed by "--", "<?" and "</" followed by no letter as a comment that
// ends at the first ">", whatever quotes it holds.
bool opensBogusComment(const char* text, uint64_t length, uint64_t at) {
  if (at + 1 >= length) return false;
  switch (text[at + 1]) {
    case '?':
      return true;
    case '!':
      return !(at + 3 < length && text[at + 2] == '-' && text[at + 3] == '-');
    case '/':
      return at + 2 < length && !isAsciiLetter(static_cast<unsigned char>(text[at + 2]));
    default:
      return false;
  }
}

// Where the text after a CDATA section that opens at `at` ("<![CDATA[") begins: past its first
// "]]>", or the end of the text when it has none. `at` itself when no section opens there.
uint64_t cdataEnd(const char* text, uint64_t length, uint64_t at) {
  static constexpr std::string_view kOpen = "<![CDATA[";
  static constexpr std::string_view kClose = "]]>";
  if (length - at < kOpen.size() || std::string_view(text + at, kOpen.size()) != kOpen) return at;
  const uint64_t from = at + kOpen.size();
  const void* close = memmem(text + from, static_cast<size_t>(length - from), kClose.data(), kClose.size());
  if (close == nullptr) return length;
  return static_cast<uint64_t>(static_cast<const char*>(close) - text) + kClose.size();
}

// The element name of a stored tag ("<name ..." or "</name ..."), empty when the tag names none.
std::string_view elementName(const char* tag, uint64_t count, bool* endTag) {
  uint64_t i = 1;
  *endTag = i < count && tag[i] == '/';
  if (*endTag) ++i;
  if (i >= count || !isAsciiLetter(static_cast<unsigned char>(tag[i]))) return {};
  const uint64_t start = i;
  while (i < count && tag[i] != '>' && !VsaIsMarkupDelimiter(static_cast<unsigned char>(tag[i]))) ++i;
  return std::string_view(tag + start, static_cast<size_t>(i - start));
}

// Where the end tag of the raw-text element `name` (in lower case) begins, at or after `from`:
// "</", the name in any case, then white space, "/" or ">". The length of the text when there is
// none.
uint64_t findRawTextEnd(const char* text, uint64_t length, uint64_t from, std::string_view name) {
  for (uint64_t i = from; i < length; ++i) {
    const void* lt = std::memchr(text + i, '<', static_cast<size_t>(length - i));
    if (lt == nullptr) break;
    i = static_cast<uint64_t>(static_cast<const char*>(lt) - text);
    const uint64_t after = i + 2 + name.size();
    if (after < length && text[i + 1] == '/' && equalsNoCase(text + i + 2, name)) {
      const auto c = static_cast<unsigned char>(text[after]);
      if (c == '>' || VsaIsMarkupDelimiter(c)) return i;
    }
  }
  return length;
}

// An XML declaration: "<?xml" and a blank or "?".
bool declaresXml(const char* tag, uint64_t count) {
  return count > 5 && equalsNoCase(tag, "<?xml") &&
         (tag[5] == '?' || (tag[5] != '/' && VsaIsMarkupDelimiter(static_cast<unsigned char>(tag[5]))));
}

// What a complete tag (not a comment) means for the walk: svg and math open foreign content and
// their end tags close it, and in HTML the start tag of a raw-text element moves the position to
// the element's end tag.
void enterElement(const char* text, uint64_t length, const char* tag, uint64_t count, MarkupWalk* walk,
                  uint64_t* position) {
  bool endTag = false;
  const std::string_view name = elementName(tag, count, &endTag);
  if (name.empty()) return;
  const bool foreign = sameName(name, "svg") || sameName(name, "math");
  if (endTag) {
    if (foreign && walk->foreign > 0) --walk->foreign;
    return;
  }
  if (foreign) {
    if (walk->foreign < UINT32_MAX) ++walk->foreign;
    return;
  }
  if (walk->foreign > 0 || walk->xml || walk->tagsInRawText) return;
  const std::string_view element = rawTextElement(name);
  if (!element.empty()) *position = findRawTextEnd(text, length, *position + 1, element);
}

}  // namespace

bool VsaIsMarkupDelimiter(unsigned char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == '/';
}

int getNextTag(const char* text, uint64_t length, uint64_t* position, char** tag, uint64_t* count,
               uint64_t capacity, MarkupWalk* walk) {
  if (tag == nullptr || *tag == nullptr) {
    QFTrcLog(QF_TRC_ERROR, "getNextTag(): Invalid address *tag = NULL");
    return -1;
  }
  MarkupWalk single;
  if (walk == nullptr) walk = &single;
  if (capacity < 4) capacity = 4;
  uint64_t cap = capacity;
  uint64_t blocks = 1;
  (*tag)[0] = '\0';
  *count = 0;
  bool inTag = false;
  bool inQuote = false;
  bool comment = false;  // the tag began with "<!--"
  bool bogus = false;    // the tag is a bogus comment: it ends at its first ">"
  char lastSignificant = '\0';  // the last byte stored other than a blank, tab or form feed
  // The element name ends at the first delimiter after "<" (or "</"); a zero byte inside it is
  // dropped from the stored tag, but to a browser it makes the name another one.
  bool nameEnded = false;
  bool nameHasZero = false;
  uint64_t pos = *position;
  auto store = [&](char c) {
    const uint64_t at = *count;
    (*tag)[at] = c;
    ++*count;
    (*tag)[*count] = '\0';
    if (*count == 4 && std::memcmp(*tag, "<!--", 4) == 0) comment = true;
    if (c != ' ' && c != '\t' && c != '\f') lastSignificant = c;
    if (at > 0 && (c == '>' || VsaIsMarkupDelimiter(static_cast<unsigned char>(c))) && !(at == 1 && c == '/')) {
      nameEnded = true;
    }
  };
  auto reset = [&] {
    *count = 0;
    (*tag)[0] = '\0';
    inTag = false;
    inQuote = false;
    comment = false;
    bogus = false;
    lastSignificant = '\0';
    nameEnded = false;
    nameHasZero = false;
  };
  // Room for one more byte and the terminator.
  auto makeRoom = [&] {
    if (*count + 2 < cap) return true;
    // Doubling keeps a long tag linear in its length; the size stays a multiple of the block.
    blocks *= 2;
    const uint64_t grown = blocks * kTagBlock;
    char* p = static_cast<char*>(std::realloc(*tag, grown));
    if (p == nullptr) {
      QFTrcLog(QF_TRC_ERROR, "getNextTag(): Reallocation of *tag failed");
      return false;
    }
    *tag = p;
    cap = grown;
    return true;
  };
  for (;; ++pos) {
    *position = pos;
    if (pos >= length) return 0;
    if (!makeRoom()) return -1;
    const auto c = static_cast<unsigned char>(text[pos]);
    if (inTag && isDiscardByte(c)) {
      if (cap != capacity) {
        char* p = static_cast<char*>(std::realloc(*tag, capacity));
        if (p != nullptr) {
          *tag = p;
          cap = capacity;
        }
      }
      blocks = 1;
      reset();
      continue;
    }
    if (c == '<' && !inQuote) {
      if (!inTag && walk->foreign > 0) {
        // Inside svg and math a CDATA section is text up to its first "]]>", whatever it holds;
        // markup goes on after it.
        const uint64_t textEnd = cdataEnd(text, length, pos);
        if (textEnd != pos) {
          pos = textEnd - 1;
          continue;
        }
      }
      if (!inTag) {
        inTag = true;
        bogus = opensBogusComment(text, length, pos);
        store('<');
      }
      continue;
    }
    if (!inTag) continue;
    if (c == '"' && !bogus) {
      // A quote opens a value only where browsers begin one, after "="; a value ends at the next
      // quote that no backslash precedes.
      if (inQuote) {
        if (text[pos - 1] != '\\') inQuote = false;
      } else if (lastSignificant == '=') {
        inQuote = true;
      }
    }
    if (c == '\0') {
      if (!nameEnded) nameHasZero = true;
      continue;
    }
    if (c == '\n' || c == '\r') {
      // A line end separates attributes as a blank does; dropping it would glue them together.
      if ((*tag)[*count - 1] != ' ') store(' ');
      continue;
    }
    if (c == '>' && (!inQuote || bogus)) {
      store('>');
      QFTrcLog(QF_TRC_DEBUG, "getNextTag(): found tag (shortened): %.80s", *tag);
      *position = pos;
      if (!bogus && !nameHasZero) {
        // A name that held a zero byte names no raw-text, svg or math element.
        enterElement(text, length, *tag, *count, walk, position);
      } else if (declaresXml(*tag, *count)) {
        walk->xml = true;
      }
      return 1;
    }
    if (comment) {
      while (pos + 2 < length && text[pos] != '-' && text[pos + 1] != '-') ++pos;
      reset();
      continue;  // resumes one byte after the stop
    }
    store(static_cast<char>(c));
  }
}

int VsaIsIsolatedKeyword(const char* text, size_t textLength, size_t position, size_t keywordLength) {
  if (position > 0) {
    const auto b = static_cast<unsigned char>(text[position - 1]);
    if (!VsaIsMarkupDelimiter(b) && b != '\'' && b != '"' && b != '=') return 0;
  }
  const size_t after = position + keywordLength;
  if (after >= textLength) return 1;
  const auto a = static_cast<unsigned char>(text[after]);
  return (VsaIsMarkupDelimiter(a) || a == '=' || a == '"' || a == ':' || a == '\'') ? 1 : 0;
}

size_t removeQuotedText(const char* text, size_t length, char* output) {
  size_t w = 0;
  for (size_t i = 0; i < length; ++i) {
    output[w++] = text[i];
    if (text[i] != '"' || i == 0) continue;
    QFTrcLog(QF_TRC_DEBUG, "%s(): open quoted found at offset %d ", "removeQuotedText", static_cast<int>(i));
    const void* close = std::memchr(text + i + 1, '"', length - i - 1);
    if (close == nullptr) break;
    i = static_cast<size_t>(static_cast<const char*>(close) - text);
    output[w++] = '"';
  }
  output[w] = '\0';
  return w;
}

size_t DecodeHtmlEntities(char* text, const char* source) {
  const char* src = source != nullptr ? source : text;
  size_t r = 0, w = 0;
  while (src[r] != '\0') {
    const char* amp = std::strchr(src + r, '&');
    const size_t plain = amp != nullptr ? static_cast<size_t>(amp - (src + r)) : std::strlen(src + r);
    if (text + w != src + r) std::memmove(text + w, src + r, plain);
    r += plain;
    w += plain;
    if (amp == nullptr) break;
    char out[4];
    size_t consumed = 0, n = 0;
    if (decodeReference(src + r, &consumed, out, &n)) {
      // Every reference is at least as long as its UTF-8 form, so writing never overtakes reading.
      std::memcpy(text + w, out, n);
      w += n;
      r += consumed;
    } else {
      text[w++] = src[r++];
    }
  }
  text[w] = '\0';
  return w;
}
