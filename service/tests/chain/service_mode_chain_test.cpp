// The service-mode steps as an operator follows them on an installed base: a configuration that
// names no base directory (the registry's installation directory is the base) and sets only
// SERVICE_MODE, INITENGINES and the queue ports; mcafee-service started without arguments in a
// working directory of its own, as a service manager runs it; vsa-scan scanning through it; and
// nothing written beside the working directory or in the root directory.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "chain_test.h"
#include "child_process.h"
#include "mscan64a/eicar.h"

namespace {

std::set<std::string> Entries(const std::string& dir) {
  std::set<std::string> names;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) names.insert(e.path().filename().string());
  return names;
}

class ServiceModeChain : public chain::ChainTest {};

TEST_F(ServiceModeChain, McAfeeServiceWithoutArgumentsServesVsaScanAndWritesOnlyBelowItsDirectories) {
  namespace fs = std::filesystem;
  const int port = chain::FreePortBlock();
  ASSERT_GT(port, 0);
  // The queue ports of its own keep the test beside others; the trace only shows what happened.
  chain::WriteFile(base_.base() + "/" + qf::names::kConfigFile,
                   "[INIT]\nSERVICE_MODE = 1\nINITENGINES = MCAFEE;1\nSCAN_QUEUE_PORT = " + std::to_string(port) +
                       "\nWORKER_QUEUE_PORT = " + std::to_string(port + 1) +
                       "\nCONTROL_QUEUE_PORT = " + std::to_string(port + 2) + "\n[TRACE]\nTRACEFILE = " +
                       base_.base() + "/trace\nTRACELEVEL = 7\n");
  const std::string samples = base_.temp() + "/samples";
  const std::string cwd = base_.temp() + "/cwd";
  fs::create_directories(samples);
  fs::create_directories(cwd);
  chain::WriteFile(samples + "/eicar.txt", mscan::EicarTestString());
  chain::WriteFile(samples + "/report.txt", "Quarterly report\nNothing to see here.\n");
  // The service and its clients share the temporary directory through TMPDIR, as INITTEMP_PATH
  // is not set.
  const std::vector<std::string> temp = {"TMPDIR=" + base_.temp()};
  const std::set<std::string> root_before = Entries("/");

  std::vector<std::string> env = base_.Environment();
  env.insert(env.end(), temp.begin(), temp.end());
  qf::testing::ChildProcess service({base_.base() + "/" + qf::names::kMcAfeeService}, env, cwd);
  ASSERT_TRUE(service.started());
  ASSERT_TRUE(chain::WaitUntil([&] { return base_.Trace("_CTL").find("Entering main loop") != std::string::npos; },
                               60000))
      << base_.Trace("_CTL");
  EXPECT_NE(base_.Trace("_CTL").find("INITDIRECTORY not set. using " + base_.base()), std::string::npos);

  std::vector<std::string> lines;
  EXPECT_EQ(chain::RunVsaScan(base_, {"--info", "--json", samples + "/eicar.txt", samples + "/report.txt"}, &lines,
                              temp, cwd),
            1);
  ASSERT_EQ(lines.size(), 3u) << base_.Trace("_LIB");
  EXPECT_NE(lines[0].find("\"engine\":{\"name\":\"McAfee\""), std::string::npos) << lines[0];
  // The detection first: the clean answer after it means something.
  EXPECT_NE(lines[1].find("\"result\":-2,\"name\":\"VSA_E_VIRUS_FOUND\""), std::string::npos) << lines[1];
  EXPECT_NE(lines[1].find("\"viruses\":[{\"name\":\"EICAR test file\""), std::string::npos) << lines[1];
  EXPECT_NE(lines[2].find("\"result\":0,\"name\":\"VSA_OK\""), std::string::npos) << lines[2];

  // The stop control ends it; its workers follow by themselves.
  ASSERT_TRUE(service.process().signal(SIGTERM));
  EXPECT_EQ(service.wait_exit(10000), 0);
  EXPECT_TRUE(base_.EnsureGone(10000));
  EXPECT_EQ(Entries(cwd), std::set<std::string>{});
  std::set<std::string> appeared;
  for (const std::string& name : Entries("/")) {
    if (!root_before.count(name)) appeared.insert(name);
  }
  EXPECT_EQ(appeared, std::set<std::string>{});
  EXPECT_TRUE(fs::is_directory(base_.base() + "/keys")) << "the queue keys live in the base directory";
}

}  // namespace
