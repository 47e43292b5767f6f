// Tag walk, isolated keywords, quoted values and character references for the markup checks.
#include "content/markup.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string_view>

#include "content/html_entities.h"
#include "content/xml_dtd.h"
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

// The code points that the HTML tokenizer reads for a numeric reference to 0x80-0x9F: the
// characters of windows-1252 at those bytes (0 where it has none and the number stands).
constexpr uint16_t kWindows1252High[32] = {
    0x20AC, 0,      0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0,      0x017D, 0,      0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0,      0x017E, 0x0178};

constexpr uint32_t kReplacementCharacter = 0xFFFD;

// A numeric reference without its ";" as the HTML tokenizer reads it in a value or in text (the
// classic "&#0000106&#0000097..." that spells a scheme): the digits right after "&#" or "&#x",
// as many as follow, leading zeros included. No digits: no reference. Zero, a value above
// U+10FFFF and a surrogate become U+FFFD, 0x80-0x9F the windows-1252 character, as browsers decode
// them. Every form is at least three bytes long, so the value (at most four bytes for four or more
// digits) never outgrows it.
bool decodeUnterminatedNumber(const char* src, const char* digits, int base, size_t* consumed, char* out,
                              size_t* outLength) {
  const char* p = digits;
  uint32_t value = 0;
  while (digitValue(*p) < base) {
    const uint64_t next =
        static_cast<uint64_t>(value) * static_cast<uint64_t>(base) + static_cast<uint64_t>(digitValue(*p));
    value = next > 0x110000 ? 0x110000 : static_cast<uint32_t>(next);  // saturates past the last code point
    ++p;
  }
  // With its ";" the C conversion above has decided (a number out of its range stays text).
  if (p == digits || *p == ';') return false;
  if (value == 0 || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) {
    value = kReplacementCharacter;
  } else if (value >= 0x80 && value <= 0x9F && kWindows1252High[value - 0x80] != 0) {
    value = kWindows1252High[value - 0x80];
  }
  *consumed = static_cast<size_t>(p - src);
  *outLength = encodeUtf8(value, out);
  return *outLength <= *consumed;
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
    if (convertNumber(start, hex ? 16 : 10, &value, &end) && *end == ';') {
      // A zero byte would end the text for every later string test: such a reference stays text.
      if (value == 0 || value > 0x10FFFF) return false;
      *consumed = static_cast<size_t>(end - src) + 1;
      *outLength = encodeUtf8(value, out);
      return true;
    }
    return decodeUnterminatedNumber(src, start, hex ? 16 : 10, consumed, out, outLength);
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

// Tab, line feed, form feed, carriage return and blank: what separates a tag's parts.
bool isTagWhiteSpace(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

// `word` is in lower case and NUL-terminated; `text` holds at least word.size() bytes.
bool equalsNoCase(const char* text, std::string_view word) {
  return qf::strncasecmp(text, word.data(), word.size()) == 0;
}

bool sameName(std::string_view name, std::string_view word) {
  return name.size() == word.size() && equalsNoCase(name.data(), word);
}

std::string lowered(std::string_view name) {
  std::string out(name);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

template <size_t N>
bool listed(std::string_view name, const std::string_view (&list)[N]) {
  for (std::string_view entry : list) {
    if (name == entry) return true;
  }
  return false;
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

// HTML elements that have no end tag: the tree builder never holds them open.
constexpr std::string_view kVoidElements[] = {"area",  "base",  "basefont", "bgsound", "br",     "col",
                                              "embed", "frame", "hr",       "image",   "img",    "input",
                                              "keygen", "link", "meta",     "param",   "source", "track",
                                              "wbr"};

// The elements of HTML's "special" category: an end tag that names none of the elements above
// one of them is ignored there.
constexpr std::string_view kSpecialElements[] = {
    "address", "applet",  "area",     "article", "aside",    "base",     "basefont", "bgsound", "blockquote",
    "body",    "br",      "button",   "caption", "center",   "col",      "colgroup", "dd",      "details",
    "dir",     "div",     "dl",       "dt",      "embed",    "fieldset", "figcaption", "figure", "footer",
    "form",    "frame",   "frameset", "h1",      "h2",       "h3",       "h4",       "h5",      "h6",
    "head",    "header",  "hgroup",   "hr",      "html",     "iframe",   "img",      "input",   "keygen",
    "li",      "link",    "listing",  "main",    "marquee",  "menu",     "meta",     "nav",     "noembed",
    "noframes", "noscript", "object", "ol",      "p",        "param",    "plaintext", "pre",    "script",
    "search",  "section", "select",   "source",  "style",    "summary",  "table",    "tbody",   "td",
    "template", "textarea", "tfoot",  "th",      "thead",    "title",    "tr",       "track",   "ul",
    "wbr",     "xmp"};

// Start tags that end foreign content: the tree builder closes the svg or math elements around
// them and makes them HTML elements ("font" only with a color, face or size attribute).
constexpr std::string_view kBreakoutElements[] = {
    "b",  "big", "blockquote", "body",    "br",   "center", "code", "dd",    "div",    "dl",     "dt",
    "em", "embed", "h1",       "h2",      "h3",   "h4",     "h5",   "h6",    "head",   "hr",     "i",
    "img", "li", "listing",    "menu",    "meta", "nobr",   "ol",   "p",     "pre",    "ruby",   "s",
    "small", "span", "strong", "strike",  "sub",  "sup",    "table", "tt",   "u",      "ul",     "var"};

bool hasAttribute(std::string_view tag, std::string_view name, std::string_view* value = nullptr) {
  for (const MarkupAttribute& a : VsaReadTag(tag).attributes) {
    if (sameName(a.name, name)) {
      if (value != nullptr) *value = a.value;
      return true;
    }
  }
  return false;
}

bool breaksOut(std::string_view name, std::string_view tag) {
  if (name == "font") return hasAttribute(tag, "color") || hasAttribute(tag, "face") || hasAttribute(tag, "size");
  return listed(name, kBreakoutElements);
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

// Where the bogus comment that opens at `at` ends: its first ">" (quotes mean nothing there), or
// the end of the text.
uint64_t bogusCommentEnd(const char* text, uint64_t length, uint64_t at) {
  const void* gt = std::memchr(text + at, '>', static_cast<size_t>(length - at));
  return gt == nullptr ? length : static_cast<uint64_t>(static_cast<const char*>(gt) - text);
}

// Where the comment that opens at `at` ("<!--") ends, as browsers end it: the ">" of "<!-->",
// "<!--->", the first "-->" or "--!>" after the opening, or the end of the text.
uint64_t commentEnd(const char* text, uint64_t length, uint64_t at) {
  const uint64_t body = at + 4;
  if (body < length && text[body] == '>') return body;
  if (body + 1 < length && text[body] == '-' && text[body + 1] == '>') return body + 1;
  for (uint64_t p = body; p < length;) {
    const void* gt = std::memchr(text + p, '>', static_cast<size_t>(length - p));
    if (gt == nullptr) break;
    const uint64_t g = static_cast<uint64_t>(static_cast<const char*>(gt) - text);
    if (g >= body + 2 && text[g - 1] == '-' && text[g - 2] == '-') return g;
    if (g >= body + 3 && text[g - 1] == '!' && text[g - 2] == '-' && text[g - 3] == '-') return g;
    p = g + 1;
  }
  return length;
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

// An XML declaration at `at`: "<?xml" and a blank or "?".
bool declaresXml(const char* text, uint64_t length, uint64_t at) {
  if (length - at < 6 || !equalsNoCase(text + at, "<?xml")) return false;
  const auto c = static_cast<unsigned char>(text[at + 5]);
  return c == '?' || isTagWhiteSpace(c);
}

// What a complete tag means for the walk: svg and math open foreign content and their end tags
// close it, the open elements follow, and in HTML the start tag of a raw-text element moves the
// position to the element's end tag. A name that held a zero byte is another name to a browser.
void enterElement(const char* text, uint64_t length, const char* tag, uint64_t count, bool selfClosing,
                  bool nameHasZero, MarkupWalk* walk, uint64_t* position) {
  bool endTag = false;
  const std::string_view name = elementName(tag, count, &endTag);
  if (name.empty()) return;
  if (!walk->xmlDocument) {
    // A zero byte makes the name one no end tag matches (a browser reads U+FFFD there).
    const std::string model = nameHasZero ? std::string(name) + "\xef\xbf\xbd" : std::string(name);
    if (endTag) {
      walk->open.end(model);
    } else {
      walk->open.start(model, std::string_view(tag, static_cast<size_t>(count)), selfClosing);
    }
  }
  if (nameHasZero) return;
  if (walk->plaintextEndsMarkup && !endTag && sameName(name, "plaintext")) {
    *position = length;  // the rest of the text holds no tags
    return;
  }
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
  if (element.empty() || (walk->noscriptHoldsMarkup && element == "noscript")) return;
  *position = findRawTextEnd(text, length, *position + 1, element);
}

// Where a tag's bytes stand for the HTML tokenizer.
enum class TagState : uint8_t {
  kName,
  kBeforeAttribute,
  kAttributeName,
  kAfterAttributeName,
  kBeforeValue,
  kDoubleQuoted,
  kSingleQuoted,
  kUnquoted,
  kAfterQuoted,
};

// The tokenizer's step for one byte of a tag (not a zero byte, "<" or line end, which the scanner
// handles first). Sets *ends when the byte is the tag's ">".
TagState tagStep(TagState state, unsigned char c, bool* ends) {
  *ends = false;
  const bool blank = isTagWhiteSpace(c);
  switch (state) {
    case TagState::kName:
      if (blank || c == '/') return TagState::kBeforeAttribute;
      *ends = c == '>';
      return state;
    case TagState::kBeforeAttribute:
      if (blank || c == '/') return state;
      if (c == '>') {
        *ends = true;
        return state;
      }
      return TagState::kAttributeName;  // its first byte may be "=" or a quote
    case TagState::kAttributeName:
      if (blank) return TagState::kAfterAttributeName;
      if (c == '/') return TagState::kBeforeAttribute;
      if (c == '=') return TagState::kBeforeValue;
      *ends = c == '>';
      return state;
    case TagState::kAfterAttributeName:
      if (blank) return state;
      if (c == '/') return TagState::kBeforeAttribute;
      if (c == '=') return TagState::kBeforeValue;
      if (c == '>') {
        *ends = true;
        return state;
      }
      return TagState::kAttributeName;
    case TagState::kBeforeValue:
      if (blank) return state;
      if (c == '"') return TagState::kDoubleQuoted;
      if (c == '\'') return TagState::kSingleQuoted;
      if (c == '>') {
        *ends = true;
        return state;
      }
      return TagState::kUnquoted;
    case TagState::kDoubleQuoted:
      return c == '"' ? TagState::kAfterQuoted : state;
    case TagState::kSingleQuoted:
      return c == '\'' ? TagState::kAfterQuoted : state;
    case TagState::kUnquoted:
      if (blank) return TagState::kBeforeAttribute;
      *ends = c == '>';
      return state;
    case TagState::kAfterQuoted:
      if (blank || c == '/') return TagState::kBeforeAttribute;
      if (c == '>') {
        *ends = true;
        return state;
      }
      return TagState::kAttributeName;  // no blank before the next attribute
  }
  return state;
}

bool inQuotedValue(TagState state) { return state == TagState::kDoubleQuoted || state == TagState::kSingleQuoted; }

// Whether a "/" in this state marks the tag as closing itself when ">" follows it.
bool slashClosesHere(TagState state) {
  return state != TagState::kDoubleQuoted && state != TagState::kSingleQuoted && state != TagState::kUnquoted &&
         state != TagState::kBeforeValue;
}

}  // namespace

// ---- Open elements --------------------------------------------------------------------------------

void MarkupOpenElements::push(std::string name, Space space, std::string_view tag) {
  if (lost_) return;
  if (open_.size() >= kMaxOpen) {
    lost_ = true;
    open_.clear();
    positions_.clear();
    return;
  }
  Element e;
  e.space = space;
  e.htmlIntegration = false;
  e.textIntegration = false;
  e.annotationXml = false;
  bool special = false;
  if (space == Space::kSvg) {
    e.htmlIntegration = name == "foreignobject" || name == "desc" || name == "title";
    special = e.htmlIntegration;
  } else if (space == Space::kMath) {
    e.textIntegration = name == "mi" || name == "mo" || name == "mn" || name == "ms" || name == "mtext";
    e.annotationXml = name == "annotation-xml";
    if (e.annotationXml) {
      std::string_view encoding;
      if (hasAttribute(tag, "encoding", &encoding)) {
        e.htmlIntegration = sameName(encoding, "text/html") || sameName(encoding, "application/xhtml+xml");
      }
    }
    special = e.textIntegration || e.annotationXml;
  } else {
    special = listed(name, kSpecialElements);
  }
  const auto index = static_cast<uint32_t>(open_.size() + 1);
  const Element* below = open_.empty() ? nullptr : &open_.back();
  e.specialBelow = special ? index : (below != nullptr ? below->specialBelow : 0);
  e.htmlBelow = space == Space::kHtml ? index : (below != nullptr ? below->htmlBelow : 0);
  positions_[name].push_back(index);
  e.name = std::move(name);
  open_.push_back(std::move(e));
}

void MarkupOpenElements::popTo(uint32_t index) {
  while (open_.size() >= index && !open_.empty()) {
    auto it = positions_.find(open_.back().name);
    if (it != positions_.end()) {
      it->second.pop_back();
      if (it->second.empty()) positions_.erase(it);
    }
    open_.pop_back();
  }
}

uint32_t MarkupOpenElements::topmost(const std::string& name) const {
  const auto it = positions_.find(name);
  return it == positions_.end() ? 0 : it->second.back();
}

// Closes the SVG and MathML elements down to the nearest HTML element or integration point.
void MarkupOpenElements::leaveForeignContent() {
  while (!open_.empty()) {
    const Element& top = open_.back();
    if (top.space == Space::kHtml || top.htmlIntegration || top.textIntegration) break;
    popTo(static_cast<uint32_t>(open_.size()));
  }
}

void MarkupOpenElements::start(std::string_view writtenName, std::string_view tag, bool selfClosing) {
  if (lost_) return;
  std::string name = lowered(writtenName);
  if (!open_.empty() && open_.back().space != Space::kHtml) {
    const Element& top = open_.back();
    const bool asHtml = top.htmlIntegration || (top.textIntegration && name != "mglyph" && name != "malignmark") ||
                        (top.annotationXml && name == "svg");
    if (!asHtml) {
      if (!breaksOut(name, tag)) {
        // An element of the current element's namespace; "/>" closes it at once.
        if (!selfClosing) push(std::move(name), top.space, tag);
        return;
      }
      leaveForeignContent();
    }
  }
  if (name == "svg" || name == "math") {
    if (!selfClosing) push(name, name == "svg" ? Space::kSvg : Space::kMath, tag);
    return;
  }
  if (listed(name, kVoidElements)) return;
  push(std::move(name), Space::kHtml, tag);
}

void MarkupOpenElements::end(std::string_view writtenName) {
  if (lost_ || open_.empty()) return;
  const std::string name = lowered(writtenName);
  if (open_.back().space != Space::kHtml) {
    if (name == "p" || name == "br") {
      leaveForeignContent();
      if (open_.empty()) return;
    } else {
      // Inside foreign content an end tag closes the nearest element of its name above the
      // nearest HTML element; failing that, the HTML rule below applies.
      const uint32_t match = topmost(name);
      if (match != 0 && match > open_.back().htmlBelow) {
        popTo(match);
        return;
      }
    }
  }
  // HTML's rule for an end tag: it closes the nearest element of its name unless a special
  // element stands above that one (then it is ignored).
  const uint32_t match = topmost(name);
  if (match != 0 && match >= open_.back().specialBelow) popTo(match);
}

bool MarkupOpenElements::foreignCurrent() const {
  return !lost_ && !open_.empty() && open_.back().space != Space::kHtml;
}

// ---- Tag scanner ----------------------------------------------------------------------------------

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
  TagState state = TagState::kName;
  // A "/" just before the ">" marks a start tag as closing itself (foreign elements honour it).
  bool slash = false;
  // A zero byte inside the element name is dropped from the stored tag, but to a browser it makes
  // the name another one.
  bool nameHasZero = false;
  uint64_t pos = *position;
  // Where the tag being read began, for the record of spans.
  uint64_t tagStart = pos;
  // Records bytes from..to as read for what they are. Each test of an opening stops at a byte
  // that differs from what it looks for, and none of those it looks for is ">", so the bytes it
  // reads lie within the construct it opens.
  auto record = [&](uint64_t from, uint64_t to, bool isTag = false) {
    if (walk->spans == nullptr || length == 0) return;
    walk->spans->add(from, std::min(to, length - 1), isTag);
  };
  auto store = [&](char c) {
    (*tag)[*count] = c;
    ++*count;
    (*tag)[*count] = '\0';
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
    if (pos >= length) {
      if (inTag) record(tagStart, length);  // a tag begun and not finished
      *position = length;
      return 0;
    }
    *position = pos;
    if (!inTag) {
      const void* lt = std::memchr(text + pos, '<', static_cast<size_t>(length - pos));
      if (lt == nullptr) {
        *position = length;
        return 0;
      }
      pos = static_cast<uint64_t>(static_cast<const char*>(lt) - text);
      *position = pos;
      const uint64_t opening = pos;
      if (!opensTag(text, length, pos, *walk)) {  // text: the walk goes on after it
        record(opening, opening + 1);
        continue;
      }
      const char next = text[pos + 1];
      if (next == '!') {
        if (length - pos >= 4 && text[pos + 2] == '-' && text[pos + 3] == '-') {
          pos = commentEnd(text, length, pos);
          record(opening, pos);
          continue;
        }
        if (walk->xmlDocument || walk->open.foreignCurrent()) {
          // A CDATA section is text up to its first "]]>", whatever it holds.
          const uint64_t textEnd = cdataEnd(text, length, pos);
          if (textEnd != pos) {
            pos = textEnd - 1;
            record(opening, pos);
            continue;
          }
        }
        pos = bogusCommentEnd(text, length, pos);
        record(opening, pos);
        continue;
      }
      if (next == '?') {
        if (declaresXml(text, length, pos)) walk->xml = true;
        pos = bogusCommentEnd(text, length, pos);
        record(opening, pos);
        continue;
      }
      if (next == '/') {
        const auto after = pos + 2 < length ? static_cast<unsigned char>(text[pos + 2]) : 0;
        if (!isAsciiLetter(after) && !(walk->xmlDocument && after >= 0x80)) {
          pos = bogusCommentEnd(text, length, pos);
          record(opening, pos);
          continue;
        }
      }
      tagStart = opening;
      inTag = true;
      state = TagState::kName;
      slash = false;
      nameHasZero = false;
      store('<');
      if (next == '/') {
        store('/');
        ++pos;
      }
      continue;
    }
    if (!makeRoom()) return -1;
    const auto c = static_cast<unsigned char>(text[pos]);
    if (c == '\0') {
      if (state == TagState::kName) nameHasZero = true;
      continue;
    }
    if (c == '<' && !inQuotedValue(state)) continue;  // a second "<" is not stored
    if ((c == '\n' || c == '\r') && inQuotedValue(state)) {
      // Inside a quoted value a line end is part of the value. Browsers remove it from a URL
      // before they read its scheme, as they remove a tab, so the checks must see it to do the
      // same: as a blank it would split "java\nscript:" into two words.
      store(static_cast<char>(c));
      continue;
    }
    bool ends = false;
    const TagState before = state;
    state = tagStep(state, c, &ends);
    if (ends) {
      store('>');
      QFTrcLog(QF_TRC_DEBUG, "getNextTag(): found tag (shortened): %.80s", *tag);
      *position = pos;
      record(tagStart, pos, true);
      walk->selfClosing = slash;
      walk->nameHasZero = nameHasZero;
      enterElement(text, length, *tag, *count, slash, nameHasZero, walk, position);
      // Raw text up to its element's end tag, read for that tag.
      if (*position > pos) record(pos, *position);
      return 1;
    }
    slash = c == '/' && slashClosesHere(before);
    if (c == '\n' || c == '\r') {
      // Elsewhere a line end separates attributes as a blank does; dropping it would glue them
      // together.
      if ((*tag)[*count - 1] != ' ') store(' ');
      continue;
    }
    // Any other byte is tag text, control bytes and DEL included: a browser keeps such a byte in
    // the name or value it falls in, so it neither ends a tag nor hides one.
    store(static_cast<char>(c));
  }
}

// ---- Spans a walk read ----------------------------------------------------------------------------

namespace {

// Sets bits from..to (both included).
void setBits(std::vector<uint64_t>* bits, uint64_t from, uint64_t to) {
  const uint64_t first = from / 64;
  const uint64_t last = to / 64;
  const uint64_t head = ~uint64_t{0} << (from % 64);
  const uint64_t tail = ~uint64_t{0} >> (63 - to % 64);
  if (first == last) {
    (*bits)[first] |= head & tail;
    return;
  }
  (*bits)[first] |= head;
  for (uint64_t w = first + 1; w < last; ++w) (*bits)[w] = ~uint64_t{0};
  (*bits)[last] |= tail;
}

// A tag read on its own, as a walk reads it, into a buffer freed on every way out.
class TagBuffer {
 public:
  TagBuffer() : tag_(static_cast<char*>(std::malloc(kCapacity + 1))) {
    walk_.tagsInRawText = true;  // only the tag is read, not the raw text after it
  }
  ~TagBuffer() { std::free(tag_); }
  TagBuffer(const TagBuffer&) = delete;
  TagBuffer& operator=(const TagBuffer&) = delete;
  // The tag that opens at `at` of the text; false when none ends at `end`. The walk's own state
  // is of no use here (it only ever serves one tag's reading), so one walk serves every tag.
  bool read(const uint8_t* text, uint64_t length, uint64_t at, uint64_t end) {
    if (tag_ == nullptr) return false;
    uint64_t position = at;
    return getNextTag(reinterpret_cast<const char*>(text), length, &position, &tag_, &count_, kCapacity, &walk_) ==
               1 &&
           position == end;
  }
  std::string_view view() const { return std::string_view(tag_, static_cast<size_t>(count_)); }
  bool selfClosing() const { return walk_.selfClosing; }
  bool nameHasZero() const { return walk_.nameHasZero; }

 private:
  static constexpr uint64_t kCapacity = 4095;
  char* tag_;
  uint64_t count_ = 0;
  MarkupWalk walk_;
};

}  // namespace

void VsaMarkupSpans::add(uint64_t from, uint64_t to, bool tag) {
  if (to >= length_) to = length_ - 1;
  if (from > to) return;
  setBits(&read_, from, to);
  if (!tag) return;
  setBits(&tags_, from, to);
  starts_[from / 64] |= uint64_t{1} << (from % 64);
}

bool VsaMarkupSpans::readsAlike(const uint8_t* text, const uint8_t* other, uint64_t length) const {
  return differences(text, other, length, [](std::string_view, std::string_view) { return kOwnWalk; }) == 0;
}

int VsaMarkupSpans::differences(const uint8_t* text, const uint8_t* other, uint64_t length,
                                const ChangedTag& changed) const {
  if (!complete_ || length != length_) return kOwnWalk;
  if (text == other) return 0;
  TagBuffer walkedTag;
  TagBuffer otherTag;
  uint64_t readTo = 0;  // differences before it lie in a tag read already
  for (uint64_t w = 0; w < read_.size(); ++w) {
    const uint64_t at = w * 64;
    const size_t n = static_cast<size_t>(std::min<uint64_t>(64, length - at));
    if (std::memcmp(text + at, other + at, n) == 0) continue;
    if (read_[w] == 0 && at >= readTo) {
      // The walk looked for "<" only here, and the walked text holds none.
      if (std::memchr(other + at, '<', n) != nullptr) return kOwnWalk;
      continue;
    }
    for (uint64_t i = at; i < at + n; ++i) {
      if (text[i] == other[i] || i < readTo) continue;
      if (!bit(read_, i)) {
        // The walk looked for "<" only here, and the walked text holds none.
        if (other[i] == '<') return kOwnWalk;
        continue;
      }
      if (!bit(tags_, i)) return kOwnWalk;  // a comment, raw text, a "<" that opens nothing
      // The tag of the walked text this byte lies in. The other's tag must open at the same "<"
      // with the same two bytes after it, end at the same ">", and leave the walk's state as the
      // walked one did: the same element name, end tag or not, closing itself or not, no zero byte
      // in the name, and not an element whose attributes the state reads.
      uint64_t start = i;
      while (!bit(starts_, start)) --start;
      uint64_t tagEnd = start + 1;
      while (tagEnd < length && bit(tags_, tagEnd) && !bit(starts_, tagEnd)) ++tagEnd;
      --tagEnd;
      if (other[start] != '<' || other[start + 1] != text[start + 1] || other[start + 2] != text[start + 2] ||
          !walkedTag.read(text, length, start, tagEnd) || !otherTag.read(other, length, start, tagEnd) ||
          walkedTag.nameHasZero() || otherTag.nameHasZero() || walkedTag.selfClosing() != otherTag.selfClosing()) {
        return kOwnWalk;
      }
      bool walkedEnd = false;
      bool otherEnd = false;
      const std::string_view name = elementName(walkedTag.view().data(), walkedTag.view().size(), &walkedEnd);
      if (name != elementName(otherTag.view().data(), otherTag.view().size(), &otherEnd) || walkedEnd != otherEnd ||
          sameName(name, "annotation-xml") || sameName(name, "font") || sameName(name, "plaintext")) {
        return kOwnWalk;
      }
      const int r = changed(otherTag.view(), walkedTag.view());
      if (r != 0) return r;
      readTo = tagEnd + 1;
    }
  }
  return 0;
}

int VsaWalkedTexts::differences(const uint8_t* data, uint64_t length, const VsaMarkupSpans::ChangedTag& changed) const {
  if (!fold_) return VsaMarkupSpans::kOwnWalk;
  for (const std::unique_ptr<Walked>& walked : walked_) {
    if (walked->spans.complete() && walked->length == length) {
      return walked->spans.differences(walked->data, data, length, changed);
    }
  }
  return VsaMarkupSpans::kOwnWalk;
}

VsaMarkupSpans* VsaWalkedTexts::record(const uint8_t* data, uint64_t length) {
  if (!fold_ || walked_.size() >= kMostWalked) return nullptr;
  for (const std::unique_ptr<Walked>& walked : walked_) {
    if (walked->length == length) return nullptr;
  }
  try {
    walked_.push_back(std::make_unique<Walked>(Walked{data, length, VsaMarkupSpans(length)}));
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
  return &walked_.back()->spans;
}

// ---- Tags read into their parts -------------------------------------------------------------------

MarkupTagParts VsaReadTag(std::string_view tag) {
  MarkupTagParts parts;
  size_t i = 0;
  const size_t n = tag.size();
  if (i < n && tag[i] == '<') ++i;
  if (i < n && tag[i] == '/') {
    parts.endTag = true;
    ++i;
  }
  const size_t nameStart = i;
  while (i < n && !isTagWhiteSpace(static_cast<unsigned char>(tag[i])) && tag[i] != '/' && tag[i] != '>') ++i;
  parts.name = tag.substr(nameStart, i - nameStart);
  TagState state = TagState::kBeforeAttribute;
  size_t start = 0;  // where the current name or value began
  bool slash = false;
  for (; i < n; ++i) {
    const auto c = static_cast<unsigned char>(tag[i]);
    bool ends = false;
    const TagState before = state;
    state = tagStep(state, c, &ends);
    if (before == TagState::kAttributeName && (state != TagState::kAttributeName || ends)) {
      parts.attributes.back().name = tag.substr(start, i - start);
    }
    if (before == TagState::kUnquoted && (state != TagState::kUnquoted || ends)) {
      parts.attributes.back().value = tag.substr(start, i - start);
    }
    if ((before == TagState::kDoubleQuoted || before == TagState::kSingleQuoted) && state == TagState::kAfterQuoted) {
      parts.attributes.back().value = tag.substr(start, i - start);
    }
    if (ends) {
      parts.selfClosing = slash && !parts.endTag;
      return parts;
    }
    slash = c == '/' && slashClosesHere(before);
    if (state == TagState::kAttributeName && before != TagState::kAttributeName) {
      parts.attributes.emplace_back();
      start = i;
    } else if (before == TagState::kBeforeValue && state != TagState::kBeforeValue) {
      MarkupAttribute& a = parts.attributes.back();
      a.hasValue = true;
      a.quote = state == TagState::kUnquoted ? '\0' : static_cast<char>(c);
      start = state == TagState::kUnquoted ? i : i + 1;
    }
  }
  // The tag ends inside a name or a value: it runs to the end, a final ">" excluded.
  size_t end = n;
  if (end > start && tag[end - 1] == '>') --end;
  if (state == TagState::kAttributeName) parts.attributes.back().name = tag.substr(start, end - start);
  if (state == TagState::kUnquoted || inQuotedValue(state)) {
    parts.attributes.back().value = tag.substr(start, end - start);
  }
  return parts;
}

namespace {

// The part with its references decoded and every double quote written as "'".
void appendDecoded(std::string* out, std::string_view part) {
  std::string decoded(part);
  decoded.resize(DecodeHtmlEntities(decoded.data(), nullptr));
  std::replace(decoded.begin(), decoded.end(), '"', '\'');
  out->append(decoded);
}

}  // namespace

std::string VsaDecodedTag(std::string_view tag, VsaXmlDtd* dtd) {
  // A zero byte would end the C strings the checks read; the scanner stores none.
  const std::string_view stored = tag.substr(0, std::min(tag.size(), tag.find('\0')));
  const MarkupTagParts parts = VsaReadTag(stored);
  std::string out;
  out.reserve(stored.size() + 2);
  out += parts.endTag ? "</" : "<";
  appendDecoded(&out, parts.name);
  for (const MarkupAttribute& a : parts.attributes) {
    out += ' ';
    appendDecoded(&out, a.name);
    if (!a.hasValue) continue;
    out += '=';
    if (a.quote != '\0') out += '"';
    if (dtd != nullptr) {
      appendDecoded(&out, dtd->expand(a.value));
    } else {
      appendDecoded(&out, a.value);
    }
    if (a.quote != '\0') out += '"';
  }
  if (parts.selfClosing) out += '/';
  out += '>';
  return out;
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
