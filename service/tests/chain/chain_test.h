// What the chain tests share on top of chain_support.h (which the chain benchmarks use as well):
// a fixture whose chain is made to be gone after every test, vsa-scan run on the chain, and a
// host scanning without pause while a worker of the chain is killed.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "chain_support.h"
#include "child_process.h"
#include "mscan64a/eicar.h"

namespace chain {

// Runs vsa-scan with the chain's adapter and environment (and `extra_env`) on args, in `cwd` ("":
// the test's); appends its output lines to *lines and returns its exit status.
inline int RunVsaScan(const ChainBase& base, const std::vector<std::string>& args, std::vector<std::string>* lines,
                      const std::vector<std::string>& extra_env = {}, const std::string& cwd = {}) {
  std::vector<std::string> argv = {QF_CHAIN_VSA_SCAN, "--adapter", base.AdapterPath()};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<std::string> env = base.Environment();
  env.insert(env.end(), extra_env.begin(), extra_env.end());
  qf::testing::ChildProcess child(argv, env, cwd);
  EXPECT_TRUE(child.started());
  // Waits that only end a hang: a loaded machine may take minutes over a 100 MB verdict.
  for (std::string line = child.read_line(300000); !line.empty(); line = child.read_line(300000)) {
    lines->push_back(line);
  }
  return child.wait_exit(300000);
}

class ChainTest : public ::testing::Test {
 protected:
  void TearDown() override { EXPECT_TRUE(base_.EnsureGone(60000)) << "a process of the chain had to be killed"; }

  int RunVsaScan(const std::vector<std::string>& args, std::vector<std::string>* lines) {
    return chain::RunVsaScan(base_, args, lines);
  }

  ChainBase base_;
};

// What one vsa-scan run printed (standard output and error, line by line) and its exit status.
struct ScanRun {
  int status = -1;
  std::vector<std::string> lines;

  bool Has(const std::string& text) const {
    for (const std::string& line : lines) {
      if (line.find(text) != std::string::npos) return true;
    }
    return false;
  }
};

inline std::string Joined(const ScanRun& run) {
  std::string all;
  for (const std::string& line : run.lines) all += line + "\n";
  return all;
}

// A chain test with two samples in the chain's temporary directory, a clean text and the EICAR
// test file, and vsa-scan run on them as a host of one SAP system.
class SampleChainTest : public ChainTest {
 protected:
  void SetUp() override {
    clean_ = base_.temp() + "/report.txt";
    eicar_ = base_.temp() + "/eicar.txt";
    WriteFile(clean_, "Quarterly report\nNothing to see here.\n");
    WriteFile(eicar_, mscan::EicarTestString());
  }

  // vsa-scan on the chain's adapter as a host of SAP system `sid`, with the chain's registry file
  // (which a test may have removed).
  ScanRun Scan(const std::string& sid, const std::vector<std::string>& args) const {
    std::vector<std::string> argv = {QF_CHAIN_VSA_SCAN, "--adapter", base_.AdapterPath()};
    argv.insert(argv.end(), args.begin(), args.end());
    const std::vector<std::string> env = {std::string(qf::names::kRegistryEnv) + "=" + base_.registry(),
                                          std::string(qf::names::kSapSystemEnv) + "=" + sid, "TZ=UTC"};
    qf::testing::ChildProcess child(argv, env, {}, true);
    ScanRun run;
    EXPECT_TRUE(child.started());
    for (std::string line = child.read_line(60000); !line.empty(); line = child.read_line(60000)) {
      run.lines.push_back(line);
    }
    run.status = child.wait_exit(60000);
    return run;
  }

  // The clean text passes and EICAR is found.
  void ExpectVerdicts(const ScanRun& run) const {
    EXPECT_TRUE(run.Has(eicar_ + ": -2 VSA_E_VIRUS_FOUND virus=EICAR test file")) << Joined(run);
    EXPECT_TRUE(run.Has(clean_ + ": 0 VSA_OK")) << Joined(run);
    EXPECT_EQ(run.status, 1) << Joined(run);
  }

  std::string clean_, eicar_;
};

// An object a host scans and the verdict it must get.
struct ScanCase {
  const char* name;
  const std::string* data;
  int rc;
  const char* virus;
};

// Scans each case once under its own name; a fatal failure at the first wrong verdict.
inline void ScanEach(Host::Session& session, const std::vector<ScanCase>& cases) {
  for (const ScanCase& c : cases) {
    Verdict v = session.Scan(c.name, *c.data);
    ASSERT_EQ(v.rc, c.rc) << c.name;
    ASSERT_EQ(v.virus, c.virus) << c.name;
  }
}

struct ScansUnderKill {
  int done_at_kill = 0;             // scans answered when the worker was killed
  std::vector<std::string> wrong;   // "<n>-<name>: <rc> <virus>" of each wrong verdict
};

// Scans the cases in turn, `scans` times in all (each object named "<n>-<name>"), from a thread of
// its own, and kills `victim` once `kill_at` scans are answered; returns when every scan is.
inline ScansUnderKill ScanWhileKilling(Host::Session& session, const std::vector<ScanCase>& cases, int scans,
                                       int kill_at, pid_t victim) {
  ScansUnderKill result;
  std::atomic<int> done{0};
  std::thread scanner([&] {
    for (int i = 0; i < scans; ++i) {
      const ScanCase& c = cases[i % cases.size()];
      Verdict v = session.Scan(std::to_string(i) + "-" + c.name, *c.data);
      if (v.rc != c.rc || v.virus != c.virus) {
        result.wrong.push_back(std::to_string(i) + "-" + c.name + ": " + std::to_string(v.rc) + " " + v.virus);
      }
      ++done;
    }
  });
  const bool reached = WaitUntil([&] { return done.load() >= kill_at; }, 60000);
  EXPECT_TRUE(reached) << "fewer than " << kill_at << " scans answered";
  if (reached) {
    EXPECT_EQ(kill(victim, SIGKILL), 0);
  }
  result.done_at_kill = done.load();
  scanner.join();
  return result;
}

}  // namespace chain
