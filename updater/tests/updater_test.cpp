// The updaters as processes against the loopback update server: a single run installs a new
// package into a new version folder and publishes it; every bad package or reply ends with the
// failure result, nothing installed and the live version untouched.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>

#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "runtime/epologwriter.h"
#include "runtime/semaphore.h"
#include "update_fixture.h"

namespace updtest {
namespace {

// The component names the McAfee updater asks the server for: the DAT package and the engine
// package; the requests log shows both in its query strings.
constexpr char kPattern[] = "qf-sgq-mcafee-pattern";
constexpr char kEngine[] = "qf-sgq-mcafee-engine-win64";
// Exit code -1 as the parent sees it.
constexpr int kFailed = 255;

// One member of the scenario's "components" object. For example, Component("p", "1", "/s") gives
// "p": {"stamp": "1", "source": "/s", "hostile": ""}. Callers wrap the members in braces and join
// several with ", ". An empty hostile is the plain package.
std::string Component(const std::string& name, const std::string& stamp, const std::string& source,
                      const std::string& hostile = "") {
  return "\"" + name + "\": {\"stamp\": \"" + stamp + "\", \"source\": \"" + source + "\", \"hostile\": \"" +
         hostile + "\"}";
}

// The lines of a run's output that report a failed check.
std::vector<std::string> FailureLines(const std::string& output) {
  // The leading blank in the search text matches "DAT update failed", "Engine update failed" and
  // "Signature update failed" alike. getline splits on '\n' only, so a line written with CRLF
  // keeps its trailing '\r'.
  std::vector<std::string> lines;
  std::istringstream in(output);
  for (std::string line; std::getline(in, line);) {
    if (line.find(" update failed") != std::string::npos) lines.push_back(line);
  }
  return lines;
}

// The transfer files a check leaves in the engine folder; none after a failed one.
std::vector<std::string> Leftovers(const std::string& engineDir, const std::string& component) {
  // The two transfer files plus a file named after the component; only the names that still exist
  // are returned, so an empty vector means the folder holds none of them.
  std::vector<std::string> out;
  for (const std::string& name : {std::string("download"), std::string("download.md5"), component}) {
    if (fs::exists(engineDir + "/" + name)) out.push_back(name);
  }
  return out;
}

// A loopback port on which nothing listens.
int ClosedPort() {
  // Binding to port 0 lets the kernel pick a free loopback port. getsockname reads it back, and
  // closing the socket leaves nothing listening there. A failed step leaves the port at 0, which
  // callers assert against.
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The length is in and out for getsockname, so it must hold the buffer size before the call.
  socklen_t n = sizeof a;
  int port = 0;
  if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n) == 0) {
    port = ntohs(a.sin_port);
  }
  if (fd >= 0) close(fd);
  return port;
}

// Each test gets the default McAfee folder marked live, a server of its own, a newer DAT set
// (1002) to offer, and an alert script that records its calls.
class McAfeeUpdater : public UpdaterFixture {
 protected:
  void SetUp() override {
    UpdaterFixture::SetUp();
    InstallMcAfeeDefault();
    // latest_timestamp names the live folder; "default" points it at the folder
    // InstallMcAfeeDefault just laid out.
    WriteFile(base_ + "/mcafee/latest_timestamp", "default");
    server_ = std::make_unique<UpdateServer>(serverDir_);
    // UpdateServer takes the port from the server's first output line. A server that prints none
    // within 20 s gives atoi an empty string and so port 0.
    ASSERT_GT(server_->port(), 0);
    newDat_ = serverDir_ + "/dat-1002";
    // The new set carries one extra signature on top of the default ones, so its DAT files differ
    // from the default set's.
    MakeDatSet(newDat_, "1002.0", "2026-12-13", {"QF-TEST-NEW:New test threat:" + mscan::testing::Hex("qf new sig")});
    // Each argument the script gets is appended to root_/alerts followed by '|'. One call with
    // "McAfee DAT-files" therefore leaves exactly "McAfee DAT-files|".
    WriteFile(base_ + "/custom_alerts/note.sh", "#!/bin/sh\nprintf '%s|' \"$@\" >> '" + root_ + "/alerts'\n");
    // Without the execute bits the updater could not run the script.
    chmod((base_ + "/custom_alerts/note.sh").c_str(), 0755);
    // The same script serves both ON_UPDATE and ON_UPDATE_ERROR, so success and failure alerts
    // pile up in one file in the order they were raised.
    WriteConfig("SERVER = " + server_->address(),
                "[SCRIPTS]\nON_UPDATE = note.sh\nON_UPDATE_ERROR = note.sh\n[EPO]\nEPOLOG = 1\n");
  }

  // Installs the 1002 set as stamp 20261213001 and returns the new live folder.
  std::string InstallFirst() {
    // EXPECT rather than ASSERT: gtest's ASSERT macros only work in functions returning void, and
    // this one returns the live folder.
    server_->Scenario("{\"mode\": \"normal\", \"components\": {" + Component(kPattern, "20261213001", newDat_) + "}}");
    UpdaterRun run = McAfeeOnce();
    EXPECT_EQ(run.exit_code, 0) << run.output << Trace();
    return Latest("mcafee");
  }

  std::unique_ptr<UpdateServer> server_;
  std::string newDat_;
};

TEST_F(McAfeeUpdater, SingleRunInstallsANewDatPackageAndPublishesIt) {
  server_->Scenario("{\"mode\": \"normal\", \"components\": {" + Component(kPattern, "20261213001", newDat_) + "}}");
  UpdaterRun run = McAfeeOnce();
  ASSERT_EQ(run.exit_code, 0) << run.output << Trace();

  const std::string live = Latest("mcafee");
  // Ten digits is the same shape VersionFolders() filters on, so the live folder is a real version
  // folder and not "default".
  ASSERT_TRUE(std::regex_match(live, std::regex("[0-9]{10}"))) << live;
  EXPECT_NE(run.output.find("Installed version " + live), std::string::npos) << run.output;
  const std::string version = base_ + "/mcafee/" + live;
  for (const char* f : {"avvscan.dat", "avvnames.dat", "avvclean.dat"}) {
    EXPECT_EQ(ReadFile(version + "/dat/" + f), ReadFile(newDat_ + "/" + f)) << f;
  }
  // A DAT-only package leaves the engine library as it was in the default folder.
  EXPECT_EQ(ReadFile(version + "/lib/mscan64a.so"), ReadFile(mscan::testing::DefaultLibrary()));
  struct stat st {};
  ASSERT_EQ(stat(version.c_str(), &st), 0);
  // The 07777 mask also takes in the set-id and sticky bits, so the folder must be exactly 0755.
  // This holds because SetUp fixed the umask at 022.
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  ASSERT_EQ(stat((version + "/lib/mscan64a.so").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  EXPECT_FALSE(fs::exists(base_ + "/mcafee/" + kPattern)) << "the package file is deleted";
  EXPECT_FALSE(fs::exists(version + "/.package"));
  // The installed stamp is kept per component; the next run sends it as "have=".
  EXPECT_EQ(ReadFile(base_ + "/mcafee/" + std::string(kPattern) + "_timestamp"), std::string("20261213001"));
  EXPECT_TRUE(std::regex_match(ReadFile(base_ + "/pattern_update.timestamp"), std::regex("[0-9]+")));
  // Exactly one alert with one argument: the install raised ON_UPDATE once.
  EXPECT_EQ(ReadOrEmpty(root_ + "/alerts"), "McAfee DAT-files|");
  // Traced as it is executed: the script and its argument, no shell.
  EXPECT_NE(Trace().find("ON_UPDATE: calling " + base_ + "/custom_alerts/note.sh \"McAfee DAT-files\"\r\n"),
            std::string::npos)
      << Trace();
  // No Windows shell appears in the trace.
  EXPECT_EQ(Trace().find("cmd.exe"), std::string::npos) << Trace();
  const std::string epo = ReadOrEmpty(base_ + "/mcafee/epolog");
  // The ePO record carries the host name and "QUP", the SAPSYSTEMNAME that Environment() sets for
  // every child.
  EXPECT_NE(epo.find(";202959; ;" + qf::platform::host_name() + "/QUP: DAT update to v.20261213001 deployed;"
                     "ops.update.end; ;DAT 20261213001 deployed; ; \r\n"),
            std::string::npos)
      << epo;
  const std::string requests = server_->Requests();
  // The engine is asked for too even though the scenario offers none. ssl=0 because this server
  // runs without TLS.
  EXPECT_NE(requests.find("/v1/update?component=qf-sgq-mcafee-engine-win64&version=latest&ssl=0\n"),
            std::string::npos)
      << requests;
  EXPECT_NE(requests.find("/v1/update?component=qf-sgq-mcafee-pattern&version=latest&ssl=0\n"), std::string::npos);

  // The next run asks with the installed stamp and finds nothing new.
  run = McAfeeOnce();
  // Nothing new is not a failure: the run exits 0 and no second version folder appears.
  EXPECT_EQ(run.exit_code, 0) << run.output;
  EXPECT_NE(server_->Requests().find("component=qf-sgq-mcafee-pattern&version=latest&have=20261213001&ssl=0"),
            std::string::npos);
  EXPECT_EQ(Latest("mcafee"), live);
  EXPECT_EQ(VersionFolders("mcafee").size(), 1u);
}

// An engine and a DAT package arrive in one run, even within one second, and must still get two
// distinct folders.
TEST_F(McAfeeUpdater, AnEngineAndADatPackageInOneSecondGetTwoFolders) {
  const std::string engineSrc = serverDir_ + "/engine";
  fs::create_directories(engineSrc + "/lib");
  fs::copy_file(mscan::testing::DefaultLibrary(), engineSrc + "/lib/mscan64a.so");
  // A file that only the engine package has, so it shows which folders the engine install fed.
  WriteFile(engineSrc + "/lib/config.dat", "engine configuration 2\n");
  server_->Scenario("{\"mode\": \"normal\", \"components\": {" + Component(kEngine, "20261212007", engineSrc) + ", " +
                    Component(kPattern, "20261213001", newDat_) + "}}");
  UpdaterRun run = McAfeeOnce();
  ASSERT_EQ(run.exit_code, 0) << run.output << Trace();
  const std::vector<std::string> folders = VersionFolders("mcafee");
  ASSERT_EQ(folders.size(), 2u);
  // Version folder names all have ten digits, so the sorted order is numeric order and folders[1]
  // is the later install.
  EXPECT_EQ(Latest("mcafee"), folders[1]) << "the later install is live";
  // The second folder was built on the first: the engine package's file is carried over.
  EXPECT_EQ(ReadFile(base_ + "/mcafee/" + folders[1] + "/lib/config.dat"), "engine configuration 2\n");
  // The engine went into the first new folder, which still holds the default DAT files.
  EXPECT_EQ(ReadFile(base_ + "/mcafee/" + folders[0] + "/lib/config.dat"), "engine configuration 2\n");
  EXPECT_EQ(ReadFile(base_ + "/mcafee/" + folders[0] + "/dat/avvscan.dat"),
            ReadFile(mscan::testing::DefaultDatDir() + "/avvscan.dat"))
      << "the engine's folder was not changed by the DAT installation";
  // The alerts follow install order: engine first, then DAT.
  EXPECT_EQ(ReadOrEmpty(root_ + "/alerts"), "McAfee virus scan engine|McAfee DAT-files|");
  EXPECT_TRUE(fs::exists(base_ + "/engine_update.timestamp"));
}

TEST_F(McAfeeUpdater, BadPackagesAndRepliesLeaveTheLiveVersionAlone) {
  // Every case below starts from this installed 1002 folder and must leave it byte for byte as
  // snapshotted.
  const std::string live = InstallFirst();
  ASSERT_EQ(live.size(), 10u);
  const auto before = Snapshot(base_ + "/mcafee/" + live);
  const std::string incomplete = serverDir_ + "/incomplete";
  fs::create_directories(incomplete);
  WriteFile(incomplete + "/readme.txt", "no DAT files here\n");

  // mode picks the server's reply, hostile picks a crafted package, and source names a folder
  // under serverDir_. An exit code of 0 marks replies that simply bring no update, such as status
  // 500 or an empty 200.
  struct Case {
    const char* mode;
    const char* hostile;
    const char* source;  // "": the good set
    int exit_code;
    const char* trace;  // expected in the trace of this run
  } cases[] = {
      {"no_md5", "", "", kFailed, "UpdCheckMD5Sum(): The file"},
      {"wrong_md5", "", "", kFailed, "The MD5 sum doesn't match"},
      {"upper_md5", "", "", kFailed, "The MD5 sum doesn't match"},
      {"status500", "", "", 0, "Got no update (RC=500"},
      {"empty200", "", "", 0, "Got no update (RC=200, 0 bytes)"},
      {"redirect_ftp", "", "", kFailed, "scheme 'ftp' is not http or https"},
      {"redirect_other_host", "", "", kFailed, "is not the update server"},
      {"normal", "traversal", "", kFailed, "member ../x leaves the target folder"},
      {"normal", "absolute", "", kFailed, "member /abs leaves the target folder"},
      {"normal", "backslash", "", kFailed, "leaves the target folder"},
      {"normal", "symlink", "", kFailed, "member link is a link"},
      {"normal", "many", "", kFailed, "it has 100003 members, more than 10000"},
      {"normal", "huge", "", kFailed, "bytes, beyond the limit of 2147483648"},
      {"normal", "", "incomplete", kFailed, "is missing or empty, the new version cannot go live"},
  };
  for (const Case& c : cases) {
    // Each case's trace starts empty, so a match can only come from this run. After the loop the
    // trace therefore holds only the last case.
    fs::remove(install_ + "/trace_UPD.log");
    // An empty source is the good 1002 set, so only mode or hostile makes the case bad.
    const std::string source = *c.source ? serverDir_ + "/" + c.source : newDat_;
    // Stamp 20261214001 is later than the installed 20261213001, so every case offers the updater
    // a package to take.
    server_->Scenario(std::string("{\"mode\": \"") + c.mode + "\", \"components\": {" +
                      Component(kPattern, "20261214001", source, c.hostile) + "}}");
    UpdaterRun run = McAfeeOnce();
    // A label such as "normal/traversal/" naming the case in every failure message.
    const std::string what = std::string(c.mode) + "/" + c.hostile + "/" + c.source;
    EXPECT_EQ(run.exit_code, c.exit_code) << what << "\n" << run.output;
    EXPECT_NE(Trace().find(c.trace), std::string::npos) << what << "\n" << Trace();
    if (c.exit_code == kFailed) {
      // One line names the component and the cause (the traced text, without its routine's name).
      std::string cause = c.trace;
      // Traced text keeps its routine's name while the failure line does not. "UpdCheckMD5Sum():
      // The file" is cut to "The file" by erasing up to and including "(): ".
      if (cause.find("(): ") != std::string::npos) cause.erase(0, cause.find("(): ") + 4);
      const std::vector<std::string> lines = FailureLines(run.output);
      ASSERT_EQ(lines.size(), 1u) << what << "\n" << run.output;
      // rfind at position 0 is a prefix test: the line must begin with the component's failure
      // text.
      EXPECT_EQ(lines[0].rfind("DAT update failed (qf-sgq-mcafee-pattern): ", 0), 0u) << lines[0];
      EXPECT_NE(lines[0].find(cause), std::string::npos) << what << "\n" << lines[0];
      EXPECT_EQ(Leftovers(base_ + "/mcafee", kPattern), std::vector<std::string>{}) << what;
    }
    EXPECT_EQ(Latest("mcafee"), live) << what;
    EXPECT_EQ(VersionFolders("mcafee"), std::vector<std::string>{live}) << what;
    EXPECT_EQ(Snapshot(base_ + "/mcafee/" + live), before) << what;
    // The traversal and absolute-path members must not have been written outside the engine
    // folder, neither beside it nor at the filesystem root.
    EXPECT_FALSE(fs::exists(base_ + "/mcafee/x") || fs::exists(base_ + "/x") || fs::exists("/abs")) << what;
    // The failed run did not record the offered stamp.
    EXPECT_EQ(ReadFile(base_ + "/mcafee/" + std::string(kPattern) + "_timestamp"), std::string("20261213001"))
        << what;
  }
  // A failed single run raised the manual-update alert (traced as it is executed) and ePO record.
  EXPECT_NE(ReadOrEmpty(root_ + "/alerts").find("McAfee DAT-files (manual update)|"), std::string::npos);
  // Because the trace was reset per case, this call comes from the last case, the incomplete
  // package.
  EXPECT_NE(Trace().find("ON_UPDATE_ERROR: calling " + base_ +
                         "/custom_alerts/note.sh \"McAfee DAT-files (manual update)\"\r\n"),
            std::string::npos)
      << Trace();
  EXPECT_EQ(Trace().find("cmd.exe"), std::string::npos) << Trace();
  // The failure's ePO record, with its event id next to 202959 for a deployed update.
  EXPECT_NE(ReadOrEmpty(base_ + "/mcafee/epolog").find(";202960; ;"), std::string::npos);

  // A header name in any case with blanks around the sum is still the sum.
  server_->Scenario("{\"mode\": \"lower_header\", \"components\": {" + Component(kPattern, "20261214002", newDat_) +
                    "}}");
  UpdaterRun run = McAfeeOnce();
  EXPECT_EQ(run.exit_code, 0) << run.output << Trace();
  EXPECT_NE(Latest("mcafee"), live);
}

TEST_F(McAfeeUpdater, GarbageInLatestTimestampStopsTheInstallation) {
  // A newline and shell characters: the content names no version folder and has to be refused as
  // it stands.
  WriteFile(base_ + "/mcafee/latest_timestamp", "12ab\n;rm -");
  server_->Scenario("{\"mode\": \"normal\", \"components\": {" + Component(kPattern, "20261213001", newDat_) + "}}");
  UpdaterRun run = McAfeeOnce();
  EXPECT_EQ(run.exit_code, kFailed) << run.output;
  // The file is left exactly as written, not rewritten or cleaned.
  EXPECT_EQ(Latest("mcafee"), "12ab\n;rm -");
  EXPECT_TRUE(VersionFolders("mcafee").empty());
  EXPECT_NE(Trace().find("names no version folder, aborting the update"), std::string::npos);
}

TEST_F(McAfeeUpdater, ASecondInstanceForTheSameBaseEnds) {
  // A polling instance holds its lock byte during its start delay (10 s or more).
  WriteConfig("SERVER = " + server_->address());
  qf::platform::SpawnOptions options;
  options.env = Environment();
  options.null_stdio = true;
  qf::platform::Process first =
      qf::platform::spawn({QF_MCAFEE_UPDATER, base_, temp_}, options);
  ASSERT_TRUE(first.valid());
  // The first instance has its lock once it traces the start delay.
  for (int i = 0; i < 100 && Trace().find("UpdSleepButCheckOrphaned(): Sleeping") == std::string::npos; ++i) {
    usleep(100000);
  }
  UpdaterRun run = McAfeeOnce();
  EXPECT_EQ(run.exit_code, kFailed);
  EXPECT_NE(run.output.find("Another mcafee-updater is running for this base directory"), std::string::npos)
      << run.output;
  // The running instance sees the second holder during its sleep only while it runs; it goes on.
  EXPECT_TRUE(first.running());
  first.terminate(5000);
  // Neither instance reached the server: the first was still in its delay, the second stopped at
  // the lock.
  EXPECT_TRUE(server_->Requests().empty()) << "the second instance made no request";
}

// The updater as its control service starts it (base and temporary directory, nothing more) is a
// polling run: it takes its lock and waits its start delay. With EPOLOG on it opens the ePO log's
// semaphore under the name every other program of the system uses.
TEST_F(McAfeeUpdater, TheServicesCommandLineStartsAPollingRunOnTheSharedEpoSemaphore) {
  // The test holds its own handle on the semaphore under the shared name while the updater starts,
  // and closes it only after the updater is gone.
  QFSem epo = QFsem_open(EPO_LOG_SEMAPHORE, QF_O_CREAT, QF_SEM_MODE, 1, 1);
  ASSERT_NE(epo, nullptr);
  qf::platform::SpawnOptions options;
  options.env = Environment();
  options.null_stdio = true;
  qf::platform::Process updater = qf::platform::spawn({QF_MCAFEE_UPDATER, base_, temp_}, options);
  ASSERT_TRUE(updater.valid());
  // At most 300 × 0.1 s = 30 s, and earlier if the updater exits or traces its sleep.
  for (int i = 0; i < 300 && updater.running() && Trace().find("UpdSleepButCheckOrphaned(): Sleeping") == std::string::npos;
       ++i) {
    usleep(100000);
  }
  // The trace is read before terminate(), so every check below sees what the running updater
  // wrote.
  const std::string trace = Trace();
  EXPECT_TRUE(updater.running()) << trace;
  updater.terminate(5000);
  QFsem_close(epo);
  EXPECT_NE(trace.find("UpdSleepButCheckOrphaned(): Sleeping"), std::string::npos) << trace;
  // No usage text: base and temporary directory alone are an accepted command line.
  EXPECT_EQ(trace.find("Usage:"), std::string::npos) << trace;
  EXPECT_NE(trace.find(std::string("EPOlog ") + EPO_LOG_SEMAPHORE + " mutex opened"), std::string::npos) << trace;
  EXPECT_EQ(trace.find("Failed to open EPOlog mutex"), std::string::npos) << trace;
  EXPECT_TRUE(server_->Requests().empty()) << "no check before the start delay";
}

TEST_F(McAfeeUpdater, TooFewArgumentsAndOverLongPathsEndAtOnce) {
  // With no arguments or only the base directory, the updater ends with -1 at once.
  EXPECT_EQ(RunUpdater({QF_MCAFEE_UPDATER}).exit_code, kFailed);
  EXPECT_EQ(RunUpdater({QF_MCAFEE_UPDATER, base_}).exit_code, kFailed);
  UpdaterRun run = RunUpdater({QF_SOPHOS_UPDATER});
  EXPECT_EQ(run.exit_code, kFailed);
  // Run without arguments, sophos-updater's output includes its version line.
  EXPECT_NE(run.output.find("sophos-updater version 3.1.13.873"), std::string::npos) << run.output;
  // Too long, or no directory to build version folders below (an empty one would put them beside
  // the working directory).
  for (const std::string& base :
       {std::string(5000, 'b'), std::string(), base_ + "/missing", base_ + "/mcafee/latest_timestamp"}) {
    // Only the first 80 characters, so the 5000-character case keeps gtest's messages readable.
    SCOPED_TRACE(base.substr(0, 80));
    run = RunUpdater({QF_MCAFEE_UPDATER, base, temp_, "once"});
    EXPECT_EQ(run.exit_code, kFailed);
    EXPECT_NE(run.output.find("Invalid Parameter Basedir"), std::string::npos) << run.output;
  }
  // None of the refused command lines got as far as a request.
  EXPECT_TRUE(server_->Requests().empty());
}

// Unlike McAfeeUpdater, no latest_timestamp is written, so a failed install must not create one.
class SophosUpdater : public UpdaterFixture {
 protected:
  void SetUp() override {
    UpdaterFixture::SetUp();
    InstallSophosDefault();
    server_ = std::make_unique<UpdateServer>(serverDir_);
    ASSERT_GT(server_->port(), 0);
    engineSrc_ = serverDir_ + "/sophos-engine";
    fs::create_directories(engineSrc_);
    // The engine package's source: two libraries, new virus data and identities, plus notes.txt,
    // which must not end up installed.
    WriteFile(engineSrc_ + "/SAVI.so", "engine 2\n");
    WriteFile(engineSrc_ + "/VEEX.so", "veex 2\n");
    WriteFile(engineSrc_ + "/vdl-2.VDB", "virus data 2\n");
    WriteFile(engineSrc_ + "/vdl.IDE", "identities 2\n");
    WriteFile(engineSrc_ + "/notes.txt", "not copied\n");
    // The pattern package holds a single new virus data file.
    patternSrc_ = serverDir_ + "/sophos-pattern";
    fs::create_directories(patternSrc_);
    WriteFile(patternSrc_ + "/vdl-3.VDB", "virus data 3\n");
    WriteConfig("SERVER = " + server_->address());
  }
  std::unique_ptr<UpdateServer> server_;
  std::string engineSrc_, patternSrc_;
};

TEST_F(SophosUpdater, SingleRunInstallsEngineAndPatternIntoVersionFolders) {
  server_->Scenario("{\"mode\": \"normal\", \"components\": {" +
                    Component("qf-sgq-sophos-engine-win64", "20261213002", engineSrc_) + ", " +
                    Component("qf-sgq-sophos-pattern", "20261213003", patternSrc_) + "}}");
  UpdaterRun run = SophosOnce();
  ASSERT_EQ(run.exit_code, 0) << run.output << Trace();
  // The engine and the pattern each get a folder; the pattern's, built later, is live.
  const std::vector<std::string> folders = VersionFolders("sophos");
  ASSERT_EQ(folders.size(), 2u);
  const std::string live = Latest("sophos");
  EXPECT_EQ(live, folders[1]);
  const std::string v = base_ + "/sophos/" + live;
  EXPECT_EQ(ReadFile(v + "/lib/SAVI.so"), "engine 2\n");
  EXPECT_EQ(ReadFile(v + "/lib/VEEX.so"), "veex 2\n");
  // The live folder is built up in layers: vdl-1 from default, vdl-2 from the engine, vdl-3 from
  // the pattern, and vdl.IDE replaced by the engine's.
  EXPECT_EQ(ReadFile(v + "/sav/vdl-1.VDB"), "virus data 1\n");
  EXPECT_EQ(ReadFile(v + "/sav/vdl-2.VDB"), "virus data 2\n");
  EXPECT_EQ(ReadFile(v + "/sav/vdl-3.VDB"), "virus data 3\n");
  EXPECT_EQ(ReadFile(v + "/sav/vdl.IDE"), "identities 2\n");
  EXPECT_EQ(ReadFile(v + "/bin/savscan"), "#!/bin/sh\n");
  EXPECT_FALSE(fs::exists(v + "/sav/notes.txt"));
  // No unpack folder is left inside the engine's version folder.
  EXPECT_FALSE(fs::exists(base_ + "/sophos/" + folders[0] + "/sav-install"));
  EXPECT_FALSE(fs::exists(base_ + "/sophos/" + folders[0] + "/sav/vdl-3.VDB")) << "an earlier folder never changes";
  // The installed default folder is never written to.
  EXPECT_EQ(ReadFile(base_ + "/sophos/default/lib/SAVI.so"), "engine 1\n");
}

// A package that cannot be installed fails the single run: exit -1, one line naming the
// component and the cause, nothing installed and no package file left behind.
TEST_F(SophosUpdater, RefusedPackagesFailTheRunAndInstallNothing) {
  const auto before = Snapshot(base_ + "/sophos/default");
  // An engine package built from the folder that holds the files, not from the files themselves.
  const std::string nested = serverDir_ + "/nested";
  fs::create_directories(nested);
  fs::copy(engineSrc_, nested + "/sav-install");
  // component is the one offered, source a folder under serverDir_, line the prefix the failure
  // line must start with, cause text found within it.
  struct Case {
    const char* component;
    const char* source;
    const char* hostile;
    const char* line;  // the failure line begins so
    const char* cause;
  } cases[] = {
      {"qf-sgq-sophos-engine-win64", "sophos-pattern", "", "Engine update failed (qf-sgq-sophos-engine-win64): ",
       "The engine package holds no SAVI.so at its top level"},
      {"qf-sgq-sophos-engine-win64", "nested", "", "Engine update failed (qf-sgq-sophos-engine-win64): ",
       "The engine package holds no SAVI.so at its top level"},
      {"qf-sgq-sophos-engine-win64", "sophos-engine", "traversal",
       "Engine update failed (qf-sgq-sophos-engine-win64): ", "member ../x leaves the target folder"},
      {"qf-sgq-sophos-pattern", "sophos-pattern", "symlink", "Signature update failed (qf-sgq-sophos-pattern): ",
       "member link is a link"},
  };
  for (const Case& c : cases) {
    // The same stamp in every case is fine, since none of them may install.
    server_->Scenario(std::string("{\"mode\": \"normal\", \"components\": {") +
                      Component(c.component, "20261213004", serverDir_ + "/" + c.source, c.hostile) + "}}");
    UpdaterRun run = SophosOnce();
    const std::string what = std::string(c.component) + "/" + c.source + "/" + c.hostile;
    EXPECT_EQ(run.exit_code, kFailed) << what << "\n" << run.output;
    const std::vector<std::string> lines = FailureLines(run.output);
    ASSERT_EQ(lines.size(), 1u) << what << "\n" << run.output;
    EXPECT_EQ(lines[0].rfind(c.line, 0), 0u) << lines[0];
    EXPECT_NE(lines[0].find(c.cause), std::string::npos) << lines[0];
    // Each refused package leaves no version folder, no live marker, an unchanged default folder
    // and no transfer files.
    EXPECT_TRUE(VersionFolders("sophos").empty()) << what;
    EXPECT_FALSE(fs::exists(base_ + "/sophos/latest_timestamp")) << what;
    EXPECT_EQ(Snapshot(base_ + "/sophos/default"), before) << what;
    EXPECT_EQ(Leftovers(base_ + "/sophos", c.component), std::vector<std::string>{}) << what;
  }
  // A package that fails its MD5 check fails the run too (sophos-updater raises no alert for it).
  server_->Scenario(std::string("{\"mode\": \"wrong_md5\", \"components\": {") +
                    Component("qf-sgq-sophos-pattern", "20261213005", patternSrc_) + "}}");
  UpdaterRun run = SophosOnce();
  EXPECT_EQ(run.exit_code, kFailed) << run.output;
  EXPECT_EQ(FailureLines(run.output),
            std::vector<std::string>{"Signature update failed (qf-sgq-sophos-pattern): The MD5 sum doesn't match\r"});
  EXPECT_NE(Trace().find("MD5 check failed. Aborting the update"), std::string::npos);
  EXPECT_TRUE(VersionFolders("sophos").empty());
  EXPECT_EQ(Leftovers(base_ + "/sophos", "qf-sgq-sophos-pattern"), std::vector<std::string>{});

  // The twin that passes: the same engine package laid out as expected installs.
  server_->Scenario(std::string("{\"mode\": \"normal\", \"components\": {") +
                    Component("qf-sgq-sophos-engine-win64", "20261213006", engineSrc_) + "}}");
  run = SophosOnce();
  EXPECT_EQ(run.exit_code, 0) << run.output << Trace();
  EXPECT_EQ(FailureLines(run.output), std::vector<std::string>{});
  EXPECT_EQ(VersionFolders("sophos").size(), 1u);
}

// An update server that cannot be reached fails a single run of either updater with one line.
TEST_F(SophosUpdater, AnUnreachableUpdateServerFailsTheRunWithOneLine) {
  // Port 0 would mean ClosedPort() failed to get a port at all.
  const int port = ClosedPort();
  ASSERT_GT(port, 0);
  WriteConfig("SERVER = 127.0.0.1:" + std::to_string(port));
  // The Sophos fixture lays out no McAfee folder; this gives the McAfee run a lib folder of its
  // own.
  fs::create_directories(base_ + "/mcafee/default/lib");
  struct Run {
    const char* engine;
    std::vector<std::string> argv;
  } runs[] = {{"sophos", {QF_SOPHOS_UPDATER, base_, temp_, "once"}},
              {"mcafee", {QF_MCAFEE_UPDATER, base_, temp_, "once"}}};
  for (const Run& r : runs) {
    SCOPED_TRACE(r.engine);
    UpdaterRun run = RunUpdater(r.argv);
    EXPECT_EQ(run.exit_code, kFailed) << run.output;
    const std::vector<std::string> lines = FailureLines(run.output);
    ASSERT_EQ(lines.size(), 1u) << run.output;
    // For example "qf-sgq-sophos-engine-win64": each updater asks for its engine first, and that
    // is the check that fails.
    const std::string component = std::string("qf-sgq-") + r.engine + "-engine-win64";
    EXPECT_EQ(lines[0].rfind("Engine update failed (" + component + "): could not get the update: ", 0), 0u)
        << lines[0];
    // The failure line names the port that could not be reached.
    EXPECT_NE(lines[0].find(std::to_string(port)), std::string::npos) << lines[0];
    // A failed connection leaves no transfer files in either engine's folder.
    EXPECT_EQ(Leftovers(base_ + "/" + r.engine, component), std::vector<std::string>{});
  }
}

}  // namespace
}  // namespace updtest
