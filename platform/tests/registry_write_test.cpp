// Writing the registry stand-in: keys are created, values set or replaced, and everything else in
// the file stays as it was; a failed write leaves the file untouched.
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/names.h"
#include "platform/registry.h"

using namespace qf::platform;

namespace {

// The registry file lives in a directory of its own so a test can make that directory unwritable.
class RegistryWriteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char dir[] = "/tmp/qf_regwXXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    dir_ = dir;
    path_ = dir_ + "/registry.ini";
    setenv(qf::names::kRegistryEnv, path_.c_str(), 1);
  }
  void TearDown() override {
    unsetenv(qf::names::kRegistryEnv);
    // Owner rights come back first; remove_all could not empty a directory left read-only.
    std::filesystem::permissions(dir_, std::filesystem::perms::owner_all);
    std::filesystem::remove_all(dir_);
  }
  std::string text() const {
    std::ifstream in(path_);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  std::string dir_, path_;
};

TEST_F(RegistryWriteTest, CreatesKeysAndSetsValues) {
  std::ofstream(path_) << "# agent\n[HKLM\\A]\nX=1\n\n[HKLM\\B]\nY=2\n";
  // A mode other than the usual is set here so the last check can show that writes keep it.
  chmod(path_.c_str(), 0640);
  EXPECT_TRUE(registry_key_exists("hklm\\a")) << "names compare without case";
  EXPECT_FALSE(registry_key_exists("HKLM\\A\\P"));
  ASSERT_TRUE(registry_create_key("HKLM\\A\\P"));
  // Creating a key that already exists succeeds and leaves the file as it was.
  ASSERT_TRUE(registry_create_key("HKLM\\A\\P"));  // exists: nothing changes
  ASSERT_TRUE(registry_write("HKLM\\A\\P", "ServiceRequired", registry_qword_text(~0ULL)));
  ASSERT_TRUE(registry_write("HKLM\\A", "Z", "3"));
  ASSERT_TRUE(registry_write("HKLM\\A", "x", "10"));  // replaces X in place
  // A replaced value stays where it was but takes the new spelling of its name, a new value goes
  // to the end of its key's lines before the blank line, and a new key is appended at the end of
  // the file; ~0 is written as 16 hex digits.
  EXPECT_EQ(text(),
            "# agent\n[HKLM\\A]\nx=10\nZ=3\n\n[HKLM\\B]\nY=2\n[HKLM\\A\\P]\nServiceRequired=qword:ffffffffffffffff\n");
  std::string v;
  EXPECT_EQ(registry_read("HKLM\\A\\P", "ServiceRequired", &v), RegistryResult::kOk);
  EXPECT_EQ(v, "qword:ffffffffffffffff");
  EXPECT_EQ(registry_read("HKLM\\B", "Y", &v), RegistryResult::kOk);
  struct stat st;
  ASSERT_EQ(stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u) << "the file keeps its permissions";
}

TEST_F(RegistryWriteTest, FailuresChangeNothing) {
  std::ofstream(path_) << "[HKLM\\A]\nX=1\n";
  // Writing into a key that does not exist fails with ENOENT and does not create the key.
  EXPECT_FALSE(registry_write("HKLM\\Missing", "V", "1"));
  EXPECT_EQ(errno, ENOENT);
  // Root ignores directory permissions, so this part runs only for other users.
  if (geteuid() != 0) {
    // A directory nobody may write into: the file cannot be replaced.
    std::filesystem::permissions(dir_, std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
    EXPECT_FALSE(registry_create_key("HKLM\\New"));
    EXPECT_FALSE(registry_write("HKLM\\A", "X", "2"));
    std::filesystem::permissions(dir_, std::filesystem::perms::owner_all);
  }
  // After every failure the text is still the original one.
  EXPECT_EQ(text(), "[HKLM\\A]\nX=1\n");
}

}  // namespace
