// A light markup test, not a parser: the name of the first element in the first 1024 bytes tells
// HTML, SVG and an XML declaration apart; any other element counts as XML when its closing tag
// occurs later in the object. Objects of fewer than two bytes are never markup here.
#include "content/xml_validate.h"

#include <cstdio>
#include <string>

#include "runtime/log.h"
#include "runtime/strings.h"

namespace {

constexpr size_t kHeadMax = 1024;
constexpr size_t kNameMax = 1023;

bool printable(uint8_t c) { return c >= 0x20 && c <= 0x7E; }
bool whitespace(uint8_t c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }
int fold(int c) { return c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c; }

int set(char* mimeType, char* description, const char* type, const char* text, int rc) {
  std::snprintf(mimeType, kHeadMax, "%s", type);
  std::snprintf(description, kHeadMax, "%s", text);
  return rc;
}

// The closing tag "</name" somewhere after `from`, blanks inside it tolerated while the match
// spans no more than the tag's length. Letters compare without regard to case.
bool find_closing_tag(const uint8_t* data, uint64_t length, uint64_t from, const std::string& name) {
  const std::string closing = ("</" + name).substr(0, kNameMax);
  const size_t n = closing.size();
  // The tag's character at j, or -1 past its end (so that no byte, not even 0, matches there).
  auto at = [&](size_t j) { return j < n ? fold(static_cast<unsigned char>(closing[j])) : -1; };
  std::string collected;
  size_t j = 0;
  uint64_t start = 0;
  bool matching = false;
  for (uint64_t i = from; i + 1 < length; ++i) {
    const uint8_t c = data[i];
    if (fold(c) == at(j)) {
      if (start == 0) start = i;
      matching = true;
    }
    if (matching && !whitespace(c)) {
      if (collected.size() < n + 1) collected.push_back(static_cast<char>(c));
      ++j;
    }
    const int next = fold(data[i + 1]);
    if (next != at(j) && data[i + 1] != ' ') {
      matching = false;
      if (j == n && collected.size() == n && qf::strcasecmp(collected.c_str(), closing.c_str()) == 0) {
        QFTrcLog(QF_TRC_INFO, "QFvalidateXMLbuffer(): Found %s", closing.c_str());
        return true;
      }
      collected.clear();
      j = 0;
    }
    if (start != 0 && i - start > n) {
      matching = false;
      start = 0;
    }
  }
  return false;
}

}  // namespace

int QFValidateXMLBuffer(const uint8_t* data, uint64_t length, char* mimeType, char* description) {
  if (!data || !mimeType || !description || length < 2) return 1;
  const uint64_t limit = length - 1 < kHeadMax ? length - 1 : kHeadMax;
  std::string name;
  bool inName = false;
  for (uint64_t i = 1; i < limit; ++i) {
    if (data[i - 1] == '<') inName = true;
    const uint8_t c = data[i];
    if (!printable(c)) {
      QFTrcLog(QF_TRC_INFO, "QFvalidateXMLbuffer(): Non-printing character found, aborting");
      return 1;
    }
    if (!inName) continue;
    if (c == '>' || c == '=' || (c == ' ' && !name.empty())) {
      QFTrcLog(QF_TRC_INFO, "QFvalidateXMLbuffer(): Node: %s", name.c_str());
      if (qf::strncasecmp(name.c_str(), "html", 4) == 0) {
        QFTrcLog(QF_TRC_DEBUG, "QFValidateXMLBuffer(): found HTML, adjusting MIME and file-type");
        return set(mimeType, description, "text/html", "HTML Document", 2);
      }
      if (qf::strncasecmp(name.c_str(), "svg", 3) == 0) {
        QFTrcLog(QF_TRC_DEBUG, "QFValidateXMLBuffer(): found SVG, adjusting MIME and file-type");
        return set(mimeType, description, "image/svg", "SVG Image", 3);
      }
      if (qf::strncasecmp(name.c_str(), "?xml", 4) == 0) {
        return set(mimeType, description, "application/xml", "XML Document", 0);
      }
      if (find_closing_tag(data, length, i, name)) {
        return set(mimeType, description, "application/xml", "XML Document", 0);
      }
      QFTrcLog(QF_TRC_INFO, "QFvalidateXMLBuffer(): No closing tag found");
      return 1;
    }
    if (c != ' ' && c != '<' && name.size() < kNameMax) name.push_back(static_cast<char>(c));
  }
  QFTrcLog(QF_TRC_INFO, "QFvalidateXMLBuffer(): No tags found");
  return 1;
}
