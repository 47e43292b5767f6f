// Alert scripts run with a time-out: a script that hangs is killed together with what it started,
// and its caller (a scan of an SAP work process) goes on; a script that ends in time is waited for.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>

#include "alerts.h"
#include "core_fixture.h"
#include "runtime/environment.h"

namespace qf::coretest {
namespace {

class AlertTimeout : public BaseDirFixture {
 protected:
  void SetUp() override {
    BaseDirFixture::SetUp();
    std::snprintf(gBaseDir, sizeof gBaseDir, "%s", base_.c_str());
    VsaSetAlertTimeoutMs(1000);
  }
  void TearDown() override {
    VsaSetAlertTimeoutMs(0);
    BaseDirFixture::TearDown();
  }
  void script(const std::string& name, const std::string& body) {
    const std::string path = base_ + "/custom_alerts/" + name;
    write_file(path, "#!/bin/sh\n" + body);
    chmod(path.c_str(), 0755);
  }
  // Running: it exists and has not ended (a zombie waits only for its new parent to reap it).
  static bool alive(pid_t pid) {
    if (pid <= 0 || kill(pid, 0) != 0) return false;
    const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    const size_t close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
  }
};

TEST_F(AlertTimeout, AHangingScriptIsKilledWithWhatItStartedAndTheCallerGoesOn) {
  // The script starts a child that would outlive it, notes both ids, and hangs.
  script("hang.sh", "sleep 120 &\necho $! > '" + base_ + "/child.pid'\necho $$ > '" + base_ +
                        "/script.pid'\nwait\n");
  const auto start = std::chrono::steady_clock::now();
  VsaRunAlert("ON_FILE_BLOCKED", "hang.sh", VsaAlertForm::kBlockedFile, {"object.txt", "Threat"});
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, std::chrono::milliseconds(900));
  EXPECT_LT(took, std::chrono::seconds(5));
  const pid_t child = static_cast<pid_t>(std::atoi(read_file(base_ + "/child.pid").c_str()));
  const pid_t shell = static_cast<pid_t>(std::atoi(read_file(base_ + "/script.pid").c_str()));
  ASSERT_GT(child, 0);
  ASSERT_GT(shell, 0);
  EXPECT_FALSE(alive(shell));
  // The child was killed with its group.
  EXPECT_TRUE(eventually([&] { return !alive(child); }, 3000)) << "the script's child outlived it";
}

TEST_F(AlertTimeout, AScriptThatEndsInTimeIsWaitedFor) {
  script("slow.sh", "sleep 0.3\necho \"$1|$2\" > '" + base_ + "/done'\n");
  VsaRunAlert("ON_SCAN_ERROR", "slow.sh", VsaAlertForm::kTwoText, {"object.txt", "engine error"});
  EXPECT_EQ(read_file(base_ + "/done"), "object.txt|engine error\n");
}

}  // namespace
}  // namespace qf::coretest
