// Fuzzes the reply parser's reading of ICAP reply headers: any bytes as the header text of a
// context; the threat name must stay inside its buffer and be terminated.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "icap/abi.h"

extern "C" int header(IcapCtx* ctx, int32_t* infected, int32_t* cleaned, char* name);

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static IcapCtx* ctx = static_cast<IcapCtx*>(std::calloc(1, sizeof(IcapCtx)));
  const size_t n = size < kIcapHeadersMax ? size : kIcapHeadersMax;
  std::memcpy(ctx->headers, data, n);
  ctx->headers[n] = '\0';
  auto name = std::make_unique<char[]>(kQfThreatNameSize);
  int32_t infected = 0, cleaned = 0;
  const int rc = header(ctx, &infected, &cleaned, name.get());
  if (rc < 0 || rc > 2) abort();
  if (rc == 0 && strnlen(name.get(), kQfThreatNameSize) == kQfThreatNameSize) abort();
  return 0;
}
