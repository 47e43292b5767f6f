// Fuzzes the reading of ICAP URLs from the server list: host and path must be terminated inside
// their fields and free of characters that could break a request line.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "checkpost/url.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string url(reinterpret_cast<const char*>(data), size);
  IcapServer server;
  if (!qf::icap::ParseIcapUrl(url.c_str(), &server)) return 0;
  for (const char* field : {server.host, server.path}) {
    const size_t n = strnlen(field, sizeof server.host);
    if (n == sizeof server.host) abort();
    for (size_t i = 0; i < n; ++i) {
      if (static_cast<unsigned char>(field[i]) <= 0x20 || field[i] == 0x7f) abort();
    }
  }
  if (server.host[0] == '\0' || server.port == 0) abort();
  return 0;
}
