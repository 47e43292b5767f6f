// The first real scans end to end: vsa-scan (or a host in this process) -> vsa-adapter.so ->
// vsa-core.so -> mcafee-service -> mcafee-worker -> mscan64a.so with the default virus data. What
// the host is told (verdicts, virus names, the engine in VsaInit's record), what the worker leaves
// on disk for the service and the ePO event sender (the engine details file) and what the service
// makes of it, a worker killed in the middle of many scans, and that no process of the chain
// outlives its clients by more than the process-mode shutdown.
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "chain_test.h"
#include "mscan64a/eicar.h"

namespace {

using chain::Host;
using mscan::testing::EicarObject;
using mscan::testing::MakeZip;

constexpr char kEicarName[] = "EICAR test file";

// The test samples of the main job: a text, the EICAR file, and EICAR deflated inside a ZIP.
struct Samples {
  std::string text = "Quarterly report\nNothing to see here.\n";
  std::string eicar = mscan::EicarTestString();
  std::string zip = MakeZip({{"inner/eicar.com", EicarObject()}});
};

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// The ';'-separated fields of ePO log lines with event `id` and source `source`.
std::vector<std::vector<std::string>> EpoRecords(const std::string& log, const char* source, int id) {
  std::vector<std::vector<std::string>> out;
  for (std::string line : Lines(log)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    std::vector<std::string> fields;
    std::stringstream parts(line);
    for (std::string f; std::getline(parts, f, ';');) fields.push_back(f);
    if (fields.size() == 10 && fields[0] == source && fields[2] == std::to_string(id)) out.push_back(fields);
  }
  return out;
}

class McAfeeChain : public chain::ChainTest {};

// vsa-scan on the main job's samples, twice in a row (the second run may meet the first run's
// control service on its way out), on an updated version folder; then what the worker wrote and
// what the service read from it.
TEST_F(McAfeeChain, SamplesVersionsAndEngineDetailsThroughVsaScan) {
  namespace fs = std::filesystem;
  // A version the updater made live, and the details an engine of an earlier start left behind.
  fs::rename(base_.base() + "/mcafee/default", base_.base() + "/mcafee/1700000000");
  fs::create_directories(base_.base() + "/mcafee/default");
  chain::WriteFile(base_.base() + "/mcafee/latest_timestamp", "1700000000");
  chain::WriteFile(base_.base() + "/mcafee/EngineDetails", "Engine Details:\r\r\nVersion: 4.0\r\r\n");
  base_.WriteConfig(2, "[EPO]\nEPOLOG = 1\n", 7);
  Samples samples;
  ASSERT_EQ(samples.zip.find(samples.eicar), std::string::npos) << "the ZIP member must be deflated";
  const std::string dir = base_.temp() + "/samples";
  fs::create_directories(dir);
  // Named for what they hold: the host asks for the MIME check, which would block a text named .com.
  chain::WriteFile(dir + "/eicar.txt", samples.eicar);
  chain::WriteFile(dir + "/eicar.zip", samples.zip);
  chain::WriteFile(dir + "/report.txt", samples.text);

  for (int run = 1; run <= 2; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    std::vector<std::string> lines;
    EXPECT_EQ(RunVsaScan({"--info", "--json", dir + "/eicar.txt", dir + "/eicar.zip", dir + "/report.txt"}, &lines), 1);
    ASSERT_EQ(lines.size(), 4u);
    // The engine as VsaInit reported it: name, version and signatures from the worker's INIT
    // reply, the virus-data date from the live version's timestamp (2023-11-14 22:13:20 UTC).
    EXPECT_EQ(lines[0],
              "{\"engine\":{\"name\":\"McAfee\",\"version\":\"5.8\",\"signatures\":2,"
              "\"patternDate\":\"2023-11-14 22:13\",\"driver\":\"quillfern VSA library 3.1.13.873\"}}");
    // Detections first: the clean answer that follows means something.
    EXPECT_NE(lines[1].find("\"result\":-2,\"name\":\"VSA_E_VIRUS_FOUND\""), std::string::npos) << lines[1];
    EXPECT_NE(lines[1].find("\"viruses\":[{\"name\":\"EICAR test file\""), std::string::npos) << lines[1];
    EXPECT_NE(lines[2].find("\"result\":-2,\"name\":\"VSA_E_VIRUS_FOUND\""), std::string::npos) << lines[2];
    EXPECT_NE(lines[2].find("\"viruses\":[{\"name\":\"EICAR test file\""), std::string::npos) << lines[2];
    EXPECT_NE(lines[3].find("\"result\":0,\"name\":\"VSA_OK\",\"accepted\":true,\"viruses\":[]"), std::string::npos)
        << lines[3];
  }

  // The engine details file as the worker wrote it through its text stream: every line ends in
  // CR CR LF, and the blocks name the live version's files.
  const std::string details = chain::ReadFile(base_.base() + "/mcafee/EngineDetails");
  const std::string dat = base_.base() + "/mcafee/1700000000/dat/";
  std::string expected = "Product Version: 3.1.13\r\r\nBuild: 873\r\r\n\r\r\n"
                         "Engine Details:\r\r\nVersion: 5.8\r\r\n\r\r\n"
                         "Virus Definitions Details:\r\r\n";
  // One set of three files; the C library's time text ends in a line feed of its own.
  expected += "Version: 1001.0\r\r\n\r\r\n";
  for (const char* file : {"avvnames.dat", "avvscan.dat", "avvclean.dat"}) {
    expected += "File: " + dat + file + "\r\r\nDate: 2.6.2025\r\r\n\r\r\n";
  }
  expected += "Last successful update installed on:Tue Nov 14 22:13:20 2023\r\n\r\r\n";
  EXPECT_EQ(details, expected);

  // No client is left: the service ends by itself within the process-mode shutdown, its workers
  // with it. Its start record carries the versions the workers of this start wrote, not the stale
  // ones, and its end is recorded too.
  EXPECT_TRUE(base_.EnsureGone(15000));
  const std::string service_trace = base_.Trace("_CTL");
  EXPECT_NE(service_trace.find("Engine Version: 5.8"), std::string::npos) << service_trace;
  EXPECT_NE(service_trace.find("DAT Version: 1001.0"), std::string::npos);
  const std::string epolog = chain::ReadFile(base_.base() + "/mcafee/epolog");
  auto started = EpoRecords(epolog, "CTL", 202950);
  ASSERT_FALSE(started.empty()) << epolog;
  for (const auto& record : started) {
    EXPECT_EQ(record[8], "5.8");
    EXPECT_EQ(record[9], "1001.0");
  }
  EXPECT_EQ(EpoRecords(epolog, "CTL", 202952).size(), started.size()) << epolog;
  // The worker reported both findings of each run itself.
  EXPECT_EQ(EpoRecords(epolog, "SEA", 202954).size(), 4u) << epolog;
}

// Many scans from a host while one of the two workers is killed: every scan gets its right
// verdict (a request the dead worker held is answered after the client's retry), and the service
// gives the slot a new worker.
TEST_F(McAfeeChain, KilledWorkerLosesNoVerdict) {
  base_.WriteConfig(2, "[SCAN]\nSCAN_TIMEOUT = 3000\n");
  base_.SetEnvironment();
  Samples samples;
  // Binary data without a type: named without an extension, which the MIME check lets pass.
  const std::string binary = chain::PlainBytes(64 << 10);
  const std::vector<chain::ScanCase> objects = {{"report.txt", &samples.text, VSA_OK, ""},
                                                {"eicar.txt", &samples.eicar, VSA_E_VIRUS_FOUND, kEicarName},
                                                {"upload", &binary, VSA_OK, ""},
                                                {"eicar.zip", &samples.zip, VSA_E_VIRUS_FOUND, kEicarName}};

  Host host(base_.AdapterPath());
  Host::Session session(&host);
  ASSERT_EQ(session.init_rc(), VSA_OK);
  ASSERT_NO_FATAL_FAILURE(chain::ScanEach(session, objects));
  ASSERT_TRUE(chain::WaitUntil([&] { return base_.WorkerPids().size() == 2; }, 10000));
  const std::vector<pid_t> before = base_.WorkerPids();
  // Old enough to be started again when it dies.
  std::this_thread::sleep_for(std::chrono::milliseconds(3500));

  constexpr int kScans = 400;
  constexpr int kKillAt = 60;
  const pid_t victim = before[0];
  const chain::ScansUnderKill run = chain::ScanWhileKilling(session, objects, kScans, kKillAt, victim);

  EXPECT_LT(run.done_at_kill, kScans) << "the worker died while scans were still coming";
  EXPECT_TRUE(run.wrong.empty()) << run.wrong.size() << " wrong verdicts, first: " << run.wrong.front();
  // The slot has a new worker; the other worker is the same.
  ASSERT_TRUE(chain::WaitUntil([&] { return base_.WorkerPids().size() == 2; }, 10000));
  std::vector<pid_t> after = base_.WorkerPids();
  EXPECT_EQ(std::count(after.begin(), after.end(), victim), 0);
  EXPECT_EQ(std::count(after.begin(), after.end(), before[1]), 1);
  EXPECT_NE(base_.Trace("_CTL").find("with process ID " + std::to_string(victim) + " has died"), std::string::npos);
  // The broker learns of the death from the pool at once: the dead worker leaves the ready list, and
  // a request it held is given back to its client, which sends it again. No retry waited out a
  // time-out: every one follows such a give-up.
  const std::string lib = base_.Trace("_LIB");
  auto count = [&lib](const std::string& what) {
    size_t n = 0;
    for (size_t at = lib.find(what); at != std::string::npos; at = lib.find(what, at + 1)) ++n;
    return n;
  };
  EXPECT_EQ(count("Retrying..."), count("The request was given up by its peer"));
}

// The host unloads vsa-core after its last VsaEnd and loads it again at the next VsaInit. Every
// cycle must find what the first did, and leave nothing behind (the sanitizer build checks the
// libraries that come and go with vsa-core: the formula check's regular expressions among them).
TEST_F(McAfeeChain, EveryReloadOfTheCoreFindsWhatTheFirstFound) {
  base_.WriteConfig(1, "[SCAN]\nBLOCKACTIVECONTENT = 1\n");
  base_.SetEnvironment();
  Samples samples;
  const std::string formula = "item;price\r\n=cmd|' /C calc'!A0;1\r\n";
  Host host(base_.AdapterPath());
  for (int cycle = 0; cycle < 3; ++cycle) {
    SCOPED_TRACE(cycle);
    Host::Session session(&host);
    ASSERT_EQ(session.init_rc(), VSA_OK);
    EXPECT_EQ(session.Scan("eicar.txt", samples.eicar).rc, VSA_E_VIRUS_FOUND);
    const chain::Verdict csv = session.Scan("prices.csv", formula);
    EXPECT_EQ(csv.rc, VSA_E_ACTIVECONTENT_FOUND);
    EXPECT_NE(csv.virus.find("CSV"), std::string::npos) << csv.virus;
    EXPECT_EQ(session.Scan("report.txt", samples.text).rc, VSA_OK);
  }
}

}  // namespace

// A worker whose engine refuses to start tells the host why: the engine's error and the file it
// blames reach VsaInit's text. A worker that ends without a word gives a text about the worker,
// never the service's failed read of the file the worker did not write.
TEST_F(McAfeeChain, AWorkerStartFailureReachesVsaInitWithItsCause) {
  namespace fs = std::filesystem;
  mscan::testing::InstallEngineFolder(base_.base(), "1700000000");
  chain::WriteFile(base_.base() + "/mcafee/latest_timestamp", "1700000000");
  base_.SetEnvironment();
  Samples samples;
  Host host(base_.AdapterPath());
  {
    // The twin: the same folder with its virus data intact starts and detects.
    base_.WriteConfig(1);
    Host::Session session(&host);
    ASSERT_EQ(session.init_rc(), VSA_OK) << session.record()->pszErrorText;
    EXPECT_EQ(session.Scan("eicar.txt", samples.eicar).rc, VSA_E_VIRUS_FOUND);
  }
  const std::string clean = base_.base() + "/mcafee/1700000000/dat/avvclean.dat";
  chain::WriteFile(clean, "garbage");
  {
    base_.WriteConfig(1);  // fresh ports: a service of its own, started on the broken folder
    Host::Session session(&host);
    ASSERT_EQ(session.init_rc(), VSA_E_DRIVER_FAILED);
    ASSERT_NE(session.record(), nullptr);
    ASSERT_NE(session.record()->pszErrorText, nullptr);
    EXPECT_EQ(std::string(session.record()->pszErrorText),
              "Failed to start Control Process: mcafee-worker: Engine failed to initialize (error: 4): " + clean +
                  ": virus-data file damaged or not the engine's")
        << base_.Trace("_CTL");
  }
  {
    // A worker that dies at once by a signal writes nothing.
    const std::string worker = base_.base() + "/" + qf::names::kMcAfeeWorker;
    fs::remove(worker);
    chain::WriteFile(worker, "#!/bin/sh\nkill -SEGV $$\n");
    fs::permissions(worker, fs::perms::owner_all);
    base_.WriteConfig(1);
    Host::Session session(&host);
    EXPECT_NE(session.init_rc(), VSA_OK);
    ASSERT_NE(session.record(), nullptr);
    ASSERT_NE(session.record()->pszErrorText, nullptr);
    const std::string text = session.record()->pszErrorText;
    // The service says how its last worker ended.
    EXPECT_EQ(text.rfind("Failed to start Control Process: Could not start any scan engine: SEA # 1 (process ID ", 0),
              0u)
        << text;
    EXPECT_NE(text.find(") ended with exit code 139 after "), std::string::npos) << text;
  }
}
