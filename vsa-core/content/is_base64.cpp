// The quick test whether a whole object could be base64 text, so that the buffer scan decodes it
// and scans the result as an object of its own. It decides at the first byte it can.
#include "content/recognisers.h"
#include "runtime/log.h"

namespace {

bool is_alphabet(uint8_t c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
}

}  // namespace

int is_base64(const uint8_t* data, uint64_t length) {
  for (uint64_t i = 0; data && i < length; ++i) {
    const uint8_t c = data[i];
    if (c == '=') break;  // padding: what follows is not looked at
    if (c == '\t' || c == '\n' || c == '\r' || is_alphabet(c)) continue;
    QFTrcLog(QF_TRC_DEBUG, "is_base64(): File is NOT base64");
    return 0;
  }
  QFTrcLog(QF_TRC_DEBUG, "is_base64(): File could be base64 encoded");
  return 1;
}
