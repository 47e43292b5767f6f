// Test support: loopback ports that tests and benchmarks can bind right now, below the ephemeral
// range, drawn differently in every process and claimed across processes, so that tests and suites
// running in parallel never share one; and
// ports held the way another program on the machine would hold them.
#pragma once

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <mutex>
#include <set>
#include <vector>

namespace qf::testing {

// Ports this process has claimed for its tests. A bind test alone cannot keep two suites apart:
// the port is free again between the test and the server's own bind, and another suite on the
// machine may draw the same block in that gap. So every port handed out is also claimed with an
// OFD lock on its byte of one lock file shared by every test process on the machine, held until
// this process ends; a port locked by another process is never handed out here.
inline bool claim_test_port(int port) {
  static const int fd = [] {
    const int f = open("/tmp/qf-test-ports.lock", O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (f >= 0) fchmod(f, 0666);
    return f;
  }();
  // An OFD lock taken again through the same descriptor succeeds, so this process keeps its own
  // list too.
  static std::mutex mutex;
  static std::set<int> mine;
  std::lock_guard guard(mutex);
  if (!mine.insert(port).second) return false;
  if (fd < 0) return true;  // no lock file: fall back to the bind test alone
  struct flock lock{};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  lock.l_start = port;
  lock.l_len = 1;
  if (fcntl(fd, F_OFD_SETLK, &lock) == 0) return true;
  mine.erase(port);
  return false;
}

// The first of `count` consecutive ports that can all be bound now and that no other test process
// has claimed; 0 when none was found. The ports stay claimed until this process ends.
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
    // Claimed only once all can be bound; a block left half-claimed costs a few unused ports of a
    // process that ends soon, never a collision.
    for (int port = base; port < base + count && ok; ++port) ok = claim_test_port(port);
    if (ok) return base;
  }
  return 0;
}

inline int free_port() { return free_port_block(1); }

// A socket listening on a loopback port the system chose, with that port in `port`; -1 (and port
// 0) when none could be made. The caller closes it.
inline int loopback_listener(int* port) {
  *port = 0;
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof addr;
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(fd, 16) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &length) != 0) {
    if (fd >= 0) close(fd);
    return -1;
  }
  *port = ntohs(addr.sin_port);
  return fd;
}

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
