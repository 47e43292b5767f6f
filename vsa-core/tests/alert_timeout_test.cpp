// Alert scripts of vsa-core run through the bounded runner: a script that hangs is killed together
// with what it started, and its caller (a scan of an SAP work process) goes on; a script that ends
// in time is waited for, and it never writes on the host's standard streams.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <string>

#include "alerts.h"
#include "core_fixture.h"
#include "hanging_script.h"
#include "runtime/environment.h"

namespace qf::coretest {
namespace {

class AlertTimeout : public BaseDirFixture {
 protected:
  void SetUp() override {
    BaseDirFixture::SetUp();
    std::snprintf(gBaseDir, sizeof gBaseDir, "%s", base_.c_str());
    HlpSetAlertTimeoutMs(1000);
  }
  void TearDown() override {
    HlpSetAlertTimeoutMs(0);
    BaseDirFixture::TearDown();
  }
};

TEST_F(AlertTimeout, AHangingScriptIsKilledWithWhatItStartedAndTheCallerGoesOn) {
  const std::string pids = base_ + "/pids";
  qf::testing::write_hanging_script(base_ + "/custom_alerts/hang.sh", pids);
  VsaRunAlert("ON_FILE_BLOCKED", "hang.sh", VsaAlertForm::kBlockedFile, {"object.txt", "Threat"});
  EXPECT_TRUE(qf::testing::hanging_script_ended(pids));
}

TEST_F(AlertTimeout, AScriptThatEndsInTimeIsWaitedForAwayFromTheHostsStreams) {
  // Time enough for a shell and its commands on a loaded machine: the script must end in time.
  HlpSetAlertTimeoutMs(30000);
  const std::string path = base_ + "/custom_alerts/slow.sh";
  write_file(path, "#!/bin/sh\nsleep 0.3\necho \"$1|$2|$(readlink /proc/$$/fd/1)|$(readlink /proc/$$/fd/2)\" > '" +
                       base_ + "/done'\n");
  chmod(path.c_str(), 0755);
  VsaRunAlert("ON_SCAN_ERROR", "slow.sh", VsaAlertForm::kTwoText, {"object.txt", "engine error"});
  EXPECT_EQ(read_file(base_ + "/done"), "object.txt|engine error|/dev/null|/dev/null\n");
}

}  // namespace
}  // namespace qf::coretest
