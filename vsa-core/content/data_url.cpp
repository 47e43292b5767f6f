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
#include "scan_depth.h"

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

// Whether the data URL at `begin` of a value follows "url(" (blanks between allowed), the way a
// style writes an unquoted URL; `first` is where the value's text begins.
bool openedByCssUrl(std::string_view value, size_t first, size_t begin) {
  size_t at = begin;
  while (at > first && isAsciiWhitespace(static_cast<unsigned char>(value[at - 1]))) --at;
  return at >= first + 4 && qf::strncasecmp(value.data() + at - 4, "url(", 4) == 0;
}

// A data URL whose closing quote the tag lacks runs to the end of what holds it.
void noMatchingQuote(char quote) { QFTrcLog(QF_TRC_DEBUG, "HTML_data(): no matching quote to %c found", quote); }

bool startsWithData(std::string_view text, size_t at) {
  return text.size() - at >= 5 && qf::strncasecmp(text.data() + at, "data:", 5) == 0;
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

// Whether the data URL at the start of `url` carries a page (its media type is one of markup).
bool carriesMarkup(std::string_view url) {
  const size_t comma = url.find(',', 5);
  return comma != std::string_view::npos && markupNameOf(url.substr(5, comma - 5)) != nullptr;
}

// The value of a media type's charset parameter ("text/html;charset=utf-16be;base64"), blanks
// and double quotes around it removed; empty without one.
std::string_view charsetOf(std::string_view mediaType) {
  auto trim = [](std::string_view t) {
    while (!t.empty() && isAsciiWhitespace(static_cast<unsigned char>(t.front()))) t.remove_prefix(1);
    while (!t.empty() && isAsciiWhitespace(static_cast<unsigned char>(t.back()))) t.remove_suffix(1);
    return t;
  };
  for (size_t at = mediaType.find(';'); at != std::string_view::npos; at = mediaType.find(';', at + 1)) {
    std::string_view parameter = mediaType.substr(at + 1);
    parameter = parameter.substr(0, parameter.find(';'));
    const size_t eq = parameter.find('=');
    if (eq == std::string_view::npos) continue;
    const std::string_view name = trim(parameter.substr(0, eq));
    if (name.size() != 7 || qf::strncasecmp(name.data(), "charset", 7) != 0) continue;
    std::string_view value = trim(parameter.substr(eq + 1));
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
    return value;
  }
  return {};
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
  // Read in its charset by the nested scan, as the page's own bytes are read: after both decodings,
  // so percent-encoded and base64 data of one page are one text.
  const std::string charset(charsetOf(mediaType));
  if (decoded.empty()) QFTrcLog(QF_TRC_DEBUG, "HTML_data(): data URL decodes to no byte - scanned as an empty object");
  return VsaScanEmbedded(slot, options, "embedded data-URL", "embedded data URL", nullptr,
                         reinterpret_cast<const uint8_t*>(decoded.data()), decoded.size(), markupNameOf(mediaType),
                         true, charset.empty() ? nullptr : charset.c_str());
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
    out.push_back(static_cast<char>(high << 4 | low));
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
  const char* const tagEnd = tag.data() + tag.size();
  for (const MarkupAttribute& attribute : VsaReadTag(tag).attributes) {
    if (!attribute.hasValue) continue;
    // A quoted value that the tag does not close runs to the tag's end, as a browser reads it.
    const char* const valueEnd = attribute.value.data() + attribute.value.size();
    const bool unclosed = attribute.quote != '\0' && (valueEnd >= tagEnd || *valueEnd != attribute.quote);
    // The value as the page means it: references decoded (the quotes around it are already
    // known, so a decoded quote is a byte of the value), then tabs and line ends removed, as the
    // URL parser removes them before it reads anything.
    std::string value(attribute.value);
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
    if (starts.size() > 1 && starts.front() == first && carriesMarkup(std::string_view(value).substr(first))) {
      if (unclosed) noMatchingQuote(attribute.quote);
      // A value that is a data URL of a page (a frame's source) is one URL to its end, as a
      // browser reads it: the data URLs further on are bytes of that page, which its own scan
      // reads with its own references decoded. Taken whole and never also in pieces, every level
      // of such nesting reads each byte once.
      size_t end = value.size();
      while (end > first && static_cast<unsigned char>(value[end - 1]) <= 0x20) --end;
      urls.push_back(value.substr(first, end - first));
      continue;
    }
    for (size_t k = 0; k < starts.size(); ++k) {
      const size_t begin = starts[k];
      // A URL taken on its own ends where the next one begins, so that this reading decodes every
      // byte at most once; one that a quote opens inside the value ends at the closing quote.
      size_t end = k + 1 < starts.size() ? starts[k + 1] : value.size();
      const bool openedInside = begin > first && (value[begin - 1] == '\'' || value[begin - 1] == '"');
      if (openedInside) {
        const size_t close = value.find(value[begin - 1], begin);
        if (close != std::string::npos && close < end) end = close;
        if (close == std::string::npos) noMatchingQuote(value[begin - 1]);
      } else if (openedByCssUrl(value, first, begin)) {
        // An unquoted CSS url() ends at ")" or a blank, as the style's reader ends it.
        for (size_t at = begin; at < end; ++at) {
          if (value[at] == ')' || isAsciiWhitespace(static_cast<unsigned char>(value[at]))) {
            end = at;
            break;
          }
        }
      } else if (unclosed && k + 1 == starts.size()) {
        noMatchingQuote(attribute.quote);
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
    if (VsaNestedObjectLimitReached()) return 14;
    if (r == 0) result = 0;
  }
  return result;
}

namespace {

// One walk of the data-URL check over the text, read as HTML or as an XML document. When two walks
// read the same text (`scannedTags` given), a tag whose data URLs an earlier walk scanned is not
// scanned again; the ones this walk scans are added.
int findDataURLAs(int slot, const uint8_t* data, uint64_t length, VsaScanOptions* options, bool xmlDocument,
                  std::unordered_set<std::string>* scannedTags, VsaMarkupSpans* spans) {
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
  walk.spans = spans;
  int result = 0;
  try {
    while (position < length) {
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
      if (scannedTags != nullptr && scannedTags->count(tag) != 0) continue;
      const int n = HTML_data(slot, tag, options);
      if (n != 0 && n != 14) {
        result = n;
        break;
      }
      if (VsaNestedObjectLimitReached()) {
        QFTrcLog(QF_TRC_WARNING, "findDataURL(): more than %d nested objects in one scan - the walk ends",
                 VSA_NESTED_OBJECT_LIMIT);
        result = 14;
        break;
      }
      if (n == 0 && scannedTags != nullptr) scannedTags->insert(std::move(tag));
    }
  } catch (const std::bad_alloc&) {
    QFTrcLog(QF_TRC_ERROR, "findDataURL(): getNextTag() returns Error: %s", "out of memory");
    options->outOfMemory = 1;
    result = 1;
  }
  std::free(raw);
  if (result == 0 && spans != nullptr) spans->finish();
  return result;
}

}  // namespace

int findDataURL(int slot, const uint8_t* data, uint64_t length, VsaScanOptions* options, VsaMarkupReading reading,
                std::span<const VsaMarkupText> otherTexts) {
  // One walk per text and way of reading it: as the HTML a browser makes of the bytes, as XML
  // (where an element's name may begin beyond ASCII), and the same for the page read in every
  // other encoding a browser may read it in. A tag that a walk scanned clean is not scanned again,
  // and a reading whose walk would meet the tags of one walked before, some changed, has only
  // those read (VsaWalkedTexts).
  const VsaMarkupTexts texts(data, length, otherTexts);
  const bool severalWalks = reading == VsaMarkupReading::kHtmlAndXml || texts.size() > 1;
  std::unordered_set<std::string> scannedTags;
  VsaWalkedTexts walked(reading == VsaMarkupReading::kHtml);
  for (const VsaMarkupText& text : texts) {
    int changed = VsaMarkupSpans::kOwnWalk;
    try {
      changed = walked.differences(text.data, text.length, [&](std::string_view tag, std::string_view) {
        std::string stored(tag);
        if (scannedTags.count(stored) != 0) return 0;
        const int n = HTML_data(slot, stored, options);
        if (n != 0 && n != 14) return n;
        if (VsaNestedObjectLimitReached()) {
          QFTrcLog(QF_TRC_WARNING, "findDataURL(): more than %d nested objects in one scan - the walk ends",
                   VSA_NESTED_OBJECT_LIMIT);
          return 14;
        }
        if (n == 0) scannedTags.insert(std::move(stored));
        return 0;
      });
    } catch (const std::bad_alloc&) {
      QFTrcLog(QF_TRC_ERROR, "findDataURL(): getNextTag() returns Error: %s", "out of memory");
      options->outOfMemory = 1;
      return 1;
    }
    if (changed != VsaMarkupSpans::kOwnWalk) {
      QFTrcLog(QF_TRC_DEBUG, "findDataURL(): a reading with the tags of one read before, read where they differ");
      if (changed != 0) return changed;
      continue;
    }
    VsaMarkupSpans* spans = walked.record(text.data, text.length);
    for (const bool xml : {false, true}) {
      if (xml ? !VsaReadsXml(reading) : !VsaReadsHtml(reading)) continue;
      const int r = findDataURLAs(slot, text.data, text.length, options, xml,
                                  severalWalks ? &scannedTags : nullptr, xml ? nullptr : spans);
      if (r != 0) return r;
    }
  }
  return 0;
}
