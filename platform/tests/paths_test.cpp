// The names that may stand for an engine's version folder: they come from latest_timestamp and
// become part of the path the engine library is loaded from; and the directories programs may
// create their files under.
#include "platform/paths.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace {

TEST(VersionFolderName, OnlyDefaultOrTenDigits) {
  for (const char* good : {"default", "1700000000", "0000000000"}) {
    EXPECT_TRUE(qf::platform::is_version_folder_name(good)) << good;
  }
  for (const char* bad : {"", "Default", "defaults", "170000000", "17000000001", "170000000a", " 1700000000",
                          "1700000000\n", "../default", "/tmp/evil1"}) {
    EXPECT_FALSE(qf::platform::is_version_folder_name(bad)) << bad;
  }
}

}  // namespace

namespace {

// A directory under which a program may create its files: never "" or a relative name (they land
// beside the working directory, the root for a service), never the root itself.
TEST(UnusableDirectory, OnlyAnExistingDirectoryOtherThanTheRoot) {
  char dir[] = "/tmp/qf_pathsXXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string root = dir;
  const std::string file = root + "/file";
  std::ofstream(file) << "x";
  std::filesystem::create_directories(root + "/sub");
  struct Case {
    std::string dir;
    bool absolute;
    std::string problem;
  } cases[] = {
      {root, true, ""},
      {root + "/sub/", true, ""},
      {root + "/sub/..", false, ""},
      {"tmp", false, ""},  // relative names are allowed where asked for: /tmp from the root
      {"", false, "is empty"},
      {"", true, "is empty"},
      {"sub", true, "is not an absolute path"},
      {root + "/missing", true, "does not exist"},
      {file + "/below", true, "does not exist"},
      {file, true, "is not a directory"},
      {"/", true, "is the root directory"},
      {"//", true, "is the root directory"},
      {"/tmp/..", true, "is the root directory"},
      {"/.", true, "is the root directory"},
  };
  const std::string before = std::filesystem::current_path();
  std::filesystem::current_path("/");
  for (const Case& c : cases) {
    EXPECT_EQ(qf::platform::unusable_directory(c.dir, c.absolute), c.problem) << c.dir << " " << c.absolute;
  }
  std::filesystem::current_path(before);
  std::filesystem::remove_all(root);
}

}  // namespace
