// The worker's side of the broker protocol against a fake broker (a ROUTER socket the test
// drives): frames of requests and replies, messages that must be dropped, heartbeats, and the
// reconnects when the broker falls silent, with the pauses and the stop flag.
#include <czmq.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "worker/protocol.h"

namespace {

const int kQuietCzmq = (zsys_handler_set(nullptr), 0);

std::vector<std::string> to_parts(zmsg_t* msg) {
  std::vector<std::string> parts;
  for (zframe_t* f = zmsg_first(msg); f != nullptr; f = zmsg_next(msg)) {
    parts.emplace_back(reinterpret_cast<const char*>(zframe_data(f)), zframe_size(f));
  }
  return parts;
}

std::string frame_text(zframe_t* f) {
  return f == nullptr ? "<none>" : std::string(reinterpret_cast<const char*>(zframe_data(f)), zframe_size(f));
}

class FakeBroker {
 public:
  FakeBroker() {
    router_ = zsock_new_router("tcp://127.0.0.1:*");
    char* ep = zsock_last_endpoint(router_);
    endpoint_ = ep;
    zstr_free(&ep);
    zsock_set_rcvtimeo(router_, 3000);
  }
  ~FakeBroker() { zsock_destroy(&router_); }

  const std::string& endpoint() const { return endpoint_; }
  zsock_t* socket() { return router_; }

  // Next message as frames (the worker's identity first); empty on time-out.
  std::vector<std::string> receive(int timeout_ms = 3000) {
    zsock_set_rcvtimeo(router_, timeout_ms);
    zmsg_t* msg = zmsg_recv(router_);
    if (msg == nullptr) {
      return {};
    }
    std::vector<std::string> parts = to_parts(msg);
    zmsg_destroy(&msg);
    return parts;
  }

  void send(const std::vector<std::string>& parts) {
    zmsg_t* msg = zmsg_new();
    for (const std::string& p : parts) {
      zmsg_addmem(msg, p.data(), p.size());
    }
    ASSERT_EQ(zmsg_send(&msg, router_), 0);
  }

 private:
  zsock_t* router_ = nullptr;
  std::string endpoint_;
};

const std::string kReady(1, static_cast<char>(PPP_READY));
const std::string kBeat(1, static_cast<char>(PPP_HEARTBEAT));
const std::string kClient("\0\x80\x00\x41\xa7", 5);

// Connects a worker and returns the identity under which the broker knows it.
std::string connect_worker(FakeBroker& broker, SeaConnection& connection) {
  EXPECT_NE(connection.socket, nullptr);
  EXPECT_EQ(Sea_ppp_send_ready(connection.socket), 0);
  std::vector<std::string> ready = broker.receive();
  EXPECT_EQ(ready.size(), 2u);
  EXPECT_EQ(ready.size() == 2u ? ready[1] : "", kReady);
  return ready.empty() ? "" : ready[0];
}

TEST(SeaProtocol, RequestFramesAndReply) {
  FakeBroker broker;
  std::atomic<bool> stop{false};
  SeaConnection connection(broker.endpoint(), &stop);
  std::string worker = connect_worker(broker, connection);

  struct Case {
    const char* what;
    bool with_data;
  } cases[] = {{"scan", true}, {"init", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string record(c.with_data ? SEA_SCAN_REQUEST_SIZE : SEA_INIT_REQUEST_SIZE, 'q');
    std::vector<std::string> parts = {worker, "", kClient, "", record};
    if (c.with_data) {
      parts.push_back(std::string("data\0bytes", 10));
    }
    broker.send(parts);
    SeaReceivedRequest* request = Sea_ppp_get_message(&connection);
    ASSERT_NE(request, nullptr);
    EXPECT_EQ(frame_text(request->identity), kClient);
    EXPECT_EQ(frame_text(request->request), record);
    if (c.with_data) {
      EXPECT_EQ(frame_text(request->data), std::string("data\0bytes", 10));
    } else {
      EXPECT_EQ(request->data, nullptr);
    }

    SeaReply reply{};
    reply.mtype = SeaReplyType(7);
    ASSERT_EQ(Sea_ppp_send_reply(&connection, *request, &reply, sizeof reply), 0);
    Sea_ppp_free_message(&request);
    EXPECT_EQ(request, nullptr);
    std::vector<std::string> got = broker.receive();
    ASSERT_EQ(got.size(), 4u);
    EXPECT_EQ(got[0], worker);
    EXPECT_EQ(got[1], kClient);
    EXPECT_EQ(got[2], "");
    EXPECT_EQ(got[3], std::string(reinterpret_cast<const char*>(&reply), sizeof reply));
  }
  Sea_ppp_free_message(nullptr);
}

TEST(SeaProtocol, SignalsOtherThanHeartbeatAndShortMessagesAreDropped) {
  FakeBroker broker;
  std::atomic<bool> stop{false};
  SeaConnection connection(broker.endpoint(), &stop);
  std::string worker = connect_worker(broker, connection);

  broker.send({worker, kReady});                 // a one-frame message that is no heartbeat
  broker.send({worker, "", kClient});            // too few frames to be a request
  broker.send({worker, "", kClient, ""});
  broker.send({worker, "", kClient, "", "the real one", "data"});
  SeaReceivedRequest* request = Sea_ppp_get_message(&connection);
  ASSERT_NE(request, nullptr);
  EXPECT_EQ(frame_text(request->request), "the real one");
  Sea_ppp_free_message(&request);
}

TEST(SeaProtocol, AnsweringBrokerKeepsTheWorkerOnOneConnection) {
  FakeBroker broker;
  std::atomic<bool> stop{false};
  SeaConnection connection(broker.endpoint(), &stop);
  connection.timing.heartbeat_ms = 30;
  std::string worker = connect_worker(broker, connection);

  std::atomic<bool> done{false};
  std::set<std::string> identities;
  int beats = 0;
  int readies = 0;
  std::thread answering([&] {
    while (!done) {
      std::vector<std::string> m = broker.receive(20);
      if (m.size() != 2u) {
        continue;
      }
      identities.insert(m[0]);
      beats += m[1] == kBeat;
      readies += m[1] == kReady;
      broker.send({m[0], kBeat});
    }
  });
  std::thread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    stop = true;
  });
  EXPECT_EQ(Sea_ppp_get_message(&connection), nullptr);
  stopper.join();
  done = true;
  answering.join();
  EXPECT_GE(beats, 10) << "one heartbeat per period while waiting";
  EXPECT_EQ(readies, 0) << "no reconnect while the broker answers";
  EXPECT_EQ(identities, std::set<std::string>{worker});
}

TEST(SeaProtocol, SilentBrokerCausesReconnectsWithDoublingPauses) {
  FakeBroker broker;
  std::atomic<bool> stop{false};
  SeaConnection connection(broker.endpoint(), &stop);
  connection.timing = SeaTiming{10, 3, 100, 800, INT_MAX};
  std::mutex lock;
  std::vector<int> pauses;
  connection.clock.sleep = [&](int ms) {
    {
      std::lock_guard<std::mutex> g(lock);
      pauses.push_back(ms);
      if (pauses.size() >= 6) {
        stop = true;
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  };
  std::string first = connect_worker(broker, connection);

  EXPECT_EQ(Sea_ppp_get_message(&connection), nullptr);
  EXPECT_EQ(pauses, (std::vector<int>{100, 200, 400, 800, 800, 800}));

  // Every completed reconnect announced itself with READY on a new connection.
  std::set<std::string> ready_from;
  for (std::vector<std::string> m = broker.receive(200); !m.empty(); m = broker.receive(200)) {
    if (m.size() == 2u && m[1] == kReady) {
      ready_from.insert(m[0]);
    }
  }
  // Five reconnects after the first five pauses; the sixth was cut short by the stop flag.
  EXPECT_EQ(ready_from.size(), 5u);
  EXPECT_EQ(ready_from.count(first), 0u);
}

TEST(SeaProtocol, StopFlagEndsAReconnectPause) {
  FakeBroker broker;
  std::atomic<bool> stop{false};
  SeaConnection connection(broker.endpoint(), &stop);
  connection.timing.heartbeat_ms = 20;
  connection.timing.interval_ms = 30000;
  connect_worker(broker, connection);
  std::thread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // well inside the first pause
    stop = true;
  });
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(Sea_ppp_get_message(&connection), nullptr);
  auto took = std::chrono::steady_clock::now() - start;
  stopper.join();
  EXPECT_LT(took, std::chrono::milliseconds(2000));
}

TEST(SeaProtocol, FailedReconnectLeavesNoSocketAndSendsNothing) {
  FakeBroker broker;
  std::atomic<bool> stop{false};
  SeaConnection connection(broker.endpoint(), &stop);
  connection.timing = SeaTiming{10, 3, 20, 40, INT_MAX};
  connect_worker(broker, connection);
  connection.endpoint = "tcp://no-port-here";  // every new socket fails from now on
  std::thread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    stop = true;
  });
  EXPECT_EQ(Sea_ppp_get_message(&connection), nullptr);
  stopper.join();
  EXPECT_EQ(connection.socket, nullptr);

  SeaReceivedRequest request;
  SeaReply reply{};
  EXPECT_EQ(Sea_ppp_send_reply(&connection, request, &reply, sizeof reply), -1);
  EXPECT_NE(Sea_ppp_send_ready(nullptr), 0);
}

}  // namespace
