// Data URLs in markup ("data:[type][;base64],<data>" in a tag's attribute): each tag of an HTML
// object is looked at, its data part percent-decoded, then base64-decoded, and the bytes scanned
// as an object of their own.
#include <cctype>
#include <cinttypes>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>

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

}  // namespace

std::string DataUrlPercentDecode(const char* text, size_t length) {
  std::string out;
  out.reserve(length);
  for (size_t i = 0; i < length; ++i) {
    if (text[i] != '%') {
      out.push_back(text[i]);
      continue;
    }
    const int high = i + 1 < length ? HexValue(static_cast<unsigned char>(text[i + 1])) : -1;
    const int low = i + 2 < length ? HexValue(static_cast<unsigned char>(text[i + 2])) : -1;
    if (high >= 0 && low >= 0) {
      const char byte = static_cast<char>(high << 4 | low);
      if (byte != '\0') out.push_back(byte);
      i += 2;
    } else if (i + 1 < length) {
      ++i;  // the "%" and the byte after it
    }
  }
  return out;
}

int HTML_data(int slot, const std::string& tag, VsaScanOptions* options) {
  const char* begin = qf::strcasestr(tag.c_str(), "data:");
  if (!begin || static_cast<size_t>(begin - tag.c_str()) >= tag.size()) {
    QFTrcLog(QF_TRC_DEBUG, "HTML_data(): no data-URL found");
    return 14;
  }
  const size_t at = static_cast<size_t>(begin - tag.c_str());
  if (at == 0) {
    QFTrcLog(QF_TRC_DEBUG, "HTML_data(): data tag invalid position");
    return 14;
  }
  const char enclosing = tag[at - 1];
  const size_t close = tag.find(enclosing, at);
  if (close == std::string::npos) {
    QFTrcLog(QF_TRC_DEBUG, "HTML_data(): no matching quote to %c found", enclosing);
    return 14;
  }
  QFTrcLog(QF_TRC_DEBUG, "HTML_data():data URL is %zu bytes long", close - at);
  if (qf::strcasestr(begin, "base64")) QFTrcLog(QF_TRC_DEBUG, "HTML_data(): data URL is marked as base64");

  const size_t comma = tag.find(',', at);
  if (comma == std::string::npos) {
    QFTrcLog(QF_TRC_DEBUG, "HTML_data(): begin of data-part not found");
    return 14;
  }
  const size_t end = tag.find(enclosing, comma + 1);
  if (end == std::string::npos) {
    QFTrcLog(QF_TRC_DEBUG, "HTML_data(): Could not find end of the data segment");
    return 14;
  }
  const size_t dataLength = end - comma - 1;
  QFTrcLog(QF_TRC_DEBUG, "HTML_data(): Data segment of data-URL has len: %zu", dataLength);
  if (dataLength == 0) return 14;
  QFTrcLog(QF_TRC_DEBUG, "HTML_data(): extracted data-URL scheme. Len=%zu, data: %.*s", dataLength,
           static_cast<int>(std::min<size_t>(dataLength, 256)), tag.c_str() + comma + 1);

  const std::string decoded = DataUrlPercentDecode(tag.c_str() + comma + 1, dataLength);
  std::unique_ptr<uint8_t[]> plain(new (std::nothrow) uint8_t[decoded.size() + 1]);
  if (!plain) {
    QFTrcLog(QF_TRC_ERROR, "HTML_data(): failed to allocate %zu bytes for plain", decoded.size() + 1);
    return 1;
  }
  const uint64_t n = EmbeddedBase64Decode(decoded.data(), decoded.size(), plain.get());
  const int r = VsaScanEmbedded(slot, options, "embedded data-URL", "embedded data URL", nullptr, plain.get(), n);
  QFTrcLog(QF_TRC_DEBUG, "HTML_data(): exiting with %d", r);
  return r;
}

int findDataURL(int slot, const uint8_t* data, uint64_t length, VsaScanOptions* options) {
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
      const int n = HTML_data(slot, std::string(raw, static_cast<size_t>(count)), options);
      if (n != 0 && n != 14) {
        result = n;
        break;
      }
    }
  } catch (const std::bad_alloc&) {
    QFTrcLog(QF_TRC_ERROR, "findDataURL(): getNextTag() returns Error: %s", "out of memory");
    result = 1;
  }
  std::free(raw);
  return result;
}
