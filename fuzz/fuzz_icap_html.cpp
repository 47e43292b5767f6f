// Fuzzes the reply parser's reading of block pages: any terminated text; the name must stay inside
// its buffer and be terminated.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "icap/abi.h"

extern "C" int html(const char* body, char* name);

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string body(reinterpret_cast<const char*>(data), size);
  auto name = std::make_unique<char[]>(kQfThreatNameSize);
  const int rc = html(body.c_str(), name.get());
  if (rc != 0 && rc != 1) abort();
  if (strnlen(name.get(), kQfThreatNameSize) == kQfThreatNameSize) abort();
  return 0;
}
