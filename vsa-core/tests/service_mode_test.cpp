// Service mode: the control service runs on its own (here the stand-in, started by the test) under
// the service id "<tag>_service_<computer>", and vsa-core never starts it. A stopped service is a
// scan error that FAIL_OPEN turns into a warning or an acceptance; an initialisation without the
// service fails. The age limits of virus data and engine block every scan of the engines that
// report them.
#include <gtest/gtest.h>

#include <ctime>
#include <memory>
#include <string>

#include "core_fixture.h"
#include "platform/filelock.h"

namespace qf::coretest {
namespace {

class ServiceMode : public BaseDirFixture {
 protected:
  void TearDown() override {
    service_.reset();
    BaseDirFixture::TearDown();
  }
  std::string service_id(const char* tag) const { return std::string(tag) + "_service_" + qf::platform::host_name(); }
  bool service_runs(const char* tag) const {
    return qf::platform::ofd_probe((temp_ + "/.qfvsa_lock_ctlpid_" + service_id(tag)).c_str(), 0, 0,
                                   qf::platform::LockKind::kExclusive) == 1;
  }
  void stop_service(const char* tag) {
    service_->kill_now();
    ASSERT_TRUE(eventually([&] { return !service_runs(tag); }, 5000));
  }
  std::unique_ptr<qf::testing::ChildProcess> service_;
};

TEST_F(ServiceMode, AStoppedServiceIsAScanErrorThatFailOpenSoftens) {
  struct Case {
    int failOpen;
    int result;
    uint32_t scanned, clean, errors;
    const char* errorText;  // nullptr: no error record
    int alerts;             // runs of the scan-error alert
  };
  const Case cases[] = {
      {0, VSA_E_SCAN_FAILED, 0, 0, 1, "SCAN FAILED - virus scan service not avaiable", 1},
      {1, VSA_E_NOT_SCANNED, 0, 0, 1, "SCAN FAILED - Failing open with warning only", 2},
      {2, VSA_OK, 1, 1, 0, nullptr, 1},
  };
  add_alert_script("scanerror.sh");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.failOpen);
    std::filesystem::remove(base_ + "/alerts.log");
    // An engine whose service id no other test's service uses.
    write_config("[INIT]\nSERVICE_MODE=1\nINITENGINES=CLAMAV\n[SCAN]\nFAIL_OPEN=" + std::to_string(c.failOpen) +
                 "\n[SCRIPTS]\nON_SCAN_ERROR=scanerror.sh\n");
    service_ = start_service_mode("CLAM");
    ASSERT_NE(service_, nullptr);
    CoreLibrary core;
    VSA_INIT* init = nullptr;
    ASSERT_EQ(core.init(nullptr, nullptr, &init, &globals_), VSA_OK) << (init ? init->pszErrorText : "");
    EXPECT_STREQ(init->pszEngineName, "quillfern fake engine");
    EXPECT_EQ(count_lines_with(trace(), "VsaInit(): Control runs as a service - there is not master"), 1);
    ASSERT_EQ(scan_buffer(core, init, "proof", "QF-FAKE-MALWARE"), VSA_E_VIRUS_FOUND);
    ASSERT_EQ(scan_buffer(core, init, "clean", "bytes"), VSA_OK);

    stop_service("CLAM");
    EXPECT_EQ(scan_buffer(core, init, "report.pdf", "bytes"), c.result);
    ASSERT_NE(info_, nullptr);
    EXPECT_EQ(info_->uiScanned, c.scanned);
    EXPECT_EQ(info_->uiClean, c.clean);
    EXPECT_EQ(info_->uiScanErrors, c.errors);
    if (c.errorText) {
      ASSERT_NE(info_->p_scanerror, nullptr);
      EXPECT_STREQ(info_->p_scanerror->pszErrorText, c.errorText);
      EXPECT_EQ(info_->p_scanerror->iErrorCode, static_cast<uint64_t>(c.result));
      EXPECT_STREQ(info_->p_scanerror->pszObjectName, "report.pdf");
    }
    EXPECT_EQ(count_lines_with(alerts(), "scanerror.sh|report.pdf"), c.alerts);
    EXPECT_EQ(count_lines_with(trace(), "VsaScan(): Service was not running, restarting failed"), 1);
    release_info(core);
    EXPECT_EQ(core.end(&init, nullptr, &globals_), VSA_OK);
    core.unload();
    std::filesystem::remove(base_ + "/trace_LIB.log");
  }
}

TEST_F(ServiceMode, InitialisationFailsWithoutTheService) {
  write_config("[INIT]\nSERVICE_MODE=1\nINITENGINES=MCAFEE\n");
  CoreLibrary core;
  VSA_INIT* init = nullptr;
  EXPECT_EQ(core.init(nullptr, nullptr, &init, &globals_), VSA_E_DRIVER_FAILED);
  ASSERT_NE(init, nullptr);
  EXPECT_STREQ(init->pszErrorText, "The quillfern Service for the requested scan engine is not running");
  EXPECT_EQ(core.end(&init, nullptr, &globals_), VSA_OK);
}

TEST_F(ServiceMode, OutdatedVirusDataOrEngineBlocksTheEnginesThatReportAges) {
  struct Case {
    const char* what;
    const char* engine;
    const char* tag;
    const char* ages;
    const char* stampFile;
    int result;
    const char* errorText;
    const char* alert;  // expected alert line, or nullptr for none
  };
  const Case cases[] = {
      {"SOPHOS virus data past its block age", "SOPHOS", "SAVI", "PATTERN_BLOCK_AGE=3", "pattern_update.timestamp",
       VSA_E_SCAN_FAILED, "Virus data too old. Please update.",
       "old.sh|Virus Definitions are passed block threshold. Please verify updates"},
      {"SOPHOS virus data past its warn age only", "SOPHOS", "SAVI", "PATTERN_WARN_AGE=3", "pattern_update.timestamp",
       VSA_OK, nullptr, "old.sh|Virus Definitions are passed warning threshold. Please verify updates"},
      {"MCAFEE engine past its block age", "MCAFEE", "MCAF", "ENGINE_BLOCK_AGE=3", "engine_update.timestamp",
       VSA_E_SCAN_FAILED, "Virus engine or main data too old. Please update.",
       "oldengine.sh|Virus engine is passed blocking threshold"},
      {"MCAFEE virus data within a large block age", "MCAFEE", "MCAF", "PATTERN_BLOCK_AGE=30000",
       "pattern_update.timestamp", VSA_OK, nullptr, nullptr},
      {"ICAP carries no ages", "ICAP", "ICAP", "PATTERN_BLOCK_AGE=3", "pattern_update.timestamp", VSA_OK, nullptr,
       nullptr},
  };
  add_alert_script("old.sh");
  add_alert_script("oldengine.sh");
  const std::string fourDaysAgo = std::to_string(time(nullptr) - 4 * 86400);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove(base_ + "/alerts.log");
    std::filesystem::remove(base_ + "/pattern_update.timestamp");
    std::filesystem::remove(base_ + "/engine_update.timestamp");
    write_file(base_ + "/" + c.stampFile, fourDaysAgo);
    write_config(std::string("[INIT]\nSERVICE_MODE=1\nINITENGINES=") + c.engine +
                 "\nINITSERVERS=icap://127.0.0.1:1344/avscan 5000 25000\n[UPDATE]\n" + c.ages +
                 "\n[SCRIPTS]\nON_PATTERNTOOOLD=old.sh\nON_ENGINETOOOLD=oldengine.sh\n");
    service_ = start_service_mode(c.tag);
    ASSERT_NE(service_, nullptr);
    CoreLibrary core;
    VSA_INIT* init = nullptr;
    ASSERT_EQ(core.init(nullptr, nullptr, &init, &globals_), VSA_OK) << (init ? init->pszErrorText : "");
    if (c.alert) {
      EXPECT_EQ(count_lines_with(alerts(), c.alert), 1);
    } else {
      EXPECT_EQ(alerts(), "");
    }
    EXPECT_EQ(scan_buffer(core, init, "obj", "QF-FAKE-MALWARE"), c.result == VSA_OK ? VSA_E_VIRUS_FOUND : c.result);
    EXPECT_EQ(scan_buffer(core, init, "obj", "clean"), c.result);
    if (c.errorText) {
      EXPECT_STREQ(info_->p_scanerror->pszErrorText, c.errorText);
    }
    release_info(core);
    EXPECT_EQ(core.end(&init, nullptr, &globals_), VSA_OK);
    core.unload();
    stop_service(c.tag);
  }
}

// A SAP system whose own file moves the scan port away from the one the service listens on: the
// host gets the short error of a connection that never answered, and the trace names the queue
// that was called, so that it can be compared with the service's configuration.
TEST_F(ServiceMode, AnUnansweredScanQueueIsNamedInTheTrace) {
  write_config(service_config());
  service_ = start_service_mode("ICAP");
  ASSERT_NE(service_, nullptr);
  {
    // The service answers on the port of qfvsa31.cfg.
    CoreLibrary core;
    VSA_INIT* init = nullptr;
    ASSERT_EQ(core.init(nullptr, nullptr, &init, &globals_), VSA_OK) << (init ? init->pszErrorText : "");
    ASSERT_EQ(scan_buffer(core, init, "proof", "QF-FAKE-MALWARE"), VSA_E_VIRUS_FOUND);
    release_info(core);
    EXPECT_EQ(core.end(&init, nullptr, &globals_), VSA_OK);
    core.unload();
  }
  int silent = free_port();
  while (silent == port_) silent = free_port();
  // A short start-up time-out for the call that cannot succeed.
  write_file(base_ + "/qfvsa31_" + sid_ + ".cfg",
             "[INIT]\nSCAN_QUEUE_PORT=" + std::to_string(silent) + "\nINITTIMEOUT=2\n[SCAN]\nRETRIES=0\n");
  std::filesystem::remove(base_ + "/trace_LIB.log");

  CoreLibrary core;
  VSA_INIT* init = nullptr;
  EXPECT_EQ(core.init(nullptr, nullptr, &init, &globals_), VSA_E_DRIVER_FAILED);
  ASSERT_NE(init, nullptr);
  EXPECT_STREQ(init->pszErrorText, "Error initializing the scan engine connection");
  const std::string endpoint = "tcp://127.0.0.1:" + std::to_string(silent);
  EXPECT_EQ(count_lines_with(trace(), "VsaInit(): Error initializing the scan engine connection: no answer on the "
                                      "scan queue " +
                                          endpoint + " (QUEUE_IP 127.0.0.1, SCAN_QUEUE_PORT " +
                                          std::to_string(silent) + ") within "),
            1)
      << trace();
  EXPECT_EQ(count_lines_with(trace(), "qfvsa31_<SID>.cfg are read by vsa-core only"), 1);
  EXPECT_EQ(core.end(&init, nullptr, &globals_), VSA_OK);
}

}  // namespace
}  // namespace qf::coretest
