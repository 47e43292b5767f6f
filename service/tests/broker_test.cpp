// The broker thread against fake clients (REQ) and fake workers (DEALER) on loopback: the frames
// each side sees, least-recently-ready dispatch, heartbeats, expiry on a clock the test drives,
// and what happens to requests when no worker is ready.
#include <czmq.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "broker.h"
#include "runtime/wire.h"

namespace {

const int kQuietCzmq = (zsys_handler_set(nullptr), 0);

constexpr int kExpiryMs = 3000;

struct Frames {
  std::vector<std::string> parts;
  size_t size() const { return parts.size(); }
};

Frames to_frames(zmsg_t* msg) {
  Frames f;
  for (zframe_t* fr = zmsg_first(msg); fr != nullptr; fr = zmsg_next(msg)) {
    f.parts.emplace_back(reinterpret_cast<const char*>(zframe_data(fr)), zframe_size(fr));
  }
  return f;
}

class CtlBrokerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    CtlBrokerArgs args;
    args.frontend = "tcp://127.0.0.1:*";
    args.backend = "tcp://127.0.0.1:*";
    args.heartbeat_ms = 40;
    args.expiry_ms = kExpiryMs;
    args.clock = [this] { return now_.load(); };
    std::string error;
    broker_ = CtlBrokerThread::Start(args, &error);
    ASSERT_NE(broker_, nullptr) << error;
  }
  void TearDown() override {
    for (zsock_t*& s : sockets_) {
      zsock_destroy(&s);
    }
    broker_.reset();
  }

  // Waits for what must come (a reply, a handed-out request) are far longer than loopback needs;
  // only a failing run waits them out.
  zsock_t* track(zsock_t* s) {
    zsock_set_rcvtimeo(s, 10000);
    zsock_set_sndtimeo(s, 10000);
    sockets_.push_back(s);
    return s;
  }
  zsock_t* worker() { return track(zsock_new_dealer(broker_->backend().c_str())); }
  zsock_t* client() { return track(zsock_new_req(broker_->frontend().c_str())); }

  static void signal(zsock_t* worker, uint8_t byte) {
    zframe_t* f = zframe_new(&byte, 1);
    ASSERT_EQ(zframe_send(&f, worker, 0), 0);
  }

  static bool is_heartbeat(const Frames& f) { return f.size() == 1 && f.parts[0] == std::string(1, PPP_HEARTBEAT); }

  // Hands each message a worker receives within `ms` to `take` until it returns true.
  template <class Take>
  static void receive_for(zsock_t* worker, int ms, Take take) {
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    zsock_set_rcvtimeo(worker, 20);
    while (std::chrono::steady_clock::now() < until) {
      zmsg_t* msg = zmsg_recv(worker);
      if (msg == nullptr) {
        continue;
      }
      Frames f = to_frames(msg);
      zmsg_destroy(&msg);
      if (take(std::move(f))) {
        return;
      }
    }
  }

  // The next message that is not a broker heartbeat; empty when none came in time.
  static Frames receive_request(zsock_t* worker, int timeout_ms = 10000) {
    Frames request;
    receive_for(worker, timeout_ms, [&request](Frames f) {
      if (is_heartbeat(f)) {
        return false;
      }
      request = std::move(f);
      return true;
    });
    return request;
  }

  // Counts the broker heartbeats a worker receives in `ms`.
  static int count_heartbeats(zsock_t* worker, int ms) {
    int beats = 0;
    receive_for(worker, ms, [&beats](const Frames& f) {
      beats += is_heartbeat(f) ? 1 : 0;
      return false;
    });
    return beats;
  }

  // True once `beats` broker heartbeats reached the worker, which the broker sends only to the
  // workers on its ready list; false when they did not come within ten seconds.
  static bool heartbeats_come(zsock_t* worker, int beats = 1) {
    int seen = 0;
    receive_for(worker, 10000, [&seen, beats](const Frames& f) {
      seen += is_heartbeat(f) ? 1 : 0;
      return seen >= beats;
    });
    return seen >= beats;
  }

  // True once no heartbeat has reached the worker for 200 ms (several heartbeat periods); false
  // when they still came after ten seconds.
  static bool heartbeats_stop(zsock_t* worker) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (count_heartbeats(worker, 200) > 0) {
      if (std::chrono::steady_clock::now() > until) {
        return false;
      }
    }
    return true;
  }

  // Says READY for the worker and waits until the broker has put it on its ready list, so that
  // the order of the workers' READYs is the order of the list.
  static bool ready(zsock_t* worker) {
    signal(worker, PPP_READY);
    return heartbeats_come(worker);
  }

  // The first of `workers` that is handed a request within ten seconds, with the request; nullptr
  // when none is.
  static zsock_t* receive_request_at_any(const std::vector<zsock_t*>& workers, Frames* request) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < until) {
      for (zsock_t* w : workers) {
        *request = receive_request(w, 20);
        if (request->size() > 0) {
          return w;
        }
      }
    }
    return nullptr;
  }

  static void send_request(zsock_t* client, const std::string& record, const std::string* data) {
    zmsg_t* msg = zmsg_new();
    zmsg_addmem(msg, record.data(), record.size());
    if (data != nullptr) {
      zmsg_addmem(msg, data->data(), data->size());
    }
    ASSERT_EQ(zmsg_send(&msg, client), 0);
  }

  // Answers a request the way a worker does: client identity, empty, record; then READY.
  static void reply(zsock_t* worker, const Frames& request, const std::string& record) {
    ASSERT_GE(request.size(), 4u);
    zmsg_t* msg = zmsg_new();
    zmsg_addmem(msg, request.parts[1].data(), request.parts[1].size());
    zmsg_addmem(msg, nullptr, 0);
    zmsg_addmem(msg, record.data(), record.size());
    ASSERT_EQ(zmsg_send(&msg, worker), 0);
  }

  static std::string receive_reply(zsock_t* client) {
    zmsg_t* msg = zmsg_recv(client);
    if (msg == nullptr) {
      return "<none>";
    }
    Frames f = to_frames(msg);
    zmsg_destroy(&msg);
    return f.size() == 1 ? f.parts[0] : "<frames>";
  }

  // Lets the broker take in a message whose effect the test cannot see yet (a second READY, a
  // heartbeat, a client gone): two heartbeat periods, where loopback needs a fraction of one.
  static void settle() { std::this_thread::sleep_for(std::chrono::milliseconds(100)); }

  std::atomic<int64_t> now_{1000000};
  std::unique_ptr<CtlBrokerThread> broker_;
  std::vector<zsock_t*> sockets_;
};

TEST_F(CtlBrokerTest, FramesOfAScanAndOfAnInitRequest) {
  zsock_t* w = worker();
  zsock_t* c = client();
  ASSERT_TRUE(ready(w));

  std::string record(SEA_SCAN_REQUEST_SIZE, 'r');
  std::string data = "object bytes";
  send_request(c, record, &data);
  Frames got = receive_request(w);
  ASSERT_EQ(got.size(), 5u);
  EXPECT_EQ(got.parts[0], "");
  EXPECT_FALSE(got.parts[1].empty());
  EXPECT_EQ(got.parts[1][0], '\0') << "a generated client identity begins with a zero byte";
  EXPECT_EQ(got.parts[2], "");
  EXPECT_EQ(got.parts[3], record);
  EXPECT_EQ(got.parts[4], data);

  std::string answer(sizeof(SeaReply), 'a');
  reply(w, got, answer);
  EXPECT_EQ(receive_reply(c), answer) << "the client receives the reply record alone";

  signal(w, PPP_READY);
  std::string init(SEA_INIT_REQUEST_SIZE, '\0');
  send_request(c, init, nullptr);
  got = receive_request(w);
  ASSERT_EQ(got.size(), 4u) << "an INIT request has no data frame";
  EXPECT_EQ(got.parts[3], init);
  std::string init_answer(sizeof(SeaInitReply), 'i');
  reply(w, got, init_answer);
  EXPECT_EQ(receive_reply(c), init_answer);
}

TEST_F(CtlBrokerTest, RepliesReachTheirOwnClients) {
  zsock_t* w1 = worker();
  zsock_t* w2 = worker();
  zsock_t* c1 = client();
  zsock_t* c2 = client();
  ASSERT_TRUE(ready(w1));
  ASSERT_TRUE(ready(w2));
  std::string r1 = "request one", r2 = "request two";
  send_request(c1, r1, &r1);
  Frames f1 = receive_request(w1);
  send_request(c2, r2, &r2);
  Frames f2 = receive_request(w2);
  ASSERT_EQ(f1.size(), 5u);
  ASSERT_EQ(f2.size(), 5u);
  // Answered in the opposite order.
  reply(w2, f2, "answer two");
  reply(w1, f1, "answer one");
  EXPECT_EQ(receive_reply(c1), "answer one");
  EXPECT_EQ(receive_reply(c2), "answer two");
}

TEST_F(CtlBrokerTest, RequestWithoutReadyWorkerWaitsForTheFirstReady) {
  zsock_t* c = client();
  zsock_t* w = worker();
  std::string record = "early request";
  send_request(c, record, &record);
  settle();
  EXPECT_EQ(receive_request(w, 300).size(), 0u) << "nothing is handed out before a worker is ready";
  signal(w, PPP_READY);
  Frames got = receive_request(w);
  ASSERT_EQ(got.size(), 5u);
  EXPECT_EQ(got.parts[3], record);
}

TEST_F(CtlBrokerTest, DispatchFollowsTheOrderOfReadiness) {
  zsock_t* a = worker();
  zsock_t* b = worker();
  zsock_t* c = worker();
  zsock_t* cl = client();
  for (zsock_t* w : {a, b, c}) {
    ASSERT_TRUE(ready(w));
  }
  std::vector<zsock_t*> order;
  for (int i = 0; i < 3; ++i) {
    std::string r = "r" + std::to_string(i);
    send_request(cl, r, &r);
    // Whoever got it answers at once, so the REQ client can send the next one.
    Frames f;
    zsock_t* w = receive_request_at_any({a, b, c}, &f);
    ASSERT_NE(w, nullptr);
    ASSERT_EQ(f.size(), 5u);
    order.push_back(w);
    reply(w, f, "ok");
    EXPECT_EQ(receive_reply(cl), "ok");
  }
  EXPECT_EQ(order, (std::vector<zsock_t*>{a, b, c}));
}

TEST_F(CtlBrokerTest, SecondReadyMovesTheWorkerToTheTailWithoutASecondEntry) {
  zsock_t* a = worker();
  zsock_t* b = worker();
  zsock_t* c1 = client();
  zsock_t* c2 = client();
  zsock_t* c3 = client();
  ASSERT_TRUE(ready(a));
  ASSERT_TRUE(ready(b));
  signal(a, PPP_READY);
  settle();
  std::string r = "x";
  send_request(c1, r, &r);
  EXPECT_EQ(receive_request(b).size(), 5u) << "b is now the oldest ready worker";
  send_request(c2, r, &r);
  EXPECT_EQ(receive_request(a).size(), 5u);
  send_request(c3, r, &r);
  EXPECT_EQ(receive_request(a, 300).size(), 0u) << "a had one entry only";
  EXPECT_EQ(receive_request(b, 300).size(), 0u);
}

TEST_F(CtlBrokerTest, ReadyWorkersGetHeartbeats) {
  zsock_t* listed = worker();
  zsock_t* unlisted = worker();
  signal(unlisted, PPP_HEARTBEAT);  // a heartbeat alone does not make a worker ready
  signal(listed, PPP_READY);
  EXPECT_TRUE(heartbeats_come(listed, 3)) << "one heartbeat per period";
  EXPECT_EQ(count_heartbeats(unlisted, 200), 0);
}

TEST_F(CtlBrokerTest, SilentReadyWorkerExpiresAndOnlyReadyBringsItBack) {
  zsock_t* w = worker();
  zsock_t* c = client();
  ASSERT_TRUE(ready(w));
  now_ += kExpiryMs - 1;
  count_heartbeats(w, 100);  // those sent before the clock moved
  EXPECT_TRUE(heartbeats_come(w)) << "one millisecond before its expiry the worker is listed";
  now_ += 1;
  // A heartbeat tick sends its last heartbeat, then purges the worker.
  EXPECT_TRUE(heartbeats_stop(w)) << "an expired worker gets no heartbeats";

  std::string r = "after expiry";
  send_request(c, r, &r);
  signal(w, PPP_HEARTBEAT);
  EXPECT_EQ(receive_request(w, 300).size(), 0u) << "a heartbeat does not bring an expired worker back";
  signal(w, PPP_READY);
  Frames got = receive_request(w);
  ASSERT_EQ(got.size(), 5u) << "the queued request goes to the worker once it is ready again";
  EXPECT_EQ(got.parts[3], r);
}

TEST_F(CtlBrokerTest, HeartbeatRefreshesTheExpiry) {
  zsock_t* w = worker();
  zsock_t* c = client();
  ASSERT_TRUE(ready(w));
  now_ += kExpiryMs - 500;
  signal(w, PPP_HEARTBEAT);
  settle();
  now_ += 1000;  // past the first expiry, within the refreshed one
  settle();
  std::string r = "still listed";
  send_request(c, r, &r);
  EXPECT_EQ(receive_request(w).size(), 5u);
}

TEST_F(CtlBrokerTest, BusyWorkerIsNotExpired) {
  zsock_t* w = worker();
  zsock_t* c = client();
  ASSERT_TRUE(ready(w));
  std::string r = "long scan";
  send_request(c, r, &r);
  Frames f = receive_request(w);
  ASSERT_EQ(f.size(), 5u);
  now_ += 10 * kExpiryMs;
  settle();
  reply(w, f, "done");
  EXPECT_EQ(receive_reply(c), "done");
  signal(w, PPP_READY);
  send_request(c, r, &r);
  EXPECT_EQ(receive_request(w).size(), 5u);
}

TEST_F(CtlBrokerTest, RequestArrivingAfterEveryWorkerExpiredStaysQueued) {
  zsock_t* w1 = worker();
  zsock_t* c = client();
  ASSERT_TRUE(ready(w1));
  // Expired on the clock, but no heartbeat tick has purged it yet when the request comes: the
  // broker must not take the request off the socket and drop it.
  now_ += kExpiryMs;
  std::string r = "must not be lost";
  send_request(c, r, &r);
  settle();
  zsock_t* w2 = worker();
  signal(w2, PPP_READY);
  Frames got = receive_request(w2);
  ASSERT_EQ(got.size(), 5u);
  EXPECT_EQ(got.parts[3], r);
}

TEST_F(CtlBrokerTest, ReplyForAGoneClientIsDroppedAndTheBrokerGoesOn) {
  zsock_t* w = worker();
  zsock_t* gone = client();
  ASSERT_TRUE(ready(w));
  std::string r = "orphan";
  send_request(gone, r, &r);
  Frames f = receive_request(w);
  ASSERT_EQ(f.size(), 5u);
  zsock_destroy(&sockets_.back());
  sockets_.pop_back();
  settle();
  reply(w, f, "nobody listens");
  signal(w, PPP_READY);

  zsock_t* c = client();
  send_request(c, r, &r);
  Frames next = receive_request(w);
  ASSERT_EQ(next.size(), 5u);
  reply(w, next, "answer");
  EXPECT_EQ(receive_reply(c), "answer");
}

// A worker socket with the identity real workers use ("SEA-<pid>-<n>"), which the broker tracks.
zsock_t* named_worker(const std::string& endpoint, int pid) {
  zsock_t* s = zsock_new(ZMQ_DEALER);
  zsock_set_identity(s, (std::string(PPP_WORKER_IDENTITY_PREFIX) + std::to_string(pid) + "-1").c_str());
  zsock_connect(s, "%s", endpoint.c_str());
  return s;
}

std::string scan_record(uint32_t job, const char* object) {
  SeaRequest r;
  std::memset(&r, 0, sizeof r);
  r.mtype = SEA_MSG_REQUEST;
  r.action = static_cast<int32_t>(SeaAction::SCAN_BUFFER);
  r.JobID = job;
  std::snprintf(r.Object, sizeof r.Object, "%s", object);
  return std::string(reinterpret_cast<const char*>(&r), sizeof r);
}

// A client that gave up and sent its request again does not get a second worker for it: the
// worker that has it already answers the retry, even when its answer came after the client had
// gone. Requests that only look alike (another job, or no job id as the engine start) each get
// their own worker.
TEST_F(CtlBrokerTest, RetryOfARequestGetsTheAnswerOfTheWorkerThatHasIt) {
  zsock_t* w1 = track(named_worker(broker_->backend(), 4101));
  zsock_t* w2 = track(named_worker(broker_->backend(), 4102));
  ASSERT_TRUE(ready(w1));
  ASSERT_TRUE(ready(w2));
  const std::string big(3 * 4096 + 5, 'z');  // both ends of the data belong to the key

  // A retry while the first worker still scans.
  const std::string doomed = scan_record(42, "zeros.zip");
  zsock_t* first = client();
  send_request(first, doomed, &big);
  Frames at_w1 = receive_request(w1);
  ASSERT_EQ(at_w1.size(), 5u);
  zsock_destroy(&sockets_.back());  // the client gives up
  sockets_.pop_back();
  zsock_t* retry = client();
  send_request(retry, doomed, &big);
  EXPECT_EQ(receive_request(w2, 500).size(), 0u) << "no second worker for the same request";
  // w2 is ready all the same: another job with the same object goes to it at once.
  zsock_t* other = client();
  const std::string other_job = scan_record(43, "zeros.zip");
  send_request(other, other_job, &big);
  Frames at_w2 = receive_request(w2);
  ASSERT_EQ(at_w2.size(), 5u);
  EXPECT_EQ(at_w2.parts[3], other_job);
  reply(w1, at_w1, "verdict 42");
  EXPECT_EQ(receive_reply(retry), "verdict 42") << "the retry gets the first worker's answer";
  reply(w2, at_w2, "verdict 43");
  EXPECT_EQ(receive_reply(other), "verdict 43");

  // A retry that comes after the answer: the answer was kept for it.
  ASSERT_TRUE(ready(w1));
  ASSERT_TRUE(ready(w2));
  const std::string late = scan_record(44, "late.doc");
  zsock_t* gone = client();
  send_request(gone, late, &big);
  Frames got;
  zsock_t* answering = receive_request_at_any({w1, w2}, &got);
  ASSERT_EQ(got.size(), 5u);
  zsock_destroy(&sockets_.back());
  sockets_.pop_back();
  settle();
  reply(answering, got, "verdict 44");
  settle();
  zsock_t* again = client();
  send_request(again, late, &big);
  EXPECT_EQ(receive_reply(again), "verdict 44");
  EXPECT_EQ(receive_request(w1, 300).size() + receive_request(w2, 300).size(), 0u);

  // Same bytes but no job id (as the engine start of two processes at once): two workers.
  ASSERT_TRUE(ready(w1));
  ASSERT_TRUE(ready(w2));
  const std::string no_job = scan_record(0, "bench.bin");
  zsock_t* a = client();
  zsock_t* b = client();
  send_request(a, no_job, &big);
  send_request(b, no_job, &big);
  Frames fa = receive_request(w1);
  Frames fb = receive_request(w2);
  ASSERT_EQ(fa.size(), 5u);
  ASSERT_EQ(fb.size(), 5u);
  reply(w1, fa, "one");
  reply(w2, fb, "two");
  std::set<std::string> answers{receive_reply(a), receive_reply(b)};
  EXPECT_EQ(answers, (std::set<std::string>{"one", "two"}));
}

// A worker socket under the identity a worker gives the `socket`-th socket of its connection.
zsock_t* worker_socket(const std::string& endpoint, int pid, int socket) {
  zsock_t* s = zsock_new(ZMQ_DEALER);
  const std::string identity =
      std::string(PPP_WORKER_IDENTITY_PREFIX) + std::to_string(pid) + "-1-" + std::to_string(socket);
  zsock_set_identity(s, identity.c_str());
  zsock_connect(s, "%s", endpoint.c_str());
  return s;
}

// A worker that announces itself ready while it holds a request has lost that request (it answers
// before it is ready again): on a new socket, because the old connection took the request along,
// or on the same one, because its reply could not be sent. Its client hears so at once and sends
// the request again; that goes to the other worker, the old socket gets nothing more, and the
// lost request's late answer never reaches the client that asks next.
class CtlBrokerReadyAgain : public CtlBrokerTest, public ::testing::WithParamInterface<bool> {};

TEST_P(CtlBrokerReadyAgain, GivesTheRequestItHeldBackAtOnce) {
  const bool new_socket = GetParam();
  zsock_t* w1 = track(worker_socket(broker_->backend(), 4301, 1));
  zsock_t* w2 = track(worker_socket(broker_->backend(), 4302, 1));
  ASSERT_TRUE(ready(w1));
  ASSERT_TRUE(ready(w2));
  const std::string big(64 * 1024, 'b');
  const std::string job = scan_record(51, "big.bin");
  zsock_t* first = client();
  send_request(first, job, &big);
  Frames held = receive_request(w1);
  ASSERT_EQ(held.size(), 5u);

  zsock_t* back = new_socket ? track(worker_socket(broker_->backend(), 4301, 2)) : w1;
  const auto asked = std::chrono::steady_clock::now();
  signal(back, PPP_READY);
  EXPECT_EQ(receive_reply(first), "") << "an empty reply: the request was given up";
  // Nothing else would ever give it back: the test's clock lets no worker expire.
  EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(5)) << "at once";

  // The client sends it again on a new socket, as the request client does.
  zsock_t* again = client();
  send_request(again, job, &big);
  Frames at_w2 = receive_request(w2);
  ASSERT_EQ(at_w2.size(), 5u) << "the resent request goes to a live worker";
  EXPECT_EQ(at_w2.parts[3], job);
  reply(w2, at_w2, "verdict from w2");
  EXPECT_EQ(receive_reply(again), "verdict from w2");
  if (new_socket) {
    EXPECT_EQ(receive_request(w1, 300).size(), 0u) << "nothing more for the old socket";
  }

  // The first worker's late answer to the lost request is never taken for the next answer.
  reply(w1, held, "late verdict");
  signal(w2, PPP_READY);
  settle();
  const std::string next = scan_record(61, "next.bin");
  send_request(again, next, &big);
  Frames got;
  zsock_t* answering = receive_request_at_any({back, w2}, &got);
  ASSERT_EQ(got.size(), 5u);
  reply(answering, got, "verdict of the next job");
  EXPECT_EQ(receive_reply(again), "verdict of the next job");
}

INSTANTIATE_TEST_SUITE_P(SocketOfTheReady, CtlBrokerReadyAgain, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? "NewSocket" : "SameSocket";
                         });

// A retry is bound to the worker that holds its request only while that worker has not come back
// ready: then the retry is given back at once too, and the next one goes to the other worker.
TEST_F(CtlBrokerTest, RetryBoundToAWorkerThatComesBackIsGivenBackAtOnce) {
  zsock_t* w1 = track(worker_socket(broker_->backend(), 4501, 1));
  zsock_t* w2 = track(worker_socket(broker_->backend(), 4502, 1));
  ASSERT_TRUE(ready(w1));
  ASSERT_TRUE(ready(w2));
  const std::string big(16 * 1024, 'r');
  const std::string job = scan_record(71, "slow.bin");
  zsock_t* first = client();
  send_request(first, job, &big);
  ASSERT_EQ(receive_request(w1).size(), 5u);
  zsock_destroy(&sockets_.back());  // the client's time-out: it gives up and sends again
  sockets_.pop_back();
  zsock_t* retry = client();
  send_request(retry, job, &big);
  EXPECT_EQ(receive_request(w2, 300).size(), 0u) << "the retry waits for the worker that has the request";

  zsock_t* back = track(worker_socket(broker_->backend(), 4501, 2));
  signal(back, PPP_READY);
  EXPECT_EQ(receive_reply(retry), "");
  zsock_t* third = client();
  send_request(third, job, &big);
  Frames at_w2 = receive_request(w2);
  ASSERT_EQ(at_w2.size(), 5u);
  reply(w2, at_w2, "verdict 71");
  EXPECT_EQ(receive_reply(third), "verdict 71");
}

// While the only worker scans, the client gives up twice; its retries wait in the scan queue. The
// reply, kept because its client had gone, is not spent on the first retry, whose client has gone
// as well: the retry that still waits gets it, and the worker is not given the job a second time.
TEST_F(CtlBrokerTest, KeptReplyWaitsForTheRetryThatIsStillThere) {
  zsock_t* w = track(worker_socket(broker_->backend(), 4701, 1));
  ASSERT_TRUE(ready(w));
  const std::string big(8 * 1024, 'k');
  const std::string job = scan_record(81, "busy.bin");
  zsock_t* first = client();
  send_request(first, job, &big);
  Frames held = receive_request(w);
  ASSERT_EQ(held.size(), 5u);
  for (int gone = 0; gone < 2; ++gone) {
    zsock_destroy(&sockets_.back());
    sockets_.pop_back();
    zsock_t* retry = client();
    send_request(retry, job, &big);
    settle();
  }
  zsock_t* waiting = sockets_.back();
  reply(w, held, "verdict 81");
  signal(w, PPP_READY);
  EXPECT_EQ(receive_reply(waiting), "verdict 81");
  EXPECT_EQ(receive_request(w, 300).size(), 0u) << "the job was handed out again";
}

// A worker of the service that the broker forgot while it waited (its heartbeats came late) is
// listed again by its next heartbeat, since it holds no request; a worker that holds one is not,
// whatever it sends before its reply.
TEST_F(CtlBrokerTest, ForgottenWaitingWorkerComesBackWithItsHeartbeat) {
  zsock_t* idle = track(worker_socket(broker_->backend(), 4801, 1));
  zsock_t* busy = track(worker_socket(broker_->backend(), 4802, 1));
  ASSERT_TRUE(ready(busy));
  zsock_t* first = client();
  const std::string big(1024, 'h');
  const std::string held_job = scan_record(91, "held.bin");
  send_request(first, held_job, &big);
  Frames held = receive_request(busy);
  ASSERT_EQ(held.size(), 5u);

  ASSERT_TRUE(ready(idle));
  now_ += kExpiryMs;
  // The next heartbeat tick forgets the idle worker.
  ASSERT_TRUE(heartbeats_stop(idle)) << "the idle worker is forgotten";

  zsock_t* second = client();
  const std::string next_job = scan_record(92, "next.bin");
  send_request(second, next_job, &big);
  signal(busy, PPP_HEARTBEAT);
  EXPECT_EQ(receive_request(busy, 300).size(), 0u) << "a worker that holds a request is not listed again";
  signal(idle, PPP_HEARTBEAT);
  Frames got = receive_request(idle);
  ASSERT_EQ(got.size(), 5u) << "the waiting worker takes the queued request";
  EXPECT_EQ(got.parts[3], next_job);
  reply(idle, got, "verdict 92");
  EXPECT_EQ(receive_reply(second), "verdict 92");
  reply(busy, held, "verdict 91");
  EXPECT_EQ(receive_reply(first), "verdict 91");
}

TEST_F(CtlBrokerTest, MalformedWorkerMessagesAreIgnored) {
  zsock_t* w = worker();
  zsock_t* c = client();
  zmsg_t* empty_frame = zmsg_new();
  zmsg_addmem(empty_frame, nullptr, 0);
  ASSERT_EQ(zmsg_send(&empty_frame, w), 0);
  signal(w, PPP_READY);
  std::string r = "after junk";
  send_request(c, r, &r);
  EXPECT_EQ(receive_request(w).size(), 5u);
}

// A control service takes on only its own workers: the READY of a worker of an earlier service on
// the same ports (another process), or of a socket that names no process, is ignored, and
// requests wait for a worker of its own.
TEST(CtlBrokerOwnWorkers, ReadyOfAForeignWorkerIsIgnored) {
  CtlBrokerArgs args;
  args.frontend = "tcp://127.0.0.1:*";
  args.backend = "tcp://127.0.0.1:*";
  std::vector<int> asked;
  args.accepts_worker = [&asked](int pid) {
    asked.push_back(pid);
    return pid == 4601;
  };
  std::string error;
  std::unique_ptr<CtlBrokerThread> broker = CtlBrokerThread::Start(args, &error);
  ASSERT_NE(broker, nullptr) << error;
  auto dealer = [](zsock_t* s) {
    zsock_set_rcvtimeo(s, 300);
    return s;
  };
  zsock_t* foreign = dealer(worker_socket(broker->backend(), 4602, 1));
  zsock_t* unnamed = dealer(zsock_new_dealer(broker->backend().c_str()));
  zsock_t* own = dealer(worker_socket(broker->backend(), 4601, 1));
  zsock_t* client = zsock_new_req(broker->frontend().c_str());
  zsock_set_rcvtimeo(client, 3000);
  const uint8_t ready = PPP_READY;
  for (zsock_t* w : {foreign, unnamed}) {
    zframe_t* f = zframe_new(&ready, 1);
    ASSERT_EQ(zframe_send(&f, w, 0), 0);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  ASSERT_EQ(zstr_send(client, "scan me"), 0);
  for (zsock_t* w : {foreign, unnamed}) {
    zmsg_t* got = zmsg_recv(w);
    EXPECT_EQ(got, nullptr) << "a worker that is not this service's got a request";
    zmsg_destroy(&got);
  }
  zframe_t* f = zframe_new(&ready, 1);
  ASSERT_EQ(zframe_send(&f, own, 0), 0);
  zsock_set_rcvtimeo(own, 3000);
  zmsg_t* request = zmsg_recv(own);
  ASSERT_NE(request, nullptr) << "the service's own worker gets the waiting request";
  EXPECT_EQ(zmsg_size(request), 4u);
  zmsg_destroy(&request);
  // Asked once per process, never for a socket without a process in its name.
  EXPECT_EQ(asked, (std::vector<int>{4602, 4601}));
  for (zsock_t* s : {foreign, unnamed, own, client}) zsock_destroy(&s);
}

TEST(CtlBrokerBind, EndpointInUseIsReportedToTheStarter) {
  CtlBrokerArgs args;
  args.frontend = "tcp://127.0.0.1:*";
  args.backend = "tcp://127.0.0.1:*";
  std::string error;
  std::unique_ptr<CtlBrokerThread> first = CtlBrokerThread::Start(args, &error);
  ASSERT_NE(first, nullptr) << error;

  struct Case {
    std::string frontend, backend;
  } cases[] = {
      {first->frontend(), "tcp://127.0.0.1:*"},
      {"tcp://127.0.0.1:*", first->backend()},
      {"tcp://no-such-host.invalid:1", "tcp://127.0.0.1:*"},
  };
  for (const Case& c : cases) {
    CtlBrokerArgs taken = args;
    taken.frontend = c.frontend;
    taken.backend = c.backend;
    error.clear();
    EXPECT_EQ(CtlBrokerThread::Start(taken, &error), nullptr) << c.frontend << " " << c.backend;
    EXPECT_NE(error.find("cannot bind"), std::string::npos) << error;
  }
}

}  // namespace
