// Reading the live version from latest_timestamp: a new value is taken, the same one is not news,
// and anything that is not a version folder name (a partial write, a path, a short or padded
// value) is never taken, because the worker builds the path of the library it loads from it.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "latest_timestamp.h"

namespace {

class CtlLatestTimestampTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char dir[] = "/tmp/qf_ctltsXXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    base_ = dir;
    std::filesystem::create_directories(base_ + "/sophos");
  }
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(base_, ec);
  }
  void Write(const std::string& bytes) {
    std::ofstream(base_ + "/sophos/latest_timestamp", std::ios::binary | std::ios::trunc) << bytes;
  }
  std::string base_;
};

TEST_F(CtlLatestTimestampTest, SequenceOfFileContents) {
  struct Step {
    const char* what;
    bool present;
    std::string bytes;
    int rc;
    const char* known;
  };
  const Step steps[] = {
      {"no file yet", false, "", 0, ""},
      {"the installed folder", true, "default", 1, "default"},
      {"the same again", true, "default", 0, "default"},
      {"an update", true, "1700000000", 1, "1700000000"},
      {"a partial write", true, "17000", 0, "1700000000"},
      {"a path", true, "../../lib", 0, "1700000000"},
      {"an absolute path", true, "/tmp/x", 0, "1700000000"},
      {"digits and a NUL", true, std::string("17000000\0\0", 10), 0, "1700000000"},
      {"an empty file", true, "", 0, "1700000000"},
      {"a line end inside the ten bytes", true, "default\n", 0, "1700000000"},
      {"only the first ten bytes count", true, "1700000123trailing", 1, "1700000123"},
      {"file removed: the known value stays", false, "", 0, "1700000123"},
  };
  std::string known;
  for (const Step& s : steps) {
    SCOPED_TRACE(s.what);
    if (s.present) {
      Write(s.bytes);
    } else {
      std::filesystem::remove(base_ + "/sophos/latest_timestamp");
    }
    EXPECT_EQ(CtlReadLatestTimestamp(base_, "sophos", &known), s.rc);
    EXPECT_EQ(known, s.known);
  }
}

TEST(CtlVersionFolderName, OnlyTenDigitsOrDefault) {
  for (const char* good : {"default", "0000000000", "1700000000"}) EXPECT_TRUE(CtlIsVersionFolderName(good)) << good;
  for (const char* bad : {"", "Default", "170000000", "17000000000", "170000000a", "../default", "default/.."}) {
    EXPECT_FALSE(CtlIsVersionFolderName(bad)) << bad;
  }
}

}  // namespace
