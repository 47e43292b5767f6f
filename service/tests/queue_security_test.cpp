// The queues of a running control service accept only peers holding the installation's client
// key: rogue workers get no request while every infected object is still reported, and an
// unauthenticated shutdown request changes nothing.
#include "service_fixture.h"

#include <functional>

namespace ctltest {
namespace {

class CtlQueueSecurityTest : public ServiceTest {
 protected:
  // A DEALER to `endpoint` made the way `how` says; nullptr for the installation's own keys gone wrong.
  zsock_t* rogue(const std::string& how, const std::string& endpoint) {
    if (how == "no keys") return zsock_new_dealer(endpoint.c_str());
    zcert_t* server = zcert_load((keys_dir() + "/" + qf::curve::kServerCert).c_str());
    if (server == nullptr) return nullptr;
    zcert_t* mine = nullptr;
    if (how == "made-up key") {
      mine = zcert_new();
    } else {  // another installation's client key
      std::string other = qf::curve::KeysDir(root_);
      std::string error;
      if (!qf::curve::EnsureKeys(other, &error)) return nullptr;
      mine = zcert_load((other + "/" + qf::curve::kClientCert).c_str());
    }
    zsock_t* s = zsock_new(ZMQ_DEALER);
    zcert_apply(mine, s);
    zsock_set_curve_serverkey(s, zcert_public_txt(server));
    zsock_connect(s, "%s", endpoint.c_str());
    zcert_destroy(&mine);
    zcert_destroy(&server);
    return s;
  }
};

TEST_F(CtlQueueSecurityTest, RogueWorkersGetNoRequestWhileInfectedObjectsStayInfected) {
  write_script("scan eicar-* infected QF-Test-Signature\n");
  write_config();
  start_process_mode("mcafee-service", 2);
  ASSERT_TRUE(wait_for_first_worker(hash_));
  ASSERT_TRUE(wait_until([&] { return running_workers() == 2; }, 10000));
  ScanAnswer sentinel = scan("eicar-sentinel.com", "bytes", 1);
  ASSERT_TRUE(sentinel.answered);
  ASSERT_EQ(sentinel.reply.rc, SEA_RC_INFECTED);

  // Rogue workers announce themselves over and over and take whatever comes.
  std::atomic<bool> stop{false};
  std::atomic<int> received{0};
  std::vector<std::thread> rogues;
  const std::string backend = "tcp://127.0.0.1:" + std::to_string(worker_port());
  for (const char* how : {"no keys", "made-up key", "another installation's key"}) {
    zsock_t* s = rogue(how, backend);
    ASSERT_NE(s, nullptr) << how;
    rogues.emplace_back([s, &stop, &received]() mutable {
      zpoller_t* poller = zpoller_new(s, nullptr);
      while (!stop) {
        zframe_t* ready = zframe_new(&PPP_READY, 1);
        if (zframe_send(&ready, s, ZFRAME_DONTWAIT) != 0) zframe_destroy(&ready);
        if (zpoller_wait(poller, 50) == s) {
          zmsg_t* msg = zmsg_recv(s);
          ++received;
          zmsg_destroy(&msg);
        }
      }
      zpoller_destroy(&poller);
      zsock_set_linger(s, 0);
      zsock_destroy(&s);
    });
  }

  int infected = 0, answered = 0;
  constexpr int kScans = 300;
  for (int i = 0; i < kScans; ++i) {
    ScanAnswer a = scan("eicar-" + std::to_string(i) + ".com", "X5O!P%@AP", static_cast<uint32_t>(100 + i), 5000, 1);
    answered += a.answered;
    infected += a.answered && a.reply.rc == SEA_RC_INFECTED;
  }
  stop = true;
  for (std::thread& t : rogues) t.join();
  EXPECT_EQ(answered, kScans);
  EXPECT_EQ(infected, kScans);
  EXPECT_EQ(received.load(), 0);
  EXPECT_TRUE(trace_has("Refused connection from 127.0.0.1")) << trace();
}

TEST_F(CtlQueueSecurityTest, UnauthenticatedShutdownChangesNothing) {
  write_script("scan eicar-* infected QF-Test-Signature\n");
  write_config();
  qf::testing::ChildProcess& service = start_process_mode("mcafee-service", 2);
  ASSERT_TRUE(wait_for_first_worker(hash_));
  ASSERT_TRUE(wait_until([&] { return running_workers() == 2; }, 10000));

  CtlControlMessage shutdown{0, CTL_SHUTDOWN, 5};
  const std::string request(reinterpret_cast<const char*>(&shutdown), sizeof shutdown);
  EXPECT_EQ(control(request, 1500, /*authenticated=*/false), "");

  // The next scan is served at once by the same workers.
  ScanAnswer a = scan("eicar-after.com", "bytes", 2, 2000, 0);
  ASSERT_TRUE(a.answered);
  EXPECT_EQ(a.reply.rc, SEA_RC_INFECTED);
  EXPECT_EQ(running_workers(), 2);
  EXPECT_EQ(started_workers().size(), 2u);
  EXPECT_TRUE(running(service.pid()));

  // The same request with the installation's key is obeyed, so the refusal above was the key's.
  std::string reply = control(request);
  ASSERT_EQ(reply.size(), sizeof(CtlControlReply));
  CtlControlReply r;
  std::memcpy(&r, reply.data(), sizeof r);
  EXPECT_STREQ(r.text, "OK");
  EXPECT_TRUE(wait_until([&] { return running_workers() == 0; }, 30000));
}

TEST_F(CtlQueueSecurityTest, UnreadableKeysEndTheStartWithTheFileNamed) {
  write_config();
  // A key directory whose server secret cannot be read: the service must not run on in plain text.
  std::string error;
  ASSERT_TRUE(qf::curve::EnsureKeys(keys_dir(), &error)) << error;
  const std::string secret = keys_dir() + "/" + qf::curve::kServerCert + "_secret";
  ASSERT_EQ(unlink(secret.c_str()), 0);
  std::filesystem::create_directory(secret);  // in the way of a new one
  create_client_semaphores(hash_);
  start_heartbeats(hash_);
  EXPECT_EQ(start(process_arguments("mcafee-service", 1)).wait_exit(10000), 255);
  EXPECT_TRUE(trace_has("Queue keys unusable: cannot read key file " + secret + ": not a regular file")) << trace();
  EXPECT_TRUE(started_workers().empty());
}

}  // namespace
}  // namespace ctltest
