// Fuzzes the INI reader over a stream of arbitrary bytes. The handler reads every byte of the
// strings it is given and rejects some pairs, so that the error-line path runs too.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include "runtime/config.h"

namespace {

int touch_handler(void* user, const char* section, const char* name, const char* value) {
  auto* sum = static_cast<size_t*>(user);
  for (const char* s : {section, name, value}) {
    if (s == nullptr) continue;
    size_t length = strlen(s);
    for (size_t i = 0; i < length; ++i) *sum += static_cast<unsigned char>(s[i]);
  }
  return (*sum & 7) != 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::vector<char> copy(data, data + size);
  FILE* stream = fmemopen(copy.data(), copy.size(), "r");
  if (stream == nullptr) return 0;
  size_t sum = 0;
  IniParseStream(stream, touch_handler, &sum);
  fclose(stream);
  return 0;
}
