// Tag walk, isolated keywords, quoted values and character references for the markup checks.
#include "content/markup.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "content/html_entities.h"
#include "runtime/log.h"
#include "runtime/strings.h"

namespace {

inline constexpr uint64_t kTagBlock = 4096;

// The table's entry for `name` (with its ";"), or nullptr.
const HtmlEntity* lookupEntity(std::string_view name) {
  size_t lo = 0, hi = kHtmlEntityCount;
  while (lo < hi) {
    const size_t mid = (lo + hi) / 2;
    const int c = name.compare(kHtmlEntities[mid].name);
    if (c == 0) return &kHtmlEntities[mid];
    if (c < 0) {
      hi = mid;
    } else {
      lo = mid + 1;
    }
  }
  return nullptr;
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

// The most a reference decodes to: two code points of up to four bytes each.
constexpr size_t kLongestDecoded = 8;

// Decodes the reference at src ("&...") into out (kLongestDecoded bytes); false when it is none
// (then the "&" is kept as text).
bool decodeReference(const char* src, size_t* consumed, char* out, size_t* outLength) {
  if (src[1] == '#') {
    uint32_t value = 0;
    const bool hex = src[2] == 'x' || src[2] == 'X';
    const char* start = src + (hex ? 3 : 2);
    const char* end = nullptr;
    if (!convertNumber(start, hex ? 16 : 10, &value, &end)) return false;
    // A zero byte would end the text for every later string test: such a reference stays text.
    if (*end != ';' || value == 0 || value > 0x10FFFF) return false;
    *consumed = static_cast<size_t>(end - src) + 1;
    *outLength = encodeUtf8(value, out);
    return true;
  }
  // A name and its ";" are at most kLongestHtmlEntity bytes. Looking no further for the ";" keeps
  // the cost of each "&" bounded however long the letters after it run.
  size_t n = 1;
  while (n <= kLongestHtmlEntity && src[n] != '\0' && src[n] != ';') ++n;
  if (n > kLongestHtmlEntity || src[n] != ';') return false;
  const HtmlEntity* entity = lookupEntity(std::string_view(src + 1, n));
  if (entity == nullptr) return false;
  *consumed = n + 1;
  *outLength = encodeUtf8(entity->codePoint, out);
  if (entity->secondCodePoint != 0) *outLength += encodeUtf8(entity->secondCodePoint, out + *outLength);
  return true;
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

// Whether the "<" at `at` opens a tag, as a browser's tokenizer decides: before an ASCII letter (a
// start tag), "/" (an end tag, or a bogus comment when no letter follows), "!" or "?". Any other
// "<" is text: before a blank, a digit, "=", a quote, a control byte or the end of the text it
// opens nothing, so a quote after it opens no value. In an XML document a name may also begin
// with a letter beyond ASCII, so there a "<" before a byte of 0x80 or above opens a tag too.
bool opensTag(const char* text, uint64_t length, uint64_t at, const MarkupWalk& walk) {
  if (at + 1 >= length) return false;
  const auto next = static_cast<unsigned char>(text[at + 1]);
  if (isAsciiLetter(next) || next == '/' || next == '!' || next == '?') return true;
  return walk.xmlDocument && next >= 0x80;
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
  if (walk->foreign > 0 || walk->xml || walk->xmlDocument || walk->tagsInRawText) return;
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
  // A value in single quotes, opened like a double-quoted one. It decides only where a line end
  // is kept as written (below); a ">" inside it still ends the tag.
  bool inApostrophes = false;
  bool comment = false;  // the tag began with "<!--"
  bool bogus = false;    // the tag is a bogus comment: it ends at its first ">"
  char lastSignificant = '\0';  // the last byte stored other than a blank, tab, form feed or line end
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
    if (c != ' ' && c != '\t' && c != '\f' && c != '\n' && c != '\r') lastSignificant = c;
    if (at > 0 && (c == '>' || VsaIsMarkupDelimiter(static_cast<unsigned char>(c))) && !(at == 1 && c == '/')) {
      nameEnded = true;
    }
  };
  auto reset = [&] {
    *count = 0;
    (*tag)[0] = '\0';
    inTag = false;
    inQuote = false;
    inApostrophes = false;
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
        if (!opensTag(text, length, pos, *walk)) continue;  // text: the walk goes on after it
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
    if (c == '\'' && !bogus && !inQuote) {
      if (inApostrophes) {
        inApostrophes = false;
      } else if (lastSignificant == '=') {
        inApostrophes = true;
      }
    }
    if (c == '\0') {
      if (!nameEnded) nameHasZero = true;
      continue;
    }
    if (c == '\n' || c == '\r') {
      if (inQuote || inApostrophes) {
        // Inside a quoted value a line end is part of the value. Browsers remove it from a URL
        // before they read its scheme, as they remove a tab, so the checks must see it to do the
        // same: as a blank it would split "java\nscript:" into two words.
        store(static_cast<char>(c));
      } else if ((*tag)[*count - 1] != ' ') {
        // Elsewhere a line end separates attributes as a blank does; dropping it would glue them
        // together.
        store(' ');
      }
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
    // Any other byte is tag text, control bytes and DEL included: a browser keeps such a byte in
    // the name or value it falls in, so it neither ends a tag nor hides one.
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

namespace {

// Decodes the references of src into text (which may be src itself). With `quotesAsApostrophes`
// a reference that decodes to a double quote is written as "'".
size_t decodeReferences(char* text, const char* src, bool quotesAsApostrophes) {
  size_t r = 0, w = 0;
  while (src[r] != '\0') {
    const char* amp = std::strchr(src + r, '&');
    const size_t plain = amp != nullptr ? static_cast<size_t>(amp - (src + r)) : std::strlen(src + r);
    if (text + w != src + r) std::memmove(text + w, src + r, plain);
    r += plain;
    w += plain;
    if (amp == nullptr) break;
    char out[kLongestDecoded];
    size_t consumed = 0, n = 0;
    if (decodeReference(src + r, &consumed, out, &n)) {
      if (quotesAsApostrophes) std::replace(out, out + n, '"', '\'');
      // Every reference is at least as long as what it decodes to (html_entities.h checks each
      // name), so writing never overtakes reading.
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

}  // namespace

size_t DecodeHtmlEntities(char* text, const char* source) {
  return decodeReferences(text, source != nullptr ? source : text, false);
}

size_t DecodeTagReferences(char* tag) { return decodeReferences(tag, tag, true); }
