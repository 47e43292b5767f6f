// Test support: loopback ports that tests and benchmarks can bind right now, below the ephemeral
// range, drawn differently in every process so that tests running in parallel rarely collide.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>

namespace qf::testing {

// The first of `count` consecutive ports that can all be bound now; 0 when none was found.
inline int free_port_block(int count = 3) {
  static std::atomic<int> counter{0};
  for (int attempt = 0; attempt < 400; ++attempt) {
    const int base = 20000 + ((getpid() * 37 + counter.fetch_add(11) * 17 + attempt * 101) % 10000);
    bool ok = true;
    for (int port = base; port < base + count && ok; ++port) {
      const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_port = htons(static_cast<uint16_t>(port));
      addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      ok = fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
      if (fd >= 0) close(fd);
    }
    if (ok) return base;
  }
  return 0;
}

inline int free_port() { return free_port_block(1); }

}  // namespace qf::testing
