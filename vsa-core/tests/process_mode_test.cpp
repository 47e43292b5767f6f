// Process mode against the stand-in control service: the master starts the service detached with
// its argument vector and feeds it heartbeats; scans go to it through the scan queue and its
// answers map to the host's results; a killed service is started again at the next scan; three
// host processes of one configuration start one service and share it; a spent restart budget fails
// at once (and fails open where configured) instead of holding the SAP-wide start-up semaphore.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <memory>
#include <string>
#include <thread>

#include "core_fixture.h"
#include "platform/filelock.h"
#include "platform/semaphore.h"
#include "runtime/curve.h"

namespace qf::coretest {
namespace {

class ProcessMode : public BaseDirFixture {
 protected:
  void SetUp() override {
    BaseDirFixture::SetUp();
    install_fake_service(qf::names::kMcAfeeService);
  }
  void configure(const std::string& extra = "") {
    write_config(
        "[INIT]\nINITENGINES=MCAFEE;2\nINITTIMEOUT=20\n[SCRIPTS]\nON_FILE_BLOCKED=blocked.sh\n"
        "ON_SCAN_ERROR=scanerror.sh\n" +
        extra);
    add_alert_script("blocked.sh");
    add_alert_script("scanerror.sh");
  }
  // The configuration id is the last 30-digit argument the service got.
  std::string config_id() const {
    std::istringstream in(read_file(base_ + "/starts.log"));
    std::string word;
    for (int i = 0; i < 7 && in >> word; ++i) {
    }
    return word;
  }
  pid_t service_pid() const {
    return static_cast<pid_t>(std::atoi(read_file(temp_ + "/.qfvsa_ctlpid_" + config_id()).c_str()));
  }
  bool service_runs() const {
    return qf::platform::ofd_probe((temp_ + "/.qfvsa_lock_ctlpid_" + config_id()).c_str(), 0, 0,
                                   qf::platform::LockKind::kExclusive) == 1;
  }
  static std::string hex(int n) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%x", static_cast<unsigned>(n));
    return text;
  }
};

TEST_F(ProcessMode, MasterStartsTheServiceAndTheScansGoToIt) {
  configure();
  CoreLibrary core;
  VSA_INIT* init = nullptr;
  ASSERT_EQ(core.init(nullptr, nullptr, &init, &globals_), VSA_OK) << (init ? init->pszErrorText : "");
  EXPECT_STREQ(init->pszEngineName, "quillfern fake engine");
  EXPECT_EQ(init->usEngineMajor, 7);
  EXPECT_EQ(init->usEngineMinor, 2);
  EXPECT_EQ(init->uiSignatures, 42u);
  struct tm pattern {};
  pattern.tm_year = 124;
  pattern.tm_mon = 4;
  pattern.tm_mday = 6;
  pattern.tm_hour = 7;
  pattern.tm_min = 8;
  pattern.tm_isdst = 0;
  EXPECT_EQ(init->PatternDate, mktime(&pattern));

  // One start, with the argument vector the services parse.
  ASSERT_EQ(service_starts(), 1);
  const std::string id = config_id();
  EXPECT_EQ(id.size(), 30u);
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
  const std::string expected = "start " + std::to_string(service_pid()) + " 2 " + base_ + " " + hex(port_) + " " +
                               temp_ + " " + id + " none " + std::to_string(getpid()) + " 1000\n";
  EXPECT_EQ(read_file(base_ + "/starts.log"), expected);
  EXPECT_TRUE(service_runs());

  // A detection first: a clean answer from here on is worth something.
  EXPECT_EQ(scan_buffer(core, init, "dropper.exe", "xx QF-FAKE-MALWARE xx"), VSA_E_VIRUS_FOUND);
  ASSERT_EQ(info_->uiInfections, 1u);
  EXPECT_STREQ(info_->p_virusinfo[0].pszVirusName, "QF-Fake-Malware");
  EXPECT_STREQ(info_->p_virusinfo[0].pszObjectName, "dropper.exe");
  EXPECT_EQ(info_->p_virusinfo[0].iAction, 6);
  EXPECT_EQ(info_->p_virusinfo[0].iDetection, 1);
  EXPECT_EQ(info_->p_virusinfo[0].iCategory, 3);
  EXPECT_EQ(info_->p_virusinfo[0].uiCallerTag, 77u);
  EXPECT_EQ(info_->uiScanned, 1u);
  EXPECT_EQ(info_->uiClean, 0u);
  EXPECT_EQ(count_lines_with(alerts(), "blocked.sh|dropper.exe QF-Fake-Malware"), 1);

  EXPECT_EQ(scan_buffer(core, init, "letter.txt", "dear sir"), VSA_OK);
  EXPECT_EQ(info_->uiScanned, 1u);
  EXPECT_EQ(info_->uiClean, 1u);
  EXPECT_EQ(info_->uiInfections, 0u);
  ASSERT_NE(info_->p_contentinfo, nullptr);
  EXPECT_STREQ(info_->p_contentinfo[0].pszObjectName, "letter.txt");
  EXPECT_EQ(info_->p_contentinfo[0].ObjectSize, 8u);

  const std::string file = temp_ + "/upload.bin";
  write_file(file, "QF-FAKE-MALWARE in a file");
  EXPECT_EQ(scan_file(core, init, file), VSA_E_VIRUS_FOUND);
  write_file(file, "");
  EXPECT_EQ(scan_file(core, init, file), VSA_OK);  // an empty file is an empty object
  EXPECT_EQ(scan_file(core, init, temp_ + "/missing"), VSA_E_SCAN_FAILED);
  ASSERT_NE(info_->p_scanerror, nullptr);
  EXPECT_STREQ(info_->p_scanerror->pszErrorText, "Failed to map file to memory");
  release_info(core);

  // One job id per buffer scan (the empty object took one too, the missing file none), drawn
  // from the file the master reset.
  EXPECT_EQ(read_file(temp_ + "/.qfvsa_jobid_" + id), "4");

  // The heartbeats keep the service alive; after the last end it notices they stopped.
  std::this_thread::sleep_for(std::chrono::milliseconds(5500));
  EXPECT_TRUE(service_runs());
  ASSERT_EQ(core.end(&init, nullptr, &globals_), VSA_OK);
  EXPECT_TRUE(eventually([&] { return !service_runs(); }, 15000));
  EXPECT_EQ(service_starts(), 1);
}

// A host whose OS user cannot use the client key fails its initialisation with the file named,
// instead of talking to the queue without authentication.
TEST_F(ProcessMode, AnUnusableClientKeyFailsTheInitialisationNamingTheFile) {
  configure();
  std::string error;
  const std::string keys = qf::curve::KeysDir(base_);
  ASSERT_TRUE(qf::curve::EnsureKeys(keys, &error)) << error;
  const std::string secret = keys + "/" + qf::curve::kClientCert + "_secret";
  ASSERT_EQ(unlink(secret.c_str()), 0);
  std::filesystem::create_directory(secret);  // exists, but holds no key
  CoreLibrary core;
  VSA_INIT* init = nullptr;
  EXPECT_NE(core.init(nullptr, nullptr, &init, &globals_), VSA_OK);
  ASSERT_NE(init, nullptr);
  ASSERT_NE(init->pszErrorText, nullptr);
  EXPECT_NE(std::string(init->pszErrorText).find(secret), std::string::npos) << init->pszErrorText;
  // The host hands a failed record back to the end, which frees it.
  EXPECT_EQ(core.end(&init, nullptr, &globals_), VSA_OK);
}

TEST_F(ProcessMode, WorkerResultsMapToHostResults) {
  configure("[SCAN]\nFAIL_OPEN=0\n");
  CoreLibrary core;
  VSA_INIT* init = nullptr;
  ASSERT_EQ(core.init(nullptr, nullptr, &init, &globals_), VSA_OK);
  ASSERT_EQ(scan_buffer(core, init, "proof", "QF-FAKE-MALWARE"), VSA_E_VIRUS_FOUND);
  struct Case {
    int worker;
    int host;
    bool scanError;
  };
  const Case cases[] = {
      {0, VSA_OK, false},
      {1, VSA_E_VIRUS_FOUND, false},
      {2, VSA_E_VIRUS_FOUND, false},  // cleaned: a virus entry, reported as found
      {3, VSA_E_ACTIVECONTENT_FOUND, false},
      {4, VSA_E_BLOCKED_BY_POLICY, false},
      {5, VSA_E_LOAD_FAILED, true},
      {6, VSA_E_NOT_INITIALISED, true},
      {7, VSA_E_SCAN_FAILED, true},
      {8, VSA_E_VIRUS_FOUND, false},
      {9, VSA_E_INVALID_PARAM, true},
      {10, VSA_E_BAD_VIRUS_DATA, true},
      {11, VSA_E_NOT_SCANNED, true},
      {12, VSA_E_INVALID_PARAM, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.worker);
    const std::string data = "QF-FAKE-RC=" + std::to_string(c.worker) + ";";
    EXPECT_EQ(scan_buffer(core, init, "obj", data), c.host);
    ASSERT_NE(info_, nullptr);
    EXPECT_EQ(info_->uiScanned, 1u);
    EXPECT_EQ(info_->uiScanErrors, c.scanError ? 1u : 0u);
    if (c.scanError) {
      EXPECT_EQ(info_->p_scanerror->iErrorCode, static_cast<uint64_t>(c.host));
      EXPECT_STREQ(info_->p_scanerror->pszErrorText, ("forced result " + std::to_string(c.worker)).c_str());
      EXPECT_EQ(info_->uiNotScanned, 1u);
    }
  }
  release_info(core);
  // Every failed scan ran the scan-error alert with the object and the text.
  EXPECT_EQ(count_lines_with(alerts(), "scanerror.sh|obj forced result"), 7);
  ASSERT_EQ(core.end(&init, nullptr, &globals_), VSA_OK);
}

TEST_F(ProcessMode, PolicyBlocksBecomeVirusFoundWhenConfigured) {
  configure("[SCAN]\nPOLICYBLOCKISVIRUS=1\n");
  CoreLibrary core;
  VSA_INIT* init = nullptr;
  ASSERT_EQ(core.init(nullptr, nullptr, &init, &globals_), VSA_OK);
  EXPECT_EQ(scan_buffer(core, init, "a", "QF-FAKE-RC=4;"), VSA_E_VIRUS_FOUND);
  EXPECT_EQ(scan_buffer(core, init, "b", "QF-FAKE-RC=3;"), VSA_E_VIRUS_FOUND);
  EXPECT_EQ(scan_buffer(core, init, "c", "clean bytes"), VSA_OK);
  release_info(core);
  ASSERT_EQ(core.end(&init, nullptr, &globals_), VSA_OK);
}

TEST_F(ProcessMode, AKilledServiceIsStartedAgainAtTheNextScan) {
  configure();
  CoreLibrary core;
  VSA_INIT* init = nullptr;
  ASSERT_EQ(core.init(nullptr, nullptr, &init, &globals_), VSA_OK);
  ASSERT_EQ(scan_buffer(core, init, "proof", "QF-FAKE-MALWARE"), VSA_E_VIRUS_FOUND);
  const pid_t first = service_pid();
  ASSERT_GT(first, 0);
  ASSERT_EQ(kill(first, SIGKILL), 0);
  ASSERT_TRUE(eventually([&] { return !service_runs(); }, 15000));

  EXPECT_EQ(scan_buffer(core, init, "after.txt", "QF-FAKE-MALWARE"), VSA_E_VIRUS_FOUND);
  EXPECT_EQ(service_starts(), 2);
  EXPECT_NE(service_pid(), first);
  EXPECT_TRUE(service_runs());
  const std::string t = trace();
  EXPECT_EQ(count_lines_with(t, "could be opened for writing. CTL not running"), 1);
  EXPECT_EQ(count_lines_with(t, "VsaCheckControlProcess(): Restarting CTL"), 1);
  EXPECT_EQ(count_lines_with(t, "RestartCTL(): Control Process was restarted"), 1);
  EXPECT_EQ(scan_buffer(core, init, "clean.txt", "fine"), VSA_OK);
  release_info(core);
  ASSERT_EQ(core.end(&init, nullptr, &globals_), VSA_OK);
  EXPECT_TRUE(eventually([&] { return !service_runs(); }, 15000));
}

TEST_F(ProcessMode, ASpentRestartBudgetFailsOpenAtOnce) {
  configure("[SCAN]\nFAIL_OPEN=1\n");
  CoreLibrary core;
  VSA_INIT* init = nullptr;
  ASSERT_EQ(core.init(nullptr, nullptr, &init, &globals_), VSA_OK);
  ASSERT_EQ(scan_buffer(core, init, "proof", "QF-FAKE-MALWARE"), VSA_E_VIRUS_FOUND);
  // The service dies and its program is gone: every restart fails.
  std::filesystem::remove(base_ + "/" + qf::names::kMcAfeeService);
  ASSERT_EQ(kill(service_pid(), SIGKILL), 0);
  ASSERT_TRUE(eventually([&] { return !service_runs(); }, 15000));

  EXPECT_EQ(scan_buffer(core, init, "first.txt", "data"), VSA_E_NOT_SCANNED);
  ASSERT_NE(info_->p_scanerror, nullptr);
  EXPECT_STREQ(info_->p_scanerror->pszErrorText, "SCAN FAILED - Failing open with warning only");
  EXPECT_EQ(count_lines_with(trace(), "RestartCTL(): Failed to restart the Control Process. Restart counter:"), 3);

  // The budget is spent: the next scan neither waits for the worker-ready semaphore (10 s) nor
  // tries again, and the start-up semaphore is free again for every other process.
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(scan_buffer(core, init, "second.txt", "data"), VSA_E_NOT_SCANNED);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  EXPECT_EQ(count_lines_with(trace(), "RestartCTL(): Failed to restart the Control Process. Restart counter:"), 3);
  EXPECT_EQ(count_lines_with(trace(), "VsaScan(): CTL was not running, restarting failed"), 2);
  // With FAIL_OPEN 1 the scan-error alert runs in the fail-open handling and again when reporting.
  EXPECT_EQ(count_lines_with(alerts(), "scanerror.sh|second.txt SCAN FAILED - Failing open with warning only"), 2);

  // An object type the host may not send is refused after the control-service check.
  VSA_SCANPARAM sp = buffer_param("odd", "x");
  sp.iObjectType = 3;
  release_info(core);
  EXPECT_EQ(core.scan(init, nullptr, &sp, nullptr, &info_, &globals_), VSA_E_NOT_SCANNED);
  release_info(core);
  ASSERT_EQ(core.end(&init, nullptr, &globals_), VSA_OK);
}

TEST_F(ProcessMode, AnUnknownObjectTypeIsRefusedAfterTheServiceCheck) {
  configure();
  CoreLibrary core;
  VSA_INIT* init = nullptr;
  ASSERT_EQ(core.init(nullptr, nullptr, &init, &globals_), VSA_OK);
  VSA_SCANPARAM sp = buffer_param("odd", "x");
  sp.iObjectType = 3;
  EXPECT_EQ(core.scan(init, nullptr, &sp, nullptr, &info_, &globals_), VSA_E_INVALID_SCANOBJECT);
  EXPECT_EQ(count_lines_with(trace(), "VsaScan(): Invalid scan code 0x3 received"), 1);
  EXPECT_EQ(count_lines_with(trace(), "VsaScan(): releasing the StartupMutex semaphore"), 1);
  release_info(core);
  ASSERT_EQ(core.end(&init, nullptr, &globals_), VSA_OK);
}

TEST_F(ProcessMode, AnEndWhileTheSlotScansIsRefusedAndCanBeRepeated) {
  configure();
  CoreLibrary core;
  VSA_INIT* init = nullptr;
  ASSERT_EQ(core.init(nullptr, nullptr, &init, &globals_), VSA_OK);
  std::atomic<int> scanResult{99};
  std::thread scanner([&] {
    VSA_SCANPARAM sp = buffer_param("slow.bin", "QF-FAKE-SLOW=2000; QF-FAKE-MALWARE");
    VSA_SCANINFO* info = nullptr;
    scanResult = core.scan(init, nullptr, &sp, nullptr, &info, &globals_);
    core.release(&info, &globals_);
  });
  ASSERT_TRUE(
      eventually([&] { return count_lines_with(trace(), "VsaScanBuffer(): Adding scan data frame") == 1; }, 15000));
  EXPECT_EQ(core.end(&init, nullptr, &globals_), VSA_E_IN_USE);
  EXPECT_NE(init, nullptr);  // kept for the host's next attempt
  EXPECT_EQ(globals_.gRefCounter, 1);
  scanner.join();
  EXPECT_EQ(scanResult, VSA_E_VIRUS_FOUND);
  EXPECT_EQ(core.end(&init, nullptr, &globals_), VSA_OK);
  EXPECT_EQ(globals_.gbInit, 0);
}

TEST_F(ProcessMode, AnUpdatedInstallationStartsTheServiceBeforeTheMasterTest) {
  configure();
  write_file(base_ + "/IsFresh", "");
  CoreLibrary core;
  VSA_INIT* init = nullptr;
  ASSERT_EQ(core.init(nullptr, nullptr, &init, &globals_), VSA_OK);
  EXPECT_FALSE(std::filesystem::exists(base_ + "/IsFresh"));
  EXPECT_EQ(service_starts(), 1);
  const std::string t = trace();
  EXPECT_EQ(count_lines_with(t, "VsaInit(): Installation was updated"), 1);
  EXPECT_EQ(count_lines_with(t, "VsaInit(): This VSA instance is not master"), 1);
  // The starter feeds the heartbeats although it is not the master.
  std::this_thread::sleep_for(std::chrono::milliseconds(5500));
  EXPECT_TRUE(service_runs());
  EXPECT_EQ(scan_buffer(core, init, "obj", "QF-FAKE-MALWARE"), VSA_E_VIRUS_FOUND);
  release_info(core);
  ASSERT_EQ(core.end(&init, nullptr, &globals_), VSA_OK);
  EXPECT_TRUE(eventually([&] { return !service_runs(); }, 15000));
}

TEST_F(ProcessMode, UnloadAndLoadAgainLeavesNoThreadSocketOrFileBehind) {
  configure();
  int fdsAfterFirstCycle = -1;
  for (int cycle = 0; cycle < 3; ++cycle) {
    SCOPED_TRACE(cycle);
    CoreLibrary core;
    VSA_INIT* init = nullptr;
    ASSERT_EQ(core.init(nullptr, nullptr, &init, &globals_), VSA_OK);
    EXPECT_EQ(scan_buffer(core, init, "obj", "QF-FAKE-MALWARE"), VSA_E_VIRUS_FOUND);
    EXPECT_EQ(scan_buffer(core, init, "obj", "clean"), VSA_OK);
    release_info(core);
    ASSERT_EQ(core.end(&init, nullptr, &globals_), VSA_OK);
    core.unload();
    // Without heartbeats the service ends; the next cycle's process is the master again.
    ASSERT_TRUE(eventually([&] { return !service_runs(); }, 15000));
    // The first cycle leaves the process-wide ZeroMQ context of the loaded CZMQ; nothing grows after.
    if (cycle == 0) fdsAfterFirstCycle = open_fd_count();
    EXPECT_EQ(open_fd_count(), fdsAfterFirstCycle);
  }
  EXPECT_EQ(service_starts(), 3);
  EXPECT_EQ(count_lines_with(trace(), "VsaInit(): This VSA instance is MASTER"), 3);
}

TEST_F(ProcessMode, AFurtherInitialisationKeepsTheConfiguredQueueAddress) {
  // The service listens on another loopback address only; losing QUEUE_IP loses the service.
  setenv("QF_FAKE_CTL_IP", "127.0.0.2", 1);
  // One attempt, long enough for a loaded machine: only a scan sent to the wrong address waits it out.
  configure("[INIT]\nQUEUE_IP=127.0.0.2\n[SCAN]\nSCAN_TIMEOUT=10000\nRETRIES=0\n");
  CoreLibrary core;
  VSA_INIT* first = nullptr;
  VSA_INIT* second = nullptr;
  ASSERT_EQ(core.init(nullptr, nullptr, &first, &globals_), VSA_OK);
  ASSERT_EQ(core.init(nullptr, nullptr, &second, &globals_), VSA_OK);
  EXPECT_EQ(scan_buffer(core, second, "obj", "QF-FAKE-MALWARE"), VSA_E_VIRUS_FOUND);
  EXPECT_EQ(scan_buffer(core, first, "obj", "QF-FAKE-MALWARE"), VSA_E_VIRUS_FOUND);
  release_info(core);
  EXPECT_EQ(core.end(&second, nullptr, &globals_), VSA_OK);
  EXPECT_EQ(core.end(&first, nullptr, &globals_), VSA_OK);
  unsetenv("QF_FAKE_CTL_IP");
}

TEST_F(ProcessMode, ThreeHostsOfOneConfigurationStartTheServiceOnceAndShareIt) {
  configure();
  const std::string host = qf::testing::test_program("vsa-core-host");
  std::vector<std::unique_ptr<qf::testing::ChildProcess>> hosts;
  for (int i = 0; i < 3; ++i) {
    hosts.push_back(std::make_unique<qf::testing::ChildProcess>(
        std::vector<std::string>{host, QF_VSA_CORE_SO, base_, "init", "scan-buffer", "eicar-free.txt",
                                 "QF-FAKE-MALWARE", "scan-buffer", "plain.txt", "hello", "sleep", "1500", "end"}));
    ASSERT_TRUE(hosts.back()->started());
  }
  for (auto& h : hosts) {
    EXPECT_EQ(h->read_line(60000).substr(0, 11), "init rc=0 s");
    EXPECT_EQ(h->read_line(30000).substr(0, 42), "scan rc=-2 scanned=1 clean=0 infections=1 ");
    EXPECT_EQ(h->read_line(30000).substr(0, 41), "scan rc=0 scanned=1 clean=1 infections=0 ");
    EXPECT_EQ(h->read_line(30000).substr(0, 8), "end rc=0");
    EXPECT_EQ(h->wait_exit(10000), 0);
  }
  EXPECT_EQ(service_starts(), 1);
  const std::string t = trace();
  EXPECT_EQ(count_lines_with(t, "VsaInit(): This VSA instance is MASTER"), 1);
  EXPECT_EQ(count_lines_with(t, "VsaInit(): This VSA instance is not master"), 2);
  EXPECT_EQ(count_lines_with(t, "VsaInit(): SEAmutex is unlocked"), 2);
  EXPECT_TRUE(eventually([&] { return !service_runs(); }, 15000));
}

// The service lives while any client lives, not only its starter: a second host that initialised
// while the first ran keeps it alive after the first has ended, and its scans go to the same
// service. The job-id file is shared by the group (0660).
TEST_F(ProcessMode, EveryClientKeepsTheServiceAlive) {
  configure();
  const std::string host = qf::testing::test_program("vsa-core-host");
  qf::testing::ChildProcess first({host, QF_VSA_CORE_SO, base_, "init", "end"});
  ASSERT_TRUE(first.started());
  ASSERT_EQ(first.read_line(60000).substr(0, 11), "init rc=0 s");
  qf::testing::ChildProcess second({host, QF_VSA_CORE_SO, base_, "init", "sleep", "9000", "scan-buffer",
                                    "late.txt", "QF-FAKE-MALWARE", "scan-buffer", "plain.txt", "hello", "end"});
  ASSERT_TRUE(second.started());
  EXPECT_EQ(second.read_line(60000).substr(0, 11), "init rc=0 s");
  EXPECT_EQ(first.read_line(30000).substr(0, 8), "end rc=0");
  EXPECT_EQ(first.wait_exit(10000), 0);
  // Nine seconds without the starter: long past the few seconds a service gets without heartbeats.
  EXPECT_EQ(second.read_line(30000).substr(0, 42), "scan rc=-2 scanned=1 clean=0 infections=1 ");
  EXPECT_EQ(second.read_line(30000).substr(0, 41), "scan rc=0 scanned=1 clean=1 infections=0 ");
  EXPECT_EQ(second.read_line(30000).substr(0, 8), "end rc=0");
  EXPECT_EQ(second.wait_exit(10000), 0);
  EXPECT_EQ(service_starts(), 1) << "never started again";
  EXPECT_EQ(count_lines_with(trace(), "VsaInit(): Heartbeat thread created"), 1) << "the second host's own";

  struct stat st {};
  ASSERT_EQ(stat((temp_ + "/.qfvsa_jobid_" + config_id()).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0660u);
  EXPECT_TRUE(eventually([&] { return !service_runs(); }, 15000));
}

// A service that fails at start-up ends the wait at once, and the host's error text carries the
// first line the service wrote about it.
TEST_F(ProcessMode, AServiceThatFailsAtStartUpEndsTheInitialisationAtOnceWithItsCause) {
  write_config("[INIT]\nINITENGINES=MCAFEE;2\nINITTIMEOUT=60\n");
  setenv("QF_FAKE_CTL_FAIL", "cannot bind Frontend endpoint tcp://127.0.0.1:1: Address already in use", 1);
  CoreLibrary core;
  VSA_INIT* init = nullptr;
  const auto start = std::chrono::steady_clock::now();
  const int rc = core.init(nullptr, nullptr, &init, &globals_);
  const auto took = std::chrono::steady_clock::now() - start;
  unsetenv("QF_FAKE_CTL_FAIL");
  EXPECT_EQ(rc, VSA_E_DRIVER_FAILED);
  ASSERT_NE(init, nullptr);
  ASSERT_NE(init->pszErrorText, nullptr);
  EXPECT_STREQ(init->pszErrorText,
               "Failed to start Control Process: cannot bind Frontend endpoint tcp://127.0.0.1:1: Address already in use");
  EXPECT_LT(took, std::chrono::seconds(20)) << "not the 60 s start-up time-out";
  EXPECT_EQ(service_starts(), 1);
  if (init) core.end(&init, nullptr, &globals_);
}

// A service that ends while a scan waits for its answer is started again and the request sent
// again at once, instead of the scan waiting out its time-out on a queue nobody serves.
TEST_F(ProcessMode, AServiceThatEndsDuringAScanIsRestartedAndTheScanSentAgainAtOnce) {
  configure("[SCAN]\nSCAN_TIMEOUT=30000\n");
  CoreLibrary core;
  VSA_INIT* init = nullptr;
  ASSERT_EQ(core.init(nullptr, nullptr, &init, &globals_), VSA_OK);
  ASSERT_EQ(scan_buffer(core, init, "proof", "QF-FAKE-MALWARE"), VSA_E_VIRUS_FOUND);
  const pid_t first = service_pid();
  std::thread killer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
    kill(first, SIGKILL);
  });
  const auto start = std::chrono::steady_clock::now();
  const int rc = scan_buffer(core, init, "slow.txt", "QF-FAKE-SLOW=1500;QF-FAKE-MALWARE");
  const auto took = std::chrono::steady_clock::now() - start;
  killer.join();
  EXPECT_EQ(rc, VSA_E_VIRUS_FOUND) << "the second attempt's answer";
  EXPECT_LT(took, std::chrono::seconds(15)) << "not the 30 s scan time-out";
  EXPECT_EQ(service_starts(), 2);
  EXPECT_EQ(count_lines_with(trace(), "The control service has ended while a request waited for it"), 1);
  release_info(core);
  ASSERT_EQ(core.end(&init, nullptr, &globals_), VSA_OK);
}

// A host killed inside its initialisation, holding the SAP-wide start-up semaphore, costs the next
// host one short wait: the semaphore is taken over from the dead holder.
TEST_F(ProcessMode, AHostKilledHoldingTheStartUpSemaphoreCostsTheNextHostOneShortWait) {
  configure();
  // Other processes of the SAP system keep the start-up semaphore open (else it would vanish with
  // its killed holder): this test plays them.
  qf::platform::NamedSemaphore* others =
      qf::platform::named_sem_open(("qf_StartupMutex_" + sid_).c_str(), true, 1, 1);
  ASSERT_NE(others, nullptr);
  // The first host's service never reports a ready worker: its initialisation waits (20 s) while
  // it holds the start-up semaphore, and is killed there.
  setenv("QF_FAKE_CTL_NO_READY", "1", 1);
  const std::string host = qf::testing::test_program("vsa-core-host");
  qf::testing::ChildProcess first({host, QF_VSA_CORE_SO, base_, "init"});
  ASSERT_TRUE(first.started());
  ASSERT_TRUE(eventually([&] { return service_starts() == 1 && service_runs(); }, 10000));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  first.kill_now();
  unsetenv("QF_FAKE_CTL_NO_READY");
  for (pid_t pid : service_pids()) kill(pid, SIGKILL);
  ASSERT_TRUE(eventually([&] { return !service_runs(); }, 15000));

  CoreLibrary core;
  VSA_INIT* init = nullptr;
  const auto start = std::chrono::steady_clock::now();
  ASSERT_EQ(core.init(nullptr, nullptr, &init, &globals_), VSA_OK) << (init ? init->pszErrorText : "");
  // The whole initialisation, the service's start included, well before the 20 s start-up wait.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(15));
  EXPECT_EQ(count_lines_with(trace(), "QFsem_timedwait(): Took over semaphore qf_StartupMutex_" + sid_), 1);
  EXPECT_EQ(scan_buffer(core, init, "eicar.txt", "QF-FAKE-MALWARE"), VSA_E_VIRUS_FOUND);
  release_info(core);
  ASSERT_EQ(core.end(&init, nullptr, &globals_), VSA_OK);
  qf::platform::named_sem_close(others);
}

}  // namespace
}  // namespace qf::coretest
