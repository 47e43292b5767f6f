// What the broker costs a scan: round trip (p50, p99) and requests per second of a 1 KiB scan
// request through the broker to 1, 4 and 8 echo workers (the worker side of the protocol, answering
// at once with a scan reply), against a direct REQ/REP round trip of the same bytes on the same
// machine in the same run. Prints the ratios to the direct baseline.
#include <czmq.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "broker.h"
#include "runtime/wire.h"
#include "worker/protocol.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kObjectBytes = 1024;
constexpr int kLatencyRequests = 3000;
constexpr int kWarmUp = 300;
constexpr auto kThroughputTime = std::chrono::milliseconds(1500);

struct Result {
  double p50_us = 0;
  double p99_us = 0;
  double requests_per_s = 0;
};

std::string request_record() {
  SeaRequest r;
  std::memset(&r, 0, sizeof r);
  r.mtype = SEA_MSG_REQUEST;
  r.action = static_cast<int32_t>(SeaAction::SCAN_BUFFER);
  r.Len = kObjectBytes;
  std::snprintf(r.Object, sizeof r.Object, "bench.bin");
  return std::string(reinterpret_cast<const char*>(&r), sizeof r);
}

// One request, one reply on a REQ socket; false when no reply came.
bool round_trip(zsock_t* req, const std::string& record, const std::string& object) {
  zmsg_t* msg = zmsg_new();
  zmsg_addmem(msg, record.data(), record.size());
  zmsg_addmem(msg, object.data(), object.size());
  if (zmsg_send(&msg, req) != 0) {
    zmsg_destroy(&msg);
    return false;
  }
  zmsg_t* reply = zmsg_recv(req);
  bool ok = reply != nullptr;
  zmsg_destroy(&reply);
  return ok;
}

double percentile(std::vector<double>& samples, double p) {
  std::sort(samples.begin(), samples.end());
  size_t i = static_cast<size_t>(p * static_cast<double>(samples.size() - 1));
  return samples[i];
}

// Latency with one client, then throughput with `clients` clients, all against `endpoint`.
Result measure(const std::string& endpoint, int clients) {
  const std::string record = request_record();
  const std::string object(kObjectBytes, 'o');
  Result result;
  {
    zsock_t* req = zsock_new_req(endpoint.c_str());
    zsock_set_rcvtimeo(req, 5000);
    for (int i = 0; i < kWarmUp; ++i) round_trip(req, record, object);
    std::vector<double> samples;
    samples.reserve(kLatencyRequests);
    for (int i = 0; i < kLatencyRequests; ++i) {
      auto t0 = Clock::now();
      if (!round_trip(req, record, object)) break;
      samples.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    }
    zsock_destroy(&req);
    if (!samples.empty()) {
      result.p50_us = percentile(samples, 0.50);
      result.p99_us = percentile(samples, 0.99);
    }
  }
  std::atomic<long> done{0};
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int c = 0; c < clients; ++c) {
    threads.emplace_back([&] {
      zsock_t* req = zsock_new_req(endpoint.c_str());
      zsock_set_rcvtimeo(req, 5000);
      while (!go) std::this_thread::yield();
      auto until = Clock::now() + kThroughputTime;
      long n = 0;
      while (Clock::now() < until && round_trip(req, record, object)) ++n;
      done += n;
      zsock_destroy(&req);
    });
  }
  auto t0 = Clock::now();
  go = true;
  for (std::thread& t : threads) t.join();
  double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  result.requests_per_s = static_cast<double>(done.load()) / seconds;
  return result;
}

// The baseline: a REP socket that sends every request's record straight back, one at a time.
class DirectEcho {
 public:
  DirectEcho() {
    rep_ = zsock_new_rep("tcp://127.0.0.1:*");
    char* ep = zsock_last_endpoint(rep_);
    endpoint_ = ep;
    zstr_free(&ep);
    thread_ = std::thread([this] {
      zsock_set_rcvtimeo(rep_, 100);
      SeaReply reply{};
      while (!stop_) {
        zmsg_t* msg = zmsg_recv(rep_);
        if (msg == nullptr) continue;
        zmsg_destroy(&msg);
        zsock_send(rep_, "b", &reply, sizeof reply);
      }
    });
  }
  ~DirectEcho() {
    stop_ = true;
    thread_.join();
    zsock_destroy(&rep_);
  }
  const std::string& endpoint() const { return endpoint_; }

 private:
  zsock_t* rep_ = nullptr;
  std::string endpoint_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// A worker that answers every scan at once with a clean reply, through the worker protocol.
class EchoWorker {
 public:
  explicit EchoWorker(const std::string& backend) {
    thread_ = std::thread([this, backend] {
      SeaConnection connection(backend, &stop_);
      Sea_ppp_send_ready(connection.socket);
      while (!stop_) {
        SeaReceivedRequest* request = Sea_ppp_get_message(&connection);
        if (request == nullptr) continue;
        SeaReply reply{};
        SeaRequest r{};
        std::memcpy(&r, zframe_data(request->request), std::min(sizeof r, zframe_size(request->request)));
        reply.mtype = SeaReplyType(r.JobID);
        Sea_ppp_send_reply(&connection, *request, &reply, sizeof reply);
        Sea_ppp_free_message(&request);
        Sea_ppp_send_ready(connection.socket);
      }
    });
  }
  ~EchoWorker() {
    stop_ = true;
    thread_.join();
  }

 private:
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

void print(const char* name, const Result& r, const Result& base) {
  std::printf("%-22s p50 %8.1f us (x%5.2f)  p99 %8.1f us (x%5.2f)  %9.0f req/s (x%5.2f)\n", name, r.p50_us,
              r.p50_us / base.p50_us, r.p99_us, r.p99_us / base.p99_us, r.requests_per_s,
              r.requests_per_s / base.requests_per_s);
}

}  // namespace

int main() {
  zsys_handler_set(nullptr);
  std::printf("1 KiB scan request round trip on loopback; ratios against a direct REQ/REP round trip\n");
  std::printf("(round trips with one client; requests per second with as many clients as workers)\n");
  for (int workers : {1, 4, 8}) {
    Result base;
    {
      DirectEcho direct;
      base = measure(direct.endpoint(), workers);
    }
    char base_name[64];
    std::snprintf(base_name, sizeof base_name, "direct, %d client%s", workers, workers == 1 ? "" : "s");
    std::printf("%-22s p50 %8.1f us          p99 %8.1f us          %9.0f req/s\n", base_name, base.p50_us,
                base.p99_us, base.requests_per_s);
    CtlBrokerArgs args;
    args.frontend = "tcp://127.0.0.1:*";
    args.backend = "tcp://127.0.0.1:*";
    std::string error;
    std::unique_ptr<CtlBrokerThread> broker = CtlBrokerThread::Start(args, &error);
    if (broker == nullptr) {
      std::fprintf(stderr, "broker: %s\n", error.c_str());
      return 1;
    }
    std::vector<std::unique_ptr<EchoWorker>> echo;
    for (int i = 0; i < workers; ++i) echo.push_back(std::make_unique<EchoWorker>(broker->backend()));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    // As many clients as workers, so that every worker can be busy at once.
    Result r = measure(broker->frontend(), workers);
    char name[64];
    std::snprintf(name, sizeof name, "broker, %d worker%s", workers, workers == 1 ? "" : "s");
    print(name, r, base);
    echo.clear();
  }
  return 0;
}
