// Fixture of the control-service integration tests. Each test gets its own installation
// directory (registry file, configuration, trace), base directory (the test worker linked under
// the worker names), temporary directory, configuration hash and loopback ports, so tests run in
// parallel. The fixture plays vsa-core's part: it creates the semaphores a process-mode service
// only opens, feeds the heartbeat file, and sends scans through the request client. Every process
// it starts is stopped by its process id at the end.
#pragma once

#include <czmq.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <netinet/in.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"
#include "free_ports.h"
#include "shm_leftovers.h"
#include "platform/filelock.h"
#include "platform/names.h"
#include "platform/process.h"
#include "platform/system.h"
#include "runtime/curve.h"
#include "runtime/semaphore.h"
#include "runtime/wire.h"
#include "runtime/zmqclient.h"

namespace ctltest {

inline const int kQuietCzmq = (qfzmq_init(), 0);

// Whether a process runs (exists and is no zombie).
inline bool running(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(in, line)) return false;
  size_t close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z';
}

template <typename Predicate>
bool wait_until(Predicate p, int timeout_ms) {
  int64_t until = qf::platform::monotonic_ms() + timeout_ms;
  while (!p()) {
    if (qf::platform::monotonic_ms() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

inline std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

using qf::testing::free_port_block;

// The names in a directory (none when it does not exist).
inline std::set<std::string> entries(const std::string& dir) {
  std::set<std::string> names;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) names.insert(e.path().filename().string());
  return names;
}

// Everything a program said on its output until it ended, one line after another.
inline std::string all_output(qf::testing::ChildProcess& child, int timeout_ms = 10000) {
  std::string out;
  for (std::string line = child.read_line(timeout_ms); !line.empty(); line = child.read_line(timeout_ms)) {
    out += line + "\n";
  }
  return out;
}

struct ScanAnswer {
  bool answered = false;
  SeaReply reply{};
};

class ServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char dir[] = "/tmp/qf_ctlXXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    root_ = dir;
    install_ = root_ + "/install";
    base_ = root_ + "/base";
    temp_ = root_ + "/temp";
    markers_ = root_ + "/markers";
    for (const std::string& d : {install_, base_, temp_, markers_, base_ + "/custom_alerts"}) {
      std::filesystem::create_directories(d);
    }
    std::ofstream(install_ + "/registry.ini") << "[" << qf::names::kProductRegistryKey << "]\nInstall_Dir=" << install_
                                              << "\n";
    for (const char* worker : {qf::names::kIcapWorker, qf::names::kMcAfeeWorker, qf::names::kSophosWorker}) {
      std::filesystem::create_symlink(qf::testing::test_program("test-worker"), base_ + "/" + worker);
    }
    // 30 hexadecimal digits, like a configuration hash, and unique to this test.
    char hash[31];
    std::snprintf(hash, sizeof hash, "%08x%08x%014llx", static_cast<unsigned>(getpid()),
                  static_cast<unsigned>(std::hash<std::string>{}(root_)),
                  static_cast<unsigned long long>(qf::platform::monotonic_ms()));
    hash_ = hash;
    port_ = free_port_block();
    ASSERT_GT(port_, 0);
    write_script("");
  }

  void TearDown() override {
    stop_heartbeats();
    for (auto& s : services_) {
      if (s->process().valid()) s->kill_now();
    }
    services_.clear();
    std::vector<pid_t> killed;
    for (pid_t pid : worker_pids()) {
      if (running(pid) && kill(pid, SIGKILL) == 0) killed.push_back(pid);
    }
    for (const HelperStart& h : helper_starts()) {
      if (running(h.pid) && kill(h.pid, SIGKILL) == 0) killed.push_back(h.pid);
    }
    // Until they have ended they hold what they opened in /dev/shm, which goes below.
    for (int i = 0; i < 200 && std::any_of(killed.begin(), killed.end(), running); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    for (QFSem s : semaphores_) QFsem_close(s);
    std::error_code ec;
    if (!std::getenv("QF_KEEP_TEST_DIRS")) {
      qf::testing::RemoveShmLeftoversOf(root_, 3000);
      std::filesystem::remove_all(root_, ec);
    }
  }

  // --- set-up ---------------------------------------------------------------------------------

  void write_script(const std::string& text) { std::ofstream(base_ + "/script", std::ios::trunc) << text; }

  // The configuration a service reads from the installation directory: `extra` goes into [INIT],
  // `sections` after the others. The updater is off unless the test sets update_server_.
  void write_config(const std::string& extra = "", const std::string& sections = "") {
    std::ofstream out(install_ + "/" + qf::names::kConfigFile, std::ios::trunc);
    out << "[INIT]\nSCAN_QUEUE_PORT = " << scan_port() << "\nWORKER_QUEUE_PORT = " << worker_port()
        << "\nCONTROL_QUEUE_PORT = " << control_port() << "\n"
        << extra << "\n";
    if (!update_server_.empty()) out << "[UPDATE]\nSERVER = " << update_server_ << "\n";
    out << "[TRACE]\nTRACELEVEL = 7\nTRACEFILE = " << install_ << "/trace\n" << sections << "\n";
  }

  // Stand-ins for the updaters and the ePO event sender in the base directory: each notes its
  // process id and arguments in the markers directory, then lives as long as the program that
  // started it (as the real ones do).
  void install_helper_stand_ins() {
    for (const char* helper : {qf::names::kMcAfeeUpdater, qf::names::kSophosUpdater, qf::names::kEpoNotifier}) {
      std::string path = base_ + "/" + helper;
      std::string note = markers_ + "/helper-" + helper + "-$$";
      std::ofstream(path, std::ios::trunc)
          << "#!/bin/sh\n"
          << "{ echo \"$$\"; for a in \"$0\" \"$@\"; do printf '%s\\n' \"$a\"; done; } > \"" << note << ".tmp\"\n"
          << "mv \"" << note << ".tmp\" \"" << note << "\"\n"
          << "parent=$PPID\n"
          << "while kill -0 \"$parent\" 2>/dev/null; do sleep 0.2; done\n";
      std::filesystem::permissions(path, std::filesystem::perms::owner_all);
    }
  }

  // What vsa-core creates before it starts a process-mode service.
  void create_client_semaphores(const std::string& id) {
    semaphores_.push_back(QFsem_open(("qf_heartbeat_" + id).c_str(), QF_O_CREAT, QF_SEM_MODE, 0, 1));
    semaphores_.push_back(QFsem_open(("qf_SEA_" + id).c_str(), QF_O_CREAT, QF_SEM_MODE, 0, 1));
    semaphores_.push_back(QFsem_open(("qf_jobid_" + id).c_str(), QF_O_CREAT, QF_SEM_MODE, 1, 1));
    for (QFSem s : semaphores_) ASSERT_NE(s, nullptr);
    heartbeat_sem_ = semaphores_[semaphores_.size() - 3];
  }

  std::vector<std::string> environment() const {
    std::vector<std::string> env = {"QF_REGISTRY=" + install_ + "/registry.ini",
                                    "QF_TEST_WORKER_SCRIPT=" + base_ + "/script", "QF_TEST_WORKER_DIR=" + markers_};
    env.insert(env.end(), extra_env_.begin(), extra_env_.end());
    return env;
  }

  static std::string program_path(const std::string& program) { return std::string(QF_CTL_BIN_DIR) + "/" + program; }

  // The scan port as vsa-core passes it: "0x%x".
  std::string scan_port_argument() const {
    char text[16];
    std::snprintf(text, sizeof text, "0x%x", static_cast<unsigned>(scan_port()));
    return text;
  }

  std::vector<std::string> process_arguments(const std::string& program, int instances) const {
    return {program_path(program),
            std::to_string(instances),
            base_,
            scan_port_argument(),
            temp_,
            hash_,
            "none",
            std::to_string(getpid()),
            "1000"};
  }

  // Started in cwd_ (the test's own working directory unless set), its standard error read with
  // its output when capture_stderr_ is set.
  qf::testing::ChildProcess& start(const std::vector<std::string>& argv) {
    services_.push_back(std::make_unique<qf::testing::ChildProcess>(argv, environment(), cwd_, capture_stderr_));
    EXPECT_TRUE(services_.back()->started());
    return *services_.back();
  }

  // A process-mode service with its clients' side set up, heartbeats flowing.
  qf::testing::ChildProcess& start_process_mode(const std::string& program, int instances) {
    create_client_semaphores(hash_);
    start_heartbeats(hash_);
    return start(process_arguments(program, instances));
  }

  // --- the client's side ------------------------------------------------------------------------

  void start_heartbeats(const std::string& id) {
    heartbeat_file_ = temp_ + "/.qfvsa_heartbeat_" + id;
    feeding_ = true;
    feeder_ = std::thread([this] {
      while (feeding_) {
        if (QFsem_timedwait(heartbeat_sem_, 2000) == 0) {
          std::ofstream(heartbeat_file_, std::ios::app) << "*";
          QFsem_post(heartbeat_sem_);
        }
        for (int i = 0; i < 10 && feeding_; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
    });
  }
  void stop_heartbeats() {
    feeding_ = false;
    if (feeder_.joinable()) feeder_.join();
  }

  // Waits until the first worker released the worker-ready semaphore, as vsa-core does.
  bool wait_for_first_worker(const std::string& id, int timeout_ms = 15000) {
    QFSem sem = QFsem_open(("qf_SEA_" + id).c_str(), 0, QF_SEM_MODE, 0, 1);
    if (sem == nullptr) return false;
    bool ok = QFsem_timedwait(sem, timeout_ms) == 0;
    if (ok) QFsem_post(sem);
    QFsem_close(sem);
    return ok;
  }

  // One scan request through the request client, as vsa-core sends it.
  ScanAnswer scan(const std::string& object, const std::string& data, uint32_t job, int timeout_ms = 5000,
                  size_t retries = 1) {
    SeaRequest r;
    std::memset(&r, 0, sizeof r);
    r.mtype = SEA_MSG_REQUEST;
    r.action = static_cast<int32_t>(SeaAction::SCAN_BUFFER);
    r.JobID = job;
    r.Len = static_cast<uint32_t>(data.size());
    std::snprintf(r.Object, sizeof r.Object, "%s", object.c_str());
    zmsg_t* msg = zmsg_new();
    zmsg_addmem(msg, &r, sizeof r);
    zmsg_addmem(msg, data.data(), data.size());
    std::string endpoint = "tcp://127.0.0.1:" + std::to_string(scan_port());
    qfzmq_client client{};
    client.endpoint = strdup(endpoint.c_str());
    client.keys_dir = strdup(keys_dir().c_str());
    std::string error;
    client.socket = qf::curve::NewClient(ZMQ_REQ, endpoint, keys_dir(), &error);
    client.timeout_ms = timeout_ms;
    client.retries = retries;
    zframe_t* reply = qfzmq_ppp_send_req_get_rep(&client, msg);
    qfzmq_destroy(&client);
    ScanAnswer answer;
    if (reply != nullptr && zframe_size(reply) == sizeof(SeaReply)) {
      answer.answered = true;
      std::memcpy(&answer.reply, zframe_data(reply), sizeof(SeaReply));
    }
    zframe_destroy(&reply);
    return answer;
  }

  // A detection, then a clean answer, which means something only after it.
  void expect_detection_then_clean(const std::string& infected, const std::string& clean) {
    ScanAnswer found = scan(infected, "x", 1);
    ASSERT_TRUE(found.answered);
    EXPECT_EQ(found.reply.rc, SEA_RC_INFECTED);
    ScanAnswer passed = scan(clean, "x", 2);
    ASSERT_TRUE(passed.answered);
    EXPECT_EQ(passed.reply.rc, SEA_RC_OK);
  }

  // The keys the service created in its base directory.
  std::string keys_dir() const { return qf::curve::KeysDir(base_); }

  // One control request with the installation's client key (`authenticated`) or with none; the
  // reply bytes ("" when none came).
  std::string control(const std::string& request, int timeout_ms = 10000, bool authenticated = true) {
    std::string endpoint = "tcp://127.0.0.1:" + std::to_string(control_port());
    std::string error;
    zsock_t* req = authenticated ? qf::curve::NewClient(ZMQ_REQ, endpoint, keys_dir(), &error)
                                 : zsock_new_req(endpoint.c_str());
    if (req == nullptr) {
      ADD_FAILURE() << "no control socket: " << error;
      return "";
    }
    zsock_set_rcvtimeo(req, timeout_ms);
    zsock_send(req, "b", request.data(), request.size());
    zframe_t* reply = zframe_recv(req);
    std::string out = reply != nullptr ? std::string(reinterpret_cast<const char*>(zframe_data(reply)),
                                                     zframe_size(reply))
                                       : std::string();
    zframe_destroy(&reply);
    zsock_destroy(&req);
    return out;
  }

  // --- what the test looks at ---------------------------------------------------------------------

  // Started workers, from the test worker's markers: (slot, pid) in no particular order.
  std::vector<std::pair<int, pid_t>> started_workers() const {
    std::vector<std::pair<int, pid_t>> out;
    for (const auto& e : std::filesystem::directory_iterator(markers_)) {
      std::string name = e.path().filename().string();
      int slot = 0, pid = 0;
      if (std::sscanf(name.c_str(), "started-%d-%d", &slot, &pid) == 2) out.emplace_back(slot, pid);
    }
    return out;
  }
  // Starts of the helper stand-ins: program, process id and arguments (argv[0] first).
  struct HelperStart {
    std::string program;
    pid_t pid = 0;
    std::vector<std::string> argv;
  };
  std::vector<HelperStart> helper_starts(const std::string& program = "") const {
    std::vector<HelperStart> out;
    std::error_code ec;
    if (!std::filesystem::exists(markers_, ec)) return out;
    for (const auto& e : std::filesystem::directory_iterator(markers_)) {
      std::string name = e.path().filename().string();
      if (name.rfind("helper-", 0) != 0 || name.size() < 4 || name.substr(name.size() - 4) == ".tmp") continue;
      size_t dash = name.rfind('-');
      HelperStart h;
      h.program = name.substr(7, dash - 7);
      if (!program.empty() && h.program != program) continue;
      std::istringstream in(read_file(e.path().string()));
      std::string line;
      std::getline(in, line);
      h.pid = std::atoi(line.c_str());
      while (std::getline(in, line)) h.argv.push_back(line);
      out.push_back(h);
    }
    return out;
  }

  std::vector<pid_t> worker_pids() const {
    std::vector<pid_t> pids;
    std::error_code ec;
    if (!std::filesystem::exists(markers_, ec)) return pids;
    for (auto& [slot, pid] : started_workers()) pids.push_back(pid);
    return pids;
  }
  int running_workers() const {
    int n = 0;
    for (pid_t pid : worker_pids()) n += running(pid);
    return n;
  }
  std::string marker(int slot, pid_t pid) const {
    return read_file(markers_ + "/started-" + std::to_string(slot) + "-" + std::to_string(pid));
  }
  std::string trace() const { return read_file(install_ + "/trace_CTL.log"); }
  bool trace_has(const std::string& text) const { return trace().find(text) != std::string::npos; }
  // 1 when the lock file says the service runs, 0 when not, -1 when there is no lock file.
  int lock_probe(const std::string& id) const {
    return qf::platform::ofd_probe((temp_ + "/.qfvsa_lock_ctlpid_" + id).c_str(), 0, 1,
                                   qf::platform::LockKind::kExclusive);
  }

  int scan_port() const { return port_; }
  int worker_port() const { return port_ + 1; }
  int control_port() const { return port_ + 2; }

  std::string root_, install_, base_, temp_, markers_, hash_;
  std::string cwd_;
  bool capture_stderr_ = false;
  std::string update_server_ = "NOUPDATE";
  std::vector<std::string> extra_env_;
  int port_ = 0;
  std::vector<QFSem> semaphores_;
  QFSem heartbeat_sem_ = nullptr;
  std::string heartbeat_file_;
  std::atomic<bool> feeding_{false};
  std::thread feeder_;
  std::vector<std::unique_ptr<qf::testing::ChildProcess>> services_;
};

}  // namespace ctltest
