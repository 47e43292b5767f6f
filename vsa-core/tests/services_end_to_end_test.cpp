// The whole road of a scan with the real control service: vsa-core (loaded as the adapter loads
// it) starts mcafee-service in process mode, the service starts test workers whose answers come
// from a script, and the answers come back as the host's results with everything an operator sees
// afterwards: scan log, quarantine archive, blocked-file alert, ePO record of a scan error.
#include <gtest/gtest.h>
#include <signal.h>

#include <czmq.h>

#include <chrono>
#include <regex>
#include <string>
#include <vector>

#include "archive_check.h"
#include "core_fixture.h"
#include "platform/filelock.h"

namespace qf::coretest {
namespace {

constexpr char kPassword[] = "e2e pw";

class WithServices : public BaseDirFixture {
 protected:
  void SetUp() override {
    BaseDirFixture::SetUp();
    markers_ = base_ + "/markers";
    for (const std::string& d : {markers_, base_ + "/mcafee", base_ + "/quarantine"}) {
      std::filesystem::create_directories(d);
    }
    std::filesystem::create_symlink(QF_MCAFEE_SERVICE, base_ + "/" + qf::names::kMcAfeeService);
    std::filesystem::create_symlink(qf::testing::test_program("test-worker"), base_ + "/" + qf::names::kMcAfeeWorker);
    write_file(base_ + "/script",
               "init Scripted-Engine 5.6.7 4711.0 99\n"
               "scan *eicar* infected QF-Script-Signature\n"
               "scan *broken* error 7 engine gave up\n");
    // vsa-core starts the service, which starts the workers: both inherit these.
    setenv("QF_TEST_WORKER_SCRIPT", (base_ + "/script").c_str(), 1);
    setenv("QF_TEST_WORKER_DIR", markers_.c_str(), 1);
    const std::string script = base_ + "/custom_alerts/blocked.sh";
    write_file(script, "#!/bin/sh\n{ echo \"argc=$#\"; for a in \"$@\"; do echo \"[$a]\"; done; } >> '" + base_ +
                           "/blocked.args'\n");
    chmod(script.c_str(), 0755);
  }
  void TearDown() override {
    // The service ends when the heartbeats stop, its workers when their parent is gone; anything
    // still running after that is stopped by its process id.
    std::vector<pid_t> pids = {service_pid()};
    for (const auto& e : std::filesystem::directory_iterator(markers_)) {
      int slot = 0, pid = 0;
      if (std::sscanf(e.path().filename().c_str(), "started-%d-%d", &slot, &pid) == 2) pids.push_back(pid);
    }
    for (pid_t pid : pids) {
      if (pid <= 0) continue;
      eventually([pid] { return !alive(pid); }, 10000);
      if (alive(pid)) kill(pid, SIGKILL);
    }
    unsetenv("QF_TEST_WORKER_SCRIPT");
    unsetenv("QF_TEST_WORKER_DIR");
    BaseDirFixture::TearDown();
  }
  static bool alive(pid_t pid) {
    const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    const size_t close = stat.rfind(')');
    return !stat.empty() && close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
  }
  pid_t service_pid() const {
    for (const std::string& pidFile : files_ending_with(temp_, "")) {
      const std::string name = std::filesystem::path(pidFile).filename().string();
      if (name.rfind(".qfvsa_ctlpid_", 0) == 0) return static_cast<pid_t>(std::atoi(read_file(pidFile).c_str()));
    }
    return 0;
  }
  std::string markers_;
};

TEST_F(WithServices, ScansGoThroughTheServiceToScriptedWorkersAndAreReported) {
  // Three different ports (two draws in the same millisecond give the same one).
  int workerPort = free_port();
  while (workerPort == port_) workerPort = free_port();
  int controlPort = free_port();
  while (controlPort == workerPort || controlPort == port_) controlPort = free_port();
  write_config("[INIT]\nINITENGINES=MCAFEE;2\nINITTIMEOUT=20\nWORKER_QUEUE_PORT=" + std::to_string(workerPort) +
               "\nCONTROL_QUEUE_PORT=" + std::to_string(controlPort) + "\n[UPDATE]\nSERVER=NOUPDATE\n[SCAN]\n" +
               "SCANLOGPATH=" + base_ + "/scan.log\nRETRIES=1\n[EPO]\nEPOLOG=1\n[QUARANTINE]\nON_BLOCKED=1\n" +
               "QUARANTINEPATH=" + base_ + "/quarantine\nQUARANTINEPASSWORD=" + kPassword +
               "\n[SCRIPTS]\nON_FILE_BLOCKED=blocked.sh\n");
  CoreLibrary core;
  VSA_INIT* init = nullptr;
  ASSERT_EQ(core.init(nullptr, nullptr, &init, &globals_), VSA_OK)
      << (init ? init->pszErrorText : "") << "\n"
      << read_file(base_ + "/trace_CTL.log") << read_file(base_ + "/trace_SEA.log");
  EXPECT_STREQ(init->pszEngineName, "Scripted-Engine");
  EXPECT_EQ(init->usEngineMajor, 5);
  EXPECT_EQ(init->uiSignatures, 99u);
  ASSERT_GT(service_pid(), 0);

  // A finding of the worker's engine.
  const std::string name = "eicar \"copy\"; $(id).com";
  const std::string data = "dropper stand-in bytes\n";
  ASSERT_EQ(scan_buffer(core, init, name.c_str(), data), VSA_E_VIRUS_FOUND);
  ASSERT_EQ(info_->uiInfections, 1u);
  EXPECT_STREQ(info_->p_virusinfo[0].pszVirusName, "QF-Script-Signature");
  EXPECT_EQ(info_->uiScanned, 1u);
  EXPECT_EQ(read_file(base_ + "/blocked.args"), "argc=2\n[" + name + "]\n[QF-Script-Signature]\n");
  const std::vector<std::string> archives = files_ending_with(base_ + "/quarantine", "_quarantined.zip");
  ASSERT_EQ(archives.size(), 1u);
  bool ok = false;
  const auto files = unzip_with_password(archives[0], kPassword, base_ + "/out", &ok);
  ASSERT_TRUE(ok);
  EXPECT_EQ(files.at("eicar_\"copy\";_$(id)_com"), data);

  // A clean object: the worker saw the whole object under its name.
  EXPECT_EQ(scan_buffer(core, init, "letter.txt", "Dear Sir\n"), VSA_OK);
  EXPECT_EQ(info_->uiClean, 1u);

  // A worker error is the host's scan error, with the worker's text.
  EXPECT_EQ(scan_buffer(core, init, "broken.bin", "whatever"), VSA_E_SCAN_FAILED);
  ASSERT_NE(info_->p_scanerror, nullptr);
  EXPECT_STREQ(info_->p_scanerror->pszErrorText, "broken.bin 8 engine gave up");

  const std::string log = read_file(base_ + "/scan.log");
  EXPECT_EQ(count_lines_with(log, ",eicar \"copy\"_ $(id).com;text/plain,QUARANTINED;QF-Script-Signature;\r"), 1)
      << log;
  EXPECT_EQ(count_lines_with(log, ",letter.txt;text/plain;CLEAN;\r"), 1) << log;
  EXPECT_EQ(count_lines_with(log, ",broken.bin;text/plain,ERROR: broken.bin 8 engine gave up;\r"), 1) << log;
  const std::string epo = read_file(base_ + "/mcafee/epolog");
  EXPECT_EQ(count_lines_with(epo, ";202956;broken.bin;" + qf::platform::host_name() + "/" + sid_ +
                                      ": broken.bin 8 engine gave up;ops.scan.error;app;blocked; ; \r"),
            1)
      << epo;
  release_info(core);
  EXPECT_EQ(core.end(&init, nullptr, &globals_), VSA_OK);
}

// The scan port held by another program: the real service cannot bind it and ends; the host's
// initialisation ends within seconds, with the service's own reason in its error text.
TEST_F(WithServices, ATakenScanPortFailsTheInitialisationAtOnceWithTheBindError) {
  int workerPort = free_port();
  while (workerPort == port_) workerPort = free_port();
  int controlPort = free_port();
  while (controlPort == workerPort || controlPort == port_) controlPort = free_port();
  write_config("[INIT]\nINITENGINES=MCAFEE;2\nWORKER_QUEUE_PORT=" + std::to_string(workerPort) +
               "\nCONTROL_QUEUE_PORT=" + std::to_string(controlPort) + "\n[UPDATE]\nSERVER=NOUPDATE\n");
  zsock_t* squatter = zsock_new_router(("tcp://127.0.0.1:" + std::to_string(port_)).c_str());
  ASSERT_NE(squatter, nullptr);
  CoreLibrary core;
  VSA_INIT* init = nullptr;
  const auto start = std::chrono::steady_clock::now();
  const int rc = core.init(nullptr, nullptr, &init, &globals_);
  const auto took = std::chrono::steady_clock::now() - start;
  zsock_destroy(&squatter);
  EXPECT_EQ(rc, VSA_E_DRIVER_FAILED);
  ASSERT_NE(init, nullptr);
  ASSERT_NE(init->pszErrorText, nullptr);
  const std::string text = init->pszErrorText;
  EXPECT_NE(text.find("cannot bind Frontend endpoint"), std::string::npos) << text;
  EXPECT_NE(text.find("Address already in use"), std::string::npos) << text;
  EXPECT_LT(took, std::chrono::seconds(30)) << "not the start-up time-out of over three minutes";
  if (init) core.end(&init, nullptr, &globals_);
}

// A worker that cannot load its engine library says why, and the start ends at once with that
// cause: an ICAP installation without lib/libcheckpost.so fails the initialisation naming the
// library, instead of waiting out the start-up time-out while the service starts workers in vain.
TEST_F(WithServices, AWorkerThatCannotLoadItsLibraryFailsTheInitialisationNamingIt) {
  std::filesystem::create_symlink(QF_ICAP_SERVICE, base_ + "/" + qf::names::kIcapService);
  std::filesystem::create_symlink(QF_ICAP_WORKER, base_ + "/" + qf::names::kIcapWorker);
  ASSERT_FALSE(std::filesystem::exists(base_ + "/lib/libcheckpost.so"));
  int workerPort = free_port();
  while (workerPort == port_) workerPort = free_port();
  int controlPort = free_port();
  while (controlPort == workerPort || controlPort == port_) controlPort = free_port();
  write_config("[INIT]\nINITENGINES=ICAP;2\nINITSERVERS=icap://127.0.0.1:1/avscan\nWORKER_QUEUE_PORT=" +
               std::to_string(workerPort) + "\nCONTROL_QUEUE_PORT=" + std::to_string(controlPort) + "\n");
  CoreLibrary core;
  VSA_INIT* init = nullptr;
  const auto start = std::chrono::steady_clock::now();
  const int rc = core.init(nullptr, nullptr, &init, &globals_);
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(rc, VSA_E_DRIVER_FAILED);
  ASSERT_NE(init, nullptr);
  ASSERT_NE(init->pszErrorText, nullptr);
  const std::string text = init->pszErrorText;
  EXPECT_EQ(text.rfind("Failed to start Control Process: icap-worker: Cannot load library libcheckpost: ", 0), 0u)
      << text;
  EXPECT_NE(text.find("libcheckpost.so"), std::string::npos) << text;
  EXPECT_LT(took, std::chrono::seconds(30)) << "not the start-up time-out of 93 seconds";
  EXPECT_TRUE(eventually([&] { return read_file(base_ + "/trace_CTL.log").find("Could not start any scan engine: "
                                                                                "icap-worker: Cannot load library") !=
                                      std::string::npos; },
                         10000))
      << read_file(base_ + "/trace_CTL.log");
  core.end(&init, nullptr, &globals_);
}

}  // namespace
}  // namespace qf::coretest
