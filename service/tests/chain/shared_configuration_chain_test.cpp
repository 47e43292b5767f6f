// Process mode on configurations of more than one file, through vsa-scan: the control service a
// host starts reads the files the host read (the base directory's without a registry, the variants
// of its SAP system), so it listens where the host calls and traces where the host's configuration
// says; two SAP systems with ports of their own get services of their own; and a service that read
// another scan port than its host refuses to start at once, naming both.
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "chain_test.h"

namespace {

namespace fs = std::filesystem;
using chain::ChainBase;
using chain::Joined;
using chain::ScanRun;
using chain::WriteFile;

class SharedConfigurationChain : public chain::SampleChainTest {
 protected:
  // "[INIT]" lines that put a service on the block of three ports from `scan_port` on.
  static std::string Ports(int scan_port) {
    return "[INIT]\nSCAN_QUEUE_PORT = " + std::to_string(scan_port) + "\nWORKER_QUEUE_PORT = " +
           std::to_string(scan_port + 1) + "\nCONTROL_QUEUE_PORT = " + std::to_string(scan_port + 2) + "\n";
  }
  static std::string ScanQueue(int port) { return "Scan Queue: tcp://127.0.0.1:" + std::to_string(port); }
};

// An installation whose own qfvsa31.cfg moves the queue ports and that no registry names, entered
// through the adapter's directory or named by the host as INITDIRECTORY.
TEST_F(SharedConfigurationChain, WithoutRegistryTheServiceServesWhereTheInstallationsFileSays) {
  base_.WriteConfig(2, "", 7);
  fs::remove(base_.registry());
  const struct {
    const char* how;
    std::vector<std::string> flags;
  } cases[] = {{"the adapter's directory", {}}, {"INITDIRECTORY", {"--init-directory", base_.base()}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.how);
    std::vector<std::string> args = c.flags;
    args.insert(args.end(), {clean_, eicar_});
    ExpectVerdicts(Scan(base_.sid(), args));
    // The next case starts a service of its own.
    EXPECT_TRUE(base_.EnsureGone(15000));
  }
  // The service traced where the file it read says, beside its host's trace.
  EXPECT_NE(base_.Trace("_CTL").find(ScanQueue(base_.scan_port())), std::string::npos);
  EXPECT_NE(base_.Trace("_LIB").find("Storing last config update time"), std::string::npos);
}

// One installation for two SAP systems whose variant files give each its own queue ports, and
// one of them its own trace. Their hosts start at the same time.
TEST_F(SharedConfigurationChain, TwoSapSystemsWithPortsOfTheirOwnGetServicesOfTheirOwn) {
  base_.WriteConfig(1, "", 7);
  const std::string a = base_.sid() + "A", b = base_.sid() + "B";
  const int port_a = chain::FreePortBlock(), port_b = chain::FreePortBlock();
  const std::string trace_a = base_.base() + "/" + a;
  fs::create_directories(trace_a);
  WriteFile(base_.base() + "/qfvsa31_" + a + ".cfg",
            Ports(port_a) + "[TRACE]\nTRACEFILE = " + trace_a + "/trace\nTRACELEVEL = 7\n");
  WriteFile(base_.base() + "/qfvsa31_" + b + ".cfg", Ports(port_b));

  ScanRun run_a;
  std::thread host_a([&] { run_a = Scan(a, {clean_, eicar_}); });
  const ScanRun run_b = Scan(b, {clean_, eicar_});
  host_a.join();
  {
    SCOPED_TRACE(a);
    ExpectVerdicts(run_a);
  }
  {
    SCOPED_TRACE(b);
    ExpectVerdicts(run_b);
  }
  // System A's service listened on A's ports and traced, with its workers, where A's variant
  // moved A's host's trace; system B's service listened on B's ports and traced where the general
  // file says.
  EXPECT_NE(ChainBase::ReadFileOrEmpty(trace_a + "/trace_CTL.log").find(ScanQueue(port_a)), std::string::npos);
  EXPECT_NE(ChainBase::ReadFileOrEmpty(trace_a + "/trace_LIB.log").find("Storing last config update time"),
            std::string::npos);
  EXPECT_NE(ChainBase::ReadFileOrEmpty(trace_a + "/trace_SEA.log").find("started with PID"), std::string::npos);
  const std::string trace_b = base_.Trace("_CTL");
  EXPECT_NE(trace_b.find(ScanQueue(port_b)), std::string::npos);
  EXPECT_EQ(trace_b.find(ScanQueue(port_a)), std::string::npos);
}

// The configuration file changes between the host's read and its service's: the service would
// listen where the host never calls. Its start fails at once, and the host is told both ports.
TEST_F(SharedConfigurationChain, AServiceThatReadAnotherScanPortThanItsHostRefusesAtOnce) {
  base_.WriteConfig(1);
  const int other = chain::FreePortBlock();
  const std::string service = base_.base() + "/" + qf::names::kMcAfeeService;
  fs::remove(service);
  WriteFile(service, "#!/bin/sh\nsed -i 's/^SCAN_QUEUE_PORT = .*/SCAN_QUEUE_PORT = " + std::to_string(other) + "/' '" +
                         base_.base() + "/qfvsa31.cfg'\nexec '" + QF_CHAIN_SERVICE + "' \"$@\"\n");
  fs::permissions(service, fs::perms::owner_all);

  const int64_t start = qf::platform::monotonic_ms();
  const ScanRun run = Scan(base_.sid(), {clean_});
  const int64_t took = qf::platform::monotonic_ms() - start;
  const std::string both = "The client calls scan queue port " + std::to_string(base_.scan_port()) +
                           ", but the configuration read by the control service gives scan queue port " +
                           std::to_string(other);
  EXPECT_TRUE(run.Has("VsaInit failed: 9 VSA_E_DRIVER_FAILED: Failed to start Control Process: " + both))
      << Joined(run);
  EXPECT_NE(base_.Trace("_LIB").find(both), std::string::npos);
  EXPECT_NE(base_.Trace("_CTL").find(both), std::string::npos);
  // Without the check the host waited for its answers through four attempts, 80 s; the refusal
  // takes the service's start-up alone, a few seconds even on a slow machine.
  EXPECT_LT(took, 30000);
}

// Variant files an operator may get wrong, and a registry that names a folder that is not there:
// the service takes them as its host does, and a port that is none is refused with a clear text.
TEST_F(SharedConfigurationChain, BadVariantsAndAMissingRegistryFolderGiveVerdictsOrClearErrors) {
  const struct {
    const char* name;
    const char* variant;   // the SAP system's file; nullptr: a directory of that name
    const char* registry;  // Install_Dir; nullptr: the installation
    const char* expected;
  } cases[] = {
      {"a port that is text", "[INIT]\nSCAN_QUEUE_PORT = ten thousand\n", nullptr,
       "SCAN_QUEUE_PORT 0 of the configuration is no port (1 to 65535)"},
      {"port 0", "[INIT]\nSCAN_QUEUE_PORT = 0\n", nullptr,
       "SCAN_QUEUE_PORT 0 of the configuration is no port (1 to 65535)"},
      {"a port above 65535", "[INIT]\nCONTROL_QUEUE_PORT = 70000\n", nullptr,
       "CONTROL_QUEUE_PORT 70000 of the configuration is no port (1 to 65535)"},
      {"a variant that cannot be read", nullptr, nullptr, ": 0 VSA_OK"},
      {"a registry folder that is not there", "", "/nonexistent/quillfern", ": 0 VSA_OK"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    base_.WriteConfig(1);
    const std::string variant = base_.base() + "/qfvsa31_" + base_.sid() + ".cfg";
    fs::remove_all(variant);
    if (c.variant != nullptr) {
      WriteFile(variant, c.variant);
    } else {
      fs::create_directories(variant);
    }
    WriteFile(base_.registry(), std::string("[") + qf::names::kProductRegistryKey + "]\nInstall_Dir=" +
                                    (c.registry != nullptr ? c.registry : base_.base()) + "\n");
    const ScanRun run = Scan(base_.sid(), {clean_});
    EXPECT_TRUE(run.Has(c.expected)) << Joined(run);
    EXPECT_TRUE(base_.EnsureGone(15000));
  }
}

}  // namespace
