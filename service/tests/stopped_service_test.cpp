// A control service takes everything it started with it when it ends: its workers, its updater and
// its ePO event sender end within seconds, whatever they are doing then (a worker in the middle of
// a long scan, the updater waiting on an update server that accepted its connection and never
// answers, an event sender that ignores SIGTERM), whether the service was stopped in order or
// killed. The updater is the real program; test workers play the engines.
#include <poll.h>

#include "runtime/epologwriter.h"
#include "service_fixture.h"

namespace ctltest {
namespace {

// An update server that accepts every connection and never says a word. Connections are held
// open until it is destroyed.
class SilentServer {
 public:
  SilentServer() {
    fd_ = qf::testing::loopback_listener(&port_);
    if (fd_ < 0) return;
    thread_ = std::thread([this] { Accept(); });
  }
  ~SilentServer() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    for (int fd : accepted_) close(fd);
    if (fd_ >= 0) close(fd_);
  }
  int port() const { return port_; }
  int connections() const { return connections_.load(); }

 private:
  void Accept() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 100) <= 0) continue;
      const int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      accepted_.push_back(c);
      ++connections_;
    }
  }

  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> connections_{0};
  std::vector<int> accepted_;  // the accepting thread's alone until it has been joined
  std::thread thread_;
};

// Whether a process runs: it exists and is no zombie.
bool alive(pid_t pid) { return qf::platform::parent_of(pid) != 0; }

// The processes whose parent is `parent`.
std::vector<pid_t> children_of(pid_t parent) {
  std::vector<pid_t> out;
  for (const std::string& name : entries("/proc")) {
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const pid_t pid = static_cast<pid_t>(std::stol(name));
    if (qf::platform::parent_of(pid) == parent) out.push_back(pid);
  }
  return out;
}

// The program name the system records for a process ("" when it has gone).
std::string command_of(pid_t pid) {
  std::string name = read_file("/proc/" + std::to_string(pid) + "/comm");
  if (!name.empty() && name.back() == '\n') name.pop_back();
  return name;
}

class CtlStoppedServiceTest : public ServiceTest {
 protected:
  void SetUp() override {
    ServiceTest::SetUp();
    std::filesystem::create_directories(base_ + "/mcafee");
    std::filesystem::create_symlink(QF_MCAFEE_UPDATER_PATH, base_ + "/" + qf::names::kMcAfeeUpdater);
    // An ePO event sender that neither looks at its parent nor lets SIGTERM end it.
    const std::string notifier = base_ + "/" + qf::names::kEpoNotifier;
    std::ofstream(notifier, std::ios::trunc) << "#!/bin/sh\ntrap '' TERM\nexec sleep 100000\n";
    std::filesystem::permissions(notifier, std::filesystem::perms::owner_all);
    // A scan of this name keeps its worker busy far longer than any test runs.
    write_script("scan slow* delay 600000 clean\n");
  }
  void TearDown() override {
    for (pid_t pid : started_) {
      if (alive(pid)) kill(pid, SIGKILL);
    }
    QFsem_close(epo_semaphore_);
    ServiceTest::TearDown();
  }

  std::vector<pid_t> started_;  // every program the services started, stopped by id at the end
  QFSem epo_semaphore_ = nullptr;
};

TEST_F(CtlStoppedServiceTest, NothingItStartedOutlivesTheService) {
  struct Case {
    const char* how;
    bool service_mode;
    int signal;
  } cases[] = {
      {"service mode, stopped", true, SIGTERM},
      {"process mode, killed", false, SIGKILL},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.how);
    std::filesystem::remove_all(markers_);
    std::filesystem::create_directories(markers_);
    SilentServer server;
    ASSERT_GT(server.port(), 0);
    update_server_ = "127.0.0.1:" + std::to_string(server.port());
    const std::string sections = "[EPO]\nEPOLOG = 1\n";
    qf::testing::ChildProcess* service = nullptr;
    if (c.service_mode) {
      write_config("INITDIRECTORY = " + base_ + "\nINITTEMP_PATH = " + temp_ + "\nINITENGINES = MCAFEE;2\n", sections);
      service = &start({program_path("mcafee-service")});
    } else {
      // What vsa-core creates in process mode when its ePO log is on.
      if (epo_semaphore_ == nullptr) epo_semaphore_ = QFsem_open(EPO_LOG_SEMAPHORE, QF_O_CREAT, QF_SEM_MODE, 1, 1);
      ASSERT_NE(epo_semaphore_, nullptr);
      write_config("", sections);
      service = &start_process_mode("mcafee-service", 2);
    }
    const pid_t service_pid = service->pid();

    // One worker busy with a scan, the updater inside its first check (it waits 10 to 39 s
    // before it), the event sender running.
    ASSERT_TRUE(wait_until([&] { return running_workers() == 2; }, 30000)) << trace();
    EXPECT_FALSE(scan("slow.txt", "x", 1, 1000, 1).answered);
    ASSERT_TRUE(wait_until(
        [&] {
          for (pid_t pid : worker_pids()) {
            if (std::filesystem::exists(markers_ + "/busy-" + std::to_string(pid))) return true;
          }
          return false;
        },
        30000));
    ASSERT_TRUE(wait_until([&] { return server.connections() > 0; }, 120000))
        << read_file(install_ + "/trace_UPD.log");
    std::vector<pid_t> children = children_of(service_pid);
    started_.insert(started_.end(), children.begin(), children.end());
    std::multiset<std::string> programs;
    for (pid_t pid : children) programs.insert(command_of(pid));
    EXPECT_EQ(programs, (std::multiset<std::string>{qf::names::kMcAfeeUpdater, qf::names::kMcAfeeWorker,
                                                    qf::names::kMcAfeeWorker, "sleep"}))
        << "the workers, the updater and the event sender";

    ASSERT_TRUE(service->process().signal(c.signal));
    const int code = service->wait_exit(30000);
    EXPECT_EQ(code, c.signal == SIGKILL ? 128 + SIGKILL : 0);
    stop_heartbeats();
    if (c.signal == SIGTERM) {
      // An orderly stop ends them all before the service itself has ended.
      for (pid_t pid : children) EXPECT_FALSE(alive(pid)) << pid << " " << command_of(pid);
      EXPECT_TRUE(trace_has("Ending mcafee-updater with PID "));
    }
    EXPECT_TRUE(wait_until(
        [&] {
          for (pid_t pid : children) {
            if (alive(pid)) return false;
          }
          return true;
        },
        10000))
        << "left running after the service's end";
    // The updater's instance lock went with it.
    for (const std::string& name : entries(temp_)) {
      if (name.rfind(std::string(".qfvsa_lock_") + qf::names::kMcAfeeUpdater, 0) != 0) continue;
      EXPECT_EQ(qf::platform::ofd_probe((temp_ + "/" + name).c_str(), 0, 0, qf::platform::LockKind::kExclusive), 0)
          << name;
    }
  }
}

}  // namespace
}  // namespace ctltest
