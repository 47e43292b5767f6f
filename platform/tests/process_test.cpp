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

// What a careless caller leaves behind while it lives: a descriptor it forgot to mark
// close-on-exec, a signal it ignores and one it blocks. None of it may reach a child.
class CallerLeftovers {
 public:
  CallerLeftovers() : leaked_(open("/dev/null", O_RDONLY)) {  // deliberately without O_CLOEXEC
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGINT, &ignore, &old_int_);
    sigset_t block;
    sigemptyset(&block);
    sigaddset(&block, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &block, &old_mask_);
  }
  ~CallerLeftovers() {
    pthread_sigmask(SIG_SETMASK, &old_mask_, nullptr);
    sigaction(SIGINT, &old_int_, nullptr);
    if (leaked_ >= 0) close(leaked_);
  }
  CallerLeftovers(const CallerLeftovers&) = delete;
  CallerLeftovers& operator=(const CallerLeftovers&) = delete;
  int leaked() const { return leaked_; }

 private:
  int leaked_;
  struct sigaction old_int_ {};
  sigset_t old_mask_;
};

// The standard signals of a "SigBlk:" or "SigIgn:" line of /proc/<pid>/status: the C library
// reserves two real-time signals for itself, which do not count.
unsigned long long standard_signals(const std::string& line) {
  return std::stoull(line.substr(line.find('\t') + 1), nullptr, 16) & 0x7fffffffULL;
}

TEST(Process, ChildGetsDefaultSignalsAndNoInheritedDescriptors) {
  std::string fds, blk, ign;
  {
    CallerLeftovers leftovers;
    ASSERT_GE(leftovers.leaked(), 3);
    ChildProcess c({test_program("platform_helper"), "inspect"});
    fds = c.read_line();
    blk = c.read_line();
    ign = c.read_line();
  }
  EXPECT_EQ(fds, "fds 0 1 2 ");
  ASSERT_EQ(blk.rfind("SigBlk:", 0), 0u);
  ASSERT_EQ(ign.rfind("SigIgn:", 0), 0u);
  EXPECT_EQ(standard_signals(blk), 0u) << blk;
  EXPECT_EQ(standard_signals(ign), 0u) << ign;
}

// The two ways of starting a child: the plain one, and the one bound to the starter's life, which
// is built differently and must keep every promise of the plain one.
struct StartCase {
  const char* name;
  int parent_death_signal;
};
const StartCase kStartCases[] = {{"plain", 0}, {"bound", SIGKILL}};

// Reads what the child wrote to a pipe until it closes it.
std::string read_all(int fd) {
  std::string text;
  char buf[512];
  for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) text.append(buf, static_cast<size_t>(n));
  return text;
}

TEST(Process, ABoundChildStartsLikeAPlainOne) {
  char dir[] = "/tmp/qf_startXXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  for (const StartCase& c : kStartCases) {
    SCOPED_TRACE(c.name);
    SpawnOptions base;
    base.parent_death_signal = c.parent_death_signal;

    // A program that cannot be run, or a working directory that does not exist, is the caller's
    // error, never a child that runs something else.
    int err = 0;
    EXPECT_FALSE(spawn({"/nonexistent/program"}, base, &err).valid());
    EXPECT_EQ(err, ENOENT);
    SpawnOptions nowhere = base;
    nowhere.cwd = std::string(dir) + "/missing";
    err = 0;
    EXPECT_FALSE(spawn({test_program("platform_helper"), "exit", "0"}, nowhere, &err).valid());
    EXPECT_EQ(err, ENOENT);

    Process exits = spawn({test_program("platform_helper"), "exit", "7"}, base);
    ASSERT_TRUE(exits.valid());
    EXPECT_EQ(exits.wait(10000), WaitResult::kExited);
    EXPECT_EQ(exits.exit_code(), 7);

    // What the caller leaves behind (a descriptor without close-on-exec, an ignored and a blocked
    // signal) does not reach the child; the directory and environment it is given do.
    int out[2];
    ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
    SpawnOptions o = base;
    o.stdout_fd = out[1];
    o.cwd = dir;
    o.env = {"QF_TEST_VALUE=hello world"};
    Process p;
    {
      CallerLeftovers leftovers;
      ASSERT_GE(leftovers.leaked(), 3);
      p = spawn({test_program("platform_helper"), "inspect"}, o);
    }
    close(out[1]);
    ASSERT_TRUE(p.valid());
    const std::string text = read_all(out[0]);
    close(out[0]);
    EXPECT_EQ(p.wait(10000), WaitResult::kExited);
    EXPECT_EQ(p.exit_code(), 0);
    EXPECT_NE(text.find("fds 0 1 2 \n"), std::string::npos) << text;
    for (const char* set : {"SigBlk:\t", "SigIgn:\t"}) {
      const size_t at = text.find(set);
      ASSERT_NE(at, std::string::npos) << text;
      EXPECT_EQ(standard_signals(text.substr(at, text.find('\n', at) - at)), 0u) << set << text;
    }
    EXPECT_NE(text.find(std::string("cwd ") + dir + "\n"), std::string::npos) << text;
    EXPECT_NE(text.find("value hello world\n"), std::string::npos) << text;
  }
  rmdir(dir);
}

// Whether a process runs: it exists and is no zombie.
bool alive(pid_t pid) { return parent_of(pid) != 0; }

// A child that never looks at its starter: the bound one ends when the starter is killed, the
// plain one runs on (which shows that the end comes from the binding, not from the child).
TEST(Process, ABoundChildEndsWithItsStarter) {
  for (const StartCase& c : kStartCases) {
    SCOPED_TRACE(c.name);
    ChildProcess starter({test_program("platform_helper"), "spawn-pause", test_program("platform_helper"),
                          c.parent_death_signal != 0 ? "bound" : "unbound"});
    const std::string line = starter.read_line();
    ASSERT_EQ(line.rfind("child ", 0), 0u) << line;
    const pid_t child = static_cast<pid_t>(std::stoi(line.substr(6)));
    ASSERT_TRUE(alive(child));
    starter.kill_now();
    // The bound child gets its signal as the starter ends; the plain one is watched a while.
    const int64_t deadline = monotonic_ms() + (c.parent_death_signal != 0 ? 10000 : 1000);
    while (alive(child) && monotonic_ms() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (c.parent_death_signal != 0) {
      EXPECT_FALSE(alive(child)) << "the bound child outlived its starter";
    } else {
      EXPECT_TRUE(alive(child)) << "the plain child ended with its starter";
    }
    if (alive(child)) kill(child, SIGKILL);
  }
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
