// The ON_SHUTDOWN alert of a control service that cannot set up its queues: run in the two-text
// form with the program's tag and message, and bounded, so that a script that hangs (with a child
// that would outlive it, both deaf to SIGTERM) never holds the service's lock file, PID file or
// start-up.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "alert.h"
#include "hanging_script.h"
#include "install_dir.h"
#include "runtime/alerts.h"
#include "runtime/log.h"

namespace {

class ShutdownAlert : public InstallDirTest {
 protected:
  void SetUp() override {
    InstallDirTest::SetUp();
    if (HasFatalFailure()) return;
    std::filesystem::create_directories(dir_ + "/custom_alerts");
    write_config("[TRACE]\nTRACEFILE = " + dir_ + "/trace\nTRACELEVEL = 7\n");
    QFTrcInit(nullptr, QF_TRC_SUFFIX_SERVICE);
    settings_.basedir = dir_;
    settings_.on_shutdown = "hang.sh";
  }
  void TearDown() override {
    HlpSetAlertTimeoutMs(0);
    QFTrcCloseTrace();
    InstallDirTest::TearDown();
  }
  std::string Trace() const {
    std::ifstream in(dir_ + "/trace_CTL.log", std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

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
