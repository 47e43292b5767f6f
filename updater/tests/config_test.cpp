// The updaters' configuration handler: defaults, range checks, the host-specific server key, and
// keys of other sections left alone.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "platform/system.h"
#include "runtime/config.h"
#include "updater.h"

namespace {

UpdSettings Read(const std::string& text, const UpdProgram& program = kUpdMcAfee) {
  gUpd = UpdState();
  gUpd.program = &program;
  UpdSettings s;
  FILE* f = fmemopen(const_cast<char*>(text.data()), text.size(), "r");
  IniParseStream(f, UpdCallbackReadConfig, &s);
  fclose(f);
  return s;
}

TEST(UpdaterConfig, DefaultsHoldWithoutKeys) {
  UpdSettings s = Read("[INIT]\nPOLL_INTERVAL=5\nSERVER=elsewhere\n[UPDATE]\n");
  EXPECT_EQ(s.poll_interval, 300);
  EXPECT_EQ(s.poll_turnaround, 288);
  EXPECT_EQ(s.get_scanengine, 1);
  EXPECT_EQ(s.get_virusdata, 1);
  EXPECT_EQ(s.max_backups, 3);
  EXPECT_EQ(s.epolog, 0);
  EXPECT_TRUE(s.server.empty()) << "a key of [INIT] must not be taken";
}

TEST(UpdaterConfig, NumbersAreRangeCheckedAndSwitchesReadAsNumbers) {
  struct Case {
    const char* line;
    int UpdSettings::*field;
    int expected;
  } cases[] = {
      {"POLL_INTERVAL=0", &UpdSettings::poll_interval, 300},
      {"POLL_INTERVAL=90000", &UpdSettings::poll_interval, 300},
      {"POLL_INTERVAL=1", &UpdSettings::poll_interval, 1},
      {"poll_interval=86400", &UpdSettings::poll_interval, 86400},
      {"POLL_TURNAROUND=0", &UpdSettings::poll_turnaround, 288},
      {"POLL_TURNAROUND=10081", &UpdSettings::poll_turnaround, 288},
      {"POLL_TURNAROUND=12", &UpdSettings::poll_turnaround, 12},
      {"MAX_BACKUPS=-5", &UpdSettings::max_backups, 1},
      {"MAX_BACKUPS=7", &UpdSettings::max_backups, 7},
      {"GET_SCANENGINE=no", &UpdSettings::get_scanengine, 0},
      {"GET_VIRUSDATA=0", &UpdSettings::get_virusdata, 0},
  };
  for (const Case& c : cases) {
    UpdSettings s = Read(std::string("[update]\n") + c.line + "\n");
    EXPECT_EQ(s.*c.field, c.expected) << c.line;
  }
  EXPECT_EQ(Read("[EPO]\nEPOLOG=1\n").epolog, 1);
  EXPECT_EQ(Read("[EPO]\nEPOLOG=1\n", kUpdSophos).epolog, 0) << "sophos-updater writes no ePO records";
  EXPECT_EQ(Read("[UPDATE]\nCONCURRENCY=2\n", kUpdSophos).concurrency, 0);
}

TEST(UpdaterConfig, TheLaterOfServerAndServerForThisHostWins) {
  const std::string host = qf::platform::host_name();
  ASSERT_FALSE(host.empty());
  EXPECT_EQ(Read("[UPDATE]\nSERVER=a:1\nSERVER_" + host + "=b:2\n").server, "b:2");
  EXPECT_EQ(Read("[UPDATE]\nSERVER_" + host + "=b:2\nSERVER=a:1\n").server, "a:1");
  EXPECT_EQ(Read("[UPDATE]\nSERVER_not-" + host + "=b:2\n").server, "");
}

TEST(UpdaterConfig, ScriptsAndLocalSources) {
  UpdSettings s = Read(
      "[SCRIPTS]\nON_UPDATE=ok.sh\nON_UPDATE_ERROR=bad.sh\n[UPDATE]\nVSE_DATDIR=/d\nEXTRADATDIR=/x\n"
      "ENS_LIBDIR=/l\nCAFILE=/ca.pem\n");
  EXPECT_EQ(s.on_update, "ok.sh");
  EXPECT_EQ(s.on_update_error, "bad.sh");
  EXPECT_EQ(s.vse_datdir, "/d");
  EXPECT_EQ(s.extradatdir, "/x");
  EXPECT_EQ(s.ens_libdir, "/l");
  EXPECT_EQ(s.ca_file, "/ca.pem");
  EXPECT_EQ(Read("[UPDATE]\nVSE_DATDIR=/d\n", kUpdSophos).vse_datdir, "") << "no local sources for Sophos";
}

}  // namespace
