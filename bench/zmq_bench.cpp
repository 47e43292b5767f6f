// Round trip of a 1 KiB scan request on loopback: through the lazy-pirate client (with a new
// socket per request, as vsa-core sends each scan, and with one reused client) against the
// baseline of a plain REQ socket that is reused, all on the same echo server in the same run.
// Prints the ratios to the baseline at the end.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <future>
#include <map>
#include <string>
#include <thread>

#include "runtime/zmqclient.h"

namespace {

constexpr size_t kRequestBytes = 1024;
constexpr int kTimeoutMs = 5000;

// A ROUTER on 127.0.0.1 that sends every request straight back.
class EchoServer {
 public:
  EchoServer() {
    auto ready = bound_.get_future();
    thread_ = std::thread([this] { run(); });
    endpoint_ = "tcp://127.0.0.1:" + std::to_string(ready.get());
  }
  ~EchoServer() {
    stop_ = true;
    thread_.join();
  }
  const std::string& endpoint() const { return endpoint_; }

 private:
  void run() {
    zsock_t* sock = zsock_new(ZMQ_ROUTER);
    bound_.set_value(zsock_bind(sock, "tcp://127.0.0.1:*"));
    zpoller_t* poller = zpoller_new(sock, nullptr);
    while (!stop_) {
      if (zpoller_wait(poller, 10) != sock) continue;
      zmsg_t* msg = zmsg_recv(sock);
      if (msg) zmsg_send(&msg, sock);  // identity, delimiter and payload go back as they came
    }
    zpoller_destroy(&poller);
    zsock_destroy(&sock);
  }
  std::promise<int> bound_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::string endpoint_;
};

EchoServer* gServer = nullptr;
const std::string kPayload(kRequestBytes, 'r');

zmsg_t* make_request() {
  zmsg_t* msg = zmsg_new();
  zmsg_addmem(msg, kPayload.data(), kPayload.size());
  return msg;
}

void BM_PlainReqSocketReused(benchmark::State& state) {
  zsock_t* sock = zsock_new_req(gServer->endpoint().c_str());
  for (auto _ : state) {
    zmsg_t* request = make_request();
    zmsg_send(&request, sock);
    zmsg_t* reply = zmsg_recv(sock);
    if (!reply || zframe_size(zmsg_first(reply)) != kRequestBytes) state.SkipWithError("bad reply");
    zmsg_destroy(&reply);
  }
  zsock_destroy(&sock);
}

void BM_LazyPirateClientPerRequest(benchmark::State& state) {
  for (auto _ : state) {
    qfzmq_client client{};
    client.endpoint = strdup(gServer->endpoint().c_str());
    client.socket = zsock_new_req(client.endpoint);
    client.timeout_ms = kTimeoutMs;
    client.retries = 3;
    zframe_t* reply = qfzmq_ppp_send_req_get_rep(&client, make_request());
    if (!reply || zframe_size(reply) != kRequestBytes) state.SkipWithError("bad reply");
    zframe_destroy(&reply);
    qfzmq_destroy(&client);
  }
}

void BM_LazyPirateClientReused(benchmark::State& state) {
  qfzmq_client client{};
  client.endpoint = strdup(gServer->endpoint().c_str());
  client.socket = zsock_new_req(client.endpoint);
  client.timeout_ms = kTimeoutMs;
  client.retries = 3;
  for (auto _ : state) {
    zframe_t* reply = qfzmq_ppp_send_req_get_rep(&client, make_request());
    if (!reply || zframe_size(reply) != kRequestBytes) state.SkipWithError("bad reply");
    zframe_destroy(&reply);
  }
  qfzmq_destroy(&client);
}

BENCHMARK(BM_PlainReqSocketReused)->UseRealTime();
BENCHMARK(BM_LazyPirateClientPerRequest)->UseRealTime();
BENCHMARK(BM_LazyPirateClientReused)->UseRealTime();

// Keeps the real time per iteration of every benchmark besides printing it.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      if (run.run_type == Run::RT_Iteration && !run.error_occurred)
        real_ns_[run.run_name.function_name] = run.GetAdjustedRealTime();
    }
  }
  std::map<std::string, double> real_ns_;
};

}  // namespace

int main(int argc, char** argv) {
  qfzmq_init();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  EchoServer server;
  gServer = &server;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  gServer = nullptr;

  const auto base = reporter.real_ns_.find("BM_PlainReqSocketReused");
  if (base == reporter.real_ns_.end() || base->second <= 0) return 0;
  std::printf("\nRound trip of a %zu-byte request, relative to a reused plain REQ socket (%.1f us):\n",
              kRequestBytes, base->second / 1000.0);
  for (const auto& [name, ns] : reporter.real_ns_) {
    if (name == base->first) continue;
    std::printf("  %-32s %9.1f us  ratio %.2f\n", name.c_str(), ns / 1000.0, ns / base->second);
  }
  return 0;
}
