// The whole update road: a host scans through mcafee-service in process mode while the updater
// that the service keeps running fetches a new DAT package from the loopback update server,
// installs it into a new version folder and publishes it; the workers switch to it, a signature
// that only the new package carries is detected from then on, VsaInit and vsa-scan report the new
// virus data, and no scan of the loop is lost or answered wrongly.
#include <gtest/gtest.h>

#include <signal.h>

#include <atomic>
#include <regex>
#include <thread>

#include "chain_support.h"
#include "chain_test.h"
#include "child_process.h"
#include "mscan64a/eicar.h"
#include "update_fixture.h"

namespace {

constexpr char kPattern[] = "qf-sgq-mcafee-pattern";
constexpr char kNewThreat[] = "QF updater test threat";

// The lines of a trace around those that mention `needle`, to show what happened to one scan.
std::string Around(const std::string& text, const std::string& needle) {
  std::string out;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) {
    size_t from = at > 1500 ? at - 1500 : 0;
    out += text.substr(from, std::min<size_t>(3000, text.size() - from)) + "\n----\n";
    if (out.size() > 20000) break;
  }
  return out;
}

TEST(SwitchOver, WorkersMoveToTheNewVirusDataWithoutALostScan) {
  namespace fs = std::filesystem;
  // Loopback traffic of the updater (a grandchild of this process) must not meet a proxy.
  for (const char* v : {"http_proxy", "https_proxy", "HTTPS_PROXY", "HTTP_PROXY", "all_proxy", "ALL_PROXY"}) {
    unsetenv(v);
  }
  setenv("no_proxy", "*", 1);

  chain::ChainBase base;  // its base holds the build's mcafee-updater
  mscan::testing::TempDir serverDir;
  const std::string marker = "switch-over marker: only the new virus data knows these bytes";
  const std::string dat = serverDir / "dat";
  fs::create_directories(dat);
  {
    qf::testing::ChildProcess gen({QF_MSCAN_DATGEN, dat, "1002.0", "2026-12-13",
                                   std::string("QF-TEST-UPD:") + kNewThreat + ":" + mscan::testing::Hex(marker)});
    ASSERT_EQ(gen.wait_exit(20000), 0);
  }
  updtest::UpdateServer server(serverDir.path());
  ASSERT_GT(server.port(), 0);
  server.Scenario(std::string("{\"mode\": \"normal\", \"components\": {\"") + kPattern +
                  "\": {\"stamp\": \"20261213001\", \"source\": \"" + dat + "\"}}}");
  base.WriteConfig(2, "[SCAN]\nSCAN_TIMEOUT = 10000\n[UPDATE]\nGET_SCANENGINE = 0\nPOLL_INTERVAL = 600\n", 6,
                   server.address());
  base.SetEnvironment();

  chain::Host host(base.AdapterPath());
  const std::string eicar = mscan::EicarTestString();
  const std::string text = "Quarterly report\nNothing to see here.\n";
  auto main = std::make_unique<chain::Host::Session>(&host);
  chain::Host::Session& session = *main;
  ASSERT_EQ(session.init_rc(), VSA_OK);
  const uint32_t signaturesBefore = session.record()->uiSignatures;
  // Detection works before anything else is trusted; the marker is not known yet.
  ASSERT_EQ(session.Scan("eicar.txt", eicar).rc, VSA_E_VIRUS_FOUND);
  ASSERT_EQ(session.Scan("marker.txt", marker).rc, VSA_OK);
  ASSERT_TRUE(chain::WaitUntil([&] { return base.WorkerPids().size() >= 2; }, 15000));

  // A loop of scans runs through the switch.
  std::atomic<bool> stop{false};
  std::atomic<int> scans{0};
  std::vector<std::string> wrong;
  std::thread scanner([&] {
    for (int i = 0; !stop; ++i) {
      const bool infected = i % 2 == 1;
      chain::Verdict v = session.Scan(std::to_string(i) + (infected ? "-eicar.txt" : "-report.txt"),
                                      infected ? eicar : text);
      if (v.rc != (infected ? VSA_E_VIRUS_FOUND : VSA_OK)) {
        wrong.push_back(std::to_string(i) + (infected ? "-eicar.txt" : "-report.txt") + ": " + std::to_string(v.rc));
      }
      ++scans;
    }
  });

  // The service's updater waits 10 to 39 s before its first check.
  const std::string latest = base.base() + "/mcafee/latest_timestamp";
  const bool published = chain::WaitUntil(
      [&] { return std::regex_match(chain::ChainBase::ReadFileOrEmpty(latest), std::regex("[0-9]{10}")); }, 70000);
  int scansAtSwitch = scans.load();
  bool detected = false;
  // From the moment latest_timestamp names the new version no scan is served on the old virus
  // data, however busy the loop keeps one of the workers: a worker still on the old data gives the
  // request back and one on the new version serves it. (A host process asks the engine about
  // itself only once, so these in-process sessions keep reporting the old set; the new host
  // process below reports the new one.)
  std::vector<std::string> outdated;
  if (published) {
    detected = chain::WaitUntil(
        [&] {
          chain::Host::Session probe(&host);
          if (probe.init_rc() != VSA_OK) return false;
          bool found = true;
          for (int i = 0; i < 6; ++i) {
            chain::Verdict v = probe.Scan("marker.txt", marker);
            if (v.rc == VSA_OK) outdated.push_back("marker scanned clean");
            found = found && v.virus == kNewThreat;
          }
          return found;
        },
        30000);
  }
  // Some scans after the switch too.
  const int target = scans.load() + 20;
  chain::WaitUntil([&] { return scans.load() >= target; }, 20000);
  stop = true;
  scanner.join();
  ASSERT_TRUE(published) << base.Trace("_UPD") << base.Trace("_CTL");
  ASSERT_TRUE(detected) << base.Trace("_SEA");
  EXPECT_TRUE(outdated.empty()) << outdated.size() << " answers on the old virus data after the switch, first: "
                                << outdated.front();
  EXPECT_TRUE(wrong.empty()) << wrong.size() << " wrong answers of " << scans.load() << ", first: " << wrong.front()
                             << "\n" << (wrong.empty() ? "" : Around(base.Trace("_LIB"), wrong.front().substr(0, wrong.front().find(':'))))
                             << "\n" << (wrong.empty() ? "" : Around(base.Trace("_SEA"), wrong.front().substr(0, wrong.front().find(':'))));
  EXPECT_GT(scansAtSwitch, 0);
  EXPECT_GT(scans.load(), scansAtSwitch);

  const std::string live = chain::ChainBase::ReadFileOrEmpty(latest);
  EXPECT_EQ(chain::ChainBase::ReadFileOrEmpty(base.base() + "/mcafee/" + live + "/dat/avvscan.dat"),
            chain::ChainBase::ReadFileOrEmpty(dat + "/avvscan.dat"));
  // The engine details the workers wrote name the new set.
  EXPECT_NE(chain::ChainBase::ReadFileOrEmpty(base.base() + "/mcafee/EngineDetails").find("Version: 1002.0"),
            std::string::npos);

  // vsa-scan, as an operator runs it, reports the new virus data and finds the marker.
  const std::string sample = serverDir / "marker.txt";
  chain::WriteFile(sample, marker);
  qf::testing::ChildProcess scan({QF_CHAIN_VSA_SCAN, "--adapter", base.AdapterPath(), "--info", "--json", sample},
                                 base.Environment());
  const std::string info = scan.read_line(60000);
  const std::string result = scan.read_line(60000);
  EXPECT_EQ(scan.wait_exit(60000), 1);
  EXPECT_NE(info.find("\"signatures\":" + std::to_string(signaturesBefore + 1)), std::string::npos) << info;
  EXPECT_NE(result.find(std::string("\"viruses\":[{\"name\":\"") + kNewThreat + "\""), std::string::npos) << result;
  main.reset();
}

// The offline procedure with a DAT folder whose clean-file DAT the engine cannot load: the run by
// hand fails naming the file, the live folder stays, and the chain goes on scanning with it.
TEST(SwitchOver, ALocalDatTheEngineRefusesLeavesScanningOnTheLiveFolder) {
  namespace fs = std::filesystem;
  chain::ChainBase base;
  mscan::testing::TempDir sourceDir;
  const std::string dat = sourceDir / "dat";
  fs::create_directories(dat);
  {
    qf::testing::ChildProcess gen({QF_MSCAN_DATGEN, dat, "1002.0", "2026-12-13"});
    ASSERT_EQ(gen.wait_exit(20000), 0);
  }
  chain::WriteFile(dat + "/avvclean.dat", "garbage");
  base.WriteConfig(1, "[UPDATE]\nVSE_DATDIR = " + dat + "\n");
  base.SetEnvironment();

  qf::testing::ChildProcess updater({QF_MCAFEE_UPDATER, base.base(), base.temp(), "0", "once"}, base.Environment());
  std::string output;
  for (std::string line = updater.read_line(60000); !line.empty(); line = updater.read_line(60000)) {
    output += line + "\n";
  }
  EXPECT_EQ(updater.wait_exit(60000), 255) << output;
  EXPECT_NE(output.find("DAT update failed (" + std::string(kPattern) + "): " + dat +
                        "/avvclean.dat: virus-data file damaged or not the engine's (engine error 4)"),
            std::string::npos)
      << output;
  EXPECT_EQ(chain::ChainBase::ReadFileOrEmpty(base.base() + "/mcafee/latest_timestamp"), "default");

  chain::Host host(base.AdapterPath());
  chain::Host::Session session(&host);
  ASSERT_EQ(session.init_rc(), VSA_OK) << session.record()->pszErrorText;
  EXPECT_EQ(session.Scan("eicar.txt", mscan::EicarTestString()).rc, VSA_E_VIRUS_FOUND);
  EXPECT_EQ(session.Scan("report.txt", "Quarterly report\nNothing to see here.\n").rc, VSA_OK);
}

// The start-up delay of the services below: long enough that an update run at the first worker's
// launch goes live while the service is still starting, also on a slow machine.
constexpr int kLongStartDelayS = 20;

// A local DAT folder newer than the installation's, for `mcafee-updater ... once`.
std::string MakeNewerDatFolder(const mscan::testing::TempDir& dir) {
  const std::string dat = dir / "dat";
  std::filesystem::create_directories(dat);
  qf::testing::ChildProcess gen({QF_MSCAN_DATGEN, dat, "1002.0", "2026-12-13"});
  EXPECT_EQ(gen.wait_exit(20000), 0);
  return dat;
}

// Runs the updater once by hand, as an operator does; its exit status.
int UpdateOnce(const chain::ChainBase& base) {
  qf::testing::ChildProcess updater({QF_MCAFEE_UPDATER, base.base(), base.temp(), "0", "once"}, base.Environment());
  for (std::string line = updater.read_line(60000); !line.empty(); line = updater.read_line(60000)) {
  }
  return updater.wait_exit(60000);
}

// The live version's timestamp once an update has published one.
std::string LiveVersion(const chain::ChainBase& base) {
  return chain::ChainBase::ReadFileOrEmpty(base.base() + "/mcafee/latest_timestamp");
}

// Whether a worker of the service runs on `version` (its command line carries the timestamp).
bool AWorkerRunsOn(const chain::ChainBase& base, const std::string& version) {
  for (pid_t worker : base.WorkerPids()) {
    std::string cmdline = chain::ChainBase::ReadFileOrEmpty("/proc/" + std::to_string(worker) + "/cmdline");
    std::replace(cmdline.begin(), cmdline.end(), '\0', ' ');
    if (cmdline.find(" " + version + " ") != std::string::npos) return true;
  }
  return false;
}

// An update that goes live while the service starts (its worker has just been launched on the
// installed version, and the service waits out its start delay) leaves the service running on
// the new version: service mode, started as a service manager starts it.
TEST(EarlyUpdate, ServiceModeKeepsRunningOnTheNewVersion) {
  chain::ChainBase base;
  mscan::testing::TempDir sourceDir;
  const std::string dat = MakeNewerDatFolder(sourceDir);
  const int port = chain::FreePortBlock();
  ASSERT_GT(port, 0);
  chain::WriteFile(base.base() + "/" + qf::names::kConfigFile,
                   "[INIT]\nSERVICE_MODE = 1\nINITENGINES = MCAFEE;1\nINITTEMP_PATH = " + base.temp() +
                       "\nHEARTBEATDELAY = " + std::to_string(kLongStartDelayS) +
                       "\nSCAN_QUEUE_PORT = " + std::to_string(port) + "\nWORKER_QUEUE_PORT = " +
                       std::to_string(port + 1) + "\nCONTROL_QUEUE_PORT = " + std::to_string(port + 2) +
                       "\n[UPDATE]\nSERVER = NOUPDATE\nVSE_DATDIR = " + dat + "\n[TRACE]\nTRACEFILE = " + base.base() +
                       "/trace\nTRACELEVEL = 7\n");
  qf::testing::ChildProcess service({base.base() + "/" + qf::names::kMcAfeeService}, base.Environment(), base.temp(),
                                    true);
  ASSERT_TRUE(service.started());
  ASSERT_TRUE(chain::WaitUntil(
      [&] { return base.Trace("_CTL").find("Started SEA Process with PID") != std::string::npos; }, 60000))
      << base.Trace("_CTL");

  ASSERT_EQ(UpdateOnce(base), 0) << base.Trace("_UPD");
  const std::string version = LiveVersion(base);
  ASSERT_TRUE(std::regex_match(version, std::regex("[0-9]{10}"))) << version;
  EXPECT_EQ(base.Trace("_CTL").find("Entering main loop"), std::string::npos)
      << "the update went live only after the start-up: the case is not tried";

  ASSERT_TRUE(chain::WaitUntil(
      [&] {
        return base.Trace("_CTL").find("Entering main loop") != std::string::npos || !chain::Running(service.pid());
      },
      120000));
  ASSERT_TRUE(chain::Running(service.pid())) << "the service ended:\n"
                                             << service.read_line(1000) << "\n" << base.Trace("_CTL");
  EXPECT_TRUE(chain::WaitUntil([&] { return AWorkerRunsOn(base, version); }, 30000)) << base.Trace("_CTL");

  std::vector<std::string> lines;
  const std::string eicar = sourceDir / "eicar.txt", report = sourceDir / "report.txt";
  chain::WriteFile(eicar, mscan::EicarTestString());
  chain::WriteFile(report, "Quarterly report\nNothing to see here.\n");
  EXPECT_EQ(chain::RunVsaScan(base, {"--json", eicar, report}, &lines), 1);
  ASSERT_EQ(lines.size(), 2u) << base.Trace("_LIB");
  EXPECT_NE(lines[0].find("\"result\":-2,"), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find("\"result\":0,"), std::string::npos) << lines[1];

  ASSERT_TRUE(service.process().signal(SIGTERM));
  EXPECT_EQ(service.wait_exit(30000), 0);
  EXPECT_TRUE(base.EnsureGone(30000));
}

// The same in process mode: the host that started the service keeps it, and its scans are
// answered on the new version by the same service.
TEST(EarlyUpdate, ProcessModeKeepsTheServiceItsHostStarted) {
  chain::ChainBase base;
  mscan::testing::TempDir sourceDir;
  const std::string dat = MakeNewerDatFolder(sourceDir);
  base.WriteConfig(
      1, "[INIT]\nHEARTBEATDELAY = " + std::to_string(kLongStartDelayS) + "\n[UPDATE]\nVSE_DATDIR = " + dat + "\n", 7);
  base.SetEnvironment();
  chain::Host host(base.AdapterPath());
  {
    chain::Host::Session session(&host);
    ASSERT_EQ(session.init_rc(), VSA_OK) << session.record()->pszErrorText;
    const pid_t service = base.ServicePid();
    ASSERT_GT(service, 0);

    ASSERT_EQ(UpdateOnce(base), 0) << base.Trace("_UPD");
    const std::string version = LiveVersion(base);
    ASSERT_TRUE(std::regex_match(version, std::regex("[0-9]{10}"))) << version;
    EXPECT_EQ(base.Trace("_CTL").find("Entering main loop"), std::string::npos)
        << "the update went live only after the start-up: the case is not tried";

    ASSERT_TRUE(chain::WaitUntil(
        [&] { return base.Trace("_CTL").find("Entering main loop") != std::string::npos || !chain::Running(service); },
        120000));
    ASSERT_TRUE(chain::Running(service)) << base.Trace("_CTL");
    EXPECT_TRUE(chain::WaitUntil([&] { return AWorkerRunsOn(base, version); }, 30000)) << base.Trace("_CTL");

    const chain::Verdict eicar = session.Scan("eicar.txt", mscan::EicarTestString());
    EXPECT_EQ(eicar.rc, VSA_E_VIRUS_FOUND);
    EXPECT_EQ(eicar.virus, "EICAR test file");
    EXPECT_EQ(session.Scan("report.txt", "Quarterly report\nNothing to see here.\n").rc, VSA_OK);
    EXPECT_EQ(base.ServicePid(), service) << "the scans were answered by a service started again";
  }
  EXPECT_TRUE(base.EnsureGone(60000));
}

}  // namespace
