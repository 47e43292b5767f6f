// The configuration files an installation's programs read: which exist, in which order, and the
// trace that follows them (a later file's value wins, a relative TRACEFILE lies beside the file
// that names it).
#include "runtime/config_files.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "runtime/log.h"
#include "trace_fixture.h"

namespace fs = std::filesystem;

namespace {

class ConfigFilesTest : public qf::testing::InstallDirFixture {
 protected:
  void SetUp() override {
    InstallDirFixture::SetUp();
    base_ = dir_ + "/base";
    fs::create_directories(base_);
  }
  void TearDown() override {
    QFTrcCloseTrace();
    InstallDirFixture::TearDown();
  }
  static void write(const std::string& path, const std::string& text) { std::ofstream(path) << text; }
  std::string base_;
};

TEST_F(ConfigFilesTest, RegistryDirectoryThenBaseDirectoryEachWithItsVariants) {
  for (const std::string& dir : {dir_, base_}) {
    for (const char* name : {"qfvsa31.cfg", "qfvsa31_host7.cfg", "qfvsa31_QA1.cfg", "qfvsa31_QA1_at_host7.cfg",
                             "qfvsa31_QA2.cfg"}) {
      write(dir + "/" + name, "[INIT]\n");
    }
  }
  std::vector<std::string> expected;
  for (const std::string& dir : {dir_, base_}) {
    for (const char* name : {"qfvsa31.cfg", "qfvsa31_host7.cfg", "qfvsa31_QA1.cfg", "qfvsa31_QA1_at_host7.cfg"}) {
      expected.push_back(dir + "/" + name);
    }
  }
  EXPECT_EQ(QFConfigFiles(base_, "host7", "QA1"), expected);
}

TEST_F(ConfigFilesTest, OnlyFilesThatExistAndNoRegistryDirectoryWithoutARegistry) {
  write(base_ + "/qfvsa31_QA1.cfg", "[INIT]\n");
  fs::create_directories(base_ + "/qfvsa31.cfg");  // a directory of that name is no file
  write(dir_ + "/qfvsa31.cfg", "[INIT]\n");
  EXPECT_EQ(QFConfigFiles(base_, "host7", "QA1"),
            (std::vector<std::string>{dir_ + "/qfvsa31.cfg", base_ + "/qfvsa31_QA1.cfg"}));
  EXPECT_EQ(QFConfigFiles("", "host7", "QA1"), (std::vector<std::string>{dir_ + "/qfvsa31.cfg"}));

  // A registry that names a directory that is not there, or no registry file at all.
  write(registry_, std::string("[") + qf::names::kProductRegistryKey + "]\nInstall_Dir=" + dir_ + "/gone\n");
  EXPECT_EQ(QFConfigFiles(base_, "host7", "QA1"), (std::vector<std::string>{base_ + "/qfvsa31_QA1.cfg"}));
  fs::remove(registry_);
  EXPECT_EQ(QFRegistryInstallDir(), "");
  EXPECT_EQ(QFConfigFiles(base_, "host7", "QA1"), (std::vector<std::string>{base_ + "/qfvsa31_QA1.cfg"}));
}

TEST_F(ConfigFilesTest, TraceFollowsTheLastFileThatSetsEachKey) {
  fs::create_directories(base_ + "/log");
  // The general file names a relative trace file and switches the trace off; the SAP system's
  // file switches it on without naming a file; the one of the system on this computer names
  // another relative file, which lies beside it.
  write(dir_ + "/qfvsa31.cfg", "[TRACE]\nTRACEFILE = elsewhere/trace\nTRACELEVEL = -1\n");
  write(base_ + "/qfvsa31_QA1.cfg", "[TRACE]\nTRACELEVEL = 6\n");
  write(base_ + "/qfvsa31_QA1_at_host7.cfg", "[TRACE]\nTRACEFILE = log/trace\n");
  QFTrcInitFromFiles(QFConfigFiles(base_, "host7", "QA1"), "_TST");
  QFTrcLog(6, "where the variants say");
  QFTrcLog(7, "above the level");
  const std::string text = read_file(base_ + "/log/trace_TST.log");
  EXPECT_NE(text.find("where the variants say"), std::string::npos);
  EXPECT_EQ(text.find("above the level"), std::string::npos);
  EXPECT_FALSE(fs::exists(dir_ + "/elsewhere"));

  // Without the variants the general file's level holds: off.
  QFTrcInitFromFiles({dir_ + "/qfvsa31.cfg"}, "_TST");
  EXPECT_EQ(gTraceLevel.load(), -1);
  // A relative name of the one file that names it lies beside that file.
  write(dir_ + "/qfvsa31.cfg", "[TRACE]\nTRACEFILE = trace\nTRACELEVEL = 7\n");
  QFTrcInitFromFiles(QFConfigFiles(base_, "host7", "QA2"), "_TST");
  EXPECT_EQ(std::string(gTraceFileName), dir_ + "/trace_TST.log");
}

}  // namespace
