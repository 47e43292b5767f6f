#include "checkpost/url.h"

#include <cstring>
#include <string_view>

namespace qf::icap {
namespace {

// c-icap's client keeps the server name in 256 bytes, the service with its arguments in 64, and
// writes the request line "RESPMOD icap://<host>/<service> ICAP/1.0" into 256.
constexpr size_t kMaxHost = 255;
constexpr size_t kMaxService = 63;
constexpr size_t kMaxRequestTarget = 220;

bool Clean(std::string_view text) {
  for (unsigned char c : text) {
    // Rejects space, control bytes, DEL and any non-ASCII byte; empty text passes, so callers
    // check emptiness themselves.
    if (c <= 0x20 || c >= 0x7F) return false;
  }
  return true;
}

}  // namespace

bool ParseIcapUrl(const char* url, IcapServer* out) {
  if (out == nullptr) return false;
  std::memset(out, 0, sizeof *out);
  if (url == nullptr) return false;
  std::string_view rest(url);
  uint32_t tls = 0;
  int port = kIcapPort;
  if (rest.substr(0, 7) == "icap://") {
    rest.remove_prefix(7);
  } else if (rest.substr(0, 8) == "icaps://") {
    rest.remove_prefix(8);
    tls = 1;
    port = kIcapsPort;
  } else {
    return false;
  }
  size_t slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  std::string_view path = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
  std::string_view host;
  std::string_view port_text;
  // Bracketed literal: "[::1]:1344" gives host "::1" and port "1344"; anything after ']' other
  // than ':' fails.
  if (!authority.empty() && authority[0] == '[') {
    size_t close = authority.find(']');
    if (close == std::string_view::npos) return false;
    host = authority.substr(1, close - 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') return false;
      port_text = after.substr(1);
      if (port_text.empty()) return false;
    }
  } else {
    // Unbracketed, the first colon splits: "fe80::1" gives port text ":1", which fails the digit
    // check.
    size_t colon = authority.find(':');
    host = authority.substr(0, colon);
    if (colon != std::string_view::npos) {
      port_text = authority.substr(colon + 1);
      if (port_text.empty()) return false;
    }
  }
  if (host.empty() || host.size() > kMaxHost || !Clean(host)) return false;
  if (!port_text.empty()) {
    // At most five digits keeps the sum within int; "65536" passes here but fails the range check,
    // as does "0".
    if (port_text.size() > 5) return false;
    port = 0;
    for (char c : port_text) {
      if (c < '0' || c > '9') return false;
      port = port * 10 + (c - '0');
    }
    if (port < 1 || port > 65535) return false;
  }
  if (path.size() > kMaxService || host.size() + path.size() > kMaxRequestTarget || !Clean(path)) return false;
  out->tls = tls;
  out->port = static_cast<uint16_t>(port);
  std::memcpy(out->host, host.data(), host.size());
  if (!path.empty()) std::memcpy(out->path, path.data(), path.size());  // an empty view may have no data
  return true;
}

}  // namespace qf::icap
