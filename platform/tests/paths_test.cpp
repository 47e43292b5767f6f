// The names that may stand for an engine's version folder: they come from latest_timestamp and
// become part of the path the engine library is loaded from.
#include "platform/paths.h"

#include <gtest/gtest.h>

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
