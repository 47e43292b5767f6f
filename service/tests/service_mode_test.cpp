// Control services in service mode: started without arguments under the service manager, set up
// from the configuration file, stopped by SIGTERM (or SIGINT) and by nothing else.
#include "service_fixture.h"

namespace ctltest {
namespace {

class CtlServiceModeTest : public ServiceTest {
 protected:
  void write_service_config(const std::string& engines) {
    write_config("INITDIRECTORY = " + base_ + "\nINITTEMP_PATH = " + temp_ + "\nSAPSYSTEMNAME = QFT\nINITENGINES = " +
                 engines + "\n");
  }
};

TEST_F(CtlServiceModeTest, RunsFromTheConfigurationAndStopsOnSigterm) {
  struct Case {
    const char* program;
    const char* tag;
    const char* engines;
    int workers;
  } cases[] = {
      {"mcafee-service", "MCAF", "MCAFEE;2", 2},
      {"icap-service", "ICAP", "ICAP;3", 3},
      {"sophos-service", "SAVI", "SOPHOS;4", 1},
  };
  write_script("scan eicar* infected QF-Test-Signature\n");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.program);
    std::filesystem::remove_all(markers_);
    std::filesystem::create_directories(markers_);
    write_service_config(c.engines);
    std::string id = std::string(c.tag) + "_service_" + qf::platform::host_name();
    qf::testing::ChildProcess& service = start({program_path(c.program)});

    ASSERT_TRUE(wait_until([&] { return running_workers() == c.workers; }, 15000));
    EXPECT_EQ(read_file(temp_ + "/.qfvsa_jobid_" + id), "0");
    EXPECT_EQ(lock_probe(id), 1);
    for (auto& [slot, pid] : started_workers()) {
      EXPECT_NE(marker(slot, pid).find("SAPSYSTEMNAME=QFT"), std::string::npos) << marker(slot, pid);
      EXPECT_NE(marker(slot, pid).find("\n" + id + "\n"), std::string::npos) << "the service id names the instance";
    }
    ScanAnswer infected = scan("eicar.com", "x", 1, 3000, 3);
    ASSERT_TRUE(infected.answered);
    EXPECT_EQ(infected.reply.rc, SEA_RC_INFECTED);

    // Only the stop control stops it.
    ASSERT_TRUE(service.process().signal(SIGHUP));
    EXPECT_EQ(service.wait_exit(2500), -1);
    ASSERT_TRUE(service.process().signal(SIGTERM));
    EXPECT_EQ(service.wait_exit(5000), 0);
    EXPECT_TRUE(trace_has("Service stopping"));
    EXPECT_EQ(lock_probe(id), -1) << "the lock file is gone";
    EXPECT_TRUE(std::filesystem::exists(temp_ + "/.qfvsa_ctlpid_" + id)) << "the PID file stays";
    EXPECT_TRUE(wait_until([&] { return running_workers() == 0; }, 5000)) << "workers end when their parent has";
  }
}

TEST_F(CtlServiceModeTest, UnusableTemporaryDirectoryEndsTheStart) {
  write_config("INITDIRECTORY = " + base_ + "\nINITTEMP_PATH = " + root_ + "/missing/temp\nINITENGINES = MCAFEE;1\n");
  EXPECT_EQ(start({program_path("mcafee-service")}).wait_exit(10000), 255);
  EXPECT_TRUE(trace_has("Failed to initialize JobID file"));
  EXPECT_EQ(started_workers().size(), 0u);
}

TEST_F(CtlServiceModeTest, SigintIsAStopControlToo) {
  write_service_config("MCAFEE;1");
  qf::testing::ChildProcess& service = start({program_path("mcafee-service")});
  ASSERT_TRUE(wait_until([&] { return running_workers() == 1; }, 15000));
  ASSERT_TRUE(wait_until([&] { return trace_has("Entering main loop"); }, 10000));
  ASSERT_TRUE(service.process().signal(SIGINT));
  EXPECT_EQ(service.wait_exit(5000), 0);
}

}  // namespace
}  // namespace ctltest
