// The one runner of alert scripts: the command forms the trace shows, the texts as separate
// arguments that no shell interprets, a script that ends in time waited for, and a script that
// hangs (and started a child, both ignoring SIGTERM) ended with its whole process group after the
// time-out, with a trace line, so its caller goes on.
#include "runtime/alerts.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "hanging_script.h"
#include "runtime/log.h"
#include "trace_fixture.h"

namespace {

TEST(AlertCommandText, EveryFormAsOperatorsKnowIt) {
  struct Case {
    HlpAlertForm form;
    const char* expected;
  };
  const Case cases[] = {
      {HlpAlertForm::kTwoText, "cmd.exe /s /c \"\"/b/custom_alerts/s.sh\" \"\"\"one\"\"\" \"\"\"two\"\"\"\""},
      {HlpAlertForm::kBlockedFile, "cmd.exe /s /c \"\"/b/custom_alerts/s.sh \" \"\"\"one\"\"\" \"\"\"two\"\"\"\""},
      {HlpAlertForm::kOneText, "cmd.exe /s /c \"\"/b/custom_alerts/s.sh\" \"\"\"one\"\"\"\""},
      {HlpAlertForm::kTrailingBlank, "cmd.exe /s /c \"\"/b/custom_alerts/s.sh\" \"\"\"one\"\"\"\" "},
      {HlpAlertForm::kSpacedClose, "cmd.exe /s /c \"\"/b/custom_alerts/s.sh\" \"\"\"one\"\"\" \""},
      {HlpAlertForm::kStartupError, "cmd.exe /s /c \"\"/b/custom_alerts/s.sh\"  \"\"\"one \"\"\"\""},
      // What is executed, no shell: the script and each text.
      {HlpAlertForm::kExecuted, "/b/custom_alerts/s.sh \"one\" \"two\""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(HlpAlertCommandText("/b/custom_alerts/s.sh", c.form, {"one", "two"}), c.expected);
  }
}

class AlertRunner : public qf::testing::InstallDirFixture {
 protected:
  void SetUp() override {
    InstallDirFixture::SetUp();
    alerts_ = dir_ + "/custom_alerts";
    std::filesystem::create_directories(alerts_);
    write_config("[TRACE]\nTRACEFILE = " + dir_ + "/alerts\nTRACELEVEL = 7\n");
    QFTrcInit(nullptr, QF_TRC_SUFFIX_SERVICE);
  }
  void TearDown() override {
    HlpSetAlertTimeoutMs(0);
    QFTrcCloseTrace();
    InstallDirFixture::TearDown();
  }
  void script(const std::string& name, const std::string& body) {
    const std::string path = alerts_ + "/" + name;
    std::ofstream(path) << "#!/bin/sh\n" << body;
    ::chmod(path.c_str(), 0755);
  }
  std::string trace() const { return read_file(dir_ + "/alerts_CTL.log"); }

  std::string alerts_;
};

// The texts reach the script one argument each, unchanged; the caller waits for the script (its
// last act is the file the test reads at once).
TEST_F(AlertRunner, TextsAreSeparateArgumentsAndTheScriptIsWaitedFor) {
  script("note.sh", "sleep 0.2\nprintf '%s|' \"$#\" \"$@\" > '" + dir_ + "/done'\n");
  const std::string hostile = "a.txt\"; touch " + dir_ + "/pwned; \"$(touch " + dir_ + "/pwned)";
  HlpRunAlert("ON_SCAN_ERROR", dir_.c_str(), "note.sh", HlpAlertForm::kTwoText, {hostile.c_str(), "engine error"},
              true);
  EXPECT_EQ(read_file(dir_ + "/done"), "2|" + hostile + "|engine error|");
  EXPECT_FALSE(std::filesystem::exists(dir_ + "/pwned"));
  EXPECT_NE(trace().find("ON_SCAN_ERROR: calling cmd.exe /s /c \"\"" + alerts_ + "/note.sh\" \"\"\"" + hostile +
                         "\"\"\" \"\"\"engine error\"\"\"\""),
            std::string::npos);
  EXPECT_EQ(trace().find("was killed"), std::string::npos);
}

// A script that hangs, and whose child would outlive it, both deaf to SIGTERM: after the time-out
// the whole group is killed, the fact traced, and the caller goes on.
TEST_F(AlertRunner, AHangingScriptIsEndedWithItsWholeGroup) {
  const std::string pids = dir_ + "/pids";
  qf::testing::write_hanging_script(alerts_ + "/hang.sh", pids);
  HlpSetAlertTimeoutMs(1500);
  HlpRunAlert("ON_SHUTDOWN", dir_.c_str(), "hang.sh", HlpAlertForm::kTwoText, {"MCAF", "Error: no controlQ socket"},
              false);
  EXPECT_TRUE(qf::testing::hanging_script_ended(pids));
  EXPECT_NE(trace().find("ON_SHUTDOWN: " + alerts_ + "/hang.sh did not end within 1 seconds and was killed"),
            std::string::npos)
      << trace();
}

// Nothing configured runs nothing; a name that leaves the alerts directory is refused; a script
// that is not there is reported. None of them stops the caller.
TEST_F(AlertRunner, RefusedAndMissingScriptsAreTraced) {
  std::ofstream(dir_ + "/outside.sh") << "#!/bin/sh\ntouch '" << dir_ << "/ran'\n";
  ::chmod((dir_ + "/outside.sh").c_str(), 0755);
  struct Case {
    const char* script;
    const char* trace;
  };
  const Case cases[] = {
      {"../outside.sh", "ON_UPDATE: script name ../outside.sh leaves "},
      {"..\\outside.sh", "ON_UPDATE: script name ..\\outside.sh leaves "},
      {"..", "ON_UPDATE: script name .. leaves "},
      {"missing.sh", "ON_UPDATE: could not run "},
  };
  for (const Case& c : cases) {
    HlpRunAlert("ON_UPDATE", dir_.c_str(), c.script, HlpAlertForm::kOneText, {"text"}, false);
    EXPECT_NE(trace().find(c.trace), std::string::npos) << c.script;
  }
  EXPECT_FALSE(std::filesystem::exists(dir_ + "/ran"));
  const std::string before = trace();
  HlpRunAlert("ON_UPDATE", dir_.c_str(), "", HlpAlertForm::kOneText, {"text"}, false);
  HlpRunAlert("ON_UPDATE", dir_.c_str(), nullptr, HlpAlertForm::kOneText, {"text"}, false);
  EXPECT_EQ(trace(), before);
}

}  // namespace
