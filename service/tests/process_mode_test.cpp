// Control services in process mode, as vsa-core starts them, with test workers behind them: many
// clients at once, a worker killed while busy, a worker that dies young, the shutdown request of
// the control queue, the end when no client is left, and the start-up failures.
#include "service_fixture.h"

#include <sys/wait.h>

#include <map>

namespace ctltest {
namespace {

class CtlProcessModeTest : public ServiceTest {};

TEST_F(CtlProcessModeTest, EveryClientGetsItsOwnReplies) {
  write_script("scan eicar-* infected QF-Test-Signature\n");
  write_config();
  start_process_mode("mcafee-service", 3);
  ASSERT_TRUE(wait_for_first_worker(hash_));
  ASSERT_TRUE(wait_until([&] { return running_workers() == 3; }, 10000));

  // A positive detection first: a clean answer means nothing unless the engine can find.
  ScanAnswer sentinel = scan("eicar-sentinel.com", "bytes", 1);
  ASSERT_TRUE(sentinel.answered);
  EXPECT_EQ(sentinel.reply.rc, SEA_RC_INFECTED);
  EXPECT_STREQ(sentinel.reply.virusname, "QF-Test-Signature");

  constexpr int kClients = 8;
  constexpr int kRequests = 40;
  std::atomic<int> right{0}, wrong{0}, lost{0};
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c) {
    clients.emplace_back([&, c] {
      for (int i = 0; i < kRequests; ++i) {
        bool infected = i % 5 == 0;
        std::string object = std::string(infected ? "eicar-" : "doc-") + std::to_string(c) + "-" + std::to_string(i);
        std::string data(100 + i, 'x');
        uint32_t job = static_cast<uint32_t>(c * 1000 + i);
        ScanAnswer a = scan(object, data, job, 10000, 1);
        if (!a.answered) {
          ++lost;
          continue;
        }
        bool ok = std::string(a.reply.text) == object + " " + std::to_string(data.size()) &&
                  a.reply.mtype == job + 0x8002u &&
                  a.reply.rc == (infected ? SEA_RC_INFECTED : SEA_RC_OK);
        ++(ok ? right : wrong);
      }
    });
  }
  for (std::thread& t : clients) t.join();
  EXPECT_EQ(lost.load(), 0);
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(right.load(), kClients * kRequests);

  // Three workers, each with its own slot, none died on the way.
  std::set<int> slots;
  for (auto& [slot, pid] : started_workers()) slots.insert(slot);
  EXPECT_EQ(slots, (std::set<int>{1, 2, 3}));
  EXPECT_EQ(running_workers(), 3);
}

TEST_F(CtlProcessModeTest, KilledBusyWorkerIsReplacedAndTheRetrySucceeds) {
  write_script("scan slow-* delay 2500 clean\n");
  write_config();
  start_process_mode("mcafee-service", 2);
  ASSERT_TRUE(wait_for_first_worker(hash_));
  // Past the three seconds of youth after which a dead worker is started again.
  ASSERT_TRUE(wait_until([&] { return trace_has("Entering main loop"); }, 15000));
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  std::map<pid_t, int> slot_of;
  for (auto& [slot, pid] : started_workers()) slot_of[pid] = slot;
  ASSERT_EQ(slot_of.size(), 2u);

  ScanAnswer answer;
  std::chrono::steady_clock::time_point answered_at;
  std::thread client([&] {
    answer = scan("slow-1", "payload", 77, 20000, 2);
    answered_at = std::chrono::steady_clock::now();
  });
  pid_t busy = 0;
  ASSERT_TRUE(wait_until(
      [&] {
        for (auto& [pid, slot] : slot_of) {
          if (std::filesystem::exists(markers_ + "/busy-" + std::to_string(pid))) busy = pid;
        }
        return busy != 0;
      },
      30000));
  const auto killed_at = std::chrono::steady_clock::now();
  ASSERT_EQ(kill(busy, SIGKILL), 0);
  client.join();
  ASSERT_TRUE(answer.answered) << "the client's retry is answered by another worker";
  // The broker answered the killed worker's request at once, so the retry went out right away:
  // the answer took the second scan's 2.5 s, not the rest of the first attempt's 20 s on top.
  EXPECT_LT(answered_at - killed_at, std::chrono::milliseconds(10000));
  EXPECT_EQ(answer.reply.rc, SEA_RC_OK);
  EXPECT_STREQ(answer.reply.text, "slow-1 7");

  // The killed worker's slot gets a new worker.
  ASSERT_TRUE(wait_until([&] { return started_workers().size() == 3u; }, 30000));
  for (auto& [slot, pid] : started_workers()) {
    if (slot_of.count(pid) == 0) {
      EXPECT_EQ(slot, slot_of[busy]);
      EXPECT_TRUE(running(pid));
    }
  }
  EXPECT_TRUE(trace_has("has died"));
}

// A client that gives up waiting and sends its request again does not set a second worker on the
// same object: the retries are answered by the worker that has it, and the other worker stays free
// for other scans meanwhile.
TEST_F(CtlProcessModeTest, RetriesOfASlowScanTakeNoSecondWorker) {
  write_script("scan slow-* delay 3500 clean\n");
  write_config();
  start_process_mode("mcafee-service", 2);
  ASSERT_TRUE(wait_for_first_worker(hash_));
  ASSERT_TRUE(wait_until([&] { return running_workers() == 2; }, 10000));

  ScanAnswer answer;
  std::atomic<bool> done{false};
  std::thread client([&] {
    answer = scan("slow-1", "payload", 77, 1000, 6);  // gives up after 1 s, six times over
    done = true;
  });
  std::set<std::string> busy;
  ScanAnswer meanwhile;
  int64_t meanwhile_ms = -1;
  while (!done) {
    for (const auto& e : std::filesystem::directory_iterator(markers_)) {
      std::string name = e.path().filename().string();
      if (name.rfind("busy-", 0) == 0) busy.insert(name);
    }
    if (meanwhile_ms < 0 && !busy.empty()) {
      const int64_t t0 = qf::platform::monotonic_ms();
      meanwhile = scan("doc-meanwhile", "text", 78, 5000, 1);
      meanwhile_ms = qf::platform::monotonic_ms() - t0;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  client.join();
  ASSERT_TRUE(answer.answered) << "a retry got the verdict";
  EXPECT_EQ(answer.reply.rc, SEA_RC_OK);
  EXPECT_STREQ(answer.reply.text, "slow-1 7");
  EXPECT_EQ(busy.size(), 1u) << "one worker scanned the slow object";
  ASSERT_TRUE(meanwhile.answered);
  EXPECT_STREQ(meanwhile.reply.text, "doc-meanwhile 4");
  EXPECT_LT(meanwhile_ms, 2000) << "the other worker was free";
  EXPECT_TRUE(trace_has("was sent again while worker"));
}

// A worker that dies young is started again after a pause that doubles each time: it costs
// little, yet a slot whose worker only died by accident comes back.
TEST_F(CtlProcessModeTest, WorkerThatDiesYoungIsRestartedAfterAGrowingPause) {
  // The service counts a life from the launch, the script from the worker's own start: a short
  // life keeps each death quick (three seconds at most) however long a loaded machine takes to
  // start the worker.
  write_script("slot 2 start die-after 100\n");
  write_config();
  start_process_mode("mcafee-service", 2);
  ASSERT_TRUE(wait_for_first_worker(hash_));
  ASSERT_TRUE(wait_until([&] { return trace_has("Quick death, restart attempt in 1000 ms"); }, 30000));
  ASSERT_TRUE(wait_until([&] { return trace_has("Quick death, restart attempt in 2000 ms"); }, 30000));
  const auto slot2_starts = [&] {
    int n = 0;
    for (auto& [slot, pid] : started_workers()) n += slot == 2;
    return n;
  };
  const int seen = slot2_starts();
  EXPECT_GE(seen, 2);
  std::this_thread::sleep_for(std::chrono::milliseconds(4500));
  // At most one more start: the next pause is four seconds (a worker started at every pass would
  // have started twice more).
  EXPECT_LE(slot2_starts(), seen + 1);
  EXPECT_TRUE(trace_has("SEA # 2 again after its quick death"));
  EXPECT_TRUE(scan("doc", "x", 3).answered) << "the other worker serves on";
}

// Every worker killed, and again at once after its restart: the pool is back by itself and the
// scans go on, without the control service being started again.
TEST_F(CtlProcessModeTest, WorkersKilledTwiceInARowAreBackWithinAMinute) {
  write_script("scan eicar-* infected QF-Test-Signature\n");
  write_config();
  const pid_t service = start_process_mode("mcafee-service", 2).pid();
  ASSERT_TRUE(wait_for_first_worker(hash_));
  ASSERT_TRUE(wait_until([&] { return trace_has("Entering main loop"); }, 15000));
  ASSERT_TRUE(wait_until([&] { return running_workers() == 2; }, 10000));
  std::this_thread::sleep_for(std::chrono::milliseconds(3500));  // past their youth
  // The workers that run now, by process id; killed ones are remembered, so that a worker that has
  // been sent its signal but not yet ended is never taken for its replacement.
  std::set<pid_t> killed;
  auto live_new_workers = [&] {
    std::set<pid_t> live;
    for (auto& [slot, pid] : started_workers()) {
      if (killed.count(pid) == 0 && running(pid)) live.insert(pid);
    }
    return live;
  };
  // The same, seen from their launch on (the service's only children here): a worker's start
  // marker comes once it is up, which a loaded machine may take longer over than a young life.
  auto launched_new_workers = [&] {
    std::set<pid_t> live;
    std::error_code error;
    for (std::filesystem::directory_iterator e("/proc", error), end; !error && e != end; e.increment(error)) {
      const pid_t pid = static_cast<pid_t>(std::atoi(e->path().filename().c_str()));
      if (pid > 0 && killed.count(pid) == 0 && qf::platform::parent_of(pid) == service) live.insert(pid);
    }
    return live;
  };
  auto kill_all = [&](const std::set<pid_t>& pids) {
    int n = 0;
    for (pid_t pid : pids) {
      if (kill(pid, SIGKILL) == 0) ++n;
      killed.insert(pid);
    }
    return n;
  };
  std::set<pid_t> first = live_new_workers();
  ASSERT_EQ(first.size(), 2u);
  ASSERT_EQ(kill_all(first), 2);
  std::set<pid_t> second;
  ASSERT_TRUE(wait_until([&] { return (second = launched_new_workers()).size() == 2; }, 30000)) << "restarted at once";
  ASSERT_EQ(kill_all(second), 2);  // young this time: quick deaths
  ASSERT_TRUE(wait_until([&] { return trace_has("No SEA is running; the next start attempt is in"); }, 30000));
  ASSERT_TRUE(wait_until([&] { return live_new_workers().size() == 2; }, 60000));
  ScanAnswer found = scan("eicar-after.com", "bytes", 9, 10000, 2);
  ASSERT_TRUE(found.answered);
  EXPECT_EQ(found.reply.rc, SEA_RC_INFECTED);
  ScanAnswer clean = scan("doc-after", "bytes", 10, 10000, 2);
  ASSERT_TRUE(clean.answered);
  EXPECT_EQ(clean.reply.rc, SEA_RC_OK);
}

TEST_F(CtlProcessModeTest, NoWorkerStartedFailsTheServicesThatNeedOne) {
  struct Case {
    const char* program;
    int code;
  } cases[] = {{"mcafee-service", 1}, {"sophos-service", 255}};
  // Workers that end before the launch check looks at them (a missing engine does this); a small
  // script, so that no build of the test worker is too slow to die in time.
  for (const char* worker : {qf::names::kMcAfeeWorker, qf::names::kSophosWorker}) {
    std::string path = base_ + "/" + worker;
    std::filesystem::remove(path);
    std::ofstream(path) << "#!/bin/sh\nexit 0\n";
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
  }
  write_config();
  create_client_semaphores(hash_);
  start_heartbeats(hash_);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.program);
    qf::testing::ChildProcess& service = start(process_arguments(c.program, 2));
    EXPECT_EQ(service.wait_exit(15000), c.code);
  }
  EXPECT_TRUE(trace_has("Could not start any scan engine"));
}

TEST_F(CtlProcessModeTest, InstancesArgumentIsKeptWithinOneTo25) {
  // Workers that record their start and end at once: the service then fails its start, having
  // tried every slot.
  std::string path = base_ + "/" + qf::names::kMcAfeeWorker;
  std::filesystem::remove(path);
  std::ofstream(path) << "#!/bin/sh\necho \"$1\" >> \"" << root_ << "/starts\"\n";
  std::filesystem::permissions(path, std::filesystem::perms::owner_all);
  write_config();
  create_client_semaphores(hash_);
  start_heartbeats(hash_);
  struct Case {
    const char* argument;
    size_t workers;
    const char* warning;
  } cases[] = {{"0", 1, "Bad value 0 for number of instances, using 1"},
               {"40", 25, "Bad value 40 for number of instances, using 25"},
               {"0x3", 3, nullptr}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.argument);
    std::filesystem::remove(root_ + "/starts");
    std::vector<std::string> argv = process_arguments("mcafee-service", 1);
    argv[1] = c.argument;
    EXPECT_EQ(start(argv).wait_exit(20000), 1);
    std::istringstream starts(read_file(root_ + "/starts"));
    // Every slot from 1 to the number of workers started once; on a busy machine their shells may
    // write in another order.
    std::multiset<int> slots;
    for (std::string line; std::getline(starts, line);) slots.insert(std::atoi(line.c_str()));
    std::multiset<int> expected;
    for (size_t n = 1; n <= c.workers; ++n) expected.insert(static_cast<int>(n));
    EXPECT_EQ(slots, expected);
    if (c.warning != nullptr) {
      EXPECT_TRUE(trace_has(c.warning));
    }
  }
}

TEST_F(CtlProcessModeTest, StartUpFailuresPerProgram) {
  write_config();
  // Without the semaphores vsa-core creates (no client started this service).
  struct Case {
    const char* program;
    int code;
  } no_client[] = {{"mcafee-service", 1}, {"sophos-service", 255}, {"icap-service", 255}};
  for (const Case& c : no_client) {
    SCOPED_TRACE(c.program);
    EXPECT_EQ(start(process_arguments(c.program, 1)).wait_exit(10000), c.code);
  }
  EXPECT_EQ(lock_probe(hash_), 0) << "a failed start leaves no lock held";

  // Without the worker program: mcafee-service looks for it first, sophos-service finds out when
  // no worker starts.
  create_client_semaphores(hash_);
  start_heartbeats(hash_);
  for (const char* worker : {qf::names::kMcAfeeWorker, qf::names::kSophosWorker}) {
    std::filesystem::remove(base_ + "/" + worker);
  }
  EXPECT_EQ(start(process_arguments("mcafee-service", 1)).wait_exit(10000), 1);
  EXPECT_TRUE(trace_has("Could not find SEA process at " + base_ + "/mcafee-worker. Terminating"));
  EXPECT_EQ(start(process_arguments("sophos-service", 1)).wait_exit(10000), 255);
  EXPECT_TRUE(trace_has("Could not start any scan engine"));
}

TEST_F(CtlProcessModeTest, ChangedConfigurationReopensTheTrace) {
  write_config();
  std::string config = read_file(install_ + "/" + qf::names::kConfigFile);
  std::string quiet = config;
  quiet.replace(quiet.find("TRACELEVEL = 7"), 14, "TRACELEVEL = 4");
  std::ofstream(install_ + "/" + qf::names::kConfigFile, std::ios::trunc) << quiet;
  // The services and workers watch the base directory's file for changes.
  std::ofstream(base_ + "/" + qf::names::kConfigFile) << "[TRACE]\n";
  start_process_mode("mcafee-service", 1);
  ASSERT_TRUE(wait_for_first_worker(hash_));
  std::this_thread::sleep_for(std::chrono::milliseconds(4000));
  EXPECT_FALSE(trace_has("Entering main loop")) << "a level 7 line while the level is 4";

  std::ofstream(install_ + "/" + qf::names::kConfigFile, std::ios::trunc) << config;
  std::filesystem::last_write_time(base_ + "/" + qf::names::kConfigFile,
                                   std::filesystem::file_time_type::clock::now() + std::chrono::seconds(5));
  EXPECT_TRUE(wait_until([&] { return trace_has("IN-OPERATION TRACE ACTIVATION"); }, 30000));
  ASSERT_TRUE(scan("doc", "x", 2).answered);
  EXPECT_TRUE(wait_until(
      [&] { return read_file(install_ + "/trace_SEA.log").find("IN-OPERATION TRACE ACTIVATION") != std::string::npos; },
      30000))
      << "the worker re-reads its trace settings before its next wait";
}

TEST_F(CtlProcessModeTest, ShutdownRequestStopsTheWorkersAndIsAnsweredOk) {
  write_config();
  qf::testing::ChildProcess& service = start_process_mode("mcafee-service", 3);
  ASSERT_TRUE(wait_for_first_worker(hash_));
  ASSERT_TRUE(wait_until([&] { return running_workers() == 3; }, 10000));
  EXPECT_EQ(lock_probe(hash_), 1);

  CtlControlMessage unknown{0, 7, 9};
  std::string reply = control(std::string(reinterpret_cast<const char*>(&unknown), sizeof unknown));
  ASSERT_EQ(reply.size(), sizeof(CtlControlReply));
  CtlControlReply r;
  std::memcpy(&r, reply.data(), sizeof r);
  EXPECT_EQ(r.mtype, 9u + 0x8002u);
  EXPECT_EQ(r.rc, -1);
  EXPECT_STREQ(r.text, "Unknown message action 7 received");
  EXPECT_EQ(running_workers(), 3);

  CtlControlMessage shutdown{0, CTL_SHUTDOWN, 5};
  reply = control(std::string(reinterpret_cast<const char*>(&shutdown), sizeof shutdown));
  ASSERT_EQ(reply.size(), sizeof(CtlControlReply));
  std::memcpy(&r, reply.data(), sizeof r);
  EXPECT_EQ(r.mtype, 0x8007u);
  EXPECT_EQ(r.rc, 0);
  EXPECT_STREQ(r.text, "OK");
  EXPECT_TRUE(wait_until([&] { return running_workers() == 0; }, 30000));

  std::this_thread::sleep_for(std::chrono::milliseconds(4500));
  EXPECT_EQ(started_workers().size(), 3u) << "no worker is started again";
  EXPECT_TRUE(running(service.pid())) << "the service itself runs on";
  EXPECT_EQ(lock_probe(hash_), -1) << "mcafee-service gives up its lock file";
}

TEST_F(CtlProcessModeTest, EndsWhenNoClientIsLeft) {
  write_config();
  qf::testing::ChildProcess& service = start_process_mode("mcafee-service", 2);
  ASSERT_TRUE(wait_for_first_worker(hash_));
  ASSERT_TRUE(wait_until([&] { return trace_has("Entering main loop"); }, 15000));
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  EXPECT_TRUE(running(service.pid())) << "alive while the client sends heartbeats";

  stop_heartbeats();
  auto stopped = std::chrono::steady_clock::now();
  // It counts the heartbeats every two seconds: a pass or two, and its end.
  EXPECT_EQ(service.wait_exit(30000), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - stopped, std::chrono::seconds(15));
  EXPECT_TRUE(trace_has("No more VSAs alive. Shutting down"));
  EXPECT_EQ(lock_probe(hash_), -1);
  EXPECT_EQ(read_file(temp_ + "/.qfvsa_ctlpid_" + hash_), std::to_string(service.pid()));
  // The service ended its workers before it ended itself.
  EXPECT_EQ(running_workers(), 0);
}

TEST_F(CtlProcessModeTest, SecondInstanceForTheSameConfigurationEndsWith1) {
  write_config();
  qf::testing::ChildProcess& first = start_process_mode("sophos-service", 1);
  ASSERT_TRUE(wait_until([&] { return lock_probe(hash_) == 1; }, 10000));
  qf::testing::ChildProcess& second = start(process_arguments("sophos-service", 1));
  EXPECT_EQ(second.wait_exit(10000), 1);
  EXPECT_TRUE(running(first.pid()));
  EXPECT_EQ(lock_probe(hash_), 1);
  EXPECT_TRUE(trace_has("Could not lock PID file. Another identical CTL must be running"));
}

TEST_F(CtlProcessModeTest, QueueThatCannotBeBoundEndsTheServiceWithTheAlert) {
  // The alert script records its arguments.
  std::string alert = base_ + "/custom_alerts/alert.sh";
  std::ofstream(alert) << "#!/bin/sh\necho \"$1|$2\" >> \"" << root_ << "/alerts\"\n";
  std::filesystem::permissions(alert, std::filesystem::perms::owner_all);
  write_config("[SCRIPTS]\nON_SHUTDOWN = alert.sh\n");
  create_client_semaphores(hash_);
  start_heartbeats(hash_);

  struct Case {
    int taken_port;
    const char* alert;
  } cases[] = {{scan_port(), "MCAF|Error: no message broker"}, {control_port(), "MCAF|Error: no controlQ connection"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.alert);
    std::filesystem::remove(root_ + "/alerts");
    zsock_t* squatter = zsock_new_rep(("tcp://127.0.0.1:" + std::to_string(c.taken_port)).c_str());
    ASSERT_NE(squatter, nullptr);
    qf::testing::ChildProcess& service = start(process_arguments("mcafee-service", 1));
    EXPECT_EQ(service.wait_exit(10000), 255);
    EXPECT_EQ(read_file(root_ + "/alerts"), std::string(c.alert) + "\n");
    zsock_destroy(&squatter);
  }
  EXPECT_EQ(started_workers().size(), 0u) << "no worker is started by a service without its queues";
}

TEST_F(CtlProcessModeTest, UnusableBaseDirectoryEndsTheStartAndTellsTheWaitingClients) {
  write_config();
  cwd_ = root_ + "/cwd";
  std::filesystem::create_directories(cwd_);
  std::ofstream(root_ + "/file") << "not a directory";
  struct Case {
    const char* program;
    std::string base;
    const char* problem;
  } cases[] = {
      {"mcafee-service", "", "is empty"},
      {"icap-service", root_ + "/missing", "does not exist"},
      {"sophos-service", root_ + "/file", "is not a directory"},
      {"mcafee-service", "/", "is the root directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.program) + " " + c.base);
    std::vector<std::string> argv = process_arguments(c.program, 1);
    argv[2] = c.base;
    EXPECT_EQ(start(argv).wait_exit(10000), 255);
    // The first error line of the start, which the client waiting for the first worker reads.
    EXPECT_EQ(read_file(temp_ + "/.qfvsa_ctlerr_" + hash_),
              "Base directory \"" + c.base + "\" " + c.problem + ". Terminating\n");
    EXPECT_EQ(entries(cwd_), std::set<std::string>{});
    EXPECT_EQ(entries(temp_), std::set<std::string>{".qfvsa_ctlerr_" + hash_}) << "no PID or lock file";
    EXPECT_FALSE(std::filesystem::exists(base_ + "/keys"));
  }
  // Without a temporary directory the instance's files would land in the working directory.
  std::vector<std::string> no_temp = process_arguments("mcafee-service", 1);
  no_temp[4] = "";
  capture_stderr_ = true;
  qf::testing::ChildProcess& service = start(no_temp);
  EXPECT_EQ(all_output(service), "Invalid parameter TempPath\n");
  EXPECT_EQ(service.wait_exit(10000), 255);
  EXPECT_EQ(entries(cwd_), std::set<std::string>{});
  EXPECT_TRUE(started_workers().empty());
}

TEST_F(CtlProcessModeTest, CommandLineErrors) {
  write_config();
  std::vector<std::string> seven = process_arguments("mcafee-service", 1);
  seven.pop_back();
  std::vector<std::string> long_base = process_arguments("mcafee-service", 1);
  long_base[2] = std::string(260, 'b');
  std::vector<std::string> long_temp = process_arguments("sophos-service", 1);
  long_temp[4] = std::string(260, 't');
  for (const auto& argv : {seven, long_base, long_temp}) {
    EXPECT_EQ(start(argv).wait_exit(10000), 255);
  }
}

}  // namespace
}  // namespace ctltest
