// The ON_SHUTDOWN alert of a control service that cannot set up its queues: run in the two-text
// form with the program's tag and message, and bounded, so that a script that hangs (with a child
// that would outlive it, both deaf to SIGTERM) never holds the service's lock file, PID file or
// start-up.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "alert.h"
#include "hanging_script.h"
#include "platform/names.h"
#include "runtime/alerts.h"
#include "runtime/log.h"

namespace {

class ShutdownAlert : public ::testing::Test {
 protected:
  void SetUp() override {
    char dir[] = "/tmp/qf_ctlalertXXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    dir_ = dir;
    std::filesystem::create_directories(dir_ + "/custom_alerts");
    std::ofstream(dir_ + "/registry.ini") << "[" << qf::names::kProductRegistryKey << "]\nInstall_Dir=" << dir_
                                          << "\n";
    std::ofstream(dir_ + "/" + qf::names::kConfigFile) << "[TRACE]\nTRACEFILE = " << dir_ << "/trace\nTRACELEVEL = 7\n";
    setenv(qf::names::kRegistryEnv, (dir_ + "/registry.ini").c_str(), 1);
    QFTrcInit(nullptr, QF_TRC_SUFFIX_SERVICE);
    settings_.basedir = dir_;
    settings_.on_shutdown = "hang.sh";
  }
  void TearDown() override {
    HlpSetAlertTimeoutMs(0);
    QFTrcCloseTrace();
    unsetenv(qf::names::kRegistryEnv);
    std::filesystem::remove_all(dir_);
  }
  std::string Trace() const {
    std::ifstream in(dir_ + "/trace_CTL.log", std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  std::string dir_;
  CtlSettings settings_;
};

TEST_F(ShutdownAlert, AHangingScriptIsEndedWithItsGroupAndTheServiceGoesOn) {
  const std::string pids = dir_ + "/pids";
  qf::testing::write_hanging_script(dir_ + "/custom_alerts/hang.sh", pids);
  HlpSetAlertTimeoutMs(1000);
  CtlRunShutdownAlert(settings_, "MCAF", "Error: no controlQ connection");
  EXPECT_TRUE(qf::testing::hanging_script_ended(pids));
  const std::string trace = Trace();
  EXPECT_NE(trace.find("ON_SHUTDOWN: calling cmd.exe /s /c \"\"" + dir_ +
                       "/custom_alerts/hang.sh\" \"\"\"MCAF\"\"\" \"\"\"Error: no controlQ connection\"\"\"\""),
            std::string::npos)
      << trace;
  EXPECT_NE(trace.find("ON_SHUTDOWN: " + dir_ + "/custom_alerts/hang.sh did not end within 1 seconds and was killed"),
            std::string::npos)
      << trace;
}

}  // namespace
