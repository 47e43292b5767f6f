// The ICAP route end to end as a user meets it: vsa-scan -> vsa-adapter.so -> vsa-core.so ->
// icap-service -> icap-worker -> libcheckpost.so -> a private c-icap with virus_scan -> a private
// clamd, on an installation staged from the build tree with INITENGINES = ICAP;2 and queue ports
// of its own while another program holds the default ones. Verdicts and names, the engine VsaInit
// reports, load sharing over two servers, fail-over when one stops, and failure (never "clean")
// when both are gone.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "chain_test.h"
#include "icap_fixtures.h"

namespace {

int Count(const std::string& text, const std::string& what) {
  int n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

class IcapChain : public chain::ChainTest {
 protected:
  void SetUp() override {
    namespace fs = std::filesystem;
    fs::create_symlink(QF_ICAP_SERVICE, base_.base() + "/" + qf::names::kIcapService);
    fs::create_symlink(QF_ICAP_WORKER, base_.base() + "/" + qf::names::kIcapWorker);
    fs::copy_file(QF_CHECKPOST_LIB, base_.base() + "/lib/" + qf::names::kIcapClientLib);
    fs::copy_file(QF_PARSER_LIB_PATH, base_.base() + "/lib/" + qf::names::kParserLib);
    samples_ = base_.temp() + "/samples";
    fs::create_directories(samples_);
    chain::WriteFile(samples_ + "/eicar.txt", icaptest::Eicar());
    chain::WriteFile(samples_ + "/report.txt", "Quarterly report\nNothing to see here.\n");
  }

  // The queues on ports of the chain's own, as every installation may choose them.
  void WriteConfig(const std::string& servers, const std::string& extra = "") {
    const int port = chain::FreePortBlock();
    ASSERT_GT(port, 0);
    chain::WriteFile(base_.base() + "/" + qf::names::kConfigFile,
                     "[INIT]\nINITENGINES = ICAP;2\nINITSERVERS = " + servers + "\nINITTEMP_PATH = " + base_.temp() +
                         "\nSCAN_QUEUE_PORT = " + std::to_string(port) + "\nWORKER_QUEUE_PORT = " +
                         std::to_string(port + 1) + "\nCONTROL_QUEUE_PORT = " + std::to_string(port + 2) +
                         "\n[UPDATE]\nSERVER = NOUPDATE\n[TRACE]\nTRACEFILE = " + base_.base() +
                         "/trace\nTRACELEVEL = 7\n" + extra + "\n");
  }

  int RunVsaScan(const std::vector<std::string>& args, std::vector<std::string>* lines) {
    const int status = chain::RunVsaScan(base_, args, lines);
    // What the user saw, for the test log.
    for (const std::string& line : *lines) std::printf("vsa-scan: %s\n", line.c_str());
    std::printf("vsa-scan: exit status %d\n", status);
    return status;
  }

  // The end of each program's trace, for a failure's message.
  std::string Traces() const {
    std::string out;
    for (const char* suffix : {"_LIB", "_CTL", "_SEA"}) {
      const std::string t = base_.Trace(suffix);
      out += std::string("\n--- trace") + suffix + " ---\n" + t.substr(t.size() > 20000 ? t.size() - 20000 : 0);
    }
    return out;
  }

  std::string samples_;
};

TEST_F(IcapChain, VerdictsLoadSharingAndFailOverThroughVsaScan) {
  // Another installation on the machine serves on the default queue ports meanwhile.
  qf::testing::PortHolder defaults(qf::names::kDefaultScanQueuePort, 3);
  ASSERT_TRUE(defaults.all_taken());
  icaptest::IcapServerRig one, two;
  ASSERT_TRUE(one.Start()) << one.error();
  ASSERT_TRUE(two.Start()) << two.error();
  ASSERT_NO_FATAL_FAILURE(WriteConfig(one.Url() + " 2000 10000 " + two.Url() + " 2000 10000"));
  const std::string eicar = samples_ + "/eicar.txt", text = samples_ + "/report.txt";

  // Detection first, then the clean text; the engine as VsaInit reports it.
  std::vector<std::string> lines;
  EXPECT_EQ(RunVsaScan({"--info", "--json", eicar, text, eicar, text}, &lines), 1);
  ASSERT_EQ(lines.size(), 5u) << Traces();
  EXPECT_NE(lines[0].find("C-ICAP/"), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("Antivirus service @ 127.0.0.1 and C-ICAP/"), std::string::npos) << lines[0];
  // The ISTags travel in the INIT reply; the NW-VSI record has numeric version fields only.
  const std::string worker_trace = base_.Trace("_SEA");
  EXPECT_NE(worker_trace.find("Sending Init reply with EngineName=C-ICAP/"), std::string::npos) << Traces();
  EXPECT_NE(worker_trace.find("EngineVersion=\"CI0001-"), std::string::npos) << Traces();
  for (int i : {1, 3}) {
    EXPECT_NE(lines[i].find("\"result\":-2,\"name\":\"VSA_E_VIRUS_FOUND\""), std::string::npos) << lines[i];
    EXPECT_NE(lines[i].find("QF-Test-EICAR.UNOFFICIAL"), std::string::npos) << lines[i];
  }
  for (int i : {2, 4}) {
    EXPECT_NE(lines[i].find("\"result\":0,\"name\":\"VSA_OK\""), std::string::npos) << lines[i];
  }
  // Both servers took scans.
  const int by_one = Count(icaptest::ReadAll(one.dir() + "/access.log"), "RESPMOD");
  const int by_two = Count(icaptest::ReadAll(two.dir() + "/access.log"), "RESPMOD");
  EXPECT_GE(by_one, 2) << "the rig's own EICAR probe and at least one scan";
  EXPECT_GE(by_two, 2);
  EXPECT_EQ(by_one + by_two, 2 + 4);

  // The control service of that run ends by itself once its client is gone; the next client
  // starts a fresh one.
  ASSERT_TRUE(base_.EnsureGone(30000));

  // A host that stays: its workers keep running while the servers go away one by one.
  base_.SetEnvironment();
  chain::Host host(base_.AdapterPath());
  chain::Host::Session session(&host);
  ASSERT_EQ(session.init_rc(), VSA_OK);
  ASSERT_EQ(session.Scan("eicar.txt", icaptest::Eicar()).rc, VSA_E_VIRUS_FOUND);

  // One server stops: every scan still gets its verdict from the other.
  one.StopServer();
  for (int i = 0; i < 3; ++i) {
    chain::Verdict infected = session.Scan("eicar.txt", icaptest::Eicar());
    EXPECT_EQ(infected.rc, VSA_E_VIRUS_FOUND) << i;
    EXPECT_EQ(infected.virus, "QF-Test-EICAR.UNOFFICIAL") << i;
    EXPECT_EQ(session.Scan("report.txt", "Quarterly report\n").rc, VSA_OK) << i;
  }

  // Both gone: each scan fails, none is passed as clean.
  two.StopServer();
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(session.Scan("report.txt", "Quarterly report\n").rc, VSA_E_SCAN_FAILED) << i;
    EXPECT_EQ(session.Scan("eicar.txt", icaptest::Eicar()).rc, VSA_E_SCAN_FAILED) << i;
  }
}

}  // namespace
