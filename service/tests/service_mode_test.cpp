// Control services in service mode: started without arguments under the service manager, set up
// from the configuration file, stopped by SIGTERM (or SIGINT) and by nothing else. The base
// directory is INITDIRECTORY or the installation directory; one that cannot serve ends the start
// before anything is created.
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
    EXPECT_EQ(service.wait_exit(30000), 0);
    EXPECT_TRUE(trace_has("Service stopping"));
    EXPECT_EQ(lock_probe(id), -1) << "the lock file is gone";
    EXPECT_TRUE(std::filesystem::exists(temp_ + "/.qfvsa_ctlpid_" + id)) << "the PID file stays";
    EXPECT_EQ(running_workers(), 0) << "the service ends its workers before it ends itself";
  }
}

TEST_F(CtlServiceModeTest, UnusableTemporaryDirectoryEndsTheStart) {
  write_config("INITDIRECTORY = " + base_ + "\nINITTEMP_PATH = " + root_ + "/missing/temp\nINITENGINES = MCAFEE;1\n");
  EXPECT_EQ(start({program_path("mcafee-service")}).wait_exit(10000), 255);
  EXPECT_TRUE(trace_has("Failed to initialize JobID file"));
  EXPECT_EQ(started_workers().size(), 0u);
}

TEST_F(CtlServiceModeTest, WithoutInitDirectoryTheInstallationDirectoryIsTheBase) {
  // An installed base: the programs beside the configuration, which names no base directory and
  // no temporary directory. The service runs in a working directory of its own, as under a
  // service manager, and nothing may appear there.
  const std::string elsewhere = base_;
  base_ = install_;
  for (const char* worker : {qf::names::kIcapWorker, qf::names::kMcAfeeWorker, qf::names::kSophosWorker}) {
    std::filesystem::create_symlink(qf::testing::test_program("test-worker"), base_ + "/" + worker);
  }
  cwd_ = root_ + "/cwd";
  std::filesystem::create_directories(cwd_);
  extra_env_.push_back("TMPDIR=" + temp_);
  write_script("scan eicar* infected QF-Test-Signature\n");
  struct Case {
    const char* label;
    const char* line;
  } cases[] = {{"not set", ""}, {"set without a value", "INITDIRECTORY =\n"}};
  const std::string id = "MCAF_service_" + qf::platform::host_name();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    std::filesystem::remove_all(markers_);
    std::filesystem::create_directories(markers_);
    write_config(std::string("INITENGINES = MCAFEE;1\n") + c.line);
    qf::testing::ChildProcess& service = start({program_path("mcafee-service")});

    ASSERT_TRUE(wait_until([&] { return running_workers() == 1; }, 15000)) << trace();
    ScanAnswer infected = scan("eicar.com", "x", 1, 3000, 3);
    ASSERT_TRUE(infected.answered);
    EXPECT_EQ(infected.reply.rc, SEA_RC_INFECTED);
    EXPECT_TRUE(trace_has("INITDIRECTORY not set. using " + install_));
    EXPECT_TRUE(trace_has("INITTEMP_PATH not set. using " + temp_));
    for (auto& [slot, pid] : started_workers()) {
      EXPECT_NE(marker(slot, pid).find("\n" + install_ + "\n"), std::string::npos) << marker(slot, pid);
    }
    EXPECT_EQ(read_file(temp_ + "/.qfvsa_jobid_" + id), "0");

    ASSERT_TRUE(service.process().signal(SIGTERM));
    EXPECT_EQ(service.wait_exit(30000), 0);
    EXPECT_TRUE(wait_until([&] { return running_workers() == 0; }, 30000));
    EXPECT_EQ(entries(cwd_), std::set<std::string>{});
    EXPECT_FALSE(std::filesystem::exists(elsewhere + "/keys"));
  }
}

TEST_F(CtlServiceModeTest, UnusableBaseDirectoryEndsTheStartBeforeAnythingIsCreated) {
  cwd_ = root_ + "/cwd";
  // A relative name that does lead to a directory from the working directory.
  std::filesystem::create_directories(cwd_ + "/relative");
  std::ofstream(root_ + "/file") << "not a directory";
  extra_env_.push_back("TMPDIR=" + temp_);
  capture_stderr_ = true;
  const std::string gone = root_ + "/gone";
  struct Case {
    std::string label;
    std::string init;      // [INIT] lines; "" also moves the registry's Install_Dir to `gone`
    std::string message;   // on standard error, and in the trace where the trace is on
  } cases[] = {
      {"file", "INITDIRECTORY = " + root_ + "/file\n", "INITDIRECTORY \"" + root_ + "/file\" is not a directory"},
      {"missing", "INITDIRECTORY = " + gone + "\n", "INITDIRECTORY \"" + gone + "\" does not exist"},
      {"5000 characters", "INITDIRECTORY = /" + std::string(4999, 'd') + "\n",
       "INITDIRECTORY is longer than 259 characters"},
      {"relative", "INITDIRECTORY = relative\n", "INITDIRECTORY \"relative\" is not an absolute path"},
      {"root", "INITDIRECTORY = /\n", "INITDIRECTORY \"/\" is the root directory"},
      {"registry names a missing folder", "",
       "Base directory \"" + gone + "\" (INITDIRECTORY not set: the folder of " + gone + "/qfvsa31.cfg) does not exist"},
  };
  for (const char* program : {"mcafee-service", "icap-service", "sophos-service"}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(program) + ": " + c.label);
      std::filesystem::remove(install_ + "/trace_CTL.log");
      std::ofstream(install_ + "/registry.ini", std::ios::trunc)
          << "[" << qf::names::kProductRegistryKey << "]\nInstall_Dir=" << (c.init.empty() ? gone : install_) << "\n";
      write_config(c.init + "INITENGINES = MCAFEE;1\n");
      qf::testing::ChildProcess& service = start({program_path(program)});
      std::string said = all_output(service);
      EXPECT_EQ(service.wait_exit(10000), 255);
      EXPECT_NE(said.find(std::string(program) + ": " + c.message + ". Terminating\n"), std::string::npos) << said;
      if (!c.init.empty()) {
        EXPECT_TRUE(trace_has(c.message + ". Terminating")) << trace();
      }
      EXPECT_EQ(entries(cwd_), std::set<std::string>{"relative"});
      EXPECT_EQ(entries(cwd_ + "/relative"), std::set<std::string>{});
      EXPECT_EQ(entries(temp_), std::set<std::string>{}) << "no job-id, PID or lock file";
      for (const std::string& dir : {install_, base_, root_}) EXPECT_FALSE(std::filesystem::exists(dir + "/keys")) << dir;
      EXPECT_TRUE(started_workers().empty());
    }
  }
}

TEST_F(CtlServiceModeTest, UnreadableConfigurationLeavesTheDefaultsAndWritesOnlyBelowItsDirectories) {
  // The defaults include the default queue ports, which another installation holds here: the
  // service can only end, and must not hang or leave anything outside its directories.
  qf::testing::PortHolder defaults(qf::names::kDefaultScanQueuePort, 3);
  ASSERT_TRUE(defaults.all_taken());
  cwd_ = root_ + "/cwd";
  std::filesystem::create_directories(cwd_);
  extra_env_.push_back("TMPDIR=" + temp_);
  std::vector<std::string> kinds = {"directory"};
  if (geteuid() != 0) kinds.push_back("no read permission");  // the superuser reads it all the same
  for (const std::string& kind : kinds) {
    SCOPED_TRACE(kind);
    const std::string config = install_ + "/" + qf::names::kConfigFile;
    std::filesystem::remove_all(config);
    std::filesystem::remove_all(install_ + "/keys");
    for (const std::string& name : entries(temp_)) std::filesystem::remove_all(temp_ + "/" + name);
    if (kind == "directory") {
      std::filesystem::create_directories(config);
    } else {
      write_config();
      std::filesystem::permissions(config, std::filesystem::perms::none);
    }
    qf::testing::ChildProcess& service = start({program_path("mcafee-service")});
    EXPECT_EQ(service.wait_exit(15000), 255);
    EXPECT_EQ(entries(cwd_), std::set<std::string>{});
    // Its base directory is the installation directory, where the queue keys go; its files of
    // the instance lie in the temporary directory.
    EXPECT_EQ(entries(install_), (std::set<std::string>{"keys", "qfvsa31.cfg", "registry.ini"}));
    for (const std::string& name : entries(temp_)) EXPECT_EQ(name.rfind(".qfvsa_", 0), 0u) << name;
    EXPECT_FALSE(std::filesystem::exists(base_ + "/keys"));
    EXPECT_TRUE(started_workers().empty());
  }
}

TEST_F(CtlServiceModeTest, SigintIsAStopControlToo) {
  write_service_config("MCAFEE;1");
  qf::testing::ChildProcess& service = start({program_path("mcafee-service")});
  ASSERT_TRUE(wait_until([&] { return running_workers() == 1; }, 15000));
  ASSERT_TRUE(wait_until([&] { return trace_has("Entering main loop"); }, 10000));
  ASSERT_TRUE(service.process().signal(SIGINT));
  EXPECT_EQ(service.wait_exit(30000), 0);
}

}  // namespace
}  // namespace ctltest
