// Data URLs in markup ("data:[type][;base64],<data>" in a tag's attribute values): each tag of an
// HTML object is read as browsers read it, every data URL in its values decoded as browsers decode
// it, and the bytes it carries scanned as an object of their own.
#include <algorithm>
#include <cinttypes>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "content/embedded.h"
#include "content/markup.h"
#include "runtime/log.h"
#include "runtime/strings.h"

namespace {

int HexValue(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Tab, line feed, form feed, carriage return and blank: what separates attributes in a tag.
bool isAsciiWhitespace(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

// A byte that can stand in a URL scheme: "xdata:" names another scheme, not a data URL.
bool isSchemeByte(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '-' ||
         c == '.';
}

bool startsWithData(std::string_view text, size_t at) {
  return text.size() - at >= 5 && qf::strncasecmp(text.data() + at, "data:", 5) == 0;
}

// The values of a tag's attributes, each as [begin, end) of the tag, read as the HTML tokenizer
// reads them: after "=", in double quotes, in single quotes, or unquoted up to a blank or ">".
// A quote closes its value at the next same quote, a backslash before it or not. The tag's end
// is the tag scanner's: a ">" before it separates attributes as a blank does, so a value behind
// it is still read.
struct ValueSpan {
  size_t begin;
  size_t end;
};

// Where the element name of a tag ends: "<", a "/" of an end tag, then the name up to a blank, "/"
// or ">" ("<iframe/src=..." names an iframe with a src attribute). A declaration's or an
// instruction's "!" or "?" begins its name.
size_t elementNameEnd(std::string_view tag) {
  const size_t n = tag.size();
  size_t i = 0;
  if (i < n && tag[i] == '<') ++i;
  if (i < n && tag[i] == '/') ++i;
  while (i < n && !isAsciiWhitespace(static_cast<unsigned char>(tag[i])) && tag[i] != '/' && tag[i] != '>') ++i;
  return i;
}

std::vector<ValueSpan> attributeValues(std::string_view tag, char* openQuote = nullptr) {
  std::vector<ValueSpan> values;
  if (openQuote != nullptr) *openQuote = '\0';
  const size_t n = tag.size();
  size_t i = elementNameEnd(tag);
  while (i < n) {
    const auto c = static_cast<unsigned char>(tag[i]);
    if (isAsciiWhitespace(c) || c == '/' || c == '>') {
      ++i;
      continue;
    }
    // An attribute name; its first byte belongs to it even when it is "=".
    ++i;
    while (i < n && !isAsciiWhitespace(static_cast<unsigned char>(tag[i])) && tag[i] != '/' && tag[i] != '>' &&
           tag[i] != '=') {
      ++i;
    }
    size_t j = i;
    while (j < n && isAsciiWhitespace(static_cast<unsigned char>(tag[j]))) ++j;
    if (j >= n || tag[j] != '=') {
      i = j;
      continue;
    }
    i = j + 1;
    while (i < n && isAsciiWhitespace(static_cast<unsigned char>(tag[i]))) ++i;
    if (i >= n) break;
    if (tag[i] == '"' || tag[i] == '\'') {
      const char quote = tag[i];
      const size_t begin = i + 1;
      size_t close = tag.find(quote, begin);
      if (close == std::string_view::npos) {
        // The tag scanner ended the tag inside this value; everything up to its ">" is the value.
        QFTrcLog(QF_TRC_DEBUG, "HTML_data(): no matching quote to %c found", quote);
        close = n > begin && tag[n - 1] == '>' ? n - 1 : n;
        values.push_back({begin, close});
        if (openQuote != nullptr) *openQuote = quote;
        break;
      }
      values.push_back({begin, close});
      i = close + 1;
    } else {
      const size_t begin = i;
      while (i < n && !isAsciiWhitespace(static_cast<unsigned char>(tag[i])) && tag[i] != '>') ++i;
      values.push_back({begin, i});
    }
  }
  return values;
}

// Where a browser ends the tag that begins at `start` ("<"): the first ">" outside a quoted value,
// a value being quoted when its quote follows "=". The length of the text when the tag never ends
// (a browser then drops it).
uint64_t browserTagEnd(const char* text, uint64_t length, uint64_t start) {
  char quote = '\0';
  char lastSignificant = '\0';
  for (uint64_t p = start + 1; p < length; ++p) {
    const char c = text[p];
    if (quote != '\0') {
      if (c == quote) {
        quote = '\0';
        lastSignificant = c;
      }
      continue;
    }
    if (c == '>') return p;
    if (isAsciiWhitespace(static_cast<unsigned char>(c))) continue;
    if ((c == '"' || c == '\'') && lastSignificant == '=') {
      quote = c;
      continue;
    }
    lastSignificant = c;
  }
  return length;
}

// The tag scanner ends a tag at a ">" inside a value in single quotes and drops a "<" there; to a
// browser both are bytes of the value, which runs on to its closing quote. For such a tag the
// text is read again from the tag's "<" (the first "<" and name of the stored tag at or after
// `from`) to where a browser ends it. Empty when the tag cannot be found again or never ends.
std::string rereadTag(const char* text, uint64_t length, uint64_t from, uint64_t end, std::string_view stored) {
  const std::string_view opening = stored.substr(0, elementNameEnd(stored));
  if (end > length || from >= end || opening.size() < 2) return {};
  const void* found = memmem(text + from, static_cast<size_t>(end - from), opening.data(), opening.size());
  if (found == nullptr) return {};
  const uint64_t start = static_cast<uint64_t>(static_cast<const char*>(found) - text);
  const uint64_t close = browserTagEnd(text, length, start);
  if (close >= length) return {};
  std::string tag;
  tag.reserve(static_cast<size_t>(close - start + 1));
  for (uint64_t p = start; p <= close; ++p) {
    if (text[p] != '\0') tag.push_back(text[p]);
  }
  return tag;
}

// Media types whose documents a browser renders as markup, with the name that makes the nested
// scan read the object as such whatever its bytes look like; nullptr for every other type.
const char* markupNameOf(std::string_view mediaType) {
  size_t end = mediaType.find(';');
  if (end == std::string_view::npos) end = mediaType.size();
  size_t begin = 0;
  while (begin < end && isAsciiWhitespace(static_cast<unsigned char>(mediaType[begin]))) ++begin;
  while (end > begin && isAsciiWhitespace(static_cast<unsigned char>(mediaType[end - 1]))) --end;
  const std::string_view essence = mediaType.substr(begin, end - begin);
  struct Markup {
    std::string_view type;
    const char* name;
  };
  static constexpr Markup kMarkup[] = {{"text/html", "embedded data-URL.html"},
                                       {"application/xhtml+xml", "embedded data-URL.xhtml"},
                                       {"image/svg+xml", "embedded data-URL.svg"}};
  for (const Markup& m : kMarkup) {
    if (essence.size() == m.type.size() && qf::strncasecmp(essence.data(), m.type.data(), m.type.size()) == 0) {
      return m.name;
    }
  }
  return nullptr;
}

// One data URL (tab and line ends already removed): decoded and scanned. 14 when it has no data
// part or an empty one.
int scanDataUrl(int slot, std::string_view url, VsaScanOptions* options) {
  QFTrcLog(QF_TRC_DEBUG, "HTML_data():data URL is %zu bytes long", url.size());
  const size_t comma = url.find(',', 5);
  if (comma == std::string_view::npos) {
    QFTrcLog(QF_TRC_DEBUG, "HTML_data(): begin of data-part not found");
    return 14;
  }
  const std::string_view mediaType = url.substr(5, comma - 5);
  const bool base64 = DataUrlMarkedBase64(mediaType);
  if (base64) QFTrcLog(QF_TRC_DEBUG, "HTML_data(): data URL is marked as base64");
  const std::string_view data = url.substr(comma + 1);
  QFTrcLog(QF_TRC_DEBUG, "HTML_data(): Data segment of data-URL has len: %zu", data.size());
  if (data.empty()) return 14;
  QFTrcLog(QF_TRC_DEBUG, "HTML_data(): extracted data-URL scheme. Len=%zu, data: %.*s", data.size(),
           static_cast<int>(std::min<size_t>(data.size(), 256)), data.data());

  std::string decoded = DataUrlPercentDecode(data.data(), data.size());
  if (base64) {
    std::unique_ptr<uint8_t[]> plain(new (std::nothrow) uint8_t[decoded.size() + 1]);
    if (!plain) {
      QFTrcLog(QF_TRC_ERROR, "HTML_data(): failed to allocate %zu bytes for plain", decoded.size() + 1);
      return 1;
    }
    const uint64_t n = EmbeddedBase64Decode(decoded.data(), decoded.size(), plain.get());
    decoded.assign(reinterpret_cast<const char*>(plain.get()), static_cast<size_t>(n));
  }
  return VsaScanEmbedded(slot, options, "embedded data-URL", "embedded data URL", nullptr,
                         reinterpret_cast<const uint8_t*>(decoded.data()), decoded.size(), markupNameOf(mediaType),
                         true);
}

}  // namespace

std::string DataUrlPercentDecode(const char* text, size_t length) {
  std::string out;
  out.reserve(length);
  for (size_t i = 0; i < length; ++i) {
    const int high = text[i] == '%' && i + 2 < length ? HexValue(static_cast<unsigned char>(text[i + 1])) : -1;
    const int low = high >= 0 ? HexValue(static_cast<unsigned char>(text[i + 2])) : -1;
    if (low < 0) {
      // Any byte but an escape, a "%" without two hexadecimal digits after it included.
      out.push_back(text[i]);
      continue;
    }
    const char byte = static_cast<char>(high << 4 | low);
    if (byte != '\0') out.push_back(byte);
    i += 2;
  }
  return out;
}

bool DataUrlMarkedBase64(std::string_view mediaType) {
  size_t end = mediaType.size();
  while (end > 0 && isAsciiWhitespace(static_cast<unsigned char>(mediaType[end - 1]))) --end;
  if (end < 7 || qf::strncasecmp(mediaType.data() + end - 6, "base64", 6) != 0) return false;
  size_t at = end - 6;
  while (at > 0 && mediaType[at - 1] == ' ') --at;
  return at > 0 && mediaType[at - 1] == ';';
}

std::vector<std::string> DataUrlsOfTag(const std::string& tag) {
  std::vector<std::string> urls;
  for (const ValueSpan& span : attributeValues(tag)) {
    // The value as the page means it: references decoded (the quotes around it are already
    // known, so a decoded quote is a byte of the value), then tabs and line ends removed, as the
    // URL parser removes them before it reads anything.
    std::string value = tag.substr(span.begin, span.end - span.begin);
    value.resize(DecodeHtmlEntities(value.data(), nullptr));
    value.erase(std::remove_if(value.begin(), value.end(), [](char c) { return c == '\t' || c == '\n' || c == '\r'; }),
                value.end());
    size_t first = 0;
    while (first < value.size() && static_cast<unsigned char>(value[first]) <= 0x20) ++first;
    // Where data URLs begin: at the start of the value (a link, a source), and wherever else
    // "data:" follows a byte that no scheme holds (a URL inside a refresh instruction, a style or
    // a list of sources).
    std::vector<size_t> starts;
    for (size_t at = first; at + 5 <= value.size(); ++at) {
      if ((value[at] | 0x20) != 'd' || !startsWithData(value, at)) continue;
      if (at == first || !isSchemeByte(static_cast<unsigned char>(value[at - 1]))) {
        starts.push_back(at);
        at += 4;
      }
    }
    for (size_t k = 0; k < starts.size(); ++k) {
      const size_t begin = starts[k];
      // A URL ends where the next one begins, so that every byte is decoded at most once; one
      // that a quote opens inside the value ends at the closing quote.
      size_t end = k + 1 < starts.size() ? starts[k + 1] : value.size();
      if (begin > first && (value[begin - 1] == '\'' || value[begin - 1] == '"')) {
        const size_t close = value.find(value[begin - 1], begin);
        if (close != std::string::npos && close < end) end = close;
      }
      while (end > begin && static_cast<unsigned char>(value[end - 1]) <= 0x20) --end;
      urls.push_back(value.substr(begin, end - begin));
    }
  }
  return urls;
}

int HTML_data(int slot, const std::string& tag, VsaScanOptions* options) {
  const std::vector<std::string> urls = DataUrlsOfTag(tag);
  if (urls.empty()) {
    QFTrcLog(QF_TRC_DEBUG, "HTML_data(): no data-URL found");
    return 14;
  }
  int result = 14;
  for (const std::string& url : urls) {
    const int r = scanDataUrl(slot, url, options);
    QFTrcLog(QF_TRC_DEBUG, "HTML_data(): exiting with %d", r);
    if (r != 0 && r != 14) return r;
    if (r == 0) result = 0;
  }
  return result;
}

namespace {

// One walk of the data-URL check over the text, read as HTML or as an XML document. When two walks
// read the same text (`scannedTags` given), a tag whose data URLs an earlier walk scanned is not
// scanned again; the ones this walk scans are added.
int findDataURLAs(int slot, const uint8_t* data, uint64_t length, VsaScanOptions* options, bool xmlDocument,
                  std::unordered_set<std::string>* scannedTags) {
  constexpr uint64_t kCapacity = 4095;
  char* raw = static_cast<char*>(std::malloc(kCapacity + 1));
  if (raw == nullptr) {
    QFTrcLog(QF_TRC_ERROR, "%s(): ERROR: Could not allocate %d bytes for tag", "findDataURL",
             static_cast<int>(kCapacity + 1));
    return -1;
  }
  const char* text = reinterpret_cast<const char*>(data);
  uint64_t position = 0;
  uint64_t count = 0;
  // A payload is one wherever it stands: the tags inside raw-text elements are read too.
  MarkupWalk walk;
  walk.tagsInRawText = true;
  walk.xmlDocument = xmlDocument;
  int result = 0;
  try {
    while (position < length) {
      const uint64_t before = position;
      const int r = getNextTag(text, length, &position, &raw, &count, kCapacity, &walk);
      if (r == -1) {
        QFTrcLog(QF_TRC_ERROR, "findDataURL(): getNextTag() returns Error: %s", raw != nullptr ? raw : "");
        result = 1;
        break;
      }
      if (r == 0) {
        QFTrcLog(QF_TRC_DEBUG, "findDataURL(): getNextTag() returns 0");
        break;
      }
      QFTrcLog(QF_TRC_DEBUG, "findDataURL(): Tag: %.256s", raw);
      std::string tag(raw, static_cast<size_t>(count));
      char openQuote = '\0';
      attributeValues(tag, &openQuote);
      if (openQuote == '\'') {
        std::string whole = rereadTag(text, length, before, position, tag);
        if (!whole.empty()) tag = std::move(whole);
      }
      if (scannedTags != nullptr && scannedTags->count(tag) != 0) continue;
      const int n = HTML_data(slot, tag, options);
      if (n != 0 && n != 14) {
        result = n;
        break;
      }
      if (n == 0 && scannedTags != nullptr) scannedTags->insert(std::move(tag));
    }
  } catch (const std::bad_alloc&) {
    QFTrcLog(QF_TRC_ERROR, "findDataURL(): getNextTag() returns Error: %s", "out of memory");
    result = 1;
  }
  std::free(raw);
  return result;
}

}  // namespace

int findDataURL(int slot, const uint8_t* data, uint64_t length, VsaScanOptions* options, bool xmlDocument) {
  std::unordered_set<std::string> scannedTags;
  const int html = findDataURLAs(slot, data, length, options, false, xmlDocument ? &scannedTags : nullptr);
  // An XML document is read both ways, as the script check reads it: as XML, where an element's
  // name may begin beyond ASCII, and as the HTML a browser makes of the same bytes.
  if (html != 0 || !xmlDocument) return html;
  return findDataURLAs(slot, data, length, options, true, &scannedTags);
}
