// Test support: loopback ports that tests and benchmarks can bind right now, below the ephemeral
// range, drawn differently in every process so that tests running in parallel rarely collide; and
// ports held the way another program on the machine would hold them.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <vector>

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

// Keeps `count` loopback ports from `first` on out of every other program's reach while it lives,
// as another installation on the same machine would: each port is bound and listened on, unless
// another program holds it already, which serves as well.
class PortHolder {
 public:
  PortHolder(int first, int count) {
    for (int port = first; port < first + count; ++port) {
      const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (fd < 0) continue;
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_port = htons(static_cast<uint16_t>(port));
      addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && listen(fd, 1) == 0) {
        fds_.push_back(fd);
        ++taken_;
        continue;
      }
      if (errno == EADDRINUSE) ++taken_;
      close(fd);
    }
    wanted_ = count;
  }
  ~PortHolder() {
    for (int fd : fds_) close(fd);
  }
  PortHolder(const PortHolder&) = delete;
  PortHolder& operator=(const PortHolder&) = delete;

  // Whether no program can bind any of the ports now.
  bool all_taken() const { return taken_ == wanted_; }

 private:
  std::vector<int> fds_;
  int taken_ = 0;
  int wanted_ = 0;
};

}  // namespace qf::testing
