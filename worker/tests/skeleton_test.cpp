// The worker skeleton, run as the test worker under each program's name against a fake broker:
// start-up and its failures, the INIT and scan replies, test mode, the worker-ready semaphore, and
// the watcher that ends a worker on an update or when its parent dies.
#include <czmq.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"
#include "platform/names.h"
#include "platform/process.h"
#include "platform/system.h"
#include "runtime/semaphore.h"
#include "runtime/wire.h"
#include "worker/install_time.h"
#include "worker/program.h"
#include "shm_leftovers.h"

namespace {

const int kQuietCzmq = (zsys_handler_set(nullptr), 0);

const std::string kReady(1, static_cast<char>(PPP_READY));
const std::string kClient("\0\x80\x00\x41\xa8", 5);
constexpr uint32_t kTimestamp = 1700000000;  // 2023-11-14 22:13:20 UTC

std::vector<std::string> parts_of(zmsg_t* msg) {
  std::vector<std::string> parts;
  for (zframe_t* f = zmsg_first(msg); f != nullptr; f = zmsg_next(msg)) {
    parts.emplace_back(reinterpret_cast<const char*>(zframe_data(f)), zframe_size(f));
  }
  return parts;
}

// Whether a process runs: it exists and is no zombie waiting for a parent that may never reap it.
bool running(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(in, line)) return false;
  size_t close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z';
}

template <typename Record>
Record record_of(const std::string& bytes) {
  Record r;
  std::memset(&r, 0, sizeof r);
  std::memcpy(&r, bytes.data(), std::min(bytes.size(), sizeof r));
  return r;
}

std::string scan_request(int32_t action, uint32_t job, const std::string& object, uint32_t len) {
  SeaRequest r;
  std::memset(&r, 0, sizeof r);
  r.mtype = SEA_MSG_REQUEST;
  r.action = action;
  r.JobID = job;
  r.Len = len;
  std::snprintf(r.Object, sizeof r.Object, "%s", object.c_str());
  std::snprintf(r.SID, sizeof r.SID, "QF1");
  return std::string(reinterpret_cast<const char*>(&r), sizeof r);
}

class SeaSkeletonTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char dir[] = "/tmp/qf_seaXXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    base_ = dir;
    for (const char* engine : {"mcafee", "sophos"}) {
      std::filesystem::create_directory(base_ + "/" + engine);
    }
    for (const SeaProgram* p : {&kSeaMcAfeeWorker, &kSeaSophosWorker, &kSeaIcapWorker}) {
      std::filesystem::create_symlink(qf::testing::test_program("test-worker"), base_ + "/" + p->name);
    }
    std::ofstream(base_ + "/script") << "init Scripted-Engine 4.2 17.1 1234\n"
                                     << "scan eicar* infected QF-Test-Signature\n"
                                     << "scan broken* error 5 engine trouble\n";
    hash_ = qf::testing::unique_name("seatest");
    ready_sem_ = QFsem_open(("qf_SEA_" + hash_).c_str(), QF_O_CREAT, QF_SEM_MODE, 0, 1);
    ASSERT_NE(ready_sem_, nullptr);
    router_ = zsock_new_router("tcp://127.0.0.1:*");
    char* ep = zsock_last_endpoint(router_);
    endpoint_ = ep;
    zstr_free(&ep);
  }
  void TearDown() override {
    workers_.clear();
    zsock_destroy(&router_);
    QFsem_close(ready_sem_);
    qf::testing::RemoveShmLeftoversOf(base_);
    std::filesystem::remove_all(base_);
  }

  // The worker's arguments in the order its program reads them.
  std::vector<std::string> arguments(const SeaProgram& p, int number, const std::string& hash) const {
    std::vector<std::string> argv(static_cast<size_t>(std::max(6, p.arg_parent_pid) + 1));
    argv[0] = base_ + "/" + p.name;
    argv[1] = std::to_string(number);
    argv[2] = base_;
    argv[static_cast<size_t>(p.arg_endpoint)] = endpoint_;
    argv[static_cast<size_t>(p.arg_confighash)] = hash;
    argv[static_cast<size_t>(p.arg_parent_pid)] = std::to_string(getpid());
    if (p.arg_timestamp > 0) argv[static_cast<size_t>(p.arg_timestamp)] = std::to_string(kTimestamp);
    if (p.arg_servers > 0) argv[static_cast<size_t>(p.arg_servers)] = "icap://127.0.0.1/none";
    if (p.arg_epolog > 0) argv[static_cast<size_t>(p.arg_epolog)] = "0";
    return argv;
  }

  qf::testing::ChildProcess& start(const std::vector<std::string>& argv) {
    workers_.push_back(std::make_unique<qf::testing::ChildProcess>(
        argv, std::vector<std::string>{"QF_TEST_WORKER_SCRIPT=" + base_ + "/script", "QF_TEST_WORKER_DIR=" + base_,
                                       "QF_REGISTRY=" + base_ + "/no-registry.ini"}));
    return *workers_.back();
  }

  // Next message from a worker: its identity and the rest.
  std::vector<std::string> receive(int timeout_ms = 30000) {
    zsock_set_rcvtimeo(router_, timeout_ms);
    zmsg_t* msg = zmsg_recv(router_);
    if (msg == nullptr) return {};
    std::vector<std::string> parts = parts_of(msg);
    zmsg_destroy(&msg);
    return parts;
  }

  // The next message that is not a heartbeat.
  std::vector<std::string> receive_no_heartbeat(int timeout_ms = 30000) {
    for (;;) {
      std::vector<std::string> m = receive(timeout_ms);
      if (!(m.size() == 2 && m[1] == std::string(1, static_cast<char>(PPP_HEARTBEAT)))) return m;
    }
  }

  // Sends a request as the broker hands it on, returns the reply record (and checks the READY
  // that follows every reply).
  std::string ask(const std::string& worker, const std::string& record, const std::string* data) {
    zmsg_t* msg = zmsg_new();
    for (const std::string& p : {worker, std::string(), kClient, std::string(), record}) {
      zmsg_addmem(msg, p.data(), p.size());
    }
    if (data != nullptr) zmsg_addmem(msg, data->data(), data->size());
    EXPECT_EQ(zmsg_send(&msg, router_), 0);
    std::vector<std::string> reply = receive_no_heartbeat();
    EXPECT_EQ(reply.size(), 4u);
    if (reply.size() != 4u) return {};
    EXPECT_EQ(reply[1], kClient);
    EXPECT_EQ(reply[2], "");
    std::vector<std::string> ready = receive_no_heartbeat();
    EXPECT_EQ(ready.size() == 2u ? ready[1] : "", kReady) << "READY follows every reply";
    return reply[3];
  }

  std::string base_, hash_, endpoint_;
  QFSem ready_sem_ = nullptr;
  zsock_t* router_ = nullptr;
  std::vector<std::unique_ptr<qf::testing::ChildProcess>> workers_;
};

TEST_F(SeaSkeletonTest, ServesInitScanAndUnknownRequests) {
  for (const SeaProgram* p : {&kSeaMcAfeeWorker, &kSeaSophosWorker, &kSeaIcapWorker}) {
    SCOPED_TRACE(p->name);
    qf::testing::ChildProcess& worker = start(arguments(*p, 1, hash_));
    std::vector<std::string> hello = receive_no_heartbeat();
    ASSERT_EQ(hello.size(), 2u);
    EXPECT_EQ(hello[1], kReady);
    const std::string id = hello[0];
    EXPECT_EQ(QFsem_timedwait(ready_sem_, 0), 0) << "the worker released the worker-ready semaphore";

    std::string init(SEA_INIT_REQUEST_SIZE, '\0');
    std::string answer = ask(id, init, nullptr);
    ASSERT_EQ(answer.size(), sizeof(SeaInitReply));
    SeaInitReply ir = record_of<SeaInitReply>(answer);
    EXPECT_EQ(ir.mtype, 0x8002u);
    EXPECT_EQ(ir.action, 0);
    EXPECT_EQ(ir.status, 0);
    EXPECT_STREQ(ir.EngineName, "Scripted-Engine");
    EXPECT_STREQ(ir.EngineVersion, "4.2");
    EXPECT_EQ(ir.signatures, 1234u);
    SeaTime expected = p->install_time_from_timestamp ? SeaTime{13, 22, 14, 11, 2023} : SeaBuildTime();
    EXPECT_EQ(ir.year, expected.year);
    EXPECT_EQ(ir.month, expected.month);
    EXPECT_EQ(ir.day, expected.day);
    EXPECT_EQ(ir.hour, expected.hour);
    EXPECT_EQ(ir.minute, expected.minute);

    std::string data = "0123456789";
    struct Case {
      const char* what;
      int32_t action;
      std::string object;
      uint32_t len;
      bool with_data;
      int32_t rc;
      const char* text;
      const char* virus;
    } cases[] = {
        {"infected", 6, "eicar.com", 10, true, SEA_RC_INFECTED, "eicar.com 10", "QF-Test-Signature"},
        {"clean, Len beyond the data", 6, "report.pdf", 100, true, SEA_RC_OK, "report.pdf 10", ""},
        {"clean, Len within the data", 7, "report.pdf", 4, true, SEA_RC_OK, "report.pdf 4", ""},
        {"engine error", 6, "broken.doc", 10, true, 5, "broken.doc 10 engine trouble", ""},
        {"no data frame", 6, "eicar.com", 10, false, SEA_RC_SCAN_FAILED, "Failed to read scandata from ZMQ", ""},
        {"unknown action", 4, "eicar.com", 10, true, SEA_RC_SCAN_FAILED, p->unknown_action_text, ""},
    };
    uint32_t job = 0x41;
    for (const Case& c : cases) {
      SCOPED_TRACE(c.what);
      std::string reply_bytes = ask(id, scan_request(c.action, job, c.object, c.len), c.with_data ? &data : nullptr);
      ASSERT_EQ(reply_bytes.size(), sizeof(SeaReply));
      SeaReply r = record_of<SeaReply>(reply_bytes);
      EXPECT_EQ(r.mtype, job + 0x8002u);
      EXPECT_EQ(r.rc, c.rc);
      EXPECT_STREQ(r.text, c.text);
      EXPECT_STREQ(r.virusname, c.virus);
      if (c.action == 4) {
        EXPECT_EQ(r.detection, p->unknown_action_detection_7 ? 7u : 0u);
      }
      ++job;
    }

    // A request frame longer than the worker's buffer, and one too short for its fields.
    std::string long_frame = scan_request(6, 9, "long.bin", 10) + std::string(4000, 'x');
    EXPECT_EQ(record_of<SeaReply>(ask(id, long_frame, &data)).rc, SEA_RC_OK);
    EXPECT_EQ(ask(id, std::string(10, '\0'), nullptr).size(), sizeof(SeaInitReply)) << "reads as an INIT request";
    worker.kill_now();
  }
}

TEST_F(SeaSkeletonTest, TestModeEndsAfterReadyAndLeavesTheSemaphore) {
  for (const SeaProgram* p : {&kSeaMcAfeeWorker, &kSeaSophosWorker}) {
    SCOPED_TRACE(p->name);
    std::string details = base_ + "/" + p->engine_dir + "/EngineDetails";
    std::filesystem::remove(details);
    qf::testing::ChildProcess& worker = start(arguments(*p, 0, hash_));
    std::vector<std::string> hello = receive_no_heartbeat();
    ASSERT_EQ(hello.size(), 2u);
    EXPECT_EQ(hello[1], kReady);
    EXPECT_EQ(worker.wait_exit(30000), 0);
    EXPECT_EQ(QFsem_timedwait(ready_sem_, 0), -1) << "test mode does not signal vsa-core";
    std::ifstream in(details, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    EXPECT_EQ(text.str(), "Engine Details:\r\r\nVersion: 1.0\r\r\n\r\r\n") << "written as a text stream";
  }
}

// A binding whose bring-up fails without noting why still leaves its service a cause: the worker
// ends with the binding's code, and the start-failure file its service named holds one line.
TEST_F(SeaSkeletonTest, AFailedBringUpAlwaysLeavesACause) {
  std::ofstream(base_ + "/script", std::ios::app) << "slot 1 start exit 3\n";
  const std::string file = base_ + "/start-failure";
  workers_.push_back(std::make_unique<qf::testing::ChildProcess>(
      arguments(kSeaMcAfeeWorker, 1, hash_),
      std::vector<std::string>{"QF_TEST_WORKER_SCRIPT=" + base_ + "/script", "QF_TEST_WORKER_DIR=" + base_,
                               "QF_REGISTRY=" + base_ + "/no-registry.ini",
                               std::string(qf::names::kStartFailureEnv) + "=" + file}));
  EXPECT_EQ(workers_.back()->wait_exit(30000), 3);
  std::ifstream in(file, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_EQ(text.str(), std::string(kSeaMcAfeeWorker.name) + ": the engine did not start (exit code 3)\n");
}

TEST_F(SeaSkeletonTest, MissingWorkerReadySemaphore) {
  struct Case {
    const SeaProgram* program;
    bool serves;  // else ends with 6
  } cases[] = {{&kSeaMcAfeeWorker, false}, {&kSeaIcapWorker, false}, {&kSeaSophosWorker, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.program->name);
    qf::testing::ChildProcess& worker = start(arguments(*c.program, 1, hash_ + "_none"));
    if (c.serves) {
      std::vector<std::string> hello = receive_no_heartbeat();
      ASSERT_EQ(hello.size(), 2u);
      EXPECT_EQ(hello[1], kReady);
      worker.kill_now();
    } else {
      EXPECT_EQ(worker.wait_exit(30000), 6);
    }
  }
}

TEST_F(SeaSkeletonTest, BadCommandLines) {
  std::vector<std::string> good = arguments(kSeaSophosWorker, 1, hash_);
  struct Case {
    const char* what;
    std::vector<std::string> argv;
  } cases[] = {
      {"no arguments", {good[0]}},
      {"five arguments", {good.begin(), good.begin() + 6}},
      {"base directory too long", {good[0], "1", std::string(261, 'b'), good[3], good[4], good[5], good[6]}},
      // Its files would be made beside the working directory.
      {"base directory empty", {good[0], "1", "", good[3], good[4], good[5], good[6]}},
      {"base directory missing", {good[0], "1", base_ + "/missing", good[3], good[4], good[5], good[6]}},
      {"base directory a file", {good[0], "1", base_ + "/script", good[3], good[4], good[5], good[6]}},
      {"configuration hash too long", {good[0], "1", good[2], good[3], good[4], std::string(129, 'h'), good[6]}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(start(c.argv).wait_exit(30000), 255);
  }
}

TEST_F(SeaSkeletonTest, DeployedUpdateEndsTheWorker) {
  struct Case {
    const char* content;  // what the updater writes into latest_timestamp
    bool ends;
  } cases[] = {{"1700000000", false}, {"1800000000", true}, {"17000", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content);
    std::ofstream(base_ + "/mcafee/latest_timestamp", std::ios::trunc) << std::to_string(kTimestamp);
    qf::testing::ChildProcess& worker = start(arguments(kSeaMcAfeeWorker, 1, hash_));
    ASSERT_EQ(receive_no_heartbeat().size(), 2u);
    std::ofstream(base_ + "/mcafee/latest_timestamp", std::ios::trunc) << c.content;
    if (c.ends) {
      EXPECT_EQ(worker.wait_exit(30000), 0);
    } else {
      EXPECT_EQ(worker.wait_exit(2500), -1) << "the same version keeps the worker running";
      worker.kill_now();
    }
  }
}

// Once a new version is published, no request starts on the old virus data, whatever the phase of
// the watcher's once-a-second look: a scan that was running is answered, but the worker does not
// announce itself ready again; a request that arrives afterwards goes back to its client unserved
// (an empty record, which the client sends again at once). The worker ends with 0 in both cases.
TEST_F(SeaSkeletonTest, NoRequestStartsOnOutdatedVirusData) {
  std::ofstream(base_ + "/script", std::ios::app) << "scan slow* delay 600 clean\n";
  const std::string data = "0123456789";
  const std::string latest = base_ + "/mcafee/latest_timestamp";

  // Published while a scan runs.
  std::ofstream(latest, std::ios::trunc) << std::to_string(kTimestamp);
  qf::testing::ChildProcess& busy = start(arguments(kSeaMcAfeeWorker, 1, hash_));
  std::vector<std::string> hello = receive_no_heartbeat();
  ASSERT_EQ(hello.size(), 2u);
  EXPECT_EQ(record_of<SeaReply>(ask(hello[0], scan_request(6, 1, "first.txt", 10), &data)).rc, SEA_RC_OK)
      << "the same version serves";
  zmsg_t* msg = zmsg_new();
  for (const std::string& p : {hello[0], std::string(), kClient, std::string(), scan_request(6, 2, "slow.txt", 10), data}) {
    zmsg_addmem(msg, p.data(), p.size());
  }
  ASSERT_EQ(zmsg_send(&msg, router_), 0);
  // The test worker marks a slow scan while it runs.
  auto scanning = [&] {
    for (const auto& e : std::filesystem::directory_iterator(base_)) {
      if (e.path().filename().string().rfind("busy-", 0) == 0) return true;
    }
    return false;
  };
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!scanning() && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  ASSERT_TRUE(scanning());
  std::ofstream(latest, std::ios::trunc) << "1800000000";
  std::vector<std::string> reply = receive_no_heartbeat();
  ASSERT_EQ(reply.size(), 4u);
  EXPECT_EQ(record_of<SeaReply>(reply[3]).rc, SEA_RC_OK) << "a running scan is answered";
  EXPECT_EQ(busy.wait_exit(30000), 0);
  EXPECT_TRUE(receive_no_heartbeat(300).empty()) << "no READY after the last reply";

  // Published while the worker waits: the next request is given back. The watcher may end the
  // worker first, in which case the request is not answered at all; it is never scanned.
  std::ofstream(latest, std::ios::trunc) << std::to_string(kTimestamp);
  qf::testing::ChildProcess& idle = start(arguments(kSeaMcAfeeWorker, 1, hash_));
  hello = receive_no_heartbeat();
  ASSERT_EQ(hello.size(), 2u);
  std::ofstream(latest, std::ios::trunc) << "1800000000";
  msg = zmsg_new();
  for (const std::string& p : {hello[0], std::string(), kClient, std::string(), scan_request(6, 3, "eicar.com", 10), data}) {
    zmsg_addmem(msg, p.data(), p.size());
  }
  ASSERT_EQ(zmsg_send(&msg, router_), 0);
  reply = receive_no_heartbeat(2000);
  if (!reply.empty()) {
    ASSERT_EQ(reply.size(), 4u);
    EXPECT_EQ(reply[1], kClient);
    EXPECT_EQ(reply[3], "") << "given back, not scanned on the old data";
    EXPECT_TRUE(receive_no_heartbeat(300).empty()) << "no READY after a given-back request";
  }
  EXPECT_EQ(idle.wait_exit(30000), 0);
}

TEST_F(SeaSkeletonTest, WorkerEndsWhenItsParentDies) {
  for (const SeaProgram* p : {&kSeaMcAfeeWorker, &kSeaIcapWorker}) {
    SCOPED_TRACE(p->name);
    // A parent that starts the worker and ends once the worker has said READY (a worker that finds
    // its parent gone at its start ends before it says anything).
    const std::string may_end = base_ + "/parent-may-end";
    std::vector<std::string> args = arguments(*p, 1, hash_);
    std::string line = "\"$0\" \"$@\" & while [ ! -e '" + may_end + "' ]; do sleep 0.05; done";
    std::vector<std::string> argv = {"/bin/sh", "-c", line};
    argv.insert(argv.end(), args.begin(), args.end());
    qf::testing::ChildProcess& parent = start(argv);
    std::vector<std::string> hello = receive_no_heartbeat();
    std::ofstream(may_end).close();
    ASSERT_EQ(hello.size(), 2u);
    EXPECT_EQ(parent.wait_exit(30000), 0);
    std::filesystem::remove(may_end);
    // The worker is not our child; find it through its start marker.
    pid_t pid = 0;
    for (const auto& entry : std::filesystem::directory_iterator(base_)) {
      std::string name = entry.path().filename().string();
      if (name.rfind("started-1-", 0) == 0) {
        pid = static_cast<pid_t>(std::stoi(name.substr(10)));
        std::filesystem::remove(entry.path());
      }
    }
    ASSERT_GT(pid, 0);
    bool gone = false;
    for (int i = 0; i < 300 && !gone; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      gone = !running(pid);
    }
    EXPECT_TRUE(gone) << "worker " << pid << " outlived its parent";
    if (!gone) kill(pid, SIGKILL);
  }
}

}  // namespace
