// icap-service in process mode: it reads no configuration and serves on the default queue ports,
// and at its end it stops its workers itself.
#include "service_fixture.h"

namespace ctltest {
namespace {

class CtlIcapProcessModeTest : public ServiceTest {
 protected:
  void SetUp() override {
    ServiceTest::SetUp();
    port_ = qf::names::kDefaultScanQueuePort;  // the ports it binds whatever the configuration says
  }
};

TEST_F(CtlIcapProcessModeTest, ServesOnTheDefaultPortsAndStopsItsWorkersAtTheEnd) {
  write_script("scan eicar* infected QF-Test-Signature\n");
  std::ofstream(install_ + "/" + qf::names::kConfigFile)
      << "[INIT]\nSCAN_QUEUE_PORT = 1\nWORKER_QUEUE_PORT = 2\nCONTROL_QUEUE_PORT = 3\n";
  qf::testing::ChildProcess& service = start_process_mode("icap-service", 2);
  ASSERT_TRUE(wait_for_first_worker(hash_));
  ScanAnswer infected = scan("eicar.com", "x", 1);
  ASSERT_TRUE(infected.answered);
  EXPECT_EQ(infected.reply.rc, SEA_RC_INFECTED);
  ScanAnswer clean = scan("doc.txt", "x", 2);
  ASSERT_TRUE(clean.answered);
  EXPECT_EQ(clean.reply.rc, SEA_RC_OK);

  // The server list of the command line reaches the workers whole.
  for (auto& [slot, pid] : started_workers()) {
    EXPECT_NE(marker(slot, pid).find("\nnone\n"), std::string::npos) << marker(slot, pid);
  }
  ASSERT_TRUE(wait_until([&] { return running_workers() == 2; }, 5000));
  stop_heartbeats();
  EXPECT_EQ(service.wait_exit(10000), 0);
  // icap-service kills its workers; they do not wait to notice their parent is gone.
  EXPECT_EQ(running_workers(), 0);
}

}  // namespace
}  // namespace ctltest
