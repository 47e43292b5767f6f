// The updaters' configuration handler: defaults, range checks, the host-specific server key, and
// keys of other sections left alone.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>

#include "mscan_test_support.h"
#include "platform/names.h"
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

// Every setting in one text: two equal texts mean that reading a line changed nothing.
std::string Dump(const UpdSettings& s) {
  std::ostringstream o;
  o << s.server << '|' << s.proxy << '|' << s.ca_file << '|' << s.poll_interval << '|' << s.poll_turnaround << '|'
    << s.get_scanengine << '|' << s.get_virusdata << '|' << s.max_backups << '|' << s.concurrency << '|'
    << s.vse_datdir << '|' << s.vse_enginedir << '|' << s.extradatdir << '|' << s.ens_datdir << '|'
    << s.ens_extradatdir << '|' << s.ens_libdir << '|' << s.ens_sidadm << '|' << s.on_update << '|'
    << s.on_update_error << '|' << s.epolog;
  return o.str();
}

// The shipped qfvsa31.cfg documents every key an updater reads, in the section it reads it from,
// with the built-in default; a value other than the default changes the updater's settings.
TEST(UpdaterConfig, TheShippedFileDocumentsEveryUpdaterKey) {
  struct Case {
    const char* section;
    const char* key;
    const char* other;  // a value that is not the default
    const UpdProgram* program;
  };
  const Case cases[] = {
      {"UPDATE", "SERVER", "update.example:8080", &kUpdMcAfee},
      {"UPDATE", "CAFILE", "/ca.pem", &kUpdMcAfee},
      {"UPDATE", "PROXY", "http://proxy:3128", &kUpdMcAfee},
      {"UPDATE", "POLL_INTERVAL", "60", &kUpdMcAfee},
      {"UPDATE", "POLL_TURNAROUND", "5", &kUpdMcAfee},
      {"UPDATE", "GET_SCANENGINE", "0", &kUpdMcAfee},
      {"UPDATE", "GET_VIRUSDATA", "0", &kUpdMcAfee},
      {"UPDATE", "MAX_BACKUPS", "5", &kUpdMcAfee},
      {"UPDATE", "CONCURRENCY", "1", &kUpdSophos},
      {"UPDATE", "VSE_DATDIR", "/d", &kUpdMcAfee},
      {"UPDATE", "VSE_ENGINEDIR", "/e", &kUpdMcAfee},
      {"UPDATE", "EXTRADATDIR", "/x", &kUpdMcAfee},
      {"UPDATE", "ENS_DATDIR", "/ed", &kUpdMcAfee},
      {"UPDATE", "ENS_LIBDIR", "/el", &kUpdMcAfee},
      {"UPDATE", "ENS_EXTRADATDIR", "/ex", &kUpdMcAfee},
      {"UPDATE", "ENS_SIDADM", "qu1adm", &kUpdMcAfee},
      {"SCRIPTS", "ON_UPDATE", "ok.sh", &kUpdMcAfee},
      {"SCRIPTS", "ON_UPDATE_ERROR", "bad.sh", &kUpdMcAfee},
      {"EPO", "EPOLOG", "1", &kUpdMcAfee},
  };
  // The documented keys by section: "# KEY = DEFAULT  meaning" lines.
  std::map<std::string, std::string> documented;  // "SECTION KEY" -> default
  std::ifstream in(QF_DEFAULT_CONFIG);
  ASSERT_TRUE(in) << QF_DEFAULT_CONFIG;
  const std::regex sectionLine(R"(^\[([A-Z]+)\]\s*$)");
  const std::regex entry(R"(^# ([A-Z_0-9]+) = (\([^)]*\)|\S+))");
  std::string section;
  std::smatch m;
  for (std::string line; std::getline(in, line);) {
    if (std::regex_match(line, m, sectionLine)) section = m[1];
    else if (std::regex_search(line, m, entry)) documented[section + " " + std::string(m[1])] = m[2];
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.section) + " " + c.key);
    const auto doc = documented.find(std::string(c.section) + " " + c.key);
    ASSERT_NE(doc, documented.end()) << "not documented in the shipped file";
    const std::string defaults = Dump(Read("[UPDATE]\n", *c.program));
    if (doc->second.front() != '(') {
      EXPECT_EQ(Dump(Read("[" + std::string(c.section) + "]\n" + c.key + " = " + doc->second + "\n", *c.program)),
                defaults)
          << "the documented default is not the built-in one";
    }
    EXPECT_NE(Dump(Read("[" + std::string(c.section) + "]\n" + c.key + " = " + c.other + "\n", *c.program)), defaults)
        << "the updater does not read it";
  }
}

TEST(UpdaterConfig, TheMarkerNoupdateIsComparedAsWritten) {
  const struct {
    const char* server;
    bool noupdate;
  } cases[] = {{"NOUPDATE", true}, {"x NOUPDATE y", true}, {"noupdate", false}, {"", false}, {"127.0.0.1:80", false}};
  for (const auto& c : cases) {
    UpdSettings s;
    s.server = c.server;
    EXPECT_EQ(UpdNoUpdateServer(s), c.noupdate) << c.server;
  }
}

// The configuration file of a run: the registry's installation, else the base directory's own
// file, else the platform default.
TEST(UpdaterConfig, TheRegistryNamesTheFileElseTheBaseDirectorysOwn) {
  mscan::testing::TempDir dir;
  const std::string root = dir.path();
  const std::string install = root + "/install", base = root + "/base", bare = root + "/bare";
  for (const std::string& d : {install, base, bare}) std::filesystem::create_directories(d);
  for (const std::string& d : {install, base}) mscan::testing::WriteFile(d + "/qfvsa31.cfg", "[UPDATE]\n");
  const std::string key = std::string("[") + qf::names::kProductRegistryKey + "]\n";
  mscan::testing::WriteFile(root + "/names.ini", key + "Install_Dir=" + install + "\n");
  mscan::testing::WriteFile(root + "/names-none.ini", key + "Other=1\n");
  const std::string platformDefault = std::string(qf::names::kDefaultInstallDir) + "/qfvsa31.cfg";
  const struct {
    const char* what;
    std::string registry, basedir, expected;
  } cases[] = {
      {"the registry names the installation", root + "/names.ini", base, install + "/qfvsa31.cfg"},
      {"no registry file", root + "/missing.ini", base, base + "/qfvsa31.cfg"},
      {"a registry file without Install_Dir", root + "/names-none.ini", base, base + "/qfvsa31.cfg"},
      {"no registry file, no file in the base", root + "/missing.ini", bare, platformDefault},
      {"no registry file, no base", root + "/missing.ini", "", platformDefault},
  };
  for (const auto& c : cases) {
    setenv(qf::names::kRegistryEnv, c.registry.c_str(), 1);
    EXPECT_EQ(UpdConfigPath(c.basedir), c.expected) << c.what;
  }
  unsetenv(qf::names::kRegistryEnv);
}

}  // namespace
