// The control-service client in isolation: the argument vector (no length limit), the lock-file
// probe, and the restart budget that must neither wait when spent nor keep the worker-ready count,
// not even when starting the service runs out of memory.
#include "control_client.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "core_fixture.h"
#include "core_state.h"
#include "engine_select.h"
#include "init_state.h"
#include "platform/filelock.h"
#include "platform/semaphore.h"
#include "runtime/environment.h"
#include "settings.h"

namespace {
// While set, every allocation of this thread fails.
thread_local bool tNoMemory = false;
}  // namespace

// The replacements allocate with malloc and free with free, as a pair.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t size) {
  if (tNoMemory) throw std::bad_alloc();
  if (void* p = std::malloc(size ? size : 1)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t size) { return operator new(size); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop

namespace qf::coretest {
namespace {

class ControlClient : public BaseDirFixture {
 protected:
  void SetUp() override {
    BaseDirFixture::SetUp();
    gSettings = VsaSettings{};
    gSettings.tempDir = temp_;
    gEngine = 4;
    gEngineInstances = 3;
    gNeverFailActive = false;
    std::snprintf(gBaseDir, sizeof gBaseDir, "%s", base_.c_str());
    std::snprintf(gConfigId, sizeof gConfigId, "%s", "0123456789abcdef0123456789abcd");
    gLockFilePath = temp_ + "/.qfvsa_lock_ctlpid_" + std::string(gConfigId);
    gPidFilePath = temp_ + "/.qfvsa_ctlpid_" + std::string(gConfigId);
  }
  void TearDown() override {
    QFsem_close(gSEAmutex);
    gSEAmutex = nullptr;
    gBaseDir[0] = '\0';
    BaseDirFixture::TearDown();
  }
};

TEST_F(ControlClient, ArgumentVectorHasNoLengthLimit) {
  gSettings.scanQueuePort = 10302;
  gSettings.maxVsaProcesses = 1000;
  std::vector<std::string> expected = {"3",   base_, "0x283e", temp_, gConfigId, "none", std::to_string(getpid()),
                                       "1000"};
  EXPECT_EQ(VsaControlArguments(), expected);

  // What a 272-character command line would have cut: a full server list stays whole.
  gSettings.initServers = std::string(2047, 'i');
  expected[5] = gSettings.initServers;
  EXPECT_EQ(VsaControlArguments(), expected);
}

TEST_F(ControlClient, TheLockFileTellsWhetherTheServiceRuns) {
  EXPECT_EQ(VsaCheckControlProcess(0), -1);  // never created: not running
  const int fd = open(gLockFilePath.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(VsaCheckControlProcess(0), -1);  // left behind by a service that ended
  ASSERT_EQ(qf::platform::ofd_lock(fd, 0, 0, qf::platform::LockKind::kExclusive, false), 0);
  EXPECT_EQ(VsaCheckControlProcess(0), 0);  // held for the service's life
  EXPECT_EQ(VsaCheckControlProcess(1), 0);
  close(fd);
  EXPECT_EQ(VsaCheckControlProcess(0), -1);
  gEngine = 1;  // the dummy engine has no service to ask
  EXPECT_EQ(VsaCheckControlProcess(0), 0);
}

TEST_F(ControlClient, ASpentRestartBudgetFailsAtOnceAndTheReadyCountIsGivenBack) {
  gSEAmutex = QFsem_open(("qf_SEA_" + sid_).c_str(), QF_O_CREAT, QF_SEM_MODE, 1, 1);
  ASSERT_NE(gSEAmutex, nullptr);
  // No program at <base>/mcafee-service: every start fails.
  gRestartCounter = 2;
  EXPECT_EQ(VsaCheckControlProcess(1), -2);
  EXPECT_EQ(gRestartCounter, 0);
  EXPECT_EQ(qf::platform::named_sem_count(gSEAmutex), 1);

  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(RestartCTL(), -1);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
  EXPECT_EQ(qf::platform::named_sem_count(gSEAmutex), 1);

  // A program that is there but cannot be executed cannot be started either.
  write_file(base_ + "/mcafee-service", "#!/bin/sh\n");
  EXPECT_EQ(VsaStartControlProcess(), 9);
  gEngine = 0;
  EXPECT_EQ(VsaStartControlProcess(), 9);
  gEngine = 1;
  EXPECT_EQ(VsaStartControlProcess(), 0);
}

// A start that throws (memory ran out while it built the command line) leaves RestartCTL with the
// exception, and the count it took goes back with it.
TEST_F(ControlClient, ARestartThatRunsOutOfMemoryGivesTheReadyCountBack) {
  gSEAmutex = QFsem_open(("qf_SEA_" + sid_).c_str(), QF_O_CREAT, QF_SEM_MODE, 1, 1);
  ASSERT_NE(gSEAmutex, nullptr);
  gRestartCounter = 2;
  bool threw = false;
  tNoMemory = true;
  try {
    RestartCTL();
  } catch (const std::bad_alloc&) {
    threw = true;
  }
  tNoMemory = false;
  EXPECT_TRUE(threw);
  EXPECT_EQ(gRestartCounter, 1);  // the count was taken and a start begun
  EXPECT_EQ(qf::platform::named_sem_count(gSEAmutex), 1);
}

}  // namespace
}  // namespace qf::coretest
