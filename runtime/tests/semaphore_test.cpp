// The system's semaphore calls: open-or-create with its traces, counts kept by a second opener,
// posts at the maximum, zero-time waits, and the last-error text.
#include "runtime/semaphore.h"

#include <fcntl.h>

#include <gtest/gtest.h>

#include <cerrno>

#include "child_process.h"
#include "runtime/log.h"
#include "trace_fixture.h"

using qf::testing::ChildProcess;
using qf::testing::test_program;
using qf::testing::unique_name;

namespace {

// Fixture that sends the runtime's trace at level 7 into a file in the test's own directory, so
// each test can read back what the semaphore calls logged. trace() reads trace_TST.log, the name
// the tests expect from the configured TRACEFILE combined with the "_TST" handed to QFTrcInit.
class QFSemTest : public qf::testing::InstallDirFixture {
 protected:
  void SetUp() override {
    InstallDirFixture::SetUp();
    write_config("[TRACE]\nTRACEFILE=" + dir_ + "/trace\nTRACELEVEL=7\n");
    QFTrcInit(nullptr, "_TST");
  }
  // The trace is closed before the base fixture's teardown runs, so the file is no longer held
  // open by then.
  void TearDown() override {
    QFTrcCloseTrace();
    InstallDirFixture::TearDown();
  }
  std::string trace() { return read_file(dir_ + "/trace_TST.log"); }
};

// Without QF_O_CREAT, a name that does not exist gives null. The trace then holds the open attempt
// and the failure with ENOENT's number, and no create attempt.
TEST_F(QFSemTest, OpenWithoutCreateOnAMissingNameFails) {
  const std::string name = unique_name("qf_t_none");
  EXPECT_EQ(QFsem_open(name.c_str(), 0, QF_SEM_MODE, 0, 1), nullptr);
  const std::string t = trace();
  EXPECT_NE(t.find("Attempting to open semaphore " + name), std::string::npos);
  // The expected text is the errno number, a colon and two spaces, which the trace line must
  // contain.
  EXPECT_NE(t.find("OpenSemaphoreA() failed: " + std::to_string(ENOENT) + ":  "), std::string::npos) << t;
  EXPECT_EQ(t.find("Attempting to create"), std::string::npos);
}

// The first open creates the semaphore with value 0 and maximum 1. The second open finds it, so
// its own initial value of 1 is ignored.
TEST_F(QFSemTest, CreatedSemaphoreKeepsItsCountForLaterOpeners) {
  const std::string name = unique_name("qf_t_cnt");
  QFSem sem = QFsem_open(name.c_str(), QF_O_CREAT, QF_SEM_MODE, 0, 1);
  ASSERT_NE(sem, nullptr);
  EXPECT_NE(trace().find("Opening the semaphore " + name + " failed. Attempting to create"), std::string::npos);
  QFSem again = QFsem_open(name.c_str(), QF_O_CREAT, QF_SEM_MODE, 1, 1);
  ASSERT_NE(again, nullptr);
  // A zero timeout returns at once: -1 because the count is still 0.
  EXPECT_EQ(QFsem_timedwait(again, 0), -1) << "the second opener's value does not apply";
  // QFsem_post returns nonzero on success. This post takes the count from 0 to 1, so the next post
  // is over the maximum.
  EXPECT_NE(QFsem_post(sem), 0);
  EXPECT_EQ(QFsem_post(sem), 0) << "a post at the maximum fails";
  EXPECT_EQ(QFsem_timedwait(again, 0), 0);
  QFsem_close(again);
  QFsem_close(sem);
  EXPECT_EQ(QFsem_unlink(name.c_str()), 0);
  EXPECT_NE(trace().find("QFsem_unlink(): Called"), std::string::npos);
}

// Cross-process check: the helper waits on the same name for up to 10000 ms.
TEST_F(QFSemTest, AnotherProcessWaitsForOurPost) {
  const std::string name = unique_name("qf_t_xproc");
  QFSem sem = QFsem_open(name.c_str(), QF_O_CREAT, QF_SEM_MODE, 0, 1);
  ASSERT_NE(sem, nullptr);
  ChildProcess waiter({test_program("platform_helper"), "sem-wait", name, "10000"});
  // Waiting for "waiting" puts our post after the child has started its wait, so the post is what
  // wakes it.
  ASSERT_EQ(waiter.read_line(), "waiting");
  EXPECT_NE(QFsem_post(sem), 0);
  EXPECT_EQ(waiter.read_line(), "obtained");
  QFsem_close(sem);
}

// errno is cleared first, so the text can only come from the failed open, whose ENOENT reads as
// below; it must carry no trailing line break.
TEST(LastErrorText, IsOneLine) {
  errno = 0;
  EXPECT_LT(open("/nonexistent/file", O_RDONLY | O_CLOEXEC), 0);
  const std::string text = LastErrorText();
  EXPECT_EQ(text, "No such file or directory");
  EXPECT_EQ(text.find_first_of("\r\n"), std::string::npos);
}

// The thread writes 42 through its argument. The value is read only after the join, which orders
// the write before the read.
TEST(QFthread, CreateAndJoin) {
  QFthread t;
  int value = 0;
  ASSERT_EQ(QFthread_create(&t, [](void* arg) -> void* {
              *static_cast<int*>(arg) = 42;
              return nullptr;
            }, &value), 0);
  EXPECT_EQ(QFthread_join(&t), 0);
  EXPECT_EQ(value, 42);
  // A second join of the same handle is expected to fail.
  EXPECT_NE(QFthread_join(&t), 0) << "a thread is joined once";
}

}  // namespace
