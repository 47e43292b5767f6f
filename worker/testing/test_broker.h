// What the tests of the worker programs use to stand where the control service's broker stands:
// a ROUTER socket on a loopback port of its own that the test drives frame by frame, and the
// frames a worker and a client send through it.
#pragma once

#include <czmq.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "runtime/wire.h"

namespace sea_testing {

// The frame a worker sends when it is ready for a request.
inline const std::string kReady(1, static_cast<char>(PPP_READY));
// The identity of the client whose requests the test sends.
inline const std::string kClient("\0\x80\x00\x41\xa7", 5);

class Broker {
 public:
  Broker() {
    router_ = zsock_new_router("tcp://127.0.0.1:*");
    char* ep = zsock_last_endpoint(router_);
    endpoint_ = ep;
    zstr_free(&ep);
  }
  ~Broker() { zsock_destroy(&router_); }
  Broker(const Broker&) = delete;
  Broker& operator=(const Broker&) = delete;
  const std::string& endpoint() const { return endpoint_; }

  // The next message that is not a heartbeat, as frames (the worker's identity first); none
  // when nothing came within the time.
  std::vector<std::string> Receive(int timeout_ms = 10000) {
    zsock_set_rcvtimeo(router_, timeout_ms);
    for (;;) {
      zmsg_t* msg = zmsg_recv(router_);
      if (!msg) return {};
      std::vector<std::string> parts;
      for (zframe_t* f = zmsg_first(msg); f; f = zmsg_next(msg)) {
        parts.emplace_back(reinterpret_cast<const char*>(zframe_data(f)), zframe_size(f));
      }
      zmsg_destroy(&msg);
      if (parts.size() == 2 && parts[1] == std::string(1, static_cast<char>(PPP_HEARTBEAT))) continue;
      return parts;
    }
  }
  void Send(const std::vector<std::string>& parts) {
    zmsg_t* msg = zmsg_new();
    for (const std::string& p : parts) zmsg_addmem(msg, p.data(), p.size());
    ASSERT_EQ(zmsg_send(&msg, router_), 0);
  }

 private:
  zsock_t* router_ = nullptr;
  std::string endpoint_;
};

// The bytes of a record as a frame of `size` bytes: cut short, or padded with zeros.
template <class T>
std::string RecordBytes(const T& record, size_t size = sizeof(T)) {
  std::string bytes(size, '\0');
  std::memcpy(bytes.data(), &record, std::min(size, sizeof record));
  return bytes;
}

}  // namespace sea_testing
