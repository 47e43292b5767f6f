// OFD byte locks: a lock held through another open of the file conflicts, the holder's own
// descriptor does not, probing goes through a second open, and a dead holder frees its lock.
#include "platform/filelock.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>

#include "child_process.h"
#include "platform/system.h"

using namespace qf::platform;
using qf::testing::ChildProcess;
using qf::testing::test_program;

namespace {

// Each test gets its own temporary directory and lock file; fd_ is the test's own open of that
// file, and any other open the test makes is a separate open file description.
class FileLockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char dir[] = "/tmp/qf_lockXXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    dir_ = dir;
    path_ = dir_ + "/file.lck";
    // Close-on-exec keeps this descriptor out of programs the tests start.
    fd_ = open(path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd_, 0);
  }
  void TearDown() override {
    // Closing fd_ drops any lock it still holds before the file and directory are removed.
    close(fd_);
    unlink(path_.c_str());
    rmdir(dir_.c_str());
  }
  std::string dir_, path_;
  int fd_ = -1;
};

TEST_F(FileLockTest, SecondOpenOfTheSameFileConflicts) {
  ASSERT_EQ(ofd_lock(fd_, 0, 1, LockKind::kExclusive, false), 0);
  // The same descriptor re-takes its own lock: this is why probes never use it.
  EXPECT_EQ(ofd_lock(fd_, 0, 1, LockKind::kExclusive, false), 0);
  const int other = open(path_.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(other, 0);
  // A second open is a different open file description, so its request conflicts with fd_'s lock
  // and fails at once with EAGAIN instead of waiting.
  EXPECT_EQ(ofd_lock(other, 0, 1, LockKind::kExclusive, false), -1);
  EXPECT_EQ(errno, EAGAIN);
  EXPECT_EQ(ofd_lock(other, 1, 1, LockKind::kExclusive, false), 0) << "other bytes stay free";
  close(other);
}

TEST_F(FileLockTest, ProbeSeesTheCallersOwnLock) {
  // The probe opens the path anew and returns 1 for a conflicting lock, 0 for none and -1 when the
  // file cannot be opened; because of that fresh open it also sees the locks of fd_.
  EXPECT_EQ(ofd_probe(path_.c_str(), 0, 1, LockKind::kExclusive), 0);
  ASSERT_EQ(ofd_lock(fd_, 0, 1, LockKind::kExclusive, false), 0);
  EXPECT_EQ(ofd_probe(path_.c_str(), 0, 1, LockKind::kExclusive), 1);
  EXPECT_EQ(ofd_probe(path_.c_str(), 5, 1, LockKind::kExclusive), 0);
  ASSERT_EQ(ofd_unlock(fd_, 0, 1), 0);
  EXPECT_EQ(ofd_probe(path_.c_str(), 0, 1, LockKind::kExclusive), 0);
  EXPECT_EQ(ofd_probe((dir_ + "/missing").c_str(), 0, 1, LockKind::kExclusive), -1);
}

TEST_F(FileLockTest, SharedLocksCoexistButBlockExclusive) {
  const int other = open(path_.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_EQ(ofd_lock(fd_, 0, 1, LockKind::kShared, false), 0);
  EXPECT_EQ(ofd_lock(other, 0, 1, LockKind::kShared, false), 0);
  EXPECT_EQ(ofd_probe(path_.c_str(), 0, 1, LockKind::kShared), 0);
  // Two shared holders leave room for a shared request but not for an exclusive one.
  EXPECT_EQ(ofd_probe(path_.c_str(), 0, 1, LockKind::kExclusive), 1);
  close(other);
}

TEST_F(FileLockTest, TimedLockGivesUpInTime) {
  const int other = open(path_.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_EQ(ofd_lock(other, 0, 1, LockKind::kExclusive, false), 0);
  const int64_t start = monotonic_ms();
  EXPECT_EQ(ofd_lock_timed(fd_, 0, 1, LockKind::kExclusive, 150), -1);
  EXPECT_EQ(errno, ETIMEDOUT);
  // The 150 ms wait may end a little early on a coarse clock, so 10 ms of slack is allowed.
  EXPECT_GE(monotonic_ms() - start, 140);
  close(other);  // closing the holder's open file description frees the lock
  EXPECT_EQ(ofd_lock_timed(fd_, 0, 1, LockKind::kExclusive, 150), 0);
}

TEST_F(FileLockTest, DeadHolderReleasesItsLock) {
  ChildProcess holder({test_program("platform_helper"), "lock-hold", path_, "0", "1"});
  // The helper prints "ready" only after it holds byte 0, so the checks below never race its
  // locking.
  ASSERT_EQ(holder.read_line(), "ready");
  EXPECT_EQ(ofd_probe(path_.c_str(), 0, 1, LockKind::kExclusive), 1);
  EXPECT_EQ(ofd_lock(fd_, 0, 1, LockKind::kExclusive, false), -1);
  // When the holder dies its descriptors close and the kernel drops its locks, which both the
  // probe and fd_ then see.
  holder.kill_now();
  EXPECT_EQ(ofd_probe(path_.c_str(), 0, 1, LockKind::kExclusive), 0);
  EXPECT_EQ(ofd_lock(fd_, 0, 1, LockKind::kExclusive, false), 0);
}

}  // namespace
