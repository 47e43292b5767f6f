// mcafee-updater's local sources: DAT files and the engine taken from folders of other products
// on this computer, installed when a file is newer than at its last installation.
#include <sys/stat.h>
#include <utime.h>

#include <gtest/gtest.h>

#include <string>

#include "runtime/environment.h"
#include "update_fixture.h"
#include "updater.h"

namespace updtest {
namespace {

void SetMtime(const std::string& path, time_t t) {
  struct utimbuf times {t, t};
  ASSERT_EQ(utime(path.c_str(), &times), 0) << path;
}

class LocalSources : public UpdaterFixture {
 protected:
  void SetUp() override {
    UpdaterFixture::SetUp();
    InstallMcAfeeDefault();
    WriteFile(base_ + "/mcafee/latest_timestamp", "default");
    gUpd = UpdState();
    gUpd.program = &kUpdMcAfee;
    gUpd.basedir = base_;
    snprintf(gBaseDir, sizeof gBaseDir, "%s", base_.c_str());
    local_ = root_ + "/vse-dat";
    MakeDatSet(local_, "1003.0", "2026-12-13");
    for (const char* f : {"avvscan.dat", "avvclean.dat", "avvnames.dat"}) SetMtime(local_ + "/" + f, 1700000000);
  }
  std::string local_;
};

TEST_F(LocalSources, DatFilesAreInstalledWhenNewerAndOnlyThen) {
  gUpd.settings.vse_datdir = local_;
  gUpd.settings.get_scanengine = 0;
  UpdPrepareLocalSources();
  ASSERT_TRUE(gUpd.local_dat);
  ASSERT_FALSE(gUpd.local_engine);

  // No state yet: it is created with zeros, so every present file counts as newer.
  EXPECT_EQ(UpdCheckForUpdate(UPD_PATTERN), 1);
  const std::string first = Latest("mcafee");
  ASSERT_EQ(first.size(), 10u);
  EXPECT_EQ(ReadFile(base_ + "/mcafee/" + first + "/dat/avvscan.dat"), ReadFile(local_ + "/avvscan.dat"));
  const std::string state = ReadFile(base_ + "/mcafee/VSE_lastmodified");
  ASSERT_EQ(state.size(), 40u);
  // avvscan.dat's time, little-endian, in the second slot.
  EXPECT_EQ(state.substr(8, 8), std::string("\x00\xf1\x53\x65\x00\x00\x00\x00", 8));

  EXPECT_EQ(UpdCheckForUpdate(UPD_PATTERN), 0) << "nothing is newer now";
  // Touching one file brings all three in a new folder.
  SetMtime(local_ + "/avvnames.dat", 1700000100);
  EXPECT_EQ(UpdCheckForUpdate(UPD_PATTERN), 1);
  EXPECT_NE(Latest("mcafee"), first);
  EXPECT_EQ(VersionFolders("mcafee").size(), 2u);
}

TEST_F(LocalSources, EnsRootsGiveTheNewestFolderAndAnEmptyRootChangesNothing) {
  const std::string ens = root_ + "/ens";
  for (const char* d : {"1000", "1001", "extra"}) fs::create_directories(ens + "/" + d);
  SetMtime(ens + "/1000", 1700000500);
  SetMtime(ens + "/1001", 1700000100);
  SetMtime(ens + "/extra", 1700000900);
  gUpd.settings.ens_datdir = ens;
  gUpd.extra_dir = root_ + "/extra-watch";  // from EXTRADATDIR
  EXPECT_EQ(ENSgetLatest(), 0);
  EXPECT_EQ(gUpd.local_datdir, ens + "/1000");
  EXPECT_EQ(gUpd.extra_dir, root_ + "/extra-watch") << "no ENS_EXTRADATDIR: the watched folder stays";

  const std::string empty = root_ + "/ens-empty";
  fs::create_directories(empty);
  gUpd.settings.ens_datdir = empty;
  EXPECT_EQ(ENSgetLatest(), -1);
  EXPECT_EQ(gUpd.local_datdir, ens + "/1000");
  gUpd.settings.ens_datdir = root_ + "/missing";
  EXPECT_EQ(ENSgetLatest(), -1);
  EXPECT_EQ(gUpd.local_datdir, ens + "/1000");
}

}  // namespace
}  // namespace updtest
