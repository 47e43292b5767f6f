// Finding the surroundings: base directory from DOV_UVE, installation directory from the
// registry stand-in, SAP system id, environment values, executables.
#include "runtime/environment.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include "platform/system.h"
#include "trace_fixture.h"

namespace {

// The fixture unsets DOV_UVE and SAPSYSTEMNAME after every test, because environment variables are
// process-wide and a value left by one test would change the results of the next; dir_ and
// registry_ come from InstallDirFixture.
class EnvironmentTest : public qf::testing::InstallDirFixture {
 protected:
  void TearDown() override {
    unsetenv("DOV_UVE");
    unsetenv("SAPSYSTEMNAME");
    InstallDirFixture::TearDown();
  }
};

TEST_F(EnvironmentTest, BaseDirectoryFromTheAdapterPath) {
  const std::string lib = dir_ + "/lib";
  mkdir(lib.c_str(), 0700);
  std::ofstream(dir_ + "/plainfile") << "x";
  // The loop never resets gBaseDir, so each case also states what the call leaves there, failures
  // included: the "plainfile/sub" case expects the cut path to stay set although the call fails.
  struct Case {
    std::string value;  // empty: unset
    int rc;
    std::string base;
    std::string error;
  } cases[] = {
      {lib + "/vsa-adapter.so", 0, lib, ""},
      {lib + "/VSA-ADAPTER.SO", 0, lib, ""},
      {dir_ + "/missing/vsa-adapter.so", -1, "", dir_ + "/missing does not exist"},
      {dir_ + "/plainfile/vsa-adapter.so", -1, "", dir_ + "/plainfile is not a valid directory"},
      {dir_ + "/plainfile/sub/vsa-adapter.so", -1, dir_ + "/plainfile/sub", "DOV_UVE not set or invalid"},
      {lib + "/other.so", -1, "", " does not exist"},
      {"vsa-adapter.so", -1, "", " does not exist"},
      {"", -1, "", "Could not read DOV_UVE environment variable"},
  };
  for (const auto& c : cases) {
    if (c.value.empty()) {
      unsetenv("DOV_UVE");
    } else {
      setenv("DOV_UVE", c.value.c_str(), 1);
    }
    // Starting empty makes a call that writes no message compare equal to "".
    char error[1024] = "";
    EXPECT_EQ(HlpGetVsaLibDir(error), c.rc) << c.value;
    EXPECT_EQ(std::string(gBaseDir), c.base) << c.value;
    EXPECT_EQ(std::string(error), c.error) << c.value;
  }
}

TEST_F(EnvironmentTest, FirstOccurrenceOfTheNameCounts) {
  // The name is sought anywhere in the value, without regard to case, and the character before
  // it is dropped as the separator.
  const std::string dir = dir_ + "/Vsa-Adapter-3";
  mkdir(dir.c_str(), 0700);
  setenv("DOV_UVE", (dir + "/vsa-adapter.so").c_str(), 1);
  char error[1024] = "";
  EXPECT_EQ(HlpGetVsaLibDir(error), 0);
  // With dir_/Vsa-Adapter-3/vsa-adapter.so the first case-insensitive match is "Vsa-Adapter" in
  // the directory name, so dropping it and the '/' before it leaves dir_.
  EXPECT_EQ(std::string(gBaseDir), dir_);
}

TEST_F(EnvironmentTest, InstallDirectoryFromTheRegistry) {
  char buf[260];
  EXPECT_EQ(HlpGetInstallDir(buf), 0);
  EXPECT_EQ(std::string(buf), dir_);
  std::ofstream(registry_) << "[HKLM\\Software\\quillfern\\ScanGuard3]\nOther=1\n";
  EXPECT_EQ(HlpGetInstallDir(buf), 2);
  std::ofstream(registry_) << "[HKLM\\Software\\Somebody]\nInstall_Dir=/x\n";
  EXPECT_EQ(HlpGetInstallDir(buf), 1);
  // A 301-character value cannot fit the 260-byte buffer.
  std::ofstream(registry_) << "[HKLM\\Software\\quillfern\\ScanGuard3]\nInstall_Dir=/" << std::string(300, 'x') << "\n";
  EXPECT_EQ(HlpGetInstallDir(buf), 2) << "a value longer than the buffer is not read";
}

TEST(Environment, GetEnvCopiesOnlyWhatFits) {
  char buf[10];
  setenv("QF_T_ENV", "123456789", 1);
  EXPECT_EQ(HlpGetEnv("QF_T_ENV", buf, sizeof buf), 9u);
  EXPECT_STREQ(buf, "123456789");
  // With a 10-byte buffer, 9 characters plus the terminator fit; 10 characters yield 0 and an
  // empty buffer, not a truncated copy.
  setenv("QF_T_ENV", "1234567890", 1);
  EXPECT_EQ(HlpGetEnv("QF_T_ENV", buf, sizeof buf), 0u);
  EXPECT_STREQ(buf, "");
  setenv("QF_T_ENV", "", 1);
  EXPECT_EQ(HlpGetEnv("QF_T_ENV", buf, sizeof buf), 0u);
  unsetenv("QF_T_ENV");
  EXPECT_EQ(HlpGetEnv("QF_T_ENV", buf, sizeof buf), 0u);
}

TEST(Environment, SystemNameFromTheEnvironmentOrTheHost) {
  char buf[260];
  unsetenv("SAPSYSTEMNAME");
  EXPECT_EQ(HlpGetSAPSystemName(buf, sizeof buf), 0);
  // Unset, the host name is used and the result is 0; set, the value is copied and the result is
  // 1.
  EXPECT_EQ(std::string(buf), qf::platform::host_name());
  setenv("SAPSYSTEMNAME", "PRD", 1);
  EXPECT_EQ(HlpGetSAPSystemName(buf, sizeof buf), 1);
  EXPECT_STREQ(buf, "PRD");
  // Too long for the buffer: never an unterminated copy.
  setenv("SAPSYSTEMNAME", std::string(300, 'S').c_str(), 1);
  const int rc = HlpGetSAPSystemName(buf, sizeof buf);
  EXPECT_NE(rc, 1);
  EXPECT_LT(strnlen(buf, sizeof buf), sizeof buf);
  unsetenv("SAPSYSTEMNAME");
}

TEST_F(EnvironmentTest, ExecutablesAreRecognised) {
  const std::string script = dir_ + "/script.sh", data = dir_ + "/data.bin";
  std::ofstream(script) << "#!/bin/sh\nexit 0\n";
  std::ofstream(data) << "not a program";
  chmod(script.c_str(), 0700);
  // data.bin gets execute bits as well, so the mode alone must not make a file count as
  // executable.
  chmod(data.c_str(), 0700);
  EXPECT_NE(HlpIsExecutable("/bin/sh"), 0);
  EXPECT_NE(HlpIsExecutable(script.c_str()), 0);
  EXPECT_EQ(HlpIsExecutable(data.c_str()), 0);
  EXPECT_EQ(HlpIsExecutable(dir_.c_str()), 0);
  EXPECT_EQ(HlpIsExecutable("/nonexistent"), 0);
}

TEST(Environment, WaitOrKill) {
  // A pid that is assumed not to be running is expected to give 0.
  EXPECT_EQ(HlpWaitOrKillProcess(999999, 10), 0);
  // Memory load is a percentage, checked only to lie in 0 to 100.
  const int load = HlpGetMemoryLoad();
  EXPECT_GE(load, 0);
  EXPECT_LE(load, 100);
}

}  // namespace
