// Start tags read byte by byte, forward only: a value missing its quote or a tag missing its ">"
// ends at the end of the text, never with a second look at what was read.
#include "content/xml_attributes.h"

#include <cstdint>

bool VsaXmlBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

std::string_view VsaXmlLocalName(std::string_view name) {
  const size_t colon = name.rfind(':');
  return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

// Reads the reference whose '&' sits at text[*at]: on success *at moves past its ';' and *c holds
// the character; on failure *at is left as it was. Only the five predefined names are known,
// matched case by case.
bool VsaXmlReadReference(std::string_view text, size_t* at, char32_t* c) {
  static constexpr struct {
    std::string_view name;
    char32_t c;
  } kNames[] = {{"lt;", '<'}, {"gt;", '>'}, {"amp;", '&'}, {"quot;", '"'}, {"apos;", '\''}};
  const std::string_view rest = text.substr(*at + 1);
  if (rest.empty() || rest[0] != '#') {
    for (const auto& n : kNames) {
      if (rest.substr(0, n.name.size()) == n.name) {
        *at += 1 + n.name.size();
        *c = n.c;
        return true;
      }
    }
    return false;
  }
  // Only a lowercase 'x' marks hex: "&#X41;" finds no digit after '#' and fails.
  const bool hex = rest.size() > 1 && rest[1] == 'x';
  size_t i = hex ? 2 : 1;
  const size_t digits = i;
  uint32_t value = 0;
  for (; i < rest.size(); ++i) {
    const char d = rest[i];
    int v = -1;
    if (d >= '0' && d <= '9') v = d - '0';
    if (hex && d >= 'a' && d <= 'f') v = d - 'a' + 10;
    if (hex && d >= 'A' && d <= 'F') v = d - 'A' + 10;
    if (v < 0) break;
    // Leading zeros are allowed in any number; past U+10FFFF the value only has to stay too large.
    value = value * (hex ? 16 : 10) + static_cast<uint32_t>(v);
    // Clamping stops a long run of digits from wrapping uint32_t: 0x110000 * 16 + 15 still fits,
    // and the value is clamped again on each digit.
    if (value > 0x10FFFF) value = 0x110000;
  }
  // "&#65;" gives rest "#65;": the loop stops at i = 3 on ';', *at grows by 5 and *c is 65.
  if (i == digits || i >= rest.size() || rest[i] != ';' || value > 0x10FFFF) return false;
  *at += 1 + i + 1;
  *c = value;
  return true;
}

// Reads from *i and returns false at '>' or the end of the text; *empty is then true only when a
// '/' comes right before it, because each blank or '/' overwrites it.
bool VsaXmlNextAttribute(std::string_view xml, size_t* i, bool* empty, std::string_view* name,
                         std::string_view* value) {
  const size_t n = xml.size();
  for (;;) {
    while (*i < n && (VsaXmlBlank(xml[*i]) || xml[*i] == '/')) *empty = xml[(*i)++] == '/';
    if (*i >= n || xml[*i] == '>') return false;
    *empty = false;
    const size_t start = *i;
    while (*i < n && xml[*i] != '=' && !VsaXmlBlank(xml[*i]) && xml[*i] != '>' && xml[*i] != '/') ++*i;
    *name = VsaXmlLocalName(xml.substr(start, *i - start));
    while (*i < n && VsaXmlBlank(xml[*i])) ++*i;
    // A name with no '=' after it is dropped and the scan goes on from the byte after it, so "<a b
    // c='1'>" yields only c.
    if (*i < n && xml[*i] == '=') break;
    // A name without a value is no XML; read on from what follows it.
  }
  ++*i;
  while (*i < n && VsaXmlBlank(xml[*i])) ++*i;
  const size_t start = *i;
  // A value whose closing quote is missing runs to the end of the text, and *i becomes n.
  if (*i < n && (xml[*i] == '"' || xml[*i] == '\'')) {
    const size_t close = xml.find(xml[*i], *i + 1);
    const size_t end = close == std::string_view::npos ? n : close;
    *value = xml.substr(start + 1, end - start - 1);
    *i = close == std::string_view::npos ? n : close + 1;
  } else {
    while (*i < n && !VsaXmlBlank(xml[*i]) && xml[*i] != '>') ++*i;
    *value = xml.substr(start, *i - start);
  }
  return true;
}

// An '&' that starts no known reference is copied as it stands.
std::string VsaXmlDecodeValue(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (size_t i = 0; i < value.size();) {
    char32_t c = 0;
    if (value[i] != '&' || !VsaXmlReadReference(value, &i, &c)) {
      out += value[i++];
      continue;
    }
    // References stop at U+10FFFF, so each becomes one to four UTF-8 bytes.
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      out += static_cast<char>(0xE0 | (c >> 12));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (c >> 18));
      out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}
