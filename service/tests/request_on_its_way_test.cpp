// A scan request on its way from the broker to a worker, through the real broker thread, worker
// connections as the worker programs hold them and the request client as vsa-core sends with it,
// with a TCP proxy between the broker and one worker: a request that takes many heartbeat periods
// to arrive still reaches its worker, and one that a broken connection loses is sent again at once
// and answered by the other worker.
#include <czmq.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include "broker.h"
#include "runtime/zmqclient.h"
#include "tcp_proxy.h"
#include "worker/protocol.h"

namespace {

const int kQuietCzmq = (zsys_handler_set(nullptr), 0);

int port_of(const std::string& endpoint) { return std::stoi(endpoint.substr(endpoint.rfind(':') + 1)); }

// A worker that answers every scan with a clean reply whose text names it, after checking that the
// object arrived whole (every byte as the client made it); a damaged object is answered as a
// failed scan.
class NamedWorker {
 public:
  NamedWorker(std::string name, const std::string& endpoint, int heartbeat_ms) : name_(std::move(name)) {
    thread_ = std::thread([this, endpoint, heartbeat_ms] {
      SeaConnection connection(endpoint, &stop_);
      connection.timing.heartbeat_ms = heartbeat_ms;
      Sea_ppp_announce_ready(&connection);
      ++readies_;
      while (!stop_) {
        SeaReceivedRequest* request = Sea_ppp_get_message(&connection);
        if (request == nullptr) continue;
        ++requests_;
        SeaRequest r{};
        std::memcpy(&r, zframe_data(request->request), std::min(sizeof r, zframe_size(request->request)));
        SeaReply reply{};
        reply.mtype = SeaReplyType(r.JobID);
        reply.rc = Whole(request->data, r.Len) ? SEA_RC_OK
                                                   : SEA_RC_SCAN_FAILED;
        std::snprintf(reply.text, sizeof reply.text, "%s", name_.c_str());
        Sea_ppp_send_reply(&connection, *request, &reply, sizeof reply);
        Sea_ppp_free_message(&request);
        Sea_ppp_announce_ready(&connection);
        ++readies_;
      }
    });
  }
  ~NamedWorker() {
    stop_ = true;
    thread_.join();
  }
  int requests() const { return requests_; }
  // The worker has said READY since its last answer.
  bool Idle() const { return readies_ == requests_ + 1; }

  static char ByteAt(size_t i) { return static_cast<char>((i * 131) >> 7); }

 private:
  static bool Whole(zframe_t* data, uint64_t length) {
    if (data == nullptr || zframe_size(data) != length) return false;
    const char* bytes = reinterpret_cast<const char*>(zframe_data(data));
    for (size_t i = 0; i < length; ++i) {
      if (bytes[i] != ByteAt(i)) return false;
    }
    return true;
  }

  std::string name_;
  std::atomic<bool> stop_{false};
  std::atomic<int> requests_{0};
  std::atomic<int> readies_{0};
  std::thread thread_;
};

class RequestOnItsWay : public ::testing::Test {
 protected:
  void SetUp() override {
    CtlBrokerArgs args;
    args.frontend = "tcp://127.0.0.1:*";
    args.backend = "tcp://127.0.0.1:*";
    // No worker is forgotten during a test, however seldom it sends heartbeats.
    args.expiry_ms = 120000;
    std::string error;
    broker_ = CtlBrokerThread::Start(args, &error);
    ASSERT_NE(broker_, nullptr) << error;
  }

  // Sends a scan of `size` bytes as vsa-core does and returns the text of the reply ("" for none).
  std::string Scan(size_t size, int timeout_ms, std::chrono::milliseconds* took) {
    std::string data(size, '\0');
    for (size_t i = 0; i < size; ++i) data[i] = NamedWorker::ByteAt(i);
    SeaRequest r{};
    r.mtype = SEA_MSG_REQUEST;
    r.action = static_cast<int32_t>(SeaAction::SCAN_BUFFER);
    r.JobID = ++job_;  // job ids tell requests apart; a repeated one is taken for a retry
    r.Len = static_cast<uint32_t>(size);
    std::snprintf(r.Object, sizeof r.Object, "%s", "large.bin");
    qfzmq_client client{};
    client.endpoint = strdup(broker_->frontend().c_str());
    client.socket = zsock_new_req(client.endpoint);
    client.timeout_ms = timeout_ms;
    client.retries = 3;
    const qfzmq_part parts[] = {{&r, sizeof r}, {data.data(), data.size()}};
    const auto start = std::chrono::steady_clock::now();
    zframe_t* reply = qfzmq_send_parts_get_rep(&client, parts, 2);
    *took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    qfzmq_destroy(&client);
    std::string text;
    if (reply != nullptr && zframe_size(reply) == sizeof(SeaReply)) {
      SeaReply answer;
      std::memcpy(&answer, zframe_data(reply), sizeof answer);
      text = answer.rc == SEA_RC_OK ? answer.text : "damaged";
    }
    zframe_destroy(&reply);
    return text;
  }

  // Waits until `done` holds, for at most half a minute.
  template <typename Done>
  static bool Eventually(Done done) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!done() && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return done();
  }

  std::unique_ptr<CtlBrokerThread> broker_;
  std::atomic<uint32_t> job_{100};
};

// 4 MiB trickle to the worker in about two seconds, a hundred heartbeat periods of 20 ms: the
// worker keeps its connection and answers the one request it got; the client needs one attempt.
TEST_F(RequestOnItsWay, SlowRequestReachesItsWorker) {
  qf::testing::TcpProxy trickle(port_of(broker_->backend()), {32 * 1024, 15, 0, 0});
  ASSERT_NE(trickle.port(), 0);
  NamedWorker worker("trickled", "tcp://127.0.0.1:" + std::to_string(trickle.port()), 20);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  std::chrono::milliseconds took{};
  EXPECT_EQ(Scan(4 << 20, 30000, &took), "trickled");
  EXPECT_GT(took, std::chrono::milliseconds(1000)) << "the request did not take long on its way";
  EXPECT_LT(took, std::chrono::milliseconds(30000)) << "answered within the first attempt";
  EXPECT_EQ(worker.requests(), 1);
  EXPECT_EQ(trickle.connections(), 1) << "the worker never reconnected";
}

// The connection to the first worker breaks after 1 MiB of a 4 MiB request: the worker says READY
// again, the broker gives the request back to its client, which sends it again at once, and the
// other worker answers it, long before the client's time-out. The first worker serves on.
TEST_F(RequestOnItsWay, RequestLostWithItsConnectionIsSentAgainAtOnce) {
  qf::testing::TcpProxy breaking(port_of(broker_->backend()), {64 * 1024, 0, 1 << 20, 1});
  ASSERT_NE(breaking.port(), 0);
  // The first worker stands first on the broker's list, so it is handed the first large request.
  // The broker lists its workers by their last READY or heartbeat; these workers send their
  // heartbeats once a minute, so that only their READYs order the list. The first one answers a
  // small scan; bytes from the broker after that are heartbeats, which the broker sends only to
  // the workers on its list: then the first worker is listed again (a loaded machine may hold its
  // READY in its thread or in the proxy), and the second one says READY.
  NamedWorker first("first", "tcp://127.0.0.1:" + std::to_string(breaking.port()), 60000);
  std::chrono::milliseconds took{};
  ASSERT_EQ(Scan(1024, 20000, &took), "first");
  const size_t answered = breaking.target_bytes();
  ASSERT_TRUE(Eventually([&] { return breaking.target_bytes() > answered; })) << "the first worker is not listed";
  NamedWorker second("second", broker_->backend(), 60000);
  ASSERT_TRUE(Eventually([&] { return second.Idle(); })) << "the second worker said no READY";
  const int first_before = first.requests();
  const int second_before = second.requests();

  EXPECT_EQ(Scan(4 << 20, 20000, &took), "second");
  EXPECT_LT(took, std::chrono::milliseconds(10000)) << "not after the first attempt's 20 s time-out";
  EXPECT_EQ(breaking.resets_done(), 1);
  EXPECT_EQ(first.requests(), first_before);
  EXPECT_EQ(second.requests(), second_before + 1);

  // Both serve on: the next two requests at once go one to each.
  std::chrono::milliseconds took_a{}, took_b{};
  std::string a, b;
  std::thread other([&] { b = Scan(1 << 20, 20000, &took_b); });
  a = Scan(1 << 20, 20000, &took_a);
  other.join();
  EXPECT_EQ(first.requests() + second.requests(), first_before + second_before + 3);
  EXPECT_TRUE((a == "first" && b == "second") || (a == "second" && b == "first")) << a << " " << b;
}

}  // namespace
