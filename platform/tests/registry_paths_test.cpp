// Registry stand-in, loader and path helpers.
#include <stdlib.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>

#include "platform/loader.h"
#include "platform/names.h"
#include "platform/paths.h"
#include "platform/registry.h"

using namespace qf::platform;

namespace {

// Each test points the registry environment variable at an empty temporary file of its own, so
// every read goes to text the test wrote; TearDown unsets the variable again.
class RegistryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char path[] = "/tmp/qf_regXXXXXX";
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    // Only the name is kept, and the file is rewritten through write().
    close(fd);
    path_ = path;
    setenv(qf::names::kRegistryEnv, path_.c_str(), 1);
  }
  void TearDown() override {
    unsetenv(qf::names::kRegistryEnv);
    unlink(path_.c_str());
  }
  void write(const std::string& text) { std::ofstream(path_) << text; }
  std::string path_;
};

TEST_F(RegistryTest, ReadsValuesAndReportsWhatIsMissing) {
  // The text mixes a comment line, CRLF line ends, blanks around '=' and a trailing blank; the
  // value comes back trimmed as "/opt/x y", with its inner blank kept.
  write("# comment\n[HKLM\\Software\\quillfern\\ScanGuard3]\r\nInstall_Dir = /opt/x y \r\n[Other]\nA=1\n");
  std::string v;
  EXPECT_EQ(registry_read(qf::names::kProductRegistryKey, "Install_Dir", &v), RegistryResult::kOk);
  EXPECT_EQ(v, "/opt/x y");
  // Key and value names are matched without regard to case.
  EXPECT_EQ(registry_read("hklm\\software\\QUILLFERN\\scanguard3", "install_dir", &v), RegistryResult::kOk);
  EXPECT_EQ(registry_read(qf::names::kProductRegistryKey, "Missing", &v), RegistryResult::kValueMissing);
  // A missing key is reported apart from a missing value in a key that exists.
  EXPECT_EQ(registry_read("HKLM\\Software\\Nobody", "Install_Dir", &v), RegistryResult::kKeyMissing);
  EXPECT_EQ(registry_path(), path_);
}

TEST_F(RegistryTest, MissingFileIsAMissingKey) {
  setenv(qf::names::kRegistryEnv, "/nonexistent/registry.ini", 1);
  std::string v;
  // An absent file reads as an absent key rather than as an error.
  EXPECT_EQ(registry_read(qf::names::kProductRegistryKey, "Install_Dir", &v), RegistryResult::kKeyMissing);
}

TEST(Loader, ReportsTheLoadersText) {
  std::string error;
  EXPECT_EQ(library_open("/nonexistent/lib.so", &error), nullptr);
  // The error text names the library that could not be loaded.
  EXPECT_NE(error.find("/nonexistent/lib.so"), std::string::npos);
  void* libc = library_open("libc.so.6", &error);
  ASSERT_NE(libc, nullptr);
  EXPECT_NE(library_symbol(libc, "strlen", &error), nullptr);
  EXPECT_EQ(library_symbol(libc, "no_such_symbol_qf", &error), nullptr);
  EXPECT_NE(error.find("no_such_symbol_qf"), std::string::npos);
  library_close(libc);
}

// Both '/' and '\\' split a path; the stem drops only the last extension ("c.d.e" gives "c.d"),
// and a trailing separator leaves an empty base and stem.
TEST(Paths, SplitOnBothSeparators) {
  struct Case {
    const char* path;
    const char* base;
    const char* dir;
    const char* stem;
  } cases[] = {
      {"/x/trace_LIB.log", "trace_LIB.log", "/x", "trace_LIB"},
      {"C:\\dir\\file.txt", "file.txt", "C:\\dir", "file"},
      {"a/b\\c.d.e", "c.d.e", "a/b", "c.d"},
      {"/x/", "", "/x", ""},
      {"plain", "plain", "", "plain"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base_name(c.path), c.base) << c.path;
    EXPECT_EQ(dir_name(c.path), c.dir) << c.path;
    EXPECT_EQ(base_name_without_extension(c.path), c.stem) << c.path;
  }
  EXPECT_EQ(path_join("/a", "b"), "/a/b");
  // No doubled separator results from a trailing and a leading slash, and an empty first part
  // leaves the second unchanged.
  EXPECT_EQ(path_join("/a/", "/b"), "/a/b");
  EXPECT_EQ(path_join("", "b"), "b");
  EXPECT_FALSE(executable_dir().empty());
}

}  // namespace
