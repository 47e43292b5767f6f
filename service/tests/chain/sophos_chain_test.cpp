// The chain on the SAVI engine, end to end: vsa-scan (or a host in this process) -> vsa-adapter.so
// -> vsa-core.so -> sophos-service -> sophos-worker -> SAVI.so with the default virus data. What
// the host is told (verdicts, virus names, cleaning, the engine in VsaInit's record), the engine
// details file the worker leaves for the service, and a worker killed in the middle of many scans.
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "chain_test.h"
#include "mscan64a/eicar.h"

namespace {

using chain::Host;
using chain::Verdict;
using mscan::testing::EicarObject;
using mscan::testing::MakeZip;

constexpr char kEicarName[] = "EICAR-AV-Test";

class SophosChain : public chain::ChainTest {
 protected:
  void SetUp() override { base_.UseEngine("SOPHOS"); }
};

// vsa-scan as a new user tries it on an updated version folder: a text passes, EICAR alone and in
// a ZIP is found; with the host's clean action a disinfectable object is cleaned and one that is
// not is reported so; VsaInit names the SAVI engine (major and minor version, as its record holds
// them); the worker wrote its details file.
TEST_F(SophosChain, SamplesCleaningAndEngineDetailsThroughVsaScan) {
  namespace fs = std::filesystem;
  fs::rename(base_.base() + "/sophos/default", base_.base() + "/sophos/1700000000");
  chain::WriteFile(base_.base() + "/sophos/latest_timestamp", "1700000000");
  base_.WriteConfig(1, "", 7);
  const std::string dir = base_.temp() + "/samples";
  fs::create_directories(dir);
  const std::string zip = MakeZip({{"inner/eicar.com", EicarObject()}});
  ASSERT_EQ(zip.find(mscan::EicarTestString()), std::string::npos) << "the ZIP member must be deflated";
  chain::WriteFile(dir + "/eicar.txt", "see below: " + mscan::EicarTestString() + "\n");
  chain::WriteFile(dir + "/eicar.zip", zip);
  chain::WriteFile(dir + "/report.txt", "Quarterly report\nNothing to see here.\n");
  chain::WriteFile(dir + "/scanner", mscan::testing::ReadFile(mscan::testing::kScannerTestFile));

  std::vector<std::string> lines;
  EXPECT_EQ(RunVsaScan({"--info", "--json", dir + "/eicar.txt", dir + "/eicar.zip", dir + "/report.txt"}, &lines), 1);
  ASSERT_EQ(lines.size(), 4u);
  // The engine as VsaInit reported it: name, version and signatures from the worker's INIT reply,
  // the date from the live version's timestamp (2023-11-14 22:13:20 UTC).
  EXPECT_EQ(lines[0],
            "{\"engine\":{\"name\":\"Sophos SAVI\",\"version\":\"1.2\",\"signatures\":2,"
            "\"patternDate\":\"2023-11-14 22:13\",\"driver\":\"quillfern VSA library 3.1.13.873\"}}");
  for (size_t i : {1u, 2u}) {
    EXPECT_NE(lines[i].find("\"result\":-2,\"name\":\"VSA_E_VIRUS_FOUND\""), std::string::npos) << lines[i];
    EXPECT_NE(lines[i].find("\"viruses\":[{\"name\":\"EICAR-AV-Test\""), std::string::npos) << lines[i];
  }
  EXPECT_NE(lines[3].find("\"result\":0,\"name\":\"VSA_OK\",\"accepted\":true,\"viruses\":[]"), std::string::npos)
      << lines[3];

  // Each run below starts a control service of its own rather than meeting this one on its way out.
  ASSERT_TRUE(base_.EnsureGone(15000));
  // With the host's clean action both objects are reported as found (the buffer scan answers a
  // cleaned object as a finding); the virus entry tells cleaned (2) from blocked (6).
  lines.clear();
  RunVsaScan({"--json", "--actions", "scan,clean", dir + "/eicar.txt", dir + "/scanner"}, &lines);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("\"result\":-2,"), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("EICAR-AV-Test"), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find("\"result\":-2,"), std::string::npos) << lines[1];
  EXPECT_NE(lines[1].find("Scanner-Test-Program"), std::string::npos) << lines[1];
  EXPECT_NE(lines[0].find("\"action\":\"cleaned\""), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find("\"action\":\"blocked\""), std::string::npos) << lines[1];
  ASSERT_TRUE(base_.EnsureGone(15000));
  {
    base_.SetEnvironment();
    Host host(base_.AdapterPath());
    Host::Session session(&host);
    ASSERT_EQ(session.init_rc(), VSA_OK);
    const uint32_t clean = VSA_ACTION_SCAN | VSA_ACTION_CLEAN;
    Verdict cleaned = session.Scan("eicar.txt", chain::ReadFile(dir + "/eicar.txt"), clean);
    EXPECT_EQ(cleaned.rc, VSA_E_VIRUS_FOUND);
    EXPECT_EQ(cleaned.virus, kEicarName);
    EXPECT_EQ(cleaned.action, 2);
    Verdict blocked = session.Scan("scanner", chain::ReadFile(dir + "/scanner"), clean);
    EXPECT_EQ(blocked.rc, VSA_E_VIRUS_FOUND);
    EXPECT_EQ(blocked.virus, "Scanner-Test-Program");
    EXPECT_EQ(blocked.action, 6);
  }

  const std::string details = chain::ReadFile(base_.base() + "/sophos/EngineDetails");
  EXPECT_EQ(details,
            "Engine Details:\r\r\nVersion: 1.2.0\r\r\n\r\r\n"
            "Main Virus Definitions:\r\r\nDate: (D/M/Y hh:mm) : 2/6/2025 09:30\r\r\n"
            "Last successful update installed on:Tue Nov 14 22:13:20 2023\r\n\r\r\n");
  EXPECT_TRUE(base_.EnsureGone(15000));
  const std::string worker_trace = base_.Trace("_SEA");
  EXPECT_NE(worker_trace.find("Disinfection was successful"), std::string::npos);
  EXPECT_NE(worker_trace.find("Virus present but the infection is not cleanable"), std::string::npos);
}

// Many scans from a host while the one worker is killed: every scan gets its right verdict (a
// request the dead worker held comes back through the client's retry; whether one was in flight
// depends on the moment of the kill) and the service starts a new worker.
TEST_F(SophosChain, KilledWorkerLosesNoVerdict) {
  base_.WriteConfig(1, "[SCAN]\nSCAN_TIMEOUT = 5000\n");
  base_.SetEnvironment();
  const std::string text = "Quarterly report\nNothing to see here.\n";
  const std::string eicar = mscan::EicarTestString();
  const std::string zip = MakeZip({{"inner/eicar.com", EicarObject()}});
  const std::string binary = chain::PlainBytes(64 << 10);
  const std::vector<chain::ScanCase> objects = {{"report.txt", &text, VSA_OK, ""},
                                                {"eicar.txt", &eicar, VSA_E_VIRUS_FOUND, kEicarName},
                                                {"upload", &binary, VSA_OK, ""},
                                                {"eicar.zip", &zip, VSA_E_VIRUS_FOUND, kEicarName}};

  Host host(base_.AdapterPath());
  Host::Session session(&host);
  ASSERT_EQ(session.init_rc(), VSA_OK);
  ASSERT_NO_FATAL_FAILURE(chain::ScanEach(session, objects));
  ASSERT_TRUE(chain::WaitUntil([&] { return base_.WorkerPids().size() == 1; }, 10000));
  const pid_t victim = base_.WorkerPids()[0];
  // Old enough to be started again when it dies.
  std::this_thread::sleep_for(std::chrono::milliseconds(3500));

  constexpr int kScans = 200;
  constexpr int kKillAt = 40;
  const chain::ScansUnderKill run = chain::ScanWhileKilling(session, objects, kScans, kKillAt, victim);

  EXPECT_LT(run.done_at_kill, kScans) << "the worker died while scans were still coming";
  EXPECT_TRUE(run.wrong.empty()) << run.wrong.size() << " wrong verdicts, first: " << run.wrong.front();
  ASSERT_TRUE(chain::WaitUntil([&] { return base_.WorkerPids().size() == 1; }, 10000));
  EXPECT_NE(base_.WorkerPids()[0], victim);
  EXPECT_NE(base_.Trace("_CTL").find("with process ID " + std::to_string(victim) + " has died"), std::string::npos);
}

}  // namespace
