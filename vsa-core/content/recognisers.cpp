// Recognisers of bank statements (BAI, French CFONB, SWIFT MT940) and KEYENCE marking files: small
// content tests for formats that libmagic does not name, so that the MIME exception rules can.
#include "content/recognisers.h"

#include <cstdio>
#include <cstring>

#include "runtime/log.h"
#include "runtime/strings.h"

namespace {

constexpr size_t kTextSize = 1024;

bool contains(const uint8_t* data, uint64_t length, const char* pattern, int utf16) {
  return _FindBinaryPattern(data, static_cast<size_t>(length), reinterpret_cast<const uint8_t*>(pattern),
                            std::strlen(pattern), utf16 ? 1 : 0) != nullptr;
}

bool all_present(const uint8_t* data, uint64_t length, int utf16, std::initializer_list<const char*> patterns) {
  if (!data) return false;
  for (const char* p : patterns) {
    if (!contains(data, length, p, utf16)) return false;
  }
  return true;
}

// A BAI record line: a record code, its comma, and "/" as the last character.
bool is_bai_record(const uint8_t* line, size_t n) {
  static const char* const kCodes[] = {"01,", "02,", "03,", "98,", "99,"};
  if (n < 3 || line[n - 1] != '/') return false;
  for (const char* code : kCodes) {
    if (std::memcmp(line, code, 3) == 0) return true;
  }
  return false;
}

}  // namespace

int IsBAI(const uint8_t* data, uint64_t length) {
  QFTrcLog(QF_TRC_DEBUG, "%s(): checking for BAI file", "IsBAI");
  if (!data) return 0;
  // The object is read as text: it ends at its first zero byte. Looked at in place, not copied.
  const void* nul = std::memchr(data, 0, static_cast<size_t>(length));
  const size_t end = nul ? static_cast<size_t>(static_cast<const uint8_t*>(nul) - data) : static_cast<size_t>(length);
  int records = 0;
  size_t start = 0;
  while (start < end) {
    size_t stop = start;
    while (stop < end && data[stop] != '\n' && data[stop] != '\r') ++stop;
    if (is_bai_record(data + start, stop - start)) ++records;
    start = stop + 1;
  }
  return records > 4 ? 1 : 0;
}

int IsCFONB(const uint8_t* data, uint64_t length, int utf16) {
  QFTrcLog(QF_TRC_DEBUG, "%s(): checking for CFONB file", "IsCFONB");
  return all_present(data, length, utf16, {"0130002", "\n0730002"}) ? 1 : 0;
}

int IsMT940(const uint8_t* data, uint64_t length, int utf16) {
  return all_present(data, length, utf16, {":20:", ":25:", ":28C:", ":62F:"}) ? 1 : 0;
}

int IsKeyenceFile(const uint8_t* data, uint64_t length, char* mimeType, char* description) {
  static const uint8_t kMhlSignature[] = {0x06, 0x02, 0x01, 0x01, 0x24};
  QFTrcLog(QF_TRC_DEBUG, "%s(): Checking for KEYENCE files", "IsKeyenceFile");
  if (!data || length == 0 || !mimeType || !description) return 0;
  if (std::strcmp(mimeType, "application/octet-stream") != 0) return 0;
  const char* found = nullptr;
  if (std::strstr(description, "Microsoft a.out") && length >= sizeof kMhlSignature &&
      std::memcmp(data, kMhlSignature, sizeof kMhlSignature) == 0) {
    found = "KEYENCE Marking Builder .MHL";
  } else if (std::strcmp(description, "data") == 0 && length > 80 && std::memcmp(data + 76, "BM6l", 4) == 0) {
    found = "KEYENCE Marking Builder .MHA";
  }
  if (!found) return 0;
  std::snprintf(mimeType, kTextSize, "%s", "application/x-keyence");
  std::snprintf(description, kTextSize, "%s", found);
  QFTrcLog(QF_TRC_DEBUG, "%s(): Detected %s, MIME-type %s ", "IsKeyenceFile", description, mimeType);
  return 1;
}
