// What the chain leaves in /dev/shm: nothing of the installation once its control service has
// ended, whether its workers and updater were killed by the service at its end or the service
// itself was killed (then the next start clears what it left). The installation is told by its
// private base directory, which every trace semaphore's name carries, and by its configuration id,
// which names the workers' temporary directories and vsa-core's semaphores.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "chain_test.h"
#include "mscan64a/eicar.h"

namespace {

constexpr char kShm[] = "/dev/shm";

class LeftoversChain : public chain::ChainTest {
 protected:
  void SetUp() override {
    // The updater runs (it waits before its first check, so the server is never asked): its trace
    // semaphore is one the service must take care of.
    base_.WriteConfig(2, "", 5, "127.0.0.1:9");
    base_.SetEnvironment();
    mangled_ = base_.base();
    std::replace(mangled_.begin(), mangled_.end(), '/', '_');
  }

  // The configuration id of the running control service, from its PID file's name.
  std::string ConfigId() const {
    for (const auto& e : std::filesystem::directory_iterator(base_.temp())) {
      const std::string name = e.path().filename().string();
      if (name.rfind(".qfvsa_ctlpid_", 0) == 0) return name.substr(std::strlen(".qfvsa_ctlpid_"));
    }
    return {};
  }

  // The entries of /dev/shm that belong to this installation.
  std::set<std::string> Ours(const std::string& id) const {
    std::set<std::string> names;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(kShm, ec)) {
      const std::string name = e.path().filename().string();
      if (name.find(mangled_) != std::string::npos || (!id.empty() && name.find(id) != std::string::npos)) {
        names.insert(name);
      }
    }
    return names;
  }

  // The name in /dev/shm of the semaphore of trace `suffix`.
  std::string TraceSemaphore(const char* suffix) const { return "qf_" + mangled_ + "_trace" + suffix + ".log"; }

  bool HasDirectoryOf(const std::set<std::string>& names, const std::string& prefix) const {
    return std::any_of(names.begin(), names.end(), [&](const std::string& n) { return n.rfind(prefix, 0) == 0; });
  }

  // Scans EICAR (found) and a clean text (accepted) in the session.
  static void ScanBoth(chain::Host::Session& session) {
    const chain::Verdict eicar = session.Scan("eicar.txt", mscan::EicarTestString());
    EXPECT_EQ(eicar.rc, VSA_E_VIRUS_FOUND);
    EXPECT_EQ(eicar.virus, "EICAR test file");
    EXPECT_EQ(session.Scan("report.txt", "Quarterly report\n").rc, VSA_OK);
  }

  // Waits until the updater of the running service has started.
  bool UpdaterRuns(pid_t service) const {
    return chain::WaitUntil(
        [&] {
          for (pid_t child : chain::ChildrenOf(service)) {
            if (chain::ReadFile("/proc/" + std::to_string(child) + "/comm").rfind(qf::names::kMcAfeeUpdater, 0) == 0) {
              return std::filesystem::exists(std::string(kShm) + "/" + TraceSemaphore("_UPD"));
            }
          }
          return false;
        },
        60000);
  }

  std::string mangled_;
};

TEST_F(LeftoversChain, NothingOfTheInstallationStaysAfterTheServiceEnds) {
  std::string id;
  {
    chain::Host host(base_.AdapterPath());
    chain::Host::Session session(&host);
    ASSERT_EQ(session.init_rc(), VSA_OK) << base_.Trace("_LIB");
    ScanBoth(session);
    const pid_t service = base_.ServicePid();
    ASSERT_GT(service, 0);
    ASSERT_TRUE(UpdaterRuns(service)) << base_.Trace("_CTL");
    id = ConfigId();
    ASSERT_FALSE(id.empty());
    // What the check below must not find any more is there while the chain runs.
    const std::set<std::string> running = Ours(id);
    for (const char* suffix : {"_VSA", "_LIB", "_CTL", "_SEA", "_UPD"}) {
      EXPECT_TRUE(running.count(TraceSemaphore(suffix))) << suffix;
    }
    EXPECT_TRUE(running.count("qf_jobid_" + id));
    EXPECT_TRUE(HasDirectoryOf(running, "qfvsa-sea-" + id + "-" + std::to_string(service) + "-"));
  }
  // The host has gone: the service ends by itself and takes its workers and updater with it.
  EXPECT_TRUE(base_.EnsureGone(60000));
  EXPECT_NE(base_.Trace("_CTL").find("No more VSAs alive"), std::string::npos);
  EXPECT_EQ(Ours(id), std::set<std::string>{});
}

TEST_F(LeftoversChain, WhatAKilledServiceLeftGoesAtTheNextStart) {
  std::string id;
  {
    chain::Host host(base_.AdapterPath());
    chain::Host::Session session(&host);
    ASSERT_EQ(session.init_rc(), VSA_OK) << base_.Trace("_LIB");
    ScanBoth(session);
    const pid_t killed = base_.ServicePid();
    ASSERT_GT(killed, 0);
    ASSERT_TRUE(UpdaterRuns(killed)) << base_.Trace("_CTL");
    id = ConfigId();
    ASSERT_FALSE(id.empty());
    const std::vector<pid_t> children = chain::ChildrenOf(killed);
    ASSERT_EQ(kill(killed, SIGKILL), 0);
    ASSERT_TRUE(chain::WaitUntil(
        [&] {
          if (chain::Running(killed)) return false;
          return std::none_of(children.begin(), children.end(), [](pid_t p) { return chain::Running(p); });
        },
        30000));
    const std::string killed_dirs = "qfvsa-sea-" + id + "-" + std::to_string(killed) + "-";
    std::set<std::string> left = Ours(id);
    for (const char* suffix : {"_CTL", "_SEA", "_UPD"}) {
      EXPECT_TRUE(left.count(TraceSemaphore(suffix))) << suffix << " is left by the killed programs";
    }
    EXPECT_TRUE(HasDirectoryOf(left, killed_dirs));

    // The next service of the configuration runs no updater: nothing will open the updater's
    // trace semaphore again, so only the start's clearing removes it.
    const std::string config_path = base_.base() + "/" + qf::names::kConfigFile;
    std::string config = chain::ReadFile(config_path);
    const std::string server = "SERVER = 127.0.0.1:9";
    ASSERT_NE(config.find(server), std::string::npos);
    config.replace(config.find(server), server.size(), "SERVER = NOUPDATE");
    chain::WriteFile(config_path, config);

    // The next scan starts a new service at once.
    ScanBoth(session);
    const pid_t next = base_.ServicePid();
    ASSERT_GT(next, 0);
    ASSERT_NE(next, killed);
    left = Ours(id);
    EXPECT_FALSE(left.count(TraceSemaphore("_UPD")));
    EXPECT_FALSE(HasDirectoryOf(left, killed_dirs));
    EXPECT_TRUE(HasDirectoryOf(left, "qfvsa-sea-" + id + "-" + std::to_string(next) + "-"));
    EXPECT_TRUE(left.count(TraceSemaphore("_SEA"))) << "the new workers' own";
  }
  EXPECT_TRUE(base_.EnsureGone(60000));
  EXPECT_EQ(Ours(id), std::set<std::string>{});
}

}  // namespace
