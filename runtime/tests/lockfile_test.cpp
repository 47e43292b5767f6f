// Tests of the instance lock files across real processes: which byte each instance gets, what
// the counts say, that counting never gives the counter's own byte away, that a killed holder's
// byte becomes free, and that instances creating the file at the same moment all get a byte.
#include "runtime/lockfile.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <thread>

#include "child_process.h"
#include "platform/semaphore.h"
#include "platform/system.h"
#include "runtime/log.h"
#include "runtime/semaphore.h"
#include "trace_fixture.h"

namespace fs = std::filesystem;
using qf::testing::ChildProcess;
using qf::testing::test_program;

namespace {

class LockFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/qf_lock_XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    path_ = (dir_ / ".qfvsa_lock_test").string();
  }
  void TearDown() override {
    FLCloseLockFile();
    fs::remove_all(dir_);
  }
  // Starts an instance in another process; its "<position> <count>" line.
  std::unique_ptr<ChildProcess> instance(std::string* report) {
    auto child = std::make_unique<ChildProcess>(std::vector<std::string>{test_program("lockfile_helper"), path_});
    EXPECT_TRUE(child->started());
    *report = child->read_line();
    return child;
  }
  fs::path dir_;
  std::string path_;
};

TEST_F(LockFileTest, MissingFileIsCreatedWith2048Hashes) {
  mode_t old_umask = ::umask(077);
  FLOpenLockFile(path_.c_str());
  ::umask(old_umask);
  std::ifstream in(path_, std::ios::binary);
  std::string content((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(content, std::string(2048, '#'));
  EXPECT_EQ(fs::status(path_).permissions(), fs::perms(0660));
  EXPECT_FALSE(FLCreateLockFile(path_.c_str(), 2048));  // never created twice
  EXPECT_EQ(errno, EEXIST);
}

// The counter's own byte counts, and counting does not release it: another process must still
// find byte 0 taken after this process has counted.
TEST_F(LockFileTest, InstancesGetPositionsAndCountEachOther) {
  FLOpenLockFile(path_.c_str());
  ASSERT_EQ(FlGetLock(), 0);
  EXPECT_EQ(FLCountLocks(), 0);
  EXPECT_EQ(FLCountLocks(), 0);

  std::string second;
  auto b = instance(&second);
  EXPECT_EQ(second, "1 1");
  EXPECT_EQ(FLCountLocks(), 1);

  std::string third;
  auto c = instance(&third);
  EXPECT_EQ(third, "2 2");
  EXPECT_EQ(b->request("count"), "2");
}

TEST_F(LockFileTest, KilledHoldersByteBecomesFree) {
  std::string report;
  auto first = instance(&report);
  ASSERT_EQ(report, "0 0");
  auto second = instance(&report);
  ASSERT_EQ(report, "1 1");

  first->kill_now();
  EXPECT_EQ(second->request("count"), "0");
  auto third = instance(&report);
  EXPECT_EQ(report, "0 1");
}

TEST_F(LockFileTest, CloseReleasesTheByte) {
  FLOpenLockFile(path_.c_str());
  ASSERT_EQ(FlGetLock(), 0);
  ASSERT_EQ(FlGetLock(), 1);  // a second byte, not the one this handle holds already
  EXPECT_EQ(FLCountLocks(), 1);
  EXPECT_NE(FLCloseLockFile(), 0);

  std::string report;
  auto other = instance(&report);
  EXPECT_EQ(report, "0 0");
  EXPECT_EQ(other->request("close"), "1");
  EXPECT_EQ(FLCloseLockFile(), 0);  // nothing open any more
}

TEST_F(LockFileTest, CountWithoutOwnByte) {
  std::string report;
  auto a = instance(&report);
  auto b = instance(&report);
  ASSERT_EQ(report, "1 1");
  FLOpenLockFile(path_.c_str());
  EXPECT_EQ(FLCountLocks(), 1);
}

// The counts follow the file every instance holds open, not whatever the path names now: a lock
// file deleted under a running instance does not make it see a crowd and end, and an instance
// that started on a file created again since is seen, so the two never both go on.
TEST_F(LockFileTest, DeletedOrRecreatedFileKeepsTheCountsRight) {
  std::string report;
  auto first = instance(&report);
  ASSERT_EQ(report, "0 0");
  auto second = instance(&report);
  ASSERT_EQ(report, "1 1");

  ASSERT_TRUE(fs::remove(path_));
  EXPECT_EQ(first->request("count"), "1") << "the two running instances still see each other";
  second->kill_now();
  EXPECT_EQ(first->request("count"), "0") << "alone on a deleted file";

  // A new instance creates the file again and takes its byte 0 there.
  auto third = instance(&report);
  EXPECT_EQ(report, "0 0");
  EXPECT_EQ(first->request("count"), "1") << "the instance on the new file is another instance";
}

TEST_F(LockFileTest, MissingDirectoryMeansNoLock) {
  const std::string bad = (dir_ / "missing/lock").string();
  FLOpenLockFile(bad.c_str());
  EXPECT_EQ(FlGetLock(), -1);
  EXPECT_FALSE(fs::exists(bad));
}

// Instances that find the file missing at the same moment race to create it; the losers must use
// the winner's file rather than give up. The race is made certain: every instance traces right
// after it found the file missing, and the test holds the trace semaphore until all of them wait
// on it.
class LockFileRaceTest : public qf::testing::InstallDirFixture {
 protected:
  void TearDown() override {
    QFTrcCloseTrace();
    InstallDirFixture::TearDown();
  }
};

TEST_F(LockFileRaceTest, SimultaneousCreatorsAllGetAByte) {
  constexpr int kInstances = 6;
  const std::string path = dir_ + "/.qfvsa_lock_race";
  write_config("[TRACE]\nTRACEFILE = " + dir_ + "/race\nTRACELEVEL = 7\n");
  QFTrcInit(nullptr, QF_TRC_SUFFIX_UPDATER);
  QFSem gate = QFsem_open(gTraceSemaphoreName, 0, QF_SEM_MODE, 0, 0);
  ASSERT_NE(gate, nullptr);

  std::vector<std::unique_ptr<ChildProcess>> children;
  for (int i = 0; i < kInstances; ++i) {
    children.push_back(std::make_unique<ChildProcess>(std::vector<std::string>{test_program("lockfile_helper"), path, "trace", "wait"}));
    ASSERT_TRUE(children.back()->started());
  }
  for (auto& child : children) ASSERT_EQ(child->read_line(60000), "waiting");  // their trace is open
  ASSERT_EQ(QFsem_timedwait(gate, 60000), 0);
  for (auto& child : children) child->send("go");
  // All found the file missing and wait to trace it.
  const int64_t until = qf::platform::monotonic_ms() + 60000;
  while (qf::platform::named_sem_waiters(gate) < kInstances && qf::platform::monotonic_ms() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  QFsem_post(gate);
  QFsem_close(gate);

  std::set<int> positions;
  for (auto& child : children) {
    int position = -1, count = -1;
    std::string report = child->read_line();
    ASSERT_EQ(std::sscanf(report.c_str(), "%d %d", &position, &count), 2) << report;
    EXPECT_GE(position, 0);
    positions.insert(position);
  }
  EXPECT_EQ(positions.size(), static_cast<size_t>(kInstances));
  EXPECT_EQ(children[0]->request("count"), std::to_string(kInstances - 1));

  // The premise: all but one instance lost the race to create the file.
  std::ifstream trace(dir_ + "/race_UPD.log");
  std::string line;
  int not_there = 0, lost = 0;
  while (std::getline(trace, line)) {
    if (line.find("does not exist. Creating it") != std::string::npos) ++not_there;
    if (line.find("FLCreateLockFile(): Failed to create lockfile") != std::string::npos) ++lost;
  }
  EXPECT_EQ(not_there, kInstances);
  EXPECT_EQ(lost, kInstances - 1);
}

}  // namespace
