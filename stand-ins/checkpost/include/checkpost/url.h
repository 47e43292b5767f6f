// ICAP URLs as the server list names them: icap://host[:port]/service[?args] (port 1344) and
// icaps://host[:port]/service[?args] (TLS, port 11344).
#pragma once

#include "icap/abi.h"

namespace qf::icap {

inline constexpr int kIcapPort = 1344;
inline constexpr int kIcapsPort = 11344;

// Fills `out` (cleared first) from `url`; false for anything that is not such a URL, for hosts
// and services the client library cannot carry (host over 255 characters, service with its
// arguments over 63, both together over 220) and for characters that do not belong in a request line (controls, blanks).
bool ParseIcapUrl(const char* url, IcapServer* out);

}  // namespace qf::icap
