// Test support: a TCP proxy on a loopback port of its own, for tests of what happens to a
// connection's bytes on their way. It passes bytes both ways between each connection it accepts
// and a target port; what comes from the target can be slowed down to a trickle, and the first
// connections can be reset (RST) once a number of the target's bytes went through.
#pragma once

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <mutex>
#include <thread>
#include <vector>

#include "free_ports.h"

namespace qf::testing {

class TcpProxy {
 public:
  struct Options {
    size_t chunk = 64 * 1024;  // the target's bytes are passed on in pieces of at most this size
    int chunk_pause_ms = 0;    // and with this pause after each piece
    size_t reset_after = 0;    // reset a connection once this many of the target's bytes passed; 0: never
    int resets = 0;            // how many connections (the first ones) are reset so
  };

  TcpProxy(int target_port, Options options) : target_port_(target_port), options_(options) {
    listener_ = loopback_listener(&port_);
    if (listener_ < 0) return;
    acceptor_ = std::thread([this] { Accept(); });
  }
  ~TcpProxy() {
    stop_ = true;
    if (acceptor_.joinable()) acceptor_.join();
    std::lock_guard lock(mutex_);
    for (std::thread& t : pumps_) t.join();
    if (listener_ >= 0) close(listener_);
  }
  TcpProxy(const TcpProxy&) = delete;
  TcpProxy& operator=(const TcpProxy&) = delete;

  // The proxy's own port; 0 when it could not listen.
  int port() const { return port_; }
  // Connections accepted so far, and how many of them were reset.
  int connections() const { return connections_; }
  int resets_done() const { return resets_done_; }
  // Bytes the target sent towards the clients so far, all connections together.
  size_t target_bytes() const { return target_bytes_; }

 private:
  void Accept() {
    while (!stop_) {
      pollfd p{listener_, POLLIN, 0};
      if (poll(&p, 1, 50) <= 0) continue;
      const int client = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      const int target = Connect();
      if (target < 0) {
        close(client);
        continue;
      }
      const bool reset = options_.reset_after > 0 && connections_ < options_.resets;
      ++connections_;
      std::lock_guard lock(mutex_);
      pumps_.emplace_back([this, client, target, reset] { Pump(client, target, reset); });
    }
  }

  int Connect() const {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(target_port_));
    if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return fd;
    if (fd >= 0) close(fd);
    return -1;
  }

  static bool WriteAll(int fd, const char* data, size_t size) {
    while (size > 0) {
      const ssize_t n = send(fd, data, size, MSG_NOSIGNAL);
      if (n <= 0) return false;
      data += n;
      size -= static_cast<size_t>(n);
    }
    return true;
  }

  // Both directions of one connection until either side closes, the reset is due or the proxy
  // stops. A reset closes both sockets with a zero linger, so that each side sees a reset.
  void Pump(int client, int target, bool reset) {
    std::vector<char> buffer(options_.chunk);
    size_t from_target = 0;
    bool open = true;
    while (open && !stop_) {
      pollfd p[2] = {{client, POLLIN, 0}, {target, POLLIN, 0}};
      if (poll(p, 2, 50) <= 0) continue;
      if (p[0].revents != 0) {
        const ssize_t n = recv(client, buffer.data(), buffer.size(), 0);
        open = n > 0 && WriteAll(target, buffer.data(), static_cast<size_t>(n));
      }
      if (open && p[1].revents != 0) {
        size_t want = buffer.size();
        if (reset) want = std::min(want, options_.reset_after - from_target);
        const ssize_t n = recv(target, buffer.data(), want, 0);
        // Counted before they are passed on, so that a client's answer to them never comes
        // before the count.
        if (n > 0) target_bytes_ += static_cast<size_t>(n);
        open = n > 0 && WriteAll(client, buffer.data(), static_cast<size_t>(n));
        from_target += n > 0 ? static_cast<size_t>(n) : 0;
        if (open && reset && from_target >= options_.reset_after) {
          linger hard{1, 0};
          setsockopt(client, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
          setsockopt(target, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
          ++resets_done_;
          open = false;
        }
        if (open && options_.chunk_pause_ms > 0) {
          std::this_thread::sleep_for(std::chrono::milliseconds(options_.chunk_pause_ms));
        }
      }
    }
    close(client);
    close(target);
  }

  const int target_port_;
  const Options options_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> connections_{0};
  std::atomic<int> resets_done_{0};
  std::atomic<size_t> target_bytes_{0};
  std::thread acceptor_;
  std::mutex mutex_;
  std::vector<std::thread> pumps_;
};

}  // namespace qf::testing
