// Objects of 100 MB through the whole chain (vsa-scan or a host in this process -> vsa-adapter.so ->
// vsa-core.so -> mcafee-service -> mcafee-worker -> mscan64a.so): such a request needs seconds on
// its way to the worker, and none may be lost there. Also what a worker stopped in the middle of
// such a scan, and a host that ends while its request is under way, cost.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "chain_test.h"
#include "mscan64a/eicar.h"

namespace {

using chain::Host;

constexpr size_t kLarge = 100000000;  // 100 MB, within the engine's limit of 100 MiB

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

class LargeObjectChain : public chain::ChainTest {
 protected:
  // A detection first, so that a clean answer means something.
  void ProveDetection(Host::Session& session) {
    const chain::Verdict eicar = session.Scan("eicar.txt", mscan::EicarTestString());
    ASSERT_EQ(eicar.rc, VSA_E_VIRUS_FOUND);
    ASSERT_EQ(eicar.virus, "EICAR test file");
  }
};

// Host processes one after the other (each a new client of the control service the first one
// started, or of a new one once that has ended), each scanning a 100 MB file twice: every scan is
// answered clean by its first attempt. No worker gave its connection up on the way.
TEST_F(LargeObjectChain, HostProcessesInTurnGetEveryVerdict) {
  // An attempt long enough for a loaded machine to carry and scan 100 MB: only a lost request
  // waits it out.
  base_.WriteConfig(2, "[SCAN]\nSCAN_TIMEOUT = 120000\n", 7);
  const std::string file = base_.temp() + "/large.bin";
  chain::WriteFile(file, chain::PlainBytes(kLarge));
  const std::string eicar = base_.temp() + "/eicar.txt";
  chain::WriteFile(eicar, mscan::EicarTestString());

  for (int process = 1; process <= 3; ++process) {
    SCOPED_TRACE("host process " + std::to_string(process));
    std::vector<std::string> lines;
    EXPECT_EQ(RunVsaScan({"--json", eicar, file, file}, &lines), 1);
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_NE(lines[0].find("\"result\":-2"), std::string::npos) << lines[0];
    for (size_t i = 1; i < lines.size(); ++i) {
      EXPECT_NE(lines[i].find("\"result\":0,"), std::string::npos) << lines[i];
    }
  }
  const std::string lib = base_.Trace("_LIB");
  EXPECT_EQ(Count(lib, "Retrying..."), 0u) << "an attempt went unanswered";
  EXPECT_EQ(Count(base_.Trace("_SEA"), "Heartbeats from message broker expired"), 0u);
  EXPECT_EQ(Count(lib, "Adding scan data frame - 100000000 bytes"), 6u);
}

// The worker that scans a 100 MB object is stopped in the middle of it until the host's attempt
// has timed out and its retry has reached the broker. The retry waits for that worker, which still
// holds the request (the other worker, idle, is not given it a second time), and the answer it
// gives once it runs again reaches the host: one scan, one verdict, within the host's attempts.
// The scans that follow get their own verdicts, not that one again.
TEST_F(LargeObjectChain, WorkerStoppedInTheMiddleOfAScan) {
  // An attempt in which a loaded machine, under the sanitizers too, carries 100 MB to a worker.
  base_.WriteConfig(2, "[SCAN]\nSCAN_TIMEOUT = 60000\n", 7);
  base_.SetEnvironment();
  Host host(base_.AdapterPath());
  Host::Session session(&host);
  ASSERT_EQ(session.init_rc(), VSA_OK);
  ASSERT_NO_FATAL_FAILURE(ProveDetection(session));
  ASSERT_TRUE(chain::WaitUntil([&] { return base_.WorkerPids().size() == 2; }, 10000));
  std::vector<pid_t> workers = base_.WorkerPids();
  const std::string large = chain::PlainBytes(kLarge);

  chain::Verdict verdict;
  std::chrono::milliseconds took{};
  std::thread scanning([&] {
    const auto start = std::chrono::steady_clock::now();
    verdict = session.Scan("large.bin", large);
    took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  });
  // The worker that got the request names itself in its trace line ("p<pid> ... Len: 100000000").
  pid_t holder = 0;
  chain::WaitUntil(
      [&] {
        const std::string sea = base_.Trace("_SEA");
        const size_t at = sea.find("Len: 100000000");
        if (at == std::string::npos) return false;
        const size_t p = sea.rfind("] p", at);
        holder = p == std::string::npos ? 0 : static_cast<pid_t>(std::atoi(sea.c_str() + p + 3));
        return true;
      },
      120000);
  EXPECT_EQ(std::count(workers.begin(), workers.end(), holder), 1) << "the request never reached a worker";
  if (holder > 0) {
    ASSERT_EQ(kill(holder, SIGSTOP), 0);
    const std::string bound = "still scans it; its reply goes to the new request";
    EXPECT_TRUE(chain::WaitUntil([&] { return base_.Trace("_CTL").find(bound) != std::string::npos; }, 120000))
        << "no retry reached the broker while the worker was stopped";
    ASSERT_EQ(kill(holder, SIGCONT), 0);
  }
  scanning.join();
  EXPECT_EQ(verdict.rc, VSA_OK);
  EXPECT_GE(took, std::chrono::milliseconds(60000)) << "the first attempt timed out";
  EXPECT_LT(took, std::chrono::milliseconds(4 * 60000)) << "answered within the host's attempts";
  EXPECT_EQ(Count(base_.Trace("_SEA"), "Len: 100000000"), 1u) << "scanned once";

  ASSERT_NO_FATAL_FAILURE(ProveDetection(session));
  EXPECT_EQ(session.Scan("report.txt", "Quarterly report\n").rc, VSA_OK);
  std::vector<pid_t> after = base_.WorkerPids();
  std::sort(after.begin(), after.end());
  std::sort(workers.begin(), workers.end());
  EXPECT_EQ(after, workers) << "the stopped worker serves on";
}

// A host process that ends while its 100 MB request is on its way or in the scan costs no worker:
// afterwards both workers answer at once, two scans at a time, and no attempt waits out its time.
TEST_F(LargeObjectChain, HostEndingDuringItsRequestCostsNoWorker) {
  base_.WriteConfig(2, "[SCAN]\nSCAN_TIMEOUT = 120000\n", 7);
  base_.SetEnvironment();
  // This process stays a client, so that the control service outlives the host that ends.
  Host host(base_.AdapterPath());
  Host::Session first(&host);
  Host::Session second(&host);
  ASSERT_EQ(first.init_rc(), VSA_OK);
  ASSERT_EQ(second.init_rc(), VSA_OK);
  ASSERT_NO_FATAL_FAILURE(ProveDetection(first));
  ASSERT_TRUE(chain::WaitUntil([&] { return base_.WorkerPids().size() == 2; }, 10000));
  const std::vector<pid_t> workers = base_.WorkerPids();

  const std::string file = base_.temp() + "/large.bin";
  chain::WriteFile(file, chain::PlainBytes(kLarge));
  qf::testing::ChildProcess host_process({QF_CHAIN_VSA_SCAN, "--adapter", base_.AdapterPath(), file},
                                         base_.Environment());
  ASSERT_TRUE(host_process.started());
  const std::string sending = "p" + std::to_string(host_process.process().pid()) + " ";
  const bool under_way = chain::WaitUntil(
      [&] {
        const std::string lib = base_.Trace("_LIB");
        const size_t at = lib.find("Adding scan data frame - 100000000 bytes");
        return at != std::string::npos && lib.rfind(sending, at) != std::string::npos;
      },
      120000);
  EXPECT_TRUE(under_way);
  EXPECT_EQ(kill(host_process.process().pid(), SIGKILL), 0);
  host_process.wait_exit(10000);

  const std::string text = "Quarterly report\n";
  for (int round = 0; round < 3; ++round) {
    chain::Verdict a, b;
    const auto start = std::chrono::steady_clock::now();
    std::thread other([&] { b = second.Scan("report.txt", text); });
    a = first.Scan("eicar.txt", mscan::EicarTestString());
    other.join();
    EXPECT_EQ(a.rc, VSA_E_VIRUS_FOUND);
    EXPECT_EQ(b.rc, VSA_OK);
    // A worker may first finish the ended host's 100 MB; no attempt waits out its two minutes.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60)) << "round " << round;
  }
  std::vector<pid_t> after = base_.WorkerPids();
  std::sort(after.begin(), after.end());
  std::vector<pid_t> before = workers;
  std::sort(before.begin(), before.end());
  EXPECT_EQ(after, before);
  const std::string lib = base_.Trace("_LIB");
  EXPECT_EQ(Count(lib, "Retrying..."), 0u) << "an attempt of the host in this process went unanswered";
}

}  // namespace
