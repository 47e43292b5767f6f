// The worker's side of the broker protocol against a fake broker (a ROUTER socket the test
// drives): frames of requests and replies, messages that must be dropped, heartbeats, the
// reconnects when the broker falls silent or the connection breaks, with the pauses and the stop
// flag.
#include <czmq.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tcp_proxy.h"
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
    zsock_set_router_handover(router_, 1);  // as the broker's worker queue
    char* ep = zsock_last_endpoint(router_);
    endpoint_ = ep;
    zstr_free(&ep);
    zsock_set_rcvtimeo(router_, 3000);
  }
  ~FakeBroker() { zsock_destroy(&router_); }

  const std::string& endpoint() const { return endpoint_; }
  zsock_t* socket() { return router_; }

  // Next message as frames (the worker's identity first); empty on time-out.
  std::vector<std::string> receive(int timeout_ms = 10000) {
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
  // Answers until ten heartbeats came (or, should they never come, for half a minute), then stops
  // the worker.
  std::thread answering([&] {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!done) {
      if (beats >= 10 || std::chrono::steady_clock::now() > until) {
        stop = true;
      }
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
  EXPECT_EQ(Sea_ppp_get_message(&connection), nullptr);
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
  connection.timing = SeaTiming{10, 30, 100, 800, INT_MAX};
  std::string first = connect_worker(broker, connection);

  // The sockets that said READY to the broker. Takes what the broker was sent until READY has come
  // from `count` sockets, for at most ten seconds (far more than the loopback needs).
  std::set<std::string> ready_from;
  auto await_readies = [&](size_t count) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (ready_from.size() < count && std::chrono::steady_clock::now() < until) {
      std::vector<std::string> m = broker.receive(100);
      if (m.size() == 2u && m[1] == kReady) {
        ready_from.insert(m[0]);
      }
    }
  };
  // Every pause after the first follows a reconnect: its READY is awaited before the socket that
  // sent it is closed, since a closed socket drops what it has not yet delivered, and a loaded
  // machine may not have delivered it within the 30 ms patience.
  std::vector<int> pauses;
  connection.clock.sleep = [&](int ms) {
    pauses.push_back(ms);
    await_readies(pauses.size() - 1);
    if (pauses.size() >= 6) {
      stop = true;
    }
  };

  EXPECT_EQ(Sea_ppp_get_message(&connection), nullptr);
  EXPECT_EQ(pauses, (std::vector<int>{100, 200, 400, 800, 800, 800}));

  // Every completed reconnect announced itself with READY on a new connection: five reconnects
  // after the first five pauses; the sixth was cut short by the stop flag. No further READY
  // follows once the broker has been quiet for a while.
  await_readies(5);
  for (std::vector<std::string> m = broker.receive(300); !m.empty(); m = broker.receive(300)) {
    if (m.size() == 2u && m[1] == kReady) {
      ready_from.insert(m[0]);
    }
  }
  EXPECT_EQ(ready_from.size(), 5u);
  EXPECT_EQ(ready_from.count(first), 0u);
}

// The patience is a time, whatever the heartbeat period: a worker that heartbeats every 10 ms
// gives a silent broker its whole second before it reconnects.
TEST(SeaProtocol, SilenceIsCountedInTimeNotInHeartbeats) {
  FakeBroker broker;
  std::atomic<bool> stop{false};
  SeaConnection connection(broker.endpoint(), &stop);
  connection.timing = SeaTiming{10, 1000, 50, 50, INT_MAX};
  std::atomic<int64_t> first_pause{0};
  connection.clock.sleep = [&](int) {
    int64_t expected = 0;
    first_pause.compare_exchange_strong(expected, connection.clock.now());
    stop = true;
  };
  connect_worker(broker, connection);
  const int64_t start = connection.clock.now();
  EXPECT_EQ(Sea_ppp_get_message(&connection), nullptr);
  ASSERT_NE(first_pause.load(), 0) << "the silent broker caused no reconnect";
  EXPECT_GE(first_pause.load() - start, 1000);
  // About a hundred were sent; ten are enough to show that they went on.
  int beats = 0;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (beats < 10 && std::chrono::steady_clock::now() < until) {
    std::vector<std::string> m = broker.receive(100);
    beats += m.size() == 2u && m[1] == kBeat;
  }
  EXPECT_GE(beats, 10) << "the worker kept sending heartbeats while it waited";
}

// A worker on a connection to a fake broker through a proxy that breaks the first connection once
// its handshake and 1 KiB of what the broker sends have gone through.
struct WorkerBehindABreak {
  FakeBroker broker;
  qf::testing::TcpProxy proxy{std::stoi(broker.endpoint().substr(broker.endpoint().rfind(':') + 1)),
                              {64 * 1024, 0, 1024, 1}};
  std::atomic<bool> stop{false};
  SeaConnection connection{"tcp://127.0.0.1:" + std::to_string(proxy.port()), &stop};
  std::string worker;

  WorkerBehindABreak() {
    connection.timing = SeaTiming{20, 60000, 20, 20, 10};
    worker = connect_worker(broker, connection);
  }
  // A request too large to get past the break.
  void SendRequestThatBreaks() { broker.send({worker, "", kClient, "", "lost", std::string(256 * 1024, 'l')}); }
};

// A connection that breaks while a request is on its way loses the request; the waiting worker
// says READY again at once (under the same identity, on the connection ZeroMQ makes again), which
// tells the broker to give the lost request back, and goes on waiting for the next one.
TEST(SeaProtocol, BreakWhileWaitingIsAnnouncedAtOnce) {
  WorkerBehindABreak w;
  ASSERT_NE(w.proxy.port(), 0);
  SeaReceivedRequest* request = nullptr;
  std::thread waiting([&] { request = Sea_ppp_get_message(&w.connection); });
  w.SendRequestThatBreaks();
  const auto sent = std::chrono::steady_clock::now();
  std::vector<std::string> m;
  do {
    m = w.broker.receive(20000);
  } while (m.size() == 2u && m[1] == kBeat);
  ASSERT_EQ(m.size(), 2u);
  EXPECT_EQ(m[0], w.worker);
  EXPECT_EQ(m[1], kReady);
  EXPECT_LT(std::chrono::steady_clock::now() - sent, std::chrono::seconds(20))
      << "long before the minute of patience is up";
  w.broker.send({w.worker, "", kClient, "", "the next one", "data"});
  waiting.join();
  ASSERT_NE(request, nullptr);
  EXPECT_EQ(frame_text(request->request), "the next one");
  Sea_ppp_free_message(&request);
  EXPECT_EQ(w.proxy.resets_done(), 1);
}

// A connection that broke while the worker was busy is not announced twice: the READY after the
// reply, on the connection ZeroMQ made again, tells the broker all it needs, so the wait that
// follows keeps that connection.
TEST(SeaProtocol, ReadyAfterABreakCoversTheBreak) {
  WorkerBehindABreak w;
  ASSERT_NE(w.proxy.port(), 0);
  w.SendRequestThatBreaks();
  // The worker is busy meanwhile. ZeroMQ connects again by itself; only then is the break over.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while ((w.proxy.resets_done() < 1 || w.proxy.connections() < 2) && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_EQ(w.proxy.resets_done(), 1);
  ASSERT_EQ(w.proxy.connections(), 2);

  EXPECT_EQ(Sea_ppp_announce_ready(&w.connection), 0);
  std::vector<std::string> ready = w.broker.receive();
  ASSERT_EQ(ready.size(), 2u);
  EXPECT_EQ(ready[0], w.worker) << "the same socket, connected again";
  EXPECT_EQ(ready[1], kReady);
  std::thread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    w.stop = true;
  });
  EXPECT_EQ(Sea_ppp_get_message(&w.connection), nullptr);
  stopper.join();
  for (std::vector<std::string> m = w.broker.receive(100); !m.empty(); m = w.broker.receive(100)) {
    EXPECT_EQ(m[0], w.worker) << "no new connection";
    EXPECT_NE(m.back(), kReady);
  }
}

// The worker is stopped once it has begun a pause of 30 s before a reconnect: it ends within a
// slice of the pause, not after it.
TEST(SeaProtocol, StopFlagEndsAReconnectPause) {
  FakeBroker broker;
  std::atomic<bool> stop{false};
  SeaConnection connection(broker.endpoint(), &stop);
  connection.timing.heartbeat_ms = 20;
  connection.timing.liveness_ms = 60;
  connection.timing.interval_ms = 30000;
  std::atomic<bool> pausing{false};
  connection.clock.sleep = [&pausing, sleep = connection.clock.sleep](int ms) {
    pausing = true;
    sleep(ms);
  };
  connect_worker(broker, connection);
  std::chrono::steady_clock::time_point stopped;
  std::thread stopper([&] {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!pausing && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    stopped = std::chrono::steady_clock::now();
    stop = true;
  });
  EXPECT_EQ(Sea_ppp_get_message(&connection), nullptr);
  const auto returned = std::chrono::steady_clock::now();
  stopper.join();
  ASSERT_TRUE(pausing) << "the silent broker caused no reconnect";
  EXPECT_LT(returned - stopped, std::chrono::seconds(10)) << "not the rest of the 30 s pause";
}

TEST(SeaProtocol, FailedReconnectLeavesNoSocketAndSendsNothing) {
  FakeBroker broker;
  std::atomic<bool> stop{false};
  SeaConnection connection(broker.endpoint(), &stop);
  connection.timing = SeaTiming{10, 30, 20, 40, INT_MAX};
  connect_worker(broker, connection);
  connection.endpoint = "tcp://no-port-here";  // every new socket fails from now on
  // The first sleep is the pause before the first reconnect; later ones are the pauses of the
  // passes without a socket and of the reconnects tried again. Six cover three failed reconnects.
  int sleeps = 0;
  connection.clock.sleep = [&, sleep = connection.clock.sleep](int ms) {
    if (++sleeps >= 6) {
      stop = true;
    }
    sleep(ms);
  };
  EXPECT_EQ(Sea_ppp_get_message(&connection), nullptr);
  EXPECT_GE(sleeps, 6);
  EXPECT_EQ(connection.socket, nullptr);

  SeaReceivedRequest request;
  SeaReply reply{};
  EXPECT_EQ(Sea_ppp_send_reply(&connection, request, &reply, sizeof reply), -1);
  EXPECT_NE(Sea_ppp_send_ready(nullptr), 0);
}

}  // namespace
