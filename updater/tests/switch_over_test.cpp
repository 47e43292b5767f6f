// The whole update road: a host scans through mcafee-service in process mode while the updater
// that the service keeps running fetches a new DAT package from the loopback update server,
// installs it into a new version folder and publishes it; the workers switch to it, a signature
// that only the new package carries is detected from then on, VsaInit and vsa-scan report the new
// virus data, and no scan of the loop is lost or answered wrongly.
#include <gtest/gtest.h>

#include <atomic>
#include <regex>
#include <thread>

#include "chain_support.h"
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

}  // namespace
