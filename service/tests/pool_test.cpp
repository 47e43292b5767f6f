// The worker pool with small shell scripts as workers and a clock the test drives: which deaths
// lead to a restart, the restart limit, stopping all workers, the environment and command line a
// worker gets, and the swap of CtlRestartAllSEAs.
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/names.h"
#include "pool.h"
#include "program.h"
#include "settings.h"

namespace {

class CtlPoolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char dir[] = "/tmp/qf_poolXXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    dir_ = dir;
    log_ = dir_ + "/starts.log";
    setenv("QF_POOL_LOG", log_.c_str(), 1);
    settings_.basedir = dir_;
    settings_.confighash = "0123456789abcdef0123456789abcd";
    settings_.instances = 1;
    options_.clock_ms = [this] { return now_.load(); };
  }
  void TearDown() override {
    unsetenv("QF_POOL_LOG");
    std::filesystem::remove_all(dir_);
  }

  // Installs the worker program of all three services: a script that records its start and then
  // runs `body`.
  void install_worker(const std::string& body) {
    for (const CtlProgram* p : {&kCtlIcapService, &kCtlMcAfeeService, &kCtlSophosService}) {
      std::string path = dir_ + "/" + p->worker_file;
      std::ofstream(path) << "#!/bin/sh\n"
                          << "echo \"$$ SAPSYSTEMNAME=${SAPSYSTEMNAME-unset} $*\" >> \"$QF_POOL_LOG\"\n"
                          << body << "\n";
      chmod(path.c_str(), 0755);
    }
  }

  std::vector<std::string> starts() const {
    std::ifstream in(log_);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) {
      lines.push_back(line);
    }
    return lines;
  }

  // The start line a worker wrote once its shell ran ("" when none within 5 s).
  std::string start_line(int pid) const {
    const std::string prefix = std::to_string(pid) + " ";
    for (int i = 0; i < 100; ++i) {
      for (const std::string& line : starts()) {
        if (line.rfind(prefix, 0) == 0) return line;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return "";
  }

  // Kills the worker of a slot and lets the pool see it end. The worker has written its start
  // line first: on a busy machine its shell may not have run yet when the launch returns.
  void kill_worker(CtlPool& pool, int index) {
    const CtlSlot& slot = pool.slots()[static_cast<size_t>(index)];
    ASSERT_GT(slot.pid, 0);
    ASSERT_NE(start_line(slot.pid), "");
    ASSERT_EQ(kill(slot.pid, SIGKILL), 0);
    for (int i = 0; i < 50 && pool.slots()[static_cast<size_t>(index)].died_ms < 0; ++i) {
      pool.Watch(100);
    }
    ASSERT_GE(pool.slots()[static_cast<size_t>(index)].died_ms, 0);
  }

  std::string dir_;
  std::string log_;
  CtlSettings settings_;
  CtlPoolOptions options_;
  std::atomic<int64_t> now_{5000000};
};

// A worker that cannot run costs a start per pause, the pause doubling from 1 s up to a minute;
// the slot is never given up.
TEST_F(CtlPoolTest, WorkerThatEndsAtOnceIsStartedAgainAfterAGrowingPause) {
  install_worker("exit 3");
  CtlPool pool(kCtlMcAfeeService, settings_, 1, options_);
  EXPECT_LE(pool.LaunchAll(), 1);  // on a busy machine the launch check may come before the end
  // Whether the launch check saw the end or not, the check right after does not start it again.
  auto settle = [&] {
    for (int i = 0; i < 50 && pool.slots()[0].pid > 0; ++i) {
      pool.Watch(100);
      pool.CtlCheckAllSEAs();
    }
  };
  settle();
  EXPECT_EQ(pool.CtlCheckAllSEAs(), 0);
  EXPECT_EQ(pool.slots()[0].pid, 0);
  EXPECT_EQ(starts().size(), 1u);

  size_t expected_starts = 1;
  for (int64_t pause : {1000, 2000, 4000, 8000, 16000, 32000, 60000, 60000}) {
    SCOPED_TRACE(pause);
    now_ += pause - 1;
    pool.CtlCheckAllSEAs();
    EXPECT_EQ(starts().size(), expected_starts) << "not before its pause is over";
    now_ += 1;
    pool.CtlCheckAllSEAs();
    settle();
    EXPECT_EQ(starts().size(), ++expected_starts);
    EXPECT_EQ(pool.slots()[0].pid, 0);
  }
}

// Each worker gets a temporary directory of its own; what a killed worker left there goes with it.
TEST_F(CtlPoolTest, AnEndedWorkersTemporaryDirectoryIsRemoved) {
  install_worker("echo \"$TMPDIR\" > \"$TMPDIR.name\"; head -c 100000 /dev/zero > \"$TMPDIR/scan-file\"; exec sleep 60");
  options_.worker_temp_base = dir_ + "/tmp";
  std::filesystem::create_directories(options_.worker_temp_base);
  CtlPool pool(kCtlSophosService, settings_, 2, options_);
  struct Stop {
    CtlPool& pool;
    ~Stop() { pool.CtlShutdownAllSEAs(); }  // no worker outlives a failed assertion
  } stop{pool};
  ASSERT_EQ(pool.LaunchAll(), 2);
  const std::string first = pool.slots()[0].temp_dir;
  const std::string second = pool.slots()[1].temp_dir;
  ASSERT_EQ(first.rfind(options_.worker_temp_base + "/qfvsa-sea-" + settings_.confighash + "-", 0), 0u) << first;
  ASSERT_NE(first, second);
  for (int i = 0; i < 400 && !(std::filesystem::exists(first + "/scan-file") &&
                               std::filesystem::exists(second + "/scan-file"));
       ++i) {
    pool.Watch(50);
  }
  ASSERT_TRUE(std::filesystem::exists(first + "/scan-file"));
  ASSERT_TRUE(std::filesystem::exists(second + "/scan-file"));
  std::ifstream name(first + ".name");
  std::string told;
  std::getline(name, told);
  EXPECT_EQ(told, first) << "the worker's TMPDIR";

  kill_worker(pool, 0);
  EXPECT_FALSE(std::filesystem::exists(first)) << "removed when the pool saw the worker end";
  EXPECT_TRUE(std::filesystem::exists(second + "/scan-file")) << "the live worker's stays";
  pool.CtlShutdownAllSEAs();
  EXPECT_FALSE(std::filesystem::exists(second));
}

// The owner learns of every worker end at once: one it saw happen and one it caused.
TEST_F(CtlPoolTest, EveryEndedWorkerIsReportedOnce) {
  install_worker("exec sleep 60");
  std::vector<int> ended;
  options_.worker_ended = [&](int pid) { ended.push_back(pid); };
  CtlPool pool(kCtlSophosService, settings_, 2, options_);
  ASSERT_EQ(pool.LaunchAll(), 2);
  const int first = pool.slots()[0].pid;
  const int second = pool.slots()[1].pid;
  now_ += 10000;
  kill_worker(pool, 0);
  ASSERT_EQ(ended, std::vector<int>{first});
  EXPECT_EQ(pool.CtlCheckSEAAlive(0), kCtlRestarted);
  EXPECT_EQ(ended.size(), 1u) << "noted once, not again at the check";
  const int third = pool.slots()[0].pid;
  pool.CtlShutdownAllSEAs();
  EXPECT_EQ(ended, (std::vector<int>{first, third, second}));
}

TEST_F(CtlPoolTest, RestartDependsOnHowLongTheWorkerRan) {
  struct Case {
    int64_t lived_ms;
    int expected;
  } cases[] = {{1000, kCtlNotRestarted}, {3000, kCtlNotRestarted}, {3001, kCtlRestarted}, {60000, kCtlRestarted}};
  install_worker("exec sleep 60");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.lived_ms);
    std::remove(log_.c_str());
    CtlPool pool(kCtlSophosService, settings_, 2, options_);
    ASSERT_EQ(pool.LaunchAll(), 2);
    now_ += c.lived_ms;
    kill_worker(pool, 1);
    EXPECT_EQ(pool.CtlCheckSEAAlive(1), c.expected);
    if (c.expected == kCtlRestarted) {
      ASSERT_GT(pool.slots()[1].pid, 0);
      const std::string line = start_line(pool.slots()[1].pid);
      EXPECT_NE(line.find(" 2 " + dir_ + " "), std::string::npos) << "same slot number: " << line;
      EXPECT_EQ(pool.restarts(), 1);
    } else {
      EXPECT_EQ(pool.slots()[1].pid, 0);
      EXPECT_EQ(pool.CtlCheckSEAAlive(1), kCtlSlotEmpty) << "an emptied slot stays empty during its pause";
    }
    ASSERT_NE(start_line(pool.slots()[0].pid), "");
    EXPECT_EQ(starts().size(), c.expected == kCtlRestarted ? 3u : 2u) << "one start per launch, no more";
    EXPECT_EQ(pool.CtlCheckSEAAlive(0), kCtlRunning);
    pool.CtlShutdownAllSEAs();
  }
}

TEST_F(CtlPoolTest, RestartLimitHoldsOnlyWhereTheProgramHasOne) {
  struct Case {
    const CtlProgram* program;
    int restarts_before;
    int expected;
  } cases[] = {
      {&kCtlIcapService, 49, kCtlRestarted},
      {&kCtlIcapService, 50, kCtlNotRestarted},
      {&kCtlMcAfeeService, 1000, kCtlRestarted},
  };
  install_worker("exec sleep 60");
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.program->name) + " " + std::to_string(c.restarts_before));
    CtlPool pool(*c.program, settings_, 3, options_);
    ASSERT_EQ(pool.LaunchAll(), 3);
    pool.set_restarts(c.restarts_before);
    now_ += 10000;
    kill_worker(pool, 2);
    EXPECT_EQ(pool.CtlCheckSEAAlive(2), c.expected);
    pool.CtlShutdownAllSEAs();
  }
}

TEST_F(CtlPoolTest, ShutdownAllKillsEveryWorkerForGood) {
  install_worker("exec sleep 60");
  CtlPool pool(kCtlIcapService, settings_, 3, options_);
  ASSERT_EQ(pool.LaunchAll(), 3);
  std::vector<int> pids;
  for (const CtlSlot& s : pool.slots()) {
    pids.push_back(s.pid);
  }
  pool.CtlShutdownAllSEAs();
  for (int pid : pids) {
    EXPECT_NE(kill(pid, 0), 0) << "worker " << pid << " still exists";
  }
  now_ += 10000;
  EXPECT_EQ(pool.CtlCheckAllSEAs(), 0);
  EXPECT_EQ(starts().size(), 3u);
}

TEST_F(CtlPoolTest, MissingWorkerProgramIsALaunchFailure) {
  CtlPool pool(kCtlIcapService, settings_, 2, options_);
  EXPECT_EQ(pool.CtlLaunchSEA(1), kCtlLaunchFailed);
  EXPECT_EQ(pool.LaunchAll(), 0);
}

TEST_F(CtlPoolTest, ServiceModeHandsTheSapSystemToTheWorker) {
  install_worker("exit 0");
  struct Case {
    bool service_mode;
    std::string expected;
  } cases[] = {{true, "SAPSYSTEMNAME=QF1"}, {false, "SAPSYSTEMNAME=unset"}};
  unsetenv("SAPSYSTEMNAME");
  for (const Case& c : cases) {
    std::remove(log_.c_str());
    settings_.service_mode = c.service_mode;
    settings_.sap_system = "QF1";
    CtlPool pool(kCtlIcapService, settings_, 1, options_);
    pool.LaunchAll();
    pool.Watch(500);
    std::vector<std::string> lines = starts();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find(c.expected), std::string::npos) << lines[0];
  }
}

TEST_F(CtlPoolTest, RestartAllWithOneWorkerSwapsSlots) {
  install_worker("exec sleep 60");
  CtlPool pool(kCtlIcapService, settings_, 1, options_);
  ASSERT_EQ(pool.LaunchAll(), 1);
  ASSERT_EQ(pool.slots().size(), 2u);
  int first = pool.slots()[0].pid;
  pool.CtlRestartAllSEAs();
  EXPECT_EQ(pool.slots()[0].pid, 0);
  EXPECT_GT(pool.slots()[1].pid, 0);
  EXPECT_NE(kill(first, 0), 0) << "the old worker was stopped";
  pool.CtlRestartAllSEAs();
  EXPECT_GT(pool.slots()[0].pid, 0);
  EXPECT_EQ(pool.slots()[1].pid, 0);
  for (int i = 0; i < 50 && starts().size() < 3u; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the last shell may start late
  }
  EXPECT_EQ(starts().size(), 3u);
  pool.CtlShutdownAllSEAs();
}

// A worker ends itself when it sees an update deployed. Young or not, it is then started again at
// once on the live version, while the pool merely waits (a start-up's wait, with no check of the
// slots), and what it said about its start on the old version is no failure of the new one. The
// same young death without a version switch is a quick death, and its word is kept.
TEST_F(CtlPoolTest, AWorkerEndedByAVersionSwitchIsStartedAgainAtOnceOnTheLiveVersion) {
  std::string live = "1700000000";
  options_.install_timestamp = [&live] { return live; };
  install_worker(std::string("echo 'engine folder is going' > \"$") + qf::names::kStartFailureEnv +
                 "\"\nexec sleep 60");
  struct Case {
    bool switched;
  } cases[] = {{true}, {false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.switched);
    std::remove(log_.c_str());
    live = "1700000000";
    CtlPool pool(kCtlMcAfeeService, settings_, 1, options_);
    ASSERT_EQ(pool.LaunchAll(), 1);
    const int first = pool.slots()[0].pid;
    EXPECT_NE(start_line(first).find(" 1700000000 "), std::string::npos) << start_line(first);
    const std::string said = pool.slots()[0].temp_dir + "/" + qf::names::kStartFailureFile;
    auto written = [&] {
      std::error_code ec;
      return std::filesystem::file_size(said, ec) > 0 && !ec;
    };
    for (int i = 0; i < 100 && !written(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_TRUE(written());
    if (c.switched) live = "1700000100";
    ASSERT_EQ(kill(first, SIGKILL), 0);
    // The start-up's wait: it ends early only when no worker is left.
    for (int i = 0; i < 50 && (pool.slots()[0].pid == first || pool.slots()[0].pid == 0); ++i) {
      if (!pool.WatchWhileAnyLives(100)) break;
    }
    if (c.switched) {
      const int second = pool.slots()[0].pid;
      ASSERT_GT(second, 0);
      ASSERT_NE(second, first);
      EXPECT_NE(start_line(second).find(" 1700000100 "), std::string::npos) << start_line(second);
      EXPECT_EQ(pool.LiveWorkers(), 1);
      EXPECT_EQ(pool.StartFailure(), "");
    } else {
      EXPECT_EQ(pool.LiveWorkers(), 0);
      EXPECT_EQ(pool.CtlCheckAllSEAs(), 0) << "a quick death waits out its pause";
      EXPECT_EQ(pool.StartFailure(), "engine folder is going");
      EXPECT_NE(pool.LastEnd().find("SEA # 1 (process ID " + std::to_string(first) + ") ended with exit code 137"),
                std::string::npos)
          << pool.LastEnd();
    }
    pool.CtlShutdownAllSEAs();
  }
}

}  // namespace
