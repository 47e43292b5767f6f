// The files that vsa-core shares with other processes in the temporary directory: job ids drawn
// under their semaphore (wrap, empty file, a semaphore held elsewhere, no duplicates between
// threads), the heartbeat appended under its semaphore, and no file reached through a planted link.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core_fixture.h"
#include "heartbeat.h"
#include "init_state.h"
#include "jobid.h"
#include "runtime/semaphore.h"

namespace qf::coretest {
namespace {

// Each test gets a job-id file path in the temporary directory and a semaphore whose name joins
// sid_. TearDown closes the job-id file before the semaphore, so a test that stops at a failed
// assertion with the file open still has it closed.
class SharedFiles : public BaseDirFixture {
 protected:
  void SetUp() override {
    BaseDirFixture::SetUp();
    path_ = temp_ + "/.qfvsa_jobid_test";
    // The initial count of 1 leaves the semaphore free, so the first wait on it succeeds at once.
    sem_ = QFsem_open(("qf_jobid_" + sid_).c_str(), QF_O_CREAT, QF_SEM_MODE, 1, 1);
    ASSERT_NE(sem_, nullptr);
  }
  void TearDown() override {
    VsaCloseJobIdFile();
    QFsem_close(sem_);
    BaseDirFixture::TearDown();
  }
  std::string path_;
  QFSem sem_ = nullptr;
};

// Each case writes `before`, draws one id and reads the file back. "41" gives 42 and writes "42".
// "32767" wraps to 1, not 0. "0" gives 1. "7\n" is read as 7 and rewritten as "8" without the
// newline. An empty file gives -1 and stays empty.
TEST_F(SharedFiles, JobIdsAdvanceAndWrap) {
  struct Case {
    const char* before;
    int id;
    const char* after;
  };
  const Case cases[] = {
      {"41", 42, "42"}, {"32767", 1, "1"}, {"1", 2, "2"}, {"32766", 32767, "32767"},
      {"0", 1, "1"},    {"7\n", 8, "8"},   {"", -1, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.before);
    write_file(path_, c.before);
    // The file is reopened for every case, after write_file has replaced its contents.
    ASSERT_EQ(VsaOpenJobIdFile(path_.c_str()), 0);
    EXPECT_EQ(VsaGetSynchedJobID(sem_), c.id);
    EXPECT_EQ(read_file(path_), c.after);
    VsaCloseJobIdFile();
  }
  // Resetting writes "0", so the next draw would return 1.
  ASSERT_EQ(VsaOpenJobIdFile(path_.c_str()), 0);
  ASSERT_EQ(VsaResetJobIdFile(), 0);
  EXPECT_EQ(read_file(path_), "0");
}

TEST_F(SharedFiles, AJobIdIsNotTakenWhileAnotherHolderHasTheSemaphore) {
  write_file(path_, "5");
  ASSERT_EQ(VsaOpenJobIdFile(path_.c_str()), 0);
  // A zero timeout takes the count from 1 to 0 at once, as another process would during its
  // read-increment-write.
  ASSERT_EQ(QFsem_timedwait(sem_, 0), 0);  // another process's read-increment-write in progress
  // The draw returns -1 rather than blocking for good, and it leaves the file at "5". After the
  // post, the same draw gives 6.
  EXPECT_EQ(VsaGetSynchedJobID(sem_), -1);
  EXPECT_EQ(read_file(path_), "5");
  QFsem_post(sem_);
  EXPECT_EQ(VsaGetSynchedJobID(sem_), 6);
}

// Four threads draw 200 ids each, starting from "0". They must get 800 distinct ids from 1 to 800,
// with "800" left in the file. Any read-increment-write done outside the semaphore would repeat or
// skip an id. 800 is below 32767, so no draw wraps.
TEST_F(SharedFiles, ThreadsNeverDrawTheSameId) {
  write_file(path_, "0");
  ASSERT_EQ(VsaOpenJobIdFile(path_.c_str()), 0);
  constexpr int kThreads = 4, kEach = 200;
  std::vector<std::vector<int>> ids(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value, and each thread appends only to its own vector, so `ids` needs no
    // lock.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) ids[static_cast<size_t>(t)].push_back(VsaGetSynchedJobID(sem_));
    });
  }
  for (auto& th : threads) th.join();
  std::set<int> all;
  for (const auto& v : ids) all.insert(v.begin(), v.end());
  EXPECT_EQ(all.size(), static_cast<size_t>(kThreads * kEach));
  EXPECT_EQ(*all.begin(), 1);
  EXPECT_EQ(*all.rbegin(), kThreads * kEach);
  EXPECT_EQ(read_file(path_), std::to_string(kThreads * kEach));
}

TEST_F(SharedFiles, NoSharedFileIsReachedThroughAPlantedLink) {
  const std::string victim = base_ + "/victim";
  write_file(victim, "untouched");
  ASSERT_EQ(symlink(victim.c_str(), path_.c_str()), 0);
  // Opening through the symbolic link fails with -1, and the victim's contents are checked at the
  // end.
  EXPECT_EQ(VsaOpenJobIdFile(path_.c_str()), -1);

  const std::string beats = temp_ + "/.qfvsa_heartbeat_test";
  ASSERT_EQ(symlink(victim.c_str(), beats.c_str()), 0);
  gHeartbeatMutex = QFsem_open(("qf_heartbeat_" + sid_).c_str(), QF_O_CREAT, QF_SEM_MODE, 1, 1);
  // Starting the heartbeat through a link still returns 0. Only the victim's unchanged text after
  // 300 ms shows that nothing was appended through the link.
  ASSERT_EQ(VsaStartHeartbeat(beats), 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  VsaStopHeartbeat();
  QFsem_close(gHeartbeatMutex);
  gHeartbeatMutex = nullptr;
  EXPECT_EQ(read_file(victim), "untouched");
}

// The semaphore starts at 0, so 1200 ms pass with an empty file. A post through a second handle
// lets at least two bytes appear, all of them '*'. Stopping must take under 2500 ms, and the size
// must not grow over the next 1200 ms.
TEST_F(SharedFiles, TheHeartbeatAppendsOnlyWhileTheServiceLetsItAndStopsPromptly) {
  const std::string beats = temp_ + "/.qfvsa_heartbeat_test";
  // Created at 0: nothing is written until the control service has emptied the file and released it.
  gHeartbeatMutex = QFsem_open(("qf_heartbeat_" + sid_).c_str(), QF_O_CREAT, QF_SEM_MODE, 0, 1);
  ASSERT_NE(gHeartbeatMutex, nullptr);
  ASSERT_EQ(VsaStartHeartbeat(beats), 0);
  EXPECT_TRUE(VsaHeartbeatRunning());
  std::this_thread::sleep_for(std::chrono::milliseconds(1200));
  EXPECT_EQ(read_file(beats), "");
  // Flags of 0 open the existing semaphore by name, standing in for the control service's handle.
  QFSem service = QFsem_open(("qf_heartbeat_" + sid_).c_str(), 0, QF_SEM_MODE, 0, 1);
  ASSERT_TRUE(QFsem_post(service));
  EXPECT_TRUE(eventually([&] { return read_file(beats).size() >= 2; }, 15000));
  EXPECT_EQ(read_file(beats).find_first_not_of('*'), std::string::npos);
  const auto start = std::chrono::steady_clock::now();
  VsaStopHeartbeat();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(2500));
  EXPECT_FALSE(VsaHeartbeatRunning());
  const size_t after = read_file(beats).size();
  std::this_thread::sleep_for(std::chrono::milliseconds(1200));
  EXPECT_EQ(read_file(beats).size(), after);
  QFsem_close(service);
  QFsem_close(gHeartbeatMutex);
  gHeartbeatMutex = nullptr;
}

}  // namespace
}  // namespace qf::coretest
