// Version folders built in this process: a new name never meets an existing folder (not even the
// live one in the same second), backups are trimmed without touching default, names with letters
// or the live folder, a failed installation removes only its own folder, and sophos-updater
// clears folders newer than the live one.
#include <gtest/gtest.h>

#include <string>

#include "runtime/environment.h"
#include "update_fixture.h"
#include "updater.h"

namespace updtest {
namespace {

class Install : public UpdaterFixture {
 protected:
  void SetUp() override {
    UpdaterFixture::SetUp();
    gUpd = UpdState();
    gUpd.program = &kUpdMcAfee;
    gUpd.basedir = base_;
    snprintf(gBaseDir, sizeof gBaseDir, "%s", base_.c_str());
    InstallMcAfeeDefault();
  }
  // A DAT package at the place the check leaves it.
  void PlaceDatPackage() {
    WriteFile(base_ + "/mcafee/qf-sgq-mcafee-pattern",
              mscan::testing::MakeZip({{"avvscan.dat", ReadFile(mscan::testing::DefaultDatDir() + "/avvscan.dat")},
                                       {"avvnames.dat", ReadFile(mscan::testing::DefaultDatDir() + "/avvnames.dat")},
                                       {"avvclean.dat", ReadFile(mscan::testing::DefaultDatDir() + "/avvclean.dat")}}));
  }
  void MakeVersion(const std::string& name) { fs::copy(base_ + "/mcafee/default", base_ + "/mcafee/" + name, fs::copy_options::recursive); }
};

TEST_F(Install, ANewFolderNeverReusesTheLiveOrAnExistingName) {
  EXPECT_EQ(UpdNewFolderName(1700000000, ""), "1700000000");
  EXPECT_EQ(UpdNewFolderName(1700000000, "default"), "1700000000");
  EXPECT_EQ(UpdNewFolderName(1700000000, "1700000000"), "1700000001");
  EXPECT_EQ(UpdNewFolderName(1700000000, "1800000000"), "1800000001");

  // The live folder has the name this second would give, and its successor exists too.
  MakeVersion("1700000000");
  MakeVersion("1700000001");
  WriteFile(base_ + "/mcafee/latest_timestamp", "1700000000");
  const auto live = Snapshot(base_ + "/mcafee/1700000000");
  PlaceDatPackage();
  std::string installed;
  ASSERT_EQ(UpdInstallUpdate(UPD_PATTERN, "1700000000", &installed), 0);
  EXPECT_EQ(installed, "1700000002");
  EXPECT_EQ(Snapshot(base_ + "/mcafee/1700000000"), live);
  EXPECT_TRUE(fs::exists(base_ + "/mcafee/1700000002/lib/mscan64a.so"));
  EXPECT_FALSE(fs::exists(base_ + "/mcafee/qf-sgq-mcafee-pattern"));
}

TEST_F(Install, AFailedInstallationRemovesOnlyItsOwnFolder) {
  MakeVersion("1700000000");
  WriteFile(base_ + "/mcafee/latest_timestamp", "1700000000");
  const auto before = Snapshot(base_ + "/mcafee");
  // A package without the DAT files.
  WriteFile(base_ + "/mcafee/qf-sgq-mcafee-pattern", mscan::testing::MakeZip({{"readme.txt", "nothing\n"}}));
  std::string installed;
  EXPECT_EQ(UpdInstallUpdate(UPD_PATTERN, "1700000005", &installed), -1);
  EXPECT_EQ(VersionFolders("mcafee"), std::vector<std::string>{"1700000000"});
  // The package stays for the next attempt; nothing else changed.
  auto after = Snapshot(base_ + "/mcafee");
  after.erase("qf-sgq-mcafee-pattern");
  EXPECT_EQ(after, before);
}

TEST_F(Install, BackupsAreTrimmedToTheNewestAndNeverTheLiveOne) {
  for (const char* v : {"1700000001", "1700000002", "1700000003"}) MakeVersion(v);
  fs::create_directories(base_ + "/mcafee/12ab");
  WriteFile(base_ + "/mcafee/latest_timestamp", "1700000003");
  PlaceDatPackage();
  std::string installed;
  ASSERT_EQ(UpdInstallUpdate(UPD_PATTERN, "1700000004", &installed), 0);
  EXPECT_EQ(VersionFolders("mcafee"), (std::vector<std::string>{"1700000002", "1700000003", "1700000004"}));
  EXPECT_TRUE(fs::exists(base_ + "/mcafee/default"));
  EXPECT_TRUE(fs::exists(base_ + "/mcafee/12ab"));

  // With one backup the folder being built is kept, and so is the live one until it is replaced.
  gUpd.settings.max_backups = 1;
  EXPECT_EQ(UpdCleanupBackups((base_ + "/mcafee").c_str()), 1);
  EXPECT_EQ(VersionFolders("mcafee"), (std::vector<std::string>{"1700000003", "1700000004"}));
}

TEST_F(Install, SophosClearsFoldersNewerThanTheLiveOne) {
  gUpd.program = &kUpdSophos;
  for (const char* v : {"1700000001", "1700000002", "1700000009"}) fs::create_directories(base_ + "/sophos/" + v);
  fs::create_directories(base_ + "/sophos/default");
  EXPECT_EQ(UpdCleanupNewerDirectories(), 0) << "no latest_timestamp: nothing to compare with";
  EXPECT_EQ(VersionFolders("sophos").size(), 3u);
  WriteFile(base_ + "/sophos/latest_timestamp", "1700000002");
  EXPECT_EQ(UpdCleanupNewerDirectories(), 0);
  EXPECT_EQ(VersionFolders("sophos"), (std::vector<std::string>{"1700000001", "1700000002"}));
  EXPECT_TRUE(fs::exists(base_ + "/sophos/default"));
}

}  // namespace
}  // namespace updtest
