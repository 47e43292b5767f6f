// The four configuration files in the installation and the base directory: their order (the last
// value wins), the values the host fixed, lists that a later file cannot switch off, the values
// applied after the read and their limits, and the ICAP time-out taken from the server list.
#include "config_files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "core_fixture.h"
#include "core_state.h"
#include "engine_select.h"
#include "init_state.h"
#include "runtime/environment.h"
#include "settings.h"

namespace qf::coretest {
namespace {

class ConfigFiles : public BaseDirFixture {
 protected:
  void SetUp() override {
    BaseDirFixture::SetUp();
    install_ = base_ + "/install";
    std::filesystem::create_directories(install_);
    write_file(registry_, std::string("[") + qf::names::kProductRegistryKey + "]\nInstall_Dir=" + install_ + "\n");
    gSettings = VsaSettings{};
    gEngine = 3;
    gbInit = 0;
    std::snprintf(gBaseDir, sizeof gBaseDir, "%s", base_.c_str());
    std::snprintf(gSID, sizeof gSID, "%s", "PRD");
    std::snprintf(gComputerName, sizeof gComputerName, "%s", "sapapp01");
  }
  void TearDown() override {
    gBaseDir[0] = '\0';
    BaseDirFixture::TearDown();
  }
  int read(std::string* error = nullptr) {
    std::string text;
    const int rc = VsaReadConfigFile(error ? error : &text);
    return rc;
  }
  std::string install_;
};

TEST_F(ConfigFiles, LaterFilesWinInTheirOrder) {
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, std::string>> files;  // path relative to the test dir, text
    int timeout;
  };
  const std::vector<Case> cases = {
      {"general file only", {{"base/qfvsa31.cfg", "60000"}}, 60000},
      {"SAP system file after the general file",
       {{"base/qfvsa31.cfg", "60000"}, {"base/qfvsa31_PRD.cfg", "120000"}},
       120000},
      {"another SAP system's file is not read",
       {{"base/qfvsa31.cfg", "60000"}, {"base/qfvsa31_QAS.cfg", "120000"}},
       60000},
      {"system-on-computer after system after computer",
       {{"base/qfvsa31_sapapp01.cfg", "1"}, {"base/qfvsa31_PRD_at_sapapp01.cfg", "3"}, {"base/qfvsa31_PRD.cfg", "2"}},
       3},
      {"base directory's general file after the installation's system file",
       {{"install/qfvsa31_PRD.cfg", "70000"}, {"base/qfvsa31.cfg", "80000"}},
       80000},
      {"installation directory alone", {{"install/qfvsa31_sapapp01.cfg", "90000"}}, 90000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (const char* dir : {"base", "install"}) {
      for (const auto& entry : std::filesystem::directory_iterator(dir == std::string("base") ? base_ : install_)) {
        if (entry.path().extension() == ".cfg") std::filesystem::remove(entry.path());
      }
    }
    for (const auto& [file, value] : c.files) {
      const std::string path = (file.rfind("base/", 0) == 0 ? base_ + file.substr(4) : install_ + file.substr(7));
      write_file(path, "[SCAN]\nSCAN_TIMEOUT=" + value + "\n");
    }
    gSettings = VsaSettings{};
    ASSERT_EQ(read(), 0);
    EXPECT_EQ(gSettings.scanTimeoutMs, c.timeout);
  }
}

TEST_F(ConfigFiles, AListSwitchedOnStaysOnAndHostValuesStay) {
  write_file(install_ + "/qfvsa31.cfg",
             "[SCAN]\nSCANMIMETYPES=application/pdf text/*\n[INIT]\nINITSERVERS=icap://file:1344/x 1 2\n");
  write_file(base_ + "/qfvsa31.cfg", "[SCAN]\nSCANMIMETYPES=*/*\n");
  gSettings.initServers = "icap://host:1344/y 1 2";
  gSettings.srcInitServers = VSA_SRC_HOST;
  ASSERT_EQ(read(), 0);
  EXPECT_EQ(*gSettings.scanMimeTypes, "application/pdf text/*");
  EXPECT_EQ(gSettings.initServers, "icap://host:1344/y 1 2");
}

TEST_F(ConfigFiles, ValuesAppliedAfterTheRead) {
  write_file(
      base_ + "/qfvsa31.cfg",
      "[INIT]\nINITENGINES=Dummies;3\nINITSERVERS=icap://a 1 2\nINITTEMP_PATH=/var/tmp\nSAPCARPATH=/usr/bin/sapcar\n"
      "INITDIRECTORY=" +
          base_ + "/other\n[MISC]\nLEGACY_MODE=1\n");
  std::filesystem::create_directories(base_ + "/other");
  write_file(base_ + "/other/qfvsa31.cfg", "[SCAN]\nRETRIES=9\n");
  ASSERT_EQ(read(), 0);
  EXPECT_EQ(gEngine, 1);
  EXPECT_EQ(gEngineInstances, 3);
  EXPECT_EQ(gSettings.initServers, "icap://a 1 2");
  EXPECT_EQ(gSettings.tempDir, "/var/tmp");
  EXPECT_TRUE(gSettings.sapcarConfigured);
  EXPECT_EQ(gLegacyMode, 1);
  // The base directory moves, but its files are read only at the next read.
  EXPECT_EQ(std::string(gBaseDir), base_ + "/other");
  EXPECT_EQ(gSettings.retries, 3);
}

// The values are handed to the reader's handler directly: a file line is read in pieces of 2047
// characters, so a longer value never arrives from a file in one piece.
TEST_F(ConfigFiles, ValuesBeyondTheirLimitsEndTheRead) {
  struct Case {
    const char* key;
    std::string value;
    const char* error;
  };
  const Case cases[] = {
      {"INITSERVERS", std::string(2048, 's'), "INITSERVERS parameter in config file too long (2048 char. max.)"},
      {"SAPCARPATH", "/" + std::string(259, 'p'), "SAPCARPATH parameter in config file too long (260 char. max.)"},
      {"INITENGINES", "SAVI", "Unknown Engine in config file"},
      {"INITDIRECTORY", "/" + std::string(259, 'd'),
       "INITDIRECTORY parameter in config file too long (259 char. max.)"},
      {"INITTEMP_PATH", "/" + std::string(259, 't'),
       "INITTEMP_PATH parameter in config file too long (259 char. max.)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    gSettings = VsaSettings{};
    std::snprintf(gBaseDir, sizeof gBaseDir, "%s", base_.c_str());
    EXPECT_EQ(VsaCallbackReadConfig(nullptr, "INIT", c.key, c.value.c_str()), 0);
    std::string error;
    EXPECT_EQ(read(&error), -1);
    EXPECT_EQ(error, c.error);
    EXPECT_EQ(std::string(gBaseDir), base_);
  }
  // One character less fits.
  gSettings = VsaSettings{};
  VsaCallbackReadConfig(nullptr, "INIT", "INITSERVERS", std::string(2047, 's').c_str());
  EXPECT_EQ(read(), 0);
  EXPECT_EQ(gSettings.initServers.size(), 2047u);
}

// An existing configuration file that the host's OS user cannot read is no file to pass over: the
// initialisation fails at once with the file and the system's error in the host's message, where
// the built-in defaults would have run another engine without the content policy. The host runs
// as an unprivileged user (root reads every file), in a child process of its own.
TEST_F(ConfigFiles, AnUnreadableFileFailsTheInitialisationNamingIt) {
  const std::string file = base_ + "/" + qf::names::kConfigFile;
  write_file(file, "[INIT]\nINITENGINES=DUMMY\n[SCAN]\nBLOCKACTIVECONTENT=1\n");
  ASSERT_EQ(chmod(file.c_str(), 0), 0);
  for (const std::string& dir : {base_, install_, temp_}) ASSERT_EQ(chmod(dir.c_str(), 0755), 0);
  CoreLibrary core;
  int out[2];
  ASSERT_EQ(pipe(out), 0);
  const auto start = std::chrono::steady_clock::now();
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(out[0]);
    if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(3);
    VSA_INIT* init = nullptr;
    const int rc = core.init(nullptr, nullptr, &init, &globals_);
    const std::string report = std::to_string(rc) + "|" + (init && init->pszErrorText ? init->pszErrorText : "");
    const ssize_t n = write(out[1], report.data(), report.size());
    _exit(n == static_cast<ssize_t>(report.size()) ? 0 : 4);
  }
  close(out[1]);
  std::string report;
  char buffer[512];
  for (ssize_t n; (n = ::read(out[0], buffer, sizeof buffer)) > 0;) report.append(buffer, static_cast<size_t>(n));
  close(out[0]);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(report, std::to_string(VSA_E_INVALID_PARAM) + "|Cannot read the configuration file " + file +
                        ": Permission denied");
  EXPECT_LT(took, std::chrono::seconds(5));
  // The same file, readable, is read: the failure was the file's, not the initialisation's.
  ASSERT_EQ(chmod(file.c_str(), 0644), 0);
  std::string error;
  EXPECT_EQ(read(&error), 0) << error;
  EXPECT_EQ(gSettings.blockActiveContent, 1);
}

TEST(IcapTimeout, TheLongerOperationTimeOutAtLeast20Seconds) {
  struct Case {
    const char* servers;
    int ms;
  };
  const Case cases[] = {
      {"icap://a:1344/av 5000 25000 icap://b:1344/av 5000 40000 failover", 40000},
      {"icap://a:1344/av 5000 45000;icap://b:1344/av 5000 40000", 45000},
      {"icap://a:1344/av 2000 5000", 20000},
      {"icap://a:1344/av", 20000},
      {"", 20000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.servers);
    EXPECT_EQ(VsaGetICAPTimeout(c.servers), c.ms);
  }
}

}  // namespace
}  // namespace qf::coretest
