// icap-service in process mode: it serves on the queue address and ports of the configuration, as
// the other services and its clients do, whoever holds the default ones; at its end it stops its
// workers itself.
#include "service_fixture.h"

namespace ctltest {
namespace {

class CtlIcapProcessModeTest : public ServiceTest {};

TEST_F(CtlIcapProcessModeTest, ServesOnTheConfiguredPortsBesideAnotherInstallationAndStopsItsWorkersAtTheEnd) {
  // Another installation on the machine serves on the default ports.
  qf::testing::PortHolder defaults(qf::names::kDefaultScanQueuePort, 3);
  ASSERT_TRUE(defaults.all_taken());
  write_script("scan eicar* infected QF-Test-Signature\n");
  write_config();
  qf::testing::ChildProcess& service = start_process_mode("icap-service", 2);
  ASSERT_TRUE(wait_for_first_worker(hash_));
  EXPECT_TRUE(trace_has("Scan Queue: tcp://127.0.0.1:" + std::to_string(scan_port())));
  EXPECT_TRUE(trace_has("Worker Queue: tcp://127.0.0.1:" + std::to_string(worker_port())));
  EXPECT_TRUE(trace_has("Control Queue: tcp://127.0.0.1:" + std::to_string(control_port())));
  ASSERT_NO_FATAL_FAILURE(expect_detection_then_clean("eicar.com", "doc.txt"));

  // The server list of the command line reaches the workers whole.
  for (auto& [slot, pid] : started_workers()) {
    EXPECT_NE(marker(slot, pid).find("\nnone\n"), std::string::npos) << marker(slot, pid);
  }
  ASSERT_TRUE(wait_until([&] { return running_workers() == 2; }, 30000));
  stop_heartbeats();
  EXPECT_EQ(service.wait_exit(30000), 0);
  // The service kills its workers; they do not wait to notice their parent is gone.
  EXPECT_EQ(running_workers(), 0);
}

}  // namespace
}  // namespace ctltest
