// An updater run by hand as an operator runs it: the configuration is the installation's that the
// registry names, or the base directory's own when no registry file names one; with SERVER =
// NOUPDATE a single run asks no update server, installs a local DAT folder, and every line it
// prints ends with its line end.
#include <sys/stat.h>
#include <utime.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <regex>
#include <string>

#include "update_fixture.h"

namespace updtest {
namespace {

// Whether every line of an updater's output ends with CR LF (and the output with a line end).
::testing::AssertionResult EveryLineEnds(const std::string& output) {
  if (!output.empty() && output.back() != '\n') return ::testing::AssertionFailure() << "no line end at the end";
  for (size_t at = output.find('\n'); at != std::string::npos; at = output.find('\n', at + 1)) {
    if (at == 0 || output[at - 1] != '\r') {
      return ::testing::AssertionFailure() << "a line without CR LF before offset " << at;
    }
  }
  return ::testing::AssertionSuccess();
}

class OfflineUpdate : public UpdaterFixture {
 protected:
  void SetUp() override {
    UpdaterFixture::SetUp();
    // A run that asked a server anyway would reach only this closed loopback proxy, never the
    // default update host.
    envOverride_ = {"http_proxy=http://127.0.0.1:1", "HTTP_PROXY=http://127.0.0.1:1",
                    "https_proxy=http://127.0.0.1:1", "HTTPS_PROXY=http://127.0.0.1:1",
                    "no_proxy=", "NO_PROXY="};
    InstallMcAfeeDefault();
    WriteFile(base_ + "/mcafee/latest_timestamp", "default");
    localDat_ = root_ + "/vse-dat";
    MakeDatSet(localDat_, "1003.0", "2026-12-14", {"QF-TEST-LOCAL:Local test threat:" + mscan::testing::Hex("qf local")});
    for (const char* f : {"avvscan.dat", "avvclean.dat", "avvnames.dat"}) {
      struct utimbuf times {1700000000, 1700000000};
      ASSERT_EQ(utime((localDat_ + "/" + f).c_str(), &times), 0);
    }
  }
  // A qfvsa31.cfg in `dir` with [UPDATE] `update` and a level-7 trace beside it.
  static void WriteConfigIn(const std::string& dir, const std::string& update) {
    WriteFile(dir + "/" + qf::names::kConfigFile,
              "[UPDATE]\n" + update + "\n[TRACE]\nTRACEFILE = trace\nTRACELEVEL = 7\n");
  }
  std::string localDat_;
};

TEST_F(OfflineUpdate, NoUpdateWithALocalDatFolderInstallsItFromTheInstallationsConfiguration) {
  struct Case {
    const char* what;
    bool registryNamesInstall;  // else QF_REGISTRY names a file that does not exist
    // The directory whose qfvsa31.cfg holds the offline keys; the other one's sends every check to
    // a loopback port where nothing listens, so a run that read it would fail.
    bool offlineInBase;
  };
  const Case cases[] = {
      {"no registry file: the base directory's own configuration", false, true},
      {"the registry names the installation: its configuration, not the base's", true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(base_ + "/mcafee");
    InstallMcAfeeDefault();
    WriteFile(base_ + "/mcafee/latest_timestamp", "default");
    registry_ = c.registryNamesInstall ? install_ + "/registry.ini" : root_ + "/no-registry.ini";
    const std::string offline = c.offlineInBase ? base_ : install_;
    const std::string other = c.offlineInBase ? install_ : base_;
    WriteConfigIn(offline, "SERVER = NOUPDATE\nVSE_DATDIR = " + localDat_);
    WriteConfigIn(other, "SERVER = 127.0.0.1:1\nGET_SCANENGINE = 1");
    fs::remove(offline + "/trace_UPD.log");

    UpdaterRun run = McAfeeOnce();
    const std::string trace = ReadOrEmpty(offline + "/trace_UPD.log");
    ASSERT_EQ(run.exit_code, 0) << run.output << trace;
    const std::string live = Latest("mcafee");
    ASSERT_TRUE(std::regex_match(live, std::regex("[0-9]{10}"))) << live;
    for (const char* f : {"avvscan.dat", "avvclean.dat", "avvnames.dat"}) {
      EXPECT_EQ(ReadFile(base_ + "/mcafee/" + live + "/dat/" + f), ReadFile(localDat_ + "/" + f)) << f;
    }
    EXPECT_TRUE(EveryLineEnds(run.output)) << run.output;
    for (const std::string& line :
         {std::string("SERVER holds NOUPDATE: no update server is asked, only local sources are checked\r\n"),
          "Using local DAT updates from " + localDat_ + "\r\n",
          std::string("Engine not checked: SERVER holds NOUPDATE and no local source is set for it\r\n"),
          "Installed version " + live + "\r\n"}) {
      EXPECT_NE(run.output.find(line), std::string::npos) << line << "\n" << run.output;
    }
    EXPECT_EQ(run.output.find("Starting download"), std::string::npos) << run.output;
    EXPECT_NE(trace.find("Configuration read from " + offline + "/qfvsa31.cfg"), std::string::npos) << trace;

    // The folder is installed once: the next run finds nothing newer and leaves the live one.
    run = McAfeeOnce();
    EXPECT_EQ(run.exit_code, 0) << run.output;
    EXPECT_NE(run.output.find("Got no update\r\n"), std::string::npos) << run.output;
    EXPECT_EQ(Latest("mcafee"), live);
    EXPECT_TRUE(EveryLineEnds(run.output)) << run.output;
  }
}

// A host without an update server checks nothing and succeeds; its trace at level 3 holds no line
// (a package stamp it never got is no error).
TEST_F(OfflineUpdate, NoUpdateWithoutALocalSourceChecksNothingAndSucceeds) {
  InstallSophosDefault();
  WriteFile(base_ + "/sophos/latest_timestamp", "default");
  WriteFile(install_ + "/" + qf::names::kConfigFile,
            "[UPDATE]\nSERVER = NOUPDATE\n[TRACE]\nTRACEFILE = trace\nTRACELEVEL = 3\n");
  struct Case {
    const char* what;
    std::vector<std::string> argv;
    const char* engine;
  };
  const Case cases[] = {
      {"mcafee-updater", {QF_MCAFEE_UPDATER, base_, temp_, "0", "once"}, "mcafee"},
      {"sophos-updater", {QF_SOPHOS_UPDATER, base_, temp_, "once"}, "sophos"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove(install_ + "/trace_UPD.log");
    UpdaterRun run = RunUpdater(c.argv);
    EXPECT_EQ(run.exit_code, 0) << run.output;
    EXPECT_EQ(ReadOrEmpty(install_ + "/trace_UPD.log"), "");
    EXPECT_TRUE(EveryLineEnds(run.output)) << run.output;
    for (const char* what : {"Engine", "Virus data"}) {
      EXPECT_NE(run.output.find(std::string(what) +
                                " not checked: SERVER holds NOUPDATE and no local source is set for it\r\n"),
                std::string::npos)
          << run.output;
    }
    EXPECT_EQ(run.output.find("Starting download"), std::string::npos) << run.output;
    EXPECT_EQ(Latest(c.engine), "default");
  }
}

// Lines of an updater's output that hold `text`.
int LinesWith(const std::string& output, const std::string& text) {
  int n = 0;
  for (size_t at = output.find(text); at != std::string::npos; at = output.find(text, at + 1)) ++n;
  return n;
}

// A local source whose files the engine cannot start on never goes live: the run names the file
// and the engine's error in one line, runs ON_UPDATE_ERROR and exits non-zero, the live folder and
// the recorded source times stay, and no new folder is left behind. Once the source is mended, the
// same run installs it.
TEST_F(OfflineUpdate, ALocalSourceTheEngineRefusesNeverGoesLive) {
  WriteFile(base_ + "/custom_alerts/note.sh", "#!/bin/sh\nprintf '%s|' \"$@\" >> '" + root_ + "/alerts'\n");
  chmod((base_ + "/custom_alerts/note.sh").c_str(), 0755);
  const std::string engineDir = root_ + "/vse-engine";
  fs::create_directories(engineDir);
  const std::string otherRelease = root_ + "/other-release";
  MakeDatSet(otherRelease, "1004.0", "2026-12-15");
  struct Case {
    const char* what;
    const char* key;           // the local source key
    std::string folder;        // its folder
    const char* file;          // the file that is spoilt
    std::function<void(const std::string&)> spoil;  // writes the spoilt file
    std::string line;          // the failure line, without its line end
    std::string mended;        // the good content of the file
  };
  const std::string refused = ": virus-data file damaged or not the engine's (engine error 4)";
  const Case cases[] = {
      {"clean-file DAT replaced by text", "VSE_DATDIR", localDat_, "avvclean.dat",
       [](const std::string& path) { WriteFile(path, "garbage"); },
       "DAT update failed (qf-sgq-mcafee-pattern): " + localDat_ + "/avvclean.dat" + refused,
       ReadFile(localDat_ + "/avvclean.dat")},
      {"names DAT of 0 bytes", "VSE_DATDIR", localDat_, "avvnames.dat",
       [](const std::string& path) { WriteFile(path, ""); },
       "DAT update failed (qf-sgq-mcafee-pattern): " + localDat_ +
           "/avvnames.dat is missing or empty, the new version cannot go live",
       ReadFile(localDat_ + "/avvnames.dat")},
      {"scan DAT of another release", "VSE_DATDIR", localDat_, "avvscan.dat",
       [&](const std::string& path) { WriteFile(path, ReadFile(otherRelease + "/avvscan.dat")); },
       "DAT update failed (qf-sgq-mcafee-pattern): " + localDat_ + "/avvscan.dat" + refused,
       ReadFile(localDat_ + "/avvscan.dat")},
      {"engine library replaced by text", "VSE_ENGINEDIR", engineDir, "mscan64a.so",
       [](const std::string& path) { WriteFile(path, "garbage"); },
       "Engine update failed (qf-sgq-mcafee-engine-win64): " + engineDir +
           "/mscan64a.so: the engine library cannot be loaded: ",
       ReadFile(mscan::testing::DefaultLibrary())},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(base_ + "/mcafee");
    InstallMcAfeeDefault();
    WriteFile(base_ + "/mcafee/latest_timestamp", "default");
    fs::remove(root_ + "/alerts");
    const std::string spoilt = c.folder + "/" + c.file;
    c.spoil(spoilt);
    WriteConfigIn(install_, std::string("SERVER = NOUPDATE\n") + c.key + " = " + c.folder +
                                "\n[SCRIPTS]\nON_UPDATE_ERROR = note.sh");

    UpdaterRun run = McAfeeOnce();
    EXPECT_NE(run.exit_code, 0) << run.output;
    EXPECT_EQ(LinesWith(run.output, "update failed"), 1) << run.output;
    const size_t at = run.output.find(c.line);
    ASSERT_NE(at, std::string::npos) << c.line << "\n" << run.output << Trace();
    EXPECT_NE(run.output.find("\r\n", at), std::string::npos) << run.output;
    EXPECT_TRUE(EveryLineEnds(run.output)) << run.output;
    EXPECT_EQ(run.output.find("Installed version"), std::string::npos) << run.output;
    EXPECT_EQ(Latest("mcafee"), "default");
    EXPECT_TRUE(VersionFolders("mcafee").empty());
    EXPECT_NE(ReadOrEmpty(root_ + "/alerts").find("(manual update)"), std::string::npos) << run.output;

    // Nothing was recorded as installed: the mended source is taken at the next run.
    WriteFile(spoilt, c.mended);
    struct utimbuf later {1800000000, 1800000000};
    ASSERT_EQ(utime(spoilt.c_str(), &later), 0);
    run = McAfeeOnce();
    EXPECT_EQ(run.exit_code, 0) << run.output << Trace();
    const std::string live = Latest("mcafee");
    EXPECT_NE(run.output.find("Installed version " + live + "\r\n"), std::string::npos) << run.output;
    EXPECT_EQ(ReadFile(base_ + "/mcafee/" + live + (std::string(c.key) == "VSE_DATDIR" ? "/dat/" : "/lib/") + c.file),
              c.mended);
  }
}

// A local source folder that does not exist, is no folder, or holds none of its files (a wrong
// VSE_DATDIR) is a failed run that names it; it never passes for "no update". A set that lacks one
// file names that file and the system's text.
TEST_F(OfflineUpdate, ALocalSourceThatCannotBeReadOrHoldsNoSourceFileIsNamedAndFailsTheRun) {
  const std::string plainFile = root_ + "/not-a-folder";
  WriteFile(plainFile, "x");
  const std::string emptyDir = root_ + "/no-dat-files";
  fs::create_directories(emptyDir);
  WriteFile(emptyDir + "/readme.txt", "DAT files are copied here\n");
  // avvclean.dat of the set is missing; the other two are new.
  const std::string partial = root_ + "/partial-set";
  fs::create_directories(partial);
  for (const char* f : {"avvscan.dat", "avvnames.dat"}) fs::copy_file(localDat_ + "/" + f, partial + "/" + f);
  struct Case {
    const char* what;
    std::string keys;
    std::string line;  // the whole failure line, or its start when `end` is set
    std::string end = "";
  };
  const Case cases[] = {
      {"VSE_DATDIR missing", "VSE_DATDIR = /nonexistent",
       "DAT update failed (qf-sgq-mcafee-pattern): local DAT source /nonexistent cannot be read: No such file or "
       "directory"},
      {"VSE_DATDIR a file", "VSE_DATDIR = " + plainFile,
       "DAT update failed (qf-sgq-mcafee-pattern): local DAT source " + plainFile + " cannot be read: Not a directory"},
      {"VSE_ENGINEDIR missing", "VSE_ENGINEDIR = /nonexistent/engine",
       "Engine update failed (qf-sgq-mcafee-engine-win64): local engine source /nonexistent/engine cannot be read: "
       "No such file or directory"},
      {"ENS_DATDIR missing", "ENS_DATDIR = /nonexistent/ens",
       "DAT update failed (qf-sgq-mcafee-pattern): local DAT source /nonexistent/ens cannot be read: No such file or "
       "directory"},
      {"VSE_DATDIR without DAT files", "VSE_DATDIR = " + emptyDir,
       "DAT update failed (qf-sgq-mcafee-pattern): local DAT source " + emptyDir +
           " holds no DAT file (avvscan.dat, avvclean.dat, avvnames.dat)"},
      {"VSE_ENGINEDIR without the engine library", "VSE_ENGINEDIR = " + emptyDir,
       "Engine update failed (qf-sgq-mcafee-engine-win64): local engine source " + emptyDir +
           " holds no engine library (mscan64a.so)"},
      {"VSE_DATDIR without avvclean.dat", "VSE_DATDIR = " + partial,
       "DAT update failed (qf-sgq-mcafee-pattern): Failed to copy " + partial + "/avvclean.dat to " + base_ +
           "/mcafee/",
       "/dat/avvclean.dat: No such file or directory, aborting the update"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    WriteConfigIn(install_, "SERVER = NOUPDATE\n" + c.keys);
    UpdaterRun run = McAfeeOnce();
    EXPECT_NE(run.exit_code, 0) << run.output;
    const size_t at = run.output.find(c.line);
    ASSERT_NE(at, std::string::npos) << c.line << "\n" << run.output;
    const std::string line = run.output.substr(at, run.output.find("\r\n", at) - at);
    if (c.end.empty()) {
      EXPECT_EQ(line, c.line) << run.output;
    } else {
      EXPECT_EQ(line.substr(line.size() - std::min(line.size(), c.end.size())), c.end) << line;
    }
    EXPECT_EQ(LinesWith(run.output, "update failed"), 1) << run.output;
    EXPECT_EQ(run.output.find("Got no update"), std::string::npos) << run.output;
    EXPECT_EQ(Latest("mcafee"), "default");
    EXPECT_TRUE(VersionFolders("mcafee").empty());
  }
}

// A configuration file that is there but that the updater's account cannot read is never passed
// over for the defaults, which would ask the default update host where the file says NOUPDATE:
// the run ends at once naming the file and the system's text. Readable again, the same run works.
TEST_F(OfflineUpdate, AnUnreadableConfigurationEndsTheRunNamingIt) {
  WriteConfigIn(install_, "SERVER = NOUPDATE\nVSE_DATDIR = " + localDat_);
  const std::string file = install_ + "/" + qf::names::kConfigFile;
  // As installed by root (0640 root:root); for a test run by another user, no right at all.
  ASSERT_EQ(chmod(file.c_str(), geteuid() == 0 ? 0640 : 0), 0);
  struct Case {
    const char* what;
    std::vector<std::string> argv;
  };
  const Case cases[] = {
      {"mcafee-updater", {QF_MCAFEE_UPDATER, base_, temp_, "once"}},
      {"sophos-updater", {QF_SOPHOS_UPDATER, base_, temp_, "once"}},
      {"mcafee-updater as its service starts it", {QF_MCAFEE_UPDATER, base_, temp_}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A refusal comes before the start delay of a polling run: the bound only ends a run that goes on.
    UpdaterRun run = RunUpdaterUnprivileged(c.argv, 60000);
    EXPECT_EQ(run.exit_code, 255) << run.output;
    EXPECT_NE(run.output.find("Cannot read the configuration file " + file + ": Permission denied\r\n"),
              std::string::npos)
        << run.output;
    EXPECT_EQ(run.output.find("Checking for"), std::string::npos) << run.output;
    EXPECT_EQ(run.output.find("Starting download"), std::string::npos) << run.output;
  }
  EXPECT_EQ(Latest("mcafee"), "default");

  ASSERT_EQ(chmod(file.c_str(), 0644), 0);
  UpdaterRun run = McAfeeOnce();
  EXPECT_EQ(run.exit_code, 0) << run.output;
  EXPECT_NE(run.output.find("Installed version " + Latest("mcafee") + "\r\n"), std::string::npos) << run.output;
}

// Folders the updater's account may not write are named with the system's text: the temporary
// directory of its instance lock, and the engine folder, where it keeps the record of its local
// sources and builds each new version folder.
TEST_F(OfflineUpdate, FoldersItMayNotWriteAreNamedWithTheSystemsText) {
  WriteFile(install_ + "/" + qf::names::kConfigFile, "[UPDATE]\nSERVER = NOUPDATE\nVSE_DATDIR = " + localDat_ + "\n");
  const std::string lockedTemp = root_ + "/temp-read-only";
  fs::create_directories(lockedTemp);
  const std::string engine = base_ + "/mcafee";
  const fs::perms readOnly = fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_read |
                             fs::perms::group_exec | fs::perms::others_read | fs::perms::others_exec;
  struct Case {
    const char* what;
    std::string temp;
    bool recordThere;          // VSE_lastmodified exists (written by an earlier run)
    std::string start, end;    // of the line that names the failure
  };
  const Case cases[] = {
      {"temporary directory", lockedTemp, false,
       "Failed to acquire lock on lockfile " + lockedTemp + "/.qfvsa_lock_mcafee-updater_", ": Permission denied"},
      {"engine folder, no record yet", temp_, false,
       "Engine update failed (qf-sgq-mcafee-engine-win64): Cannot create " + engine + "/VSE_lastmodified",
       ": Permission denied"},
      {"engine folder, new version", temp_, true,
       "DAT update failed (qf-sgq-mcafee-pattern): Cannot create " + engine + "/",
       ": Permission denied, aborting the update"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove(engine + "/VSE_lastmodified");
    if (c.recordThere) WriteFile(engine + "/VSE_lastmodified", std::string(40, '\0'));
    fs::permissions(lockedTemp, readOnly);
    fs::permissions(engine, readOnly);
    UpdaterRun run = RunUpdaterUnprivileged({QF_MCAFEE_UPDATER, base_, c.temp, "once"});
    fs::permissions(engine, fs::perms::owner_write, fs::perm_options::add);
    EXPECT_EQ(run.exit_code, 255) << run.output;
    const size_t at = run.output.find(c.start);
    ASSERT_NE(at, std::string::npos) << c.start << "\n" << run.output;
    const std::string line = run.output.substr(at, run.output.find("\r\n", at) - at);
    EXPECT_EQ(line.substr(line.size() - std::min(line.size(), c.end.size())), c.end) << line;
    EXPECT_EQ(Latest("mcafee"), "default");
    EXPECT_TRUE(VersionFolders("mcafee").empty());
  }
}

}  // namespace
}  // namespace updtest
