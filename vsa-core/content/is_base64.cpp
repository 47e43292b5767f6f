// Whether a whole object may be base64 text: only alphabet characters and line breaks up to its
// end or its first padding character.
#include <cstdint>

#include "content/recognisers.h"
#include "runtime/log.h"

namespace {

bool InAlphabet(uint8_t c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
}

}  // namespace

int is_base64(const uint8_t* data, uint64_t length) {
  for (uint64_t i = 0; i < length; ++i) {
    const uint8_t c = data[i];
    if (c == '=') break;
    if (c == '\t' || c == '\n' || c == '\r' || InAlphabet(c)) continue;
    QFTrcLog(QF_TRC_DEBUG, "is_base64(): File is NOT base64");
    return 0;
  }
  QFTrcLog(QF_TRC_DEBUG, "is_base64(): File could be base64 encoded");
  return 1;
}
