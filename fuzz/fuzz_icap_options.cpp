// Fuzzes what icap-worker takes from a server's OPTIONS reply (service text, ISTag, preview size):
// every value must be cut to its field and terminated.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "icap_worker/binding.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string reply(reinterpret_cast<const char*>(data), size);
  IcapBackend backend{};
  std::snprintf(backend.server.host, sizeof backend.server.host, "%s", "scanner.example");
  for (bool first : {true, false}) {
    SeaReadOptionsReply(reply.c_str(), first, &backend);
    if (strnlen(backend.service, sizeof backend.service) == sizeof backend.service) abort();
    if (strnlen(backend.istag, sizeof backend.istag) == sizeof backend.istag) abort();
  }
  return 0;
}
