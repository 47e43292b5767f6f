// Processes: spawn with an argument vector, exit codes, waits with a time-out, clean start-up
// state of children, and the parent handle that notices the parent's death.
#include "platform/paths.h"
#include "platform/process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <thread>

#include "child_process.h"
#include "platform/system.h"

using namespace qf::platform;
using qf::testing::ChildProcess;
using qf::testing::test_program;

namespace {

TEST(Process, ExitCodeAndWait) {
  Process p = spawn({test_program("platform_helper"), "exit", "7"});
  ASSERT_TRUE(p.valid());
  EXPECT_EQ(p.wait(10000), WaitResult::kExited);
  EXPECT_EQ(p.exit_code(), 7);
  EXPECT_FALSE(p.running());
}

TEST(Process, MissingProgramIsAnError) {
  int err = 0;
  Process p = spawn({"/nonexistent/program"}, {}, &err);
  EXPECT_FALSE(p.valid());
  EXPECT_EQ(err, ENOENT);
}

TEST(Process, ArgumentsAreNotInterpretedByAShell) {
  // "$(...)" and ";" reach the program as one literal argument each.
  char dir[] = "/tmp/qf_procXXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string marker = std::string(dir) + "/pwned";
  Process p = spawn({"/bin/echo", "$(touch " + marker + ")", ";", "touch", marker});
  ASSERT_TRUE(p.valid());
  EXPECT_EQ(p.wait(10000), WaitResult::kExited);
  EXPECT_EQ(p.exit_code(), 0);
  EXPECT_FALSE(path_exists(marker.c_str()));
  rmdir(dir);
}

TEST(Process, WaitTimesOutAndTerminateKills) {
  ChildProcess c({test_program("platform_helper"), "sem-hold", qf::testing::unique_name("qf_t_proc"), "0", "1"});
  ASSERT_EQ(c.read_line(), "ready");
  const int64_t start = monotonic_ms();
  EXPECT_EQ(c.process().wait(100), WaitResult::kTimeout);
  EXPECT_GE(monotonic_ms() - start, 95);
  EXPECT_TRUE(c.process().terminate(5000));
  EXPECT_EQ(c.process().exit_code(), 128 + SIGKILL);
}

// The parent of a process as the system records it: this test's own parent, a child's parent is
// this process, and a process that has ended (a zombie not yet reaped) or never was has none.
TEST(Process, ParentOfAProcess) {
  EXPECT_EQ(parent_of(getpid()), getppid());
  ChildProcess c({test_program("platform_helper"), "sem-hold", qf::testing::unique_name("qf_t_ppid"), "0", "1"});
  ASSERT_EQ(c.read_line(), "ready");
  EXPECT_EQ(parent_of(c.process().pid()), getpid());
  const pid_t child = c.process().pid();
  kill(child, SIGKILL);
  const int64_t until = monotonic_ms() + 5000;
  while (parent_of(child) != 0 && monotonic_ms() < until) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(parent_of(child), 0) << "a zombie has no parent to report";
  EXPECT_EQ(parent_of(0), 0);
  EXPECT_EQ(parent_of(-1), 0);
}

TEST(Process, ChildGetsDefaultSignalsAndNoInheritedDescriptors) {
  // A descriptor the caller forgot to mark close-on-exec, and signals the caller ignores and
  // blocks, must not reach the child.
  const int leaked = open("/dev/null", O_RDONLY);  // deliberately without O_CLOEXEC
  ASSERT_GE(leaked, 3);
  struct sigaction ignore {}, old_int {};
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGINT, &ignore, &old_int);
  sigset_t block, old_mask;
  sigemptyset(&block);
  sigaddset(&block, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &block, &old_mask);

  ChildProcess c({test_program("platform_helper"), "inspect"});
  const std::string fds = c.read_line();
  const std::string blk = c.read_line();
  const std::string ign = c.read_line();

  pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  sigaction(SIGINT, &old_int, nullptr);
  close(leaked);

  // Only the standard signals count: the C library reserves two real-time signals for itself.
  auto standard = [](const std::string& line) {
    return std::stoull(line.substr(line.find('\t') + 1), nullptr, 16) & 0x7fffffffULL;
  };
  EXPECT_EQ(fds, "fds 0 1 2 ");
  ASSERT_EQ(blk.rfind("SigBlk:", 0), 0u);
  ASSERT_EQ(ign.rfind("SigIgn:", 0), 0u);
  EXPECT_EQ(standard(blk), 0u) << blk;
  EXPECT_EQ(standard(ign), 0u) << ign;
}

TEST(Process, ParentHandleNoticesTheParentsDeath) {
  // test -> middle (spawn-watcher) -> watcher; killing the middle process must wake the watcher.
  char dir[] = "/tmp/qf_parentXXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string marker = std::string(dir) + "/marker";
  ChildProcess middle({test_program("platform_helper"), "spawn-watcher", test_program("platform_helper"), marker});
  ASSERT_EQ(middle.read_line(), "ready");
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(path_exists(marker.c_str()));
  middle.kill_now();
  const int64_t deadline = monotonic_ms() + 10000;
  while (!path_exists(marker.c_str()) && monotonic_ms() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(path_exists(marker.c_str()));
  unlink(marker.c_str());
  rmdir(dir);
}

TEST(Process, ParentAlreadyGoneIsReportedEnded) {
  Process p = parent_process(/*expected_parent=*/999999);
  EXPECT_TRUE(p.valid());
  EXPECT_EQ(p.wait(0), WaitResult::kExited);
}

// A parent that lives but for which no handle can be made (no descriptor left) is not watched;
// it must never be taken for a parent that has ended, which would end a worker under a running
// service.
TEST(Process, ParentHandleThatCannotBeMadeMeansNotWatched) {
  struct Case {
    const char* descriptors;
    const char* verdict;
  };
  const Case cases[] = {{"fds", "watched"}, {"no-fds", "not watched"}};
  for (const Case& c : cases) {
    ChildProcess child({test_program("platform_helper"), "parent-handle", c.descriptors});
    EXPECT_EQ(child.read_line(), c.verdict) << c.descriptors;
    EXPECT_EQ(child.wait_exit(), 0) << c.descriptors;
  }
  Process unwatched;
  EXPECT_FALSE(ended_within(unwatched, 10));
}

TEST(Process, EnvironmentOverridesReachTheChild) {
  int fds[2];
  ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
  SpawnOptions o;
  o.env = {"QF_TEST_VALUE=hello world"};
  o.stdout_fd = fds[1];
  Process p = spawn({"/usr/bin/printenv", "QF_TEST_VALUE"}, o);
  close(fds[1]);
  ASSERT_TRUE(p.valid());
  char buf[64] = "";
  const ssize_t n = read(fds[0], buf, sizeof buf - 1);
  close(fds[0]);
  p.wait(5000);
  ASSERT_GT(n, 0);
  EXPECT_STREQ(buf, "hello world\n");
}

}  // namespace
