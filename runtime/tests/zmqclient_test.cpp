// Tests of the lazy-pirate request client against a ROUTER echo server on a loopback port of the
// test's own: how many attempts each retry setting makes (one socket per attempt), a server that
// answers late or not at all, a socket lost in a failed re-creation, and ownership of the request
// on every path (checked under ASan/LSan). Where a test needs silent attempts before an answered
// one, the client's watcher ends each silent attempt the moment the server has received and
// dropped its request, and the time-out is one no passing run reaches: the counts follow events,
// never a race between a time-out and a loaded machine.
#include "runtime/zmqclient.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "free_ports.h"
#include "runtime/log.h"
#include "trace_fixture.h"

namespace {

using Clock = std::chrono::steady_clock;

// A ROUTER on 127.0.0.1 that echoes each request it decides to answer, as "<n>:<payload>" (n
// counts the requests it received), followed by `extra` frames.
class EchoServer {
 public:
  // Requests for which `gives_up` returns true are answered with one empty frame: the broker's and
  // a worker's word that the request was given up unserved.
  explicit EchoServer(std::function<bool(int)> answer, int port = 0, std::vector<std::string> extra = {},
                      std::function<bool(int)> gives_up = nullptr)
      : answer_(std::move(answer)), gives_up_(std::move(gives_up)), extra_(std::move(extra)) {
    auto ready = bound_.get_future();
    thread_ = std::thread([this, port] { run(port); });
    port_ = ready.get();
  }
  ~EchoServer() {
    stop_ = true;
    thread_.join();
  }
  int port() const { return port_; }
  std::string endpoint() const { return "tcp://127.0.0.1:" + std::to_string(port_); }
  int requests() const { return requests_; }
  // Requests received and left without any answer.
  int ignored() const { return ignored_; }
  size_t identities() {
    std::lock_guard<std::mutex> lock(mutex_);
    return identities_.size();
  }

 private:
  void run(int port) {
    zsock_t* sock = zsock_new(ZMQ_ROUTER);
    int got = port ? zsock_bind(sock, "tcp://127.0.0.1:%d", port) : zsock_bind(sock, "tcp://127.0.0.1:*");
    bound_.set_value(got);
    zpoller_t* poller = zpoller_new(sock, nullptr);
    while (!stop_) {
      if (zpoller_wait(poller, 10) != sock) continue;
      zmsg_t* msg = zmsg_recv(sock);
      if (!msg) continue;
      zframe_t* identity = zmsg_pop(msg);
      zframe_t* empty = zmsg_pop(msg);
      char* payload = zmsg_popstr(msg);
      int n = ++requests_;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        identities_.insert(std::string(reinterpret_cast<char*>(zframe_data(identity)), zframe_size(identity)));
      }
      if (gives_up_ && gives_up_(n)) {
        zmsg_t* reply = zmsg_new();
        zmsg_append(reply, &identity);
        zmsg_append(reply, &empty);
        zmsg_addmem(reply, nullptr, 0);
        zmsg_send(&reply, sock);
      } else if (answer_(n)) {
        zmsg_t* reply = zmsg_new();
        zmsg_append(reply, &identity);
        zmsg_append(reply, &empty);
        zmsg_addstrf(reply, "%d:%s", n, payload ? payload : "");
        for (const std::string& frame : extra_) zmsg_addstr(reply, frame.c_str());
        zmsg_send(&reply, sock);
      } else {
        ++ignored_;
      }
      zframe_destroy(&identity);
      zframe_destroy(&empty);
      zstr_free(&payload);
      zmsg_destroy(&msg);
    }
    zpoller_destroy(&poller);
    zsock_destroy(&sock);
  }

  std::function<bool(int)> answer_;
  std::function<bool(int)> gives_up_;
  std::vector<std::string> extra_;
  std::promise<int> bound_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<int> requests_{0};
  std::atomic<int> ignored_{0};
  int port_ = -1;
  std::mutex mutex_;
  std::set<std::string> identities_;
};

qfzmq_client make_client(const std::string& endpoint, int timeout_ms, size_t retries) {
  qfzmq_client client{};
  client.endpoint = strdup(endpoint.c_str());
  client.socket = zsock_new_req(endpoint.c_str());
  client.timeout_ms = timeout_ms;
  client.retries = retries;
  return client;
}

zmsg_t* request(const char* text = "hello") {
  zmsg_t* msg = zmsg_new();
  zmsg_addstr(msg, text);
  return msg;
}

std::string text_of(zframe_t* frame) {
  return frame ? std::string(reinterpret_cast<char*>(zframe_data(frame)), zframe_size(frame)) : "<null>";
}

// A time-out that no passing run reaches: attempts that must fail are ended by events.
constexpr int kNeverMs = 60000;

// The client's watcher: ends an attempt the moment the server has received its request and left
// it unanswered (the silence the client would otherwise learn of only from its time-out).
struct RetryOnSilence {
  explicit RetryOnSilence(const EchoServer& s) : server(s) {}
  static int ask(void* arg) {
    auto* self = static_cast<RetryOnSilence*>(arg);
    if (self->server.ignored() <= self->retried) return QFZMQ_KEEP_WAITING;
    ++self->retried;
    return QFZMQ_RETRY_NOW;
  }
  void watch(qfzmq_client* client) {
    client->keep_waiting = ask;
    client->keep_waiting_arg = this;
  }
  const EchoServer& server;
  int retried = 0;
};

// Sockets made by the client's reconnects.
std::atomic<int> gSocketsMade{0};
zsock_t* counted_req(const char* endpoint) {
  ++gSocketsMade;
  return zsock_new_req(endpoint);
}

class ZmqClientTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { qfzmq_init(); }
};

// retries 0 and 1 both give two attempts; each attempt waits its whole time-out, a failed attempt
// throws its socket away (one new socket each), and the client is left with a fresh socket after
// the last one. (How much longer than the time-outs a loaded machine takes is not the client's
// affair; only that no attempt gave up early.)
TEST_F(ZmqClientTest, AttemptsPerRetrySetting) {
  struct Case {
    size_t retries;
    int attempts;
  } cases[] = {{0, 2}, {1, 2}, {2, 3}, {3, 4}};
  constexpr int kTimeout = 100;
  for (const Case& c : cases) {
    EchoServer silent([](int) { return false; });
    qfzmq_client client = make_client(silent.endpoint(), kTimeout, c.retries);
    client.new_socket = counted_req;
    gSocketsMade = 0;
    auto start = Clock::now();
    zframe_t* reply = qfzmq_ppp_send_req_get_rep(&client, request());
    auto took = Clock::now() - start;
    EXPECT_EQ(reply, nullptr);
    EXPECT_EQ(gSocketsMade, c.attempts) << "retries " << c.retries;
    EXPECT_GE(took, std::chrono::milliseconds(c.attempts * kTimeout - 20));
    ASSERT_NE(client.socket, nullptr);
    EXPECT_STREQ(zsock_type_str(client.socket), "REQ");
    EXPECT_EQ(qfzmq_destroy(&client), 0);
  }
}

// The trace tells the operator what happened: two retries, two new sockets, then success.
class ZmqClientTraceTest : public qf::testing::InstallDirFixture {
 protected:
  void SetUp() override {
    InstallDirFixture::SetUp();
    qfzmq_init();
    write_config("[TRACE]\nTRACEFILE = " + dir_ + "/zmq\nTRACELEVEL = 7\n");
    QFTrcInit(nullptr, QF_TRC_SUFFIX_CORE);
  }
  void TearDown() override {
    QFTrcCloseTrace();
    InstallDirFixture::TearDown();
  }
  int lines_with(const std::string& text) {
    std::ifstream in(dir_ + "/zmq_LIB.log");
    int n = 0;
    for (std::string line; std::getline(in, line);) n += line.find(text) != std::string::npos;
    return n;
  }
};

TEST_F(ZmqClientTraceTest, ThirdAttemptAnswered) {
  EchoServer third([](int n) { return n == 3; });
  qfzmq_client client = make_client(third.endpoint(), kNeverMs, 3);
  RetryOnSilence silence(third);
  silence.watch(&client);
  zframe_t* reply = qfzmq_ppp_send_req_get_rep(&client, request("scan"));
  EXPECT_EQ(text_of(reply), "3:scan");
  zframe_destroy(&reply);
  EXPECT_EQ(third.requests(), 3);
  qfzmq_destroy(&client);
  EXPECT_EQ(lines_with("qfzmq_ppp_send_req_get_rep(): Attempt 3 of 4 "), 1);
  EXPECT_EQ(lines_with("qfzmq_ppp_send_req_get_rep(): Retrying..."), 2);
  EXPECT_EQ(lines_with("qfzmq_reconnect(): REQ socket to " + third.endpoint() + " destroyed"), 2);
  EXPECT_EQ(lines_with("qfzmq_reconnect(): socket reconnected to " + third.endpoint()), 2);
  EXPECT_EQ(lines_with("qfzmq_ppp_send_req_get_rep(): Got a message with 1 frames"), 1);
  EXPECT_EQ(lines_with("qfzmq_ppp_send_req_get_rep(): Operation was successful"), 1);
}

// A request given up by its peer (a worker that ended, or one that would have served it on
// outdated virus data) is sent again at once without using up an attempt: during a switch to new
// virus data every worker of a pool may give one request back. A peer that does nothing else is
// still left after a bounded number of re-sends.
TEST_F(ZmqClientTest, GivenUpRequestsAreSentAgainWithoutUsingAnAttempt) {
  EchoServer three_workers_end([](int) { return true; }, 0, {}, [](int n) { return n <= 3; });
  qfzmq_client client = make_client(three_workers_end.endpoint(), kNeverMs, 0);
  const auto start = Clock::now();
  zframe_t* reply = qfzmq_ppp_send_req_get_rep(&client, request("scan"));
  EXPECT_EQ(text_of(reply), "4:scan");
  EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(kNeverMs)) << "no re-send waited out a time-out";
  zframe_destroy(&reply);
  qfzmq_destroy(&client);

  // Every send was answered before the call returned, so the count is final.
  EchoServer always([](int) { return false; }, 0, {}, [](int) { return true; });
  client = make_client(always.endpoint(), kNeverMs, 1);
  EXPECT_EQ(qfzmq_ppp_send_req_get_rep(&client, request("scan")), nullptr);
  EXPECT_EQ(always.requests(), 34) << "two attempts and 32 re-sends";
  qfzmq_destroy(&client);
}

TEST_F(ZmqClientTest, OnlyFirstFrameOfReplyIsReturned) {
  EchoServer server([](int) { return true; }, 0, {"second", "third"});
  qfzmq_client client = make_client(server.endpoint(), 1000, 0);
  for (const char* text : {"one", "two"}) {  // the same client serves several requests
    zframe_t* reply = qfzmq_ppp_send_req_get_rep(&client, request(text));
    ASSERT_NE(reply, nullptr);
    EXPECT_EQ(text_of(reply).substr(2), text);
    zframe_destroy(&reply);
  }
  EXPECT_EQ(server.requests(), 2);
  qfzmq_destroy(&client);
}

// A control service that comes up while the client retries is reached by a later attempt: the
// server is started by the client's first reconnect, once the first attempt has failed.
EchoServer* gLateServer = nullptr;
int gLatePort = 0;
zsock_t* start_server_then_connect(const char* endpoint) {
  if (!gLateServer) gLateServer = new EchoServer([](int) { return true; }, gLatePort);
  return zsock_new_req(endpoint);
}
int nobody_there_yet(void*) { return gLateServer ? QFZMQ_KEEP_WAITING : QFZMQ_RETRY_NOW; }

TEST_F(ZmqClientTest, LateServerIsReached) {
  // Claimed across test processes, so no suite running beside this one binds it meanwhile.
  gLatePort = qf::testing::free_port();
  ASSERT_GT(gLatePort, 0);
  qfzmq_client client = make_client("tcp://127.0.0.1:" + std::to_string(gLatePort), kNeverMs, 6);
  client.new_socket = start_server_then_connect;
  client.keep_waiting = nobody_there_yet;
  zframe_t* reply = qfzmq_ppp_send_req_get_rep(&client, request("late"));
  std::unique_ptr<EchoServer> server(gLateServer);
  gLateServer = nullptr;
  ASSERT_NE(server, nullptr);
  ASSERT_GT(server->port(), 0) << "port taken meanwhile";
  EXPECT_EQ(text_of(reply), "1:late");
  zframe_destroy(&reply);
  qfzmq_destroy(&client);
}

// A re-creation that fails leaves the client without a socket; its remaining attempts fail at
// once, and because the type was kept, a later call creates the socket again.
int gWaitsAsked = 0;
int count_waits(void*) {
  ++gWaitsAsked;
  return QFZMQ_KEEP_WAITING;
}

TEST_F(ZmqClientTest, LostSocketIsCreatedAgain) {
  EchoServer server([](int n) { return n > 1; });  // the first request goes unanswered
  qfzmq_client client = make_client(server.endpoint(), 200, 1);
  free(client.endpoint);
  client.endpoint = strdup("bogus://endpoint");  // refused when the socket is created
  // A time-out shorter than the watcher's slice: an attempt that waits asks exactly once.
  client.keep_waiting = count_waits;
  gWaitsAsked = 0;
  EXPECT_EQ(qfzmq_ppp_send_req_get_rep(&client, request()), nullptr);
  EXPECT_EQ(gWaitsAsked, 1) << "only the first attempt waited";
  client.keep_waiting = nullptr;
  EXPECT_EQ(client.socket, nullptr);
  EXPECT_STREQ(client.socket_type, "REQ");

  free(client.endpoint);
  client.endpoint = strdup(server.endpoint().c_str());
  zframe_t* reply = qfzmq_ppp_send_req_get_rep(&client, request("again"));
  EXPECT_EQ(text_of(reply), "2:again");
  zframe_destroy(&reply);
  qfzmq_destroy(&client);
}

TEST_F(ZmqClientTest, ReconnectKeepsTheSocketType) {
  EchoServer server([](int) { return true; });
  struct Case {
    const char* type;
    zsock_t* (*create)(const char*);
    std::string endpoint;
    bool recreated;
  } cases[] = {
      {"REQ", zsock_new_req, server.endpoint(), true},
      {"DEALER", zsock_new_dealer, server.endpoint(), true},
      {"REP", zsock_new_rep, "tcp://127.0.0.1:*", true},
      {"ROUTER", zsock_new_router, "tcp://127.0.0.1:*", true},
      {"PUB", zsock_new_pub, "tcp://127.0.0.1:*", false},
  };
  for (const Case& c : cases) {
    qfzmq_client client{};
    client.endpoint = strdup(c.endpoint.c_str());
    client.socket = c.create(c.endpoint.c_str());
    ASSERT_NE(client.socket, nullptr) << c.type;
    qfzmq_reconnect(&client);
    if (c.recreated) {
      ASSERT_NE(client.socket, nullptr) << c.type;
      EXPECT_STREQ(zsock_type_str(client.socket), c.type);
    } else {
      EXPECT_EQ(client.socket, nullptr) << c.type;
    }
    EXPECT_EQ(qfzmq_destroy(&client), 0);
    EXPECT_EQ(client.endpoint, nullptr);
    EXPECT_EQ(client.socket, nullptr);
  }
  qfzmq_reconnect(nullptr);
}

// The request belongs to the client from the call on; ASan's leak check fails the run otherwise.
TEST_F(ZmqClientTest, RequestIsReleasedOnEveryPath) {
  EXPECT_EQ(qfzmq_ppp_send_req_get_rep(nullptr, request()), nullptr);
  qfzmq_client empty{};
  empty.timeout_ms = 10;
  EXPECT_EQ(qfzmq_ppp_send_req_get_rep(&empty, nullptr), nullptr);
  EXPECT_EQ(qfzmq_ppp_send_req_get_rep(&empty, request()), nullptr);  // no socket, no known type

  EXPECT_EQ(qfzmq_destroy(nullptr), -1);
  empty.endpoint = strdup("tcp://127.0.0.1:1");
  EXPECT_EQ(qfzmq_destroy(&empty), 0);
  EXPECT_EQ(empty.endpoint, nullptr);
}

// A large request given as the caller's memory: every attempt sends the same bytes (no attempt
// consumes them), reconnects make their sockets through the user's function, the memory may go the
// moment the call returns (ASan would see a frame still held by a socket), and the socket of the
// answered attempt is kept for the next request.
TEST_F(ZmqClientTest, CallersMemoryIsSentOnEveryAttemptAndReleasedOnReturn) {
  EchoServer third([](int n) { return n == 3 || n == 4; });
  qfzmq_client client = make_client(third.endpoint(), kNeverMs, 3);
  RetryOnSilence silence(third);
  silence.watch(&client);
  client.new_socket = counted_req;
  gSocketsMade = 0;
  auto body = std::make_unique<std::vector<char>>(size_t{1} << 20);
  for (size_t i = 0; i < body->size(); ++i) (*body)[i] = static_cast<char>('a' + i % 26);
  const std::string expected(body->begin(), body->end());
  const qfzmq_part parts[] = {{body->data(), body->size()}};
  zframe_t* reply = qfzmq_send_parts_get_rep(&client, parts, 1);
  std::fill(body->begin(), body->end(), 'X');
  body.reset();
  EXPECT_EQ(text_of(reply), "3:" + expected);
  zframe_destroy(&reply);
  EXPECT_EQ(gSocketsMade, 2);

  zsock_t* kept = client.socket;
  const char small[] = "again";
  const qfzmq_part next[] = {{small, 5}};
  reply = qfzmq_send_parts_get_rep(&client, next, 1);
  EXPECT_EQ(text_of(reply), "4:again");
  zframe_destroy(&reply);
  EXPECT_EQ(client.socket, kept);
  EXPECT_EQ(third.identities(), 3u);  // three sockets for four requests
  qfzmq_destroy(&client);
  EXPECT_EQ(qfzmq_send_parts_get_rep(nullptr, next, 1), nullptr);
}

}  // namespace
