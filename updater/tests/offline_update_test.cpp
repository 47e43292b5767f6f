// An updater run by hand as an operator runs it: the configuration is the installation's that the
// registry names, or the base directory's own when no registry file names one; with SERVER =
// NOUPDATE a single run asks no update server, installs a local DAT folder, and every line it
// prints ends with its line end.
#include <sys/stat.h>
#include <utime.h>

#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "update_fixture.h"

namespace updtest {
namespace {

// Whether every line of an updater's output ends with CR LF (and the output with a line end).
::testing::AssertionResult EveryLineEnds(const std::string& output) {
  if (!output.empty() && output.back() != '\n') return ::testing::AssertionFailure() << "no line end at the end";
  for (size_t at = output.find('\n'); at != std::string::npos; at = output.find('\n', at + 1)) {
    if (at == 0 || output[at - 1] != '\r') {
      return ::testing::AssertionFailure() << "a line without CR LF before offset " << at;
    }
  }
  return ::testing::AssertionSuccess();
}

class OfflineUpdate : public UpdaterFixture {
 protected:
  void SetUp() override {
    UpdaterFixture::SetUp();
    // A run that asked a server anyway would reach only this closed loopback proxy, never the
    // default update host.
    envOverride_ = {"http_proxy=http://127.0.0.1:1", "HTTP_PROXY=http://127.0.0.1:1",
                    "https_proxy=http://127.0.0.1:1", "HTTPS_PROXY=http://127.0.0.1:1",
                    "no_proxy=", "NO_PROXY="};
    InstallMcAfeeDefault();
    WriteFile(base_ + "/mcafee/latest_timestamp", "default");
    localDat_ = root_ + "/vse-dat";
    MakeDatSet(localDat_, "1003.0", "2026-12-14", {"QF-TEST-LOCAL:Local test threat:" + mscan::testing::Hex("qf local")});
    for (const char* f : {"avvscan.dat", "avvclean.dat", "avvnames.dat"}) {
      struct utimbuf times {1700000000, 1700000000};
      ASSERT_EQ(utime((localDat_ + "/" + f).c_str(), &times), 0);
    }
  }
  // A qfvsa31.cfg in `dir` with [UPDATE] `update` and a level-7 trace beside it.
  static void WriteConfigIn(const std::string& dir, const std::string& update) {
    WriteFile(dir + "/" + qf::names::kConfigFile,
              "[UPDATE]\n" + update + "\n[TRACE]\nTRACEFILE = trace\nTRACELEVEL = 7\n");
  }
  std::string localDat_;
};

TEST_F(OfflineUpdate, NoUpdateWithALocalDatFolderInstallsItFromTheInstallationsConfiguration) {
  struct Case {
    const char* what;
    bool registryNamesInstall;  // else QF_REGISTRY names a file that does not exist
    // The directory whose qfvsa31.cfg holds the offline keys; the other one's sends every check to
    // a loopback port where nothing listens, so a run that read it would fail.
    bool offlineInBase;
  };
  const Case cases[] = {
      {"no registry file: the base directory's own configuration", false, true},
      {"the registry names the installation: its configuration, not the base's", true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(base_ + "/mcafee");
    InstallMcAfeeDefault();
    WriteFile(base_ + "/mcafee/latest_timestamp", "default");
    registry_ = c.registryNamesInstall ? install_ + "/registry.ini" : root_ + "/no-registry.ini";
    const std::string offline = c.offlineInBase ? base_ : install_;
    const std::string other = c.offlineInBase ? install_ : base_;
    WriteConfigIn(offline, "SERVER = NOUPDATE\nVSE_DATDIR = " + localDat_);
    WriteConfigIn(other, "SERVER = 127.0.0.1:1\nGET_SCANENGINE = 1");
    fs::remove(offline + "/trace_UPD.log");

    UpdaterRun run = McAfeeOnce();
    const std::string trace = ReadOrEmpty(offline + "/trace_UPD.log");
    ASSERT_EQ(run.exit_code, 0) << run.output << trace;
    const std::string live = Latest("mcafee");
    ASSERT_TRUE(std::regex_match(live, std::regex("[0-9]{10}"))) << live;
    for (const char* f : {"avvscan.dat", "avvclean.dat", "avvnames.dat"}) {
      EXPECT_EQ(ReadFile(base_ + "/mcafee/" + live + "/dat/" + f), ReadFile(localDat_ + "/" + f)) << f;
    }
    EXPECT_TRUE(EveryLineEnds(run.output)) << run.output;
    for (const std::string& line :
         {std::string("SERVER holds NOUPDATE: no update server is asked, only local sources are checked\r\n"),
          "Using local DAT updates from " + localDat_ + "\r\n",
          std::string("Engine not checked: SERVER holds NOUPDATE and no local source is set for it\r\n"),
          "Installed version " + live + "\r\n"}) {
      EXPECT_NE(run.output.find(line), std::string::npos) << line << "\n" << run.output;
    }
    EXPECT_EQ(run.output.find("Starting download"), std::string::npos) << run.output;
    EXPECT_NE(trace.find("Configuration read from " + offline + "/qfvsa31.cfg"), std::string::npos) << trace;

    // The folder is installed once: the next run finds nothing newer and leaves the live one.
    run = McAfeeOnce();
    EXPECT_EQ(run.exit_code, 0) << run.output;
    EXPECT_NE(run.output.find("Got no update\r\n"), std::string::npos) << run.output;
    EXPECT_EQ(Latest("mcafee"), live);
    EXPECT_TRUE(EveryLineEnds(run.output)) << run.output;
  }
}

TEST_F(OfflineUpdate, NoUpdateWithoutALocalSourceChecksNothingAndSucceeds) {
  InstallSophosDefault();
  WriteFile(base_ + "/sophos/latest_timestamp", "default");
  WriteConfigIn(install_, "SERVER = NOUPDATE");
  struct Case {
    const char* what;
    std::vector<std::string> argv;
    const char* engine;
  };
  const Case cases[] = {
      {"mcafee-updater", {QF_MCAFEE_UPDATER, base_, temp_, "0", "once"}, "mcafee"},
      {"sophos-updater", {QF_SOPHOS_UPDATER, base_, temp_, "once"}, "sophos"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    UpdaterRun run = RunUpdater(c.argv);
    EXPECT_EQ(run.exit_code, 0) << run.output;
    EXPECT_TRUE(EveryLineEnds(run.output)) << run.output;
    for (const char* what : {"Engine", "Virus data"}) {
      EXPECT_NE(run.output.find(std::string(what) +
                                " not checked: SERVER holds NOUPDATE and no local source is set for it\r\n"),
                std::string::npos)
          << run.output;
    }
    EXPECT_EQ(run.output.find("Starting download"), std::string::npos) << run.output;
    EXPECT_EQ(Latest(c.engine), "default");
  }
}

}  // namespace
}  // namespace updtest
