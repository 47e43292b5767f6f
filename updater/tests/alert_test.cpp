// The updaters' alert scripts run bounded: a script that hangs (with a child that would outlive
// it, both deaf to SIGTERM) is ended with its whole group after the time-out, so the updater goes
// on and never keeps its instance lock for a script.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "hanging_script.h"
#include "runtime/alerts.h"
#include "updater.h"

namespace {

TEST(UpdaterAlert, AHangingScriptIsEndedWithItsGroupAndTheUpdaterGoesOn) {
  char dir[] = "/tmp/qf_updalertXXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string base = dir;
  std::filesystem::create_directories(base + "/custom_alerts");
  const std::string pids = base + "/pids";
  qf::testing::write_hanging_script(base + "/custom_alerts/hang.sh", pids);
  gUpd.basedir = base;
  HlpSetAlertTimeoutMs(1000);
  UpdRunAlert("ON_UPDATE_ERROR", "hang.sh", "McAfee DAT-files");
  HlpSetAlertTimeoutMs(0);
  EXPECT_TRUE(qf::testing::hanging_script_ended(pids));
  std::filesystem::remove_all(base);
}

}  // namespace
