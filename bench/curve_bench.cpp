// What CURVE costs on the queues: request/reply round trips over loopback TCP with plain sockets
// against CURVE sockets made by the installation's helper, measured in the same run, for 1 KiB and
// 1 MiB requests. "kept" reuses one connection; "new" opens a connection per request, as vsa-core
// does for every scan, so it carries the CURVE handshake each time.
//
//   curve_bench [--seconds S]     S seconds per measurement (default 1.0)
#include <czmq.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>

#include "runtime/curve.h"

namespace {

using Clock = std::chrono::steady_clock;

// An echo server answering every request with a 16-byte reply, in its own thread.
class Echo {
 public:
  explicit Echo(zsock_t* sock) : sock_(sock) {
    char* text = zsock_last_endpoint(sock_);
    endpoint_ = text;
    zstr_free(&text);
    thread_ = std::thread([this] {
      zpoller_t* poller = zpoller_new(sock_, nullptr);
      while (!stop_) {
        if (zpoller_wait(poller, 50) != sock_) continue;
        zmsg_t* msg = zmsg_recv(sock_);
        zmsg_destroy(&msg);
        zsock_send(sock_, "b", "0123456789abcdef", 16);
      }
      zpoller_destroy(&poller);
      zsock_destroy(&sock_);
    });
  }
  ~Echo() {
    stop_ = true;
    thread_.join();
  }
  const std::string& endpoint() const { return endpoint_; }

 private:
  zsock_t* sock_;
  std::string endpoint_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

bool round_trip(zsock_t* req, const std::string& data) {
  if (zsock_send(req, "b", data.data(), data.size()) != 0) return false;
  zframe_t* reply = zframe_recv(req);
  bool ok = reply != nullptr && zframe_size(reply) == 16;
  zframe_destroy(&reply);
  return ok;
}

// Round trips per second for `seconds`; 0 on a failed round trip.
template <typename MakeClient>
double measure(double seconds, bool fresh, const std::string& data, MakeClient make) {
  zsock_t* kept = fresh ? nullptr : make();
  long count = 0;
  const auto start = Clock::now();
  const auto end = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  bool ok = true;
  while (ok && Clock::now() < end) {
    zsock_t* req = fresh ? make() : kept;
    ok = req != nullptr && round_trip(req, data);
    if (fresh) {
      zsock_set_linger(req, 0);
      zsock_destroy(&req);
    }
    ++count;
  }
  zsock_destroy(&kept);
  if (!ok) return 0;
  return static_cast<double>(count) / std::chrono::duration<double>(Clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = 1.0;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--seconds") == 0 && i + 1 < argc) {
      seconds = std::atof(argv[++i]);
    } else {
      std::fprintf(stderr, "usage: curve_bench [--seconds S]\n");
      return 2;
    }
  }
  zsys_handler_set(nullptr);
  char dir[] = "/tmp/qf_curve_benchXXXXXX";
  if (mkdtemp(dir) == nullptr) return 1;
  const std::string keys = qf::curve::KeysDir(dir);
  std::string error;
  if (!qf::curve::EnsureKeys(keys, &error)) {
    std::fprintf(stderr, "curve_bench: %s\n", error.c_str());
    return 1;
  }
  int status = 0;
  {
    Echo plain(zsock_new_rep("tcp://127.0.0.1:*"));
    Echo curve(qf::curve::NewServer(ZMQ_REP, "tcp://127.0.0.1:*", keys, &error));
    auto plain_client = [&] { return zsock_new_req(plain.endpoint().c_str()); };
    auto curve_client = [&] { return qf::curve::NewClient(ZMQ_REQ, curve.endpoint(), keys, &error); };
    std::printf("curve_bench: %.1f s per measurement; ratio = CURVE / plain round trips per second\n\n", seconds);
    std::printf("%-6s %-5s | %14s %14s | %7s\n", "object", "conn", "plain trips/s", "CURVE trips/s", "ratio");
    struct Size {
      const char* label;
      std::string data;
    };
    const Size sizes[] = {{"1 KiB", std::string(1 << 10, 'a')}, {"1 MiB", std::string(1 << 20, 'a')}};
    for (const Size& s : sizes) {
      for (bool fresh : {false, true}) {
        double p = measure(seconds, fresh, s.data, plain_client);
        double c = measure(seconds, fresh, s.data, curve_client);
        if (p <= 0 || c <= 0) {
          std::fprintf(stderr, "curve_bench: a round trip failed (%s)\n", error.c_str());
          status = 1;
          continue;
        }
        std::printf("%-6s %-5s | %14.0f %14.0f | %7.3f\n", s.label, fresh ? "new" : "kept", p, c, c / p);
      }
    }
  }
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return status;
}
