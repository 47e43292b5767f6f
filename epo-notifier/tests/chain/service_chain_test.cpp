// The ePO road end to end in process mode: a host in this process scans through vsa-adapter.so and
// vsa-core.so; mcafee-service starts mcafee-worker (the McAfee engine stand-in with the default
// virus data) and, with [EPO] EPOLOG on, epo-notifier; the worker's detection record, vsa-core's
// clean-scan records and the service's start record travel through the shared ePO log to the
// agent runtime's journal. The service starts epo-notifier again when it has been killed.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <map>

#include "chain_support.h"
#include "journal_reader.h"
#include "mscan64a/eicar.h"
#include "platform/system.h"

namespace {

namespace fs = std::filesystem;
using chain::ChainBase;
using chain::Host;
using ma_testing::Json;

// The running epo-notifier among the service's children (0 when none).
pid_t NotifierOf(pid_t service) {
  if (service <= 0) return 0;
  for (pid_t pid : chain::ChildrenOf(service)) {
    const std::string cmdline = ChainBase::ReadFileOrEmpty("/proc/" + std::to_string(pid) + "/cmdline");
    if (cmdline.find("epo-notifier") != std::string::npos) return pid;
  }
  return 0;
}

// How long a wait for an event of the chain may take before the test gives up: only a broken
// build comes near it, however loaded the machine.
constexpr int kEventLimitMs = 120000;

class EpoChain : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_symlink(QF_EPO_NOTIFIER, base_.base() + "/epo-notifier");
    fs::create_symlink(QF_MA_RUNTIME_SO, base_.base() + "/lib/ma_client.so");
    // Detections one by one, clean scans counted, start records dropped.
    chain::WriteFile(base_.base() + "/epo-events-filter.cfg",
                     "202954=FORWARD\r\n202953=FORWARD_AGGREGATED\r\n202950=IGNORE\r\n");
  }
  void TearDown() override {
    EXPECT_TRUE(base_.EnsureGone(kEventLimitMs)) << "a process of the chain had to be killed";
  }

  std::string Journal() const { return base_.base() + "/mcafee/agent-events.jsonl"; }
  std::vector<Json> Events() const { return ma_testing::SentEvents(ma_testing::ReadJournal(Journal())); }
  std::vector<Json> EventsOf(int id) const {
    std::vector<Json> out;
    for (const Json& e : Events()) {
      if (e["id"].integer() == id) out.push_back(e);
    }
    return out;
  }

  ChainBase base_;
};

TEST_F(EpoChain, DetectionsCleanScansAndPropertiesReachTheAgent) {
  base_.WriteConfig(1, "[EPO]\nEPOLOG = 1\nLOG_CLEAN = 1\nINTERVAL = 0\n");
  base_.SetEnvironment();
  const std::string eicar = mscan::EicarTestString();
  const std::string text = "Quarterly report\nNothing to see here.\n";
  Host host(base_.AdapterPath());
  {
    Host::Session session(&host);
    ASSERT_EQ(session.init_rc(), VSA_OK);
    // The detection comes first: the clean answers after it mean something.
    chain::Verdict v = session.Scan("/usr/sap/upload/eicar.txt", eicar);
    ASSERT_EQ(v.rc, VSA_E_VIRUS_FOUND);
    ASSERT_EQ(v.virus, "EICAR test file");
    for (int i = 0; i < 3; ++i) ASSERT_EQ(session.Scan("report.txt", text).rc, VSA_OK);

    ASSERT_TRUE(
        chain::WaitUntil([&] { return !EventsOf(202954).empty() && !EventsOf(202953).empty(); }, kEventLimitMs))
        << base_.Trace("_CTL");
    const std::vector<Json> detections = EventsOf(202954);
    ASSERT_EQ(detections.size(), 1u);
    const Json& d = detections[0];
    EXPECT_EQ(d["severity"].integer(), 0);
    EXPECT_EQ(d["fields"]["TargetFileName"].text, "/usr/sap/upload/eicar.txt");
    EXPECT_EQ(d["fields"]["ThreatName"].text, qf::platform::host_name() + "/" + base_.sid() + ": EICAR test file");
    EXPECT_EQ(d["fields"]["ThreatCategory"].text, "av.detect");
    EXPECT_EQ(d["fields"]["ThreatType"].text, "virus");
    EXPECT_EQ(d["fields"]["ThreatActionTaken"].text, "blocked");
    EXPECT_EQ(d["fields"]["ThreatHandled"].text, "1");
    // The worker names its engine with the build number too (major.minor.build).
    EXPECT_EQ(d["fields"]["AnalyzerEngineVersion"].text.rfind("5.8.", 0), 0u) << d["fields"]["AnalyzerEngineVersion"].text;
    EXPECT_EQ(d["fields"]["AnalyzerDATVersion"].text, "1001.0");
    // The three clean scans of one object are one event, if they fell into one pass.
    int clean = 0;
    ASSERT_TRUE(chain::WaitUntil(
        [&] {
          clean = 0;
          for (const Json& e : EventsOf(202953)) {
            const std::string name = e["fields"]["ThreatName"].text;
            const size_t open = name.find(" (");
            clean += open == std::string::npos ? 1 : std::atoi(name.c_str() + open + 2);
            if (e["fields"]["TargetFileName"].text != "report.txt") return false;
          }
          return clean == 3;
        },
        kEventLimitMs))
        << clean;
    EXPECT_TRUE(EventsOf(202950).empty()) << "start records are ignored by the filter";

    // The product properties carry the running worker's engine and virus data.
    std::ofstream(base_.base() + "/mcafee/agent-collect-properties").close();
    std::map<std::string, std::string> properties;
    ASSERT_TRUE(chain::WaitUntil(
        [&] {
          std::vector<Json> lines = ma_testing::JournalOf(ma_testing::ReadJournal(Journal()), "properties");
          if (lines.empty() || fs::exists(base_.base() + "/mcafee/agent-collect-properties")) return false;
          for (const Json& p : lines.back()["properties"].items) properties[p["name"].text] = p["value"].text;
          return properties["EngineVer"] == "5.8";
        },
        kEventLimitMs));
    EXPECT_EQ(properties["ProductVersion"], "3.1.13");
    EXPECT_EQ(properties["Hotfix"], "873");
    EXPECT_EQ(properties["DatVer"], "1001.0");
    EXPECT_EQ(properties["DAT File 1"], base_.base() + "/mcafee/default/dat/avvnames.dat");
    EXPECT_EQ(properties["DAT File 3"], base_.base() + "/mcafee/default/dat/avvclean.dat");

    // Killed, the notifier is started again by the service and forwards what came meanwhile.
    const pid_t first = NotifierOf(base_.ServicePid());
    ASSERT_GT(first, 0);
    ASSERT_EQ(kill(first, SIGKILL), 0);
    ASSERT_EQ(session.Scan("/usr/sap/upload/second.txt", eicar).rc, VSA_E_VIRUS_FOUND);
    pid_t second = 0;
    ASSERT_TRUE(chain::WaitUntil(
        [&] {
          second = NotifierOf(base_.ServicePid());
          return second > 0 && second != first;
        },
        kEventLimitMs));
    ASSERT_TRUE(chain::WaitUntil([&] { return EventsOf(202954).size() == 2; }, kEventLimitMs)) << base_.Trace("_CTL");
    EXPECT_EQ(EventsOf(202954)[1]["fields"]["TargetFileName"].text, "/usr/sap/upload/second.txt");
    EXPECT_NE(base_.Trace("_CTL").find("Started epo-notifier with PID " + std::to_string(second)), std::string::npos);
  }
  // With the last client gone the service ends, and the notifier with it (TearDown checks that
  // nothing had to be killed).
}

}  // namespace
