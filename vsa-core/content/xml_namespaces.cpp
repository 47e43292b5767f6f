// Namespace declarations read attribute by attribute from tags as the tag scanners hand them over,
// with the quoting rules of XML: a value ends only at its own quote.
#include "content/xml_namespaces.h"

#include "content/markup.h"
#include "runtime/strings.h"

namespace {

// ASCII letters only; bytes beyond ASCII stay as they are, so prefixes differing only there stay
// distinct.
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// The key of prefixes_: read() and bound() both fold, so "SVG" and "svg" find the same entry.
std::string folded(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = lower(c);
  return out;
}

bool equalsNoCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && qf::strncasecmp(a.data(), b.data(), a.size()) == 0;
}

bool isXmlWhiteSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

bool isDelimiter(char c) { return VsaIsMarkupDelimiter(static_cast<unsigned char>(c)); }

}  // namespace

// Splits at the last colon: "a:b:c" gives prefix "a:b" and local "c"; ":x" gives an empty prefix,
// which bound() reads as the default namespace.
VsaXmlQualifiedName VsaXmlSplitName(std::string_view name) {
  const size_t colon = name.rfind(':');
  if (colon == std::string_view::npos) return {{}, name};
  return {name.substr(0, colon), name.substr(colon + 1)};
}

std::string_view VsaXmlTagName(std::string_view tag) {
  size_t i = 0;
  if (i < tag.size() && tag[i] == '<') ++i;
  while (i < tag.size() && isDelimiter(tag[i])) ++i;
  const size_t start = i;
  while (i < tag.size()) {
    const char c = tag[i];
    if (isDelimiter(c) || c == '>' || c == '=' || c == '"' || c == '\'') break;
    ++i;
  }
  return tag.substr(start, i - start);
}

// At most 32 names are kept so that bit n fits a uint32_t mask; later names are dropped. A name
// listed twice gets two bits.
VsaXmlNamespaces::VsaXmlNamespaces(std::initializer_list<std::string_view> watched) {
  for (std::string_view ns : watched) {
    if (watched_.size() == 32) break;
    watched_.emplace_back(ns);
  }
}

void VsaXmlNamespaces::read(std::string_view tag) {
  static constexpr std::string_view kXmlns = "xmlns";
  const std::string_view element = VsaXmlTagName(tag);
  // element is a view into tag, so the pointer difference is its offset; reading starts just past
  // the element name.
  size_t i = static_cast<size_t>(element.data() - tag.data()) + element.size();
  while (i < tag.size()) {
    while (i < tag.size() && isDelimiter(tag[i])) ++i;
    if (i >= tag.size() || tag[i] == '>') return;
    const size_t nameStart = i;
    while (i < tag.size() && tag[i] != '=' && tag[i] != '>' && !isDelimiter(tag[i])) ++i;
    const std::string_view name = tag.substr(nameStart, i - nameStart);
    while (i < tag.size() && isXmlWhiteSpace(tag[i])) ++i;
    // i stays on the byte that is not "=", so the next pass starts a new name there and always
    // moves forward.
    if (i >= tag.size() || tag[i] != '=') continue;  // an attribute without a value
    ++i;
    while (i < tag.size() && isXmlWhiteSpace(tag[i])) ++i;
    size_t valueStart = i, valueEnd = i;
    // A quoted value runs to its own quote, or to the end when unclosed; an unquoted one stops at
    // ">" or white space.
    if (i < tag.size() && (tag[i] == '"' || tag[i] == '\'')) {
      const char quote = tag[i];
      valueStart = ++i;
      while (i < tag.size() && tag[i] != quote) ++i;
      valueEnd = i;
      if (i < tag.size()) ++i;
    } else {
      while (i < tag.size() && tag[i] != '>' && !isXmlWhiteSpace(tag[i])) ++i;
      valueEnd = i;
    }
    // Every attribute's value is passed over first, so a quoted ">" inside a non-xmlns attribute
    // cannot end the tag early.
    if (name.size() < kXmlns.size() || !equalsNoCase(name.substr(0, kXmlns.size()), kXmlns)) continue;
    std::string_view value = tag.substr(valueStart, valueEnd - valueStart);
    while (!value.empty() && isXmlWhiteSpace(value.front())) value.remove_prefix(1);
    while (!value.empty() && isXmlWhiteSpace(value.back())) value.remove_suffix(1);
    uint32_t mask = 0;
    for (size_t n = 0; n < watched_.size(); ++n) {
      if (equalsNoCase(value, watched_[n])) mask |= uint32_t{1} << n;
    }
    if (mask == 0) continue;
    // Only "xmlns" or "xmlns:p" with a non-empty p counts; "xmlns:" and "xmlnsx" are ignored.
    // Masks are only OR'd in, never cleared.
    if (name.size() == kXmlns.size()) {
      default_ |= mask;
    } else if (name[kXmlns.size()] == ':' && name.size() > kXmlns.size() + 1) {
      prefixes_[folded(name.substr(kXmlns.size() + 1))] |= mask;
    }
  }
}

// A prefix never bound to a watched namespace gives 0.
uint32_t VsaXmlNamespaces::bound(std::string_view prefix) const {
  if (prefix.empty()) return default_;
  const auto it = prefixes_.find(folded(prefix));
  return it == prefixes_.end() ? 0 : it->second;
}
