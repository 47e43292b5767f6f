// Test stand-in for a control service: keeps the PID file, the exclusively locked lock file and
// the heartbeat count as a control service does, releases the worker-ready semaphore as its first
// worker would, and answers the scan queue itself (INIT and scans) instead of brokering to workers.
//
//   process mode (started by vsa-core):  fake-control-service <workers> <basedir> <0xport> <temppath>
//                                          <confighash> <initservers> <vsapid> <maxvsas>
//   service mode (started by a test):    fake-control-service --service <temppath> <serviceid> <port>
//                                          (ends when its standard input, a pipe from the test, closes)
//
// Behaviour a test can steer through the environment (vsa-core's start passes it on):
//   QF_FAKE_CTL_LOG       file that gets one line "start <pid> <arguments...>" per start
//   QF_FAKE_CTL_NO_READY  set: never release the worker-ready semaphore
//   QF_FAKE_CTL_IP        address of the scan queue (127.0.0.1 unless set)
//   QF_FAKE_CTL_FAIL      text: a failed start-up, after a second; the text goes to the start-up
//                         error file beside the PID file, as the first error line of a real service
// Scan answers: data containing "QF-FAKE-MALWARE" is infected ("QF-Fake-Malware"); data starting
// with "QF-FAKE-RC=<n>;" gets worker result n; anything else is clean. "QF-FAKE-SLOW=<ms>;" at the
// start delays the answer.
#include <czmq.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "platform/filelock.h"
#include "platform/system.h"
#include "runtime/curve.h"
#include "runtime/semaphore.h"
#include "runtime/wire.h"

namespace {

constexpr int kStartDelayMs = 3000;
constexpr int kPassMs = 2000;

struct Options {
  bool serviceMode = false;
  std::string temp, id, base;
  int port = 0;
};

std::string path_in(const std::string& dir, const std::string& name) { return dir + "/" + name; }

void log_start(int argc, char** argv) {
  const char* log = std::getenv("QF_FAKE_CTL_LOG");
  if (!log || !*log) return;
  std::string line = "start " + std::to_string(getpid());
  for (int i = 1; i < argc; ++i) line += std::string(" ") + argv[i];
  line += "\n";
  const int fd = open(log, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return;
  const ssize_t n = write(fd, line.data(), line.size());
  (void)n;
  close(fd);
}

bool write_text(const std::string& path, const std::string& text) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return false;
  const bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  close(fd);
  return ok;
}

// PID file, then the lock file held exclusively for the whole life of the process. Returns the
// lock file's descriptor, or -1 when another instance holds it.
int store_pid(const Options& o) {
  write_text(path_in(o.temp, ".qfvsa_ctlpid_" + o.id), std::to_string(getpid()));
  const std::string lock = path_in(o.temp, ".qfvsa_lock_ctlpid_" + o.id);
  const int fd = open(lock.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return -1;
  if (qf::platform::ofd_lock(fd, 0, 0, qf::platform::LockKind::kExclusive, false) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Number of heartbeats since the last count; the file is emptied.
long count_heartbeats(const std::string& file, QFSem sem) {
  if (QFsem_timedwait(sem, 3000) != 0) return 1;  // a client holds it: somebody is alive
  struct stat st {};
  long count = stat(file.c_str(), &st) == 0 ? static_cast<long>(st.st_size) : 0;
  if (truncate(file.c_str(), 0) != 0) count = 0;
  QFsem_post(sem);
  return count;
}

void answer_init(zsock_t* socket) {
  SeaInitReply reply{};
  reply.mtype = SeaReplyType(0);
  reply.status = 0;
  reply.signatures = 42;
  reply.minute = 8;
  reply.hour = 7;
  reply.day = 6;
  reply.month = 5;
  reply.year = 2024;
  std::snprintf(reply.EngineName, sizeof reply.EngineName, "quillfern fake engine");
  std::snprintf(reply.EngineVersion, sizeof reply.EngineVersion, "7.2.1");
  std::snprintf(reply.DATVersion, sizeof reply.DATVersion, "1234.0");
  zsock_send(socket, "b", &reply, sizeof reply);
}

bool contains(const uint8_t* data, size_t size, const char* needle) {
  const size_t n = std::strlen(needle);
  if (size < n) return false;
  for (size_t i = 0; i + n <= size; ++i) {
    if (std::memcmp(data + i, needle, n) == 0) return true;
  }
  return false;
}

void answer_scan(zsock_t* socket, const SeaRequest& request, zframe_t* data) {
  const uint8_t* bytes = data ? zframe_data(data) : nullptr;
  const size_t size = data ? zframe_size(data) : 0;
  const std::string text(reinterpret_cast<const char*>(bytes ? bytes : reinterpret_cast<const uint8_t*>("")), size);
  if (text.rfind("QF-FAKE-SLOW=", 0) == 0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(std::atoi(text.c_str() + 13)));
  }
  SeaReply reply{};
  reply.mtype = SeaReplyType(request.JobID);
  if (contains(bytes, size, "QF-FAKE-MALWARE")) {
    reply.rc = SEA_RC_INFECTED;
    reply.infections = 1;
    reply.detection = 1;
    reply.category = 3;
    std::snprintf(reply.text, sizeof reply.text, "infected");
    std::snprintf(reply.virusname, sizeof reply.virusname, "QF-Fake-Malware");
  } else if (text.rfind("QF-FAKE-RC=", 0) == 0) {
    reply.rc = std::atoi(text.c_str() + 11);
    std::snprintf(reply.text, sizeof reply.text, "forced result %d", reply.rc);
  } else {
    reply.rc = SEA_RC_OK;
    std::snprintf(reply.text, sizeof reply.text, "clean");
  }
  zsock_send(socket, "b", &reply, sizeof reply);
}

void serve_one(zsock_t* socket) {
  zmsg_t* msg = zmsg_recv(socket);
  if (!msg) return;
  zframe_t* head = zmsg_pop(msg);
  zframe_t* data = zmsg_pop(msg);
  SeaRequest request{};
  if (head) std::memcpy(&request, zframe_data(head), std::min(zframe_size(head), sizeof request));
  if (request.action == static_cast<int32_t>(SeaAction::INIT)) {
    answer_init(socket);
  } else {
    answer_scan(socket, request, data);
  }
  zframe_destroy(&head);
  zframe_destroy(&data);
  zmsg_destroy(&msg);
}

// Whether standard input has reached its end: the test holds the other end of a pipe there.
bool starter_gone() {
  pollfd in{STDIN_FILENO, POLLIN, 0};
  if (poll(&in, 1, 0) != 1) return false;
  if (in.revents & (POLLHUP | POLLERR | POLLNVAL)) return true;
  char byte;
  return read(STDIN_FILENO, &byte, 1) == 0;
}

bool parse(int argc, char** argv, Options* o) {
  if (argc == 5 && std::strcmp(argv[1], "--service") == 0) {
    o->serviceMode = true;
    o->temp = argv[2];
    // The test installations keep their temporary directory inside the base directory.
    o->base = std::string(argv[2]).substr(0, std::string(argv[2]).find_last_of('/'));
    o->id = argv[3];
    o->port = std::atoi(argv[4]);
    return true;
  }
  if (argc < 9) return false;
  o->base = argv[2];
  o->port = static_cast<int>(std::strtol(argv[3], nullptr, 0));
  o->temp = argv[4];
  o->id = argv[5];
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  zsys_handler_set(nullptr);
  Options o;
  if (!parse(argc, argv, &o)) {
    std::fprintf(stderr, "fake-control-service \r\n Not enough arguments. Terminating\n");
    return 255;
  }
  log_start(argc, argv);

  QFSem jobId = QFsem_open(("qf_jobid_" + o.id).c_str(), o.serviceMode ? QF_O_CREAT : 0, QF_SEM_MODE, 1, 1);
  QFSem sea = QFsem_open(("qf_SEA_" + o.id).c_str(), o.serviceMode ? QF_O_CREAT : 0, QF_SEM_MODE, 1, 1);
  if (!jobId || !sea) return 255;
  if (o.serviceMode) write_text(path_in(o.temp, ".qfvsa_jobid_" + o.id), "0");
  // Like the real service: keys created on the first start, before the lock file says that the
  // service runs (a client that finds it running reads them at once).
  const std::string keys = qf::curve::KeysDir(o.base);
  std::string keyError;
  // Keys a test prepared are taken as they are (the server's own are all this fake needs).
  if (access(keys.c_str(), F_OK) != 0 && !qf::curve::EnsureKeys(keys, &keyError)) {
    std::fprintf(stderr, "fake-control-service: %s\n", keyError.c_str());
    return 255;
  }
  const int lockFd = store_pid(o);
  if (lockFd < 0) return 1;  // another instance runs for this id
  if (const char* fail = std::getenv("QF_FAKE_CTL_FAIL"); fail && *fail) {
    std::this_thread::sleep_for(std::chrono::seconds(1));
    write_text(path_in(o.temp, ".qfvsa_ctlerr_" + o.id), std::string(fail) + "\nsecond line\n");
    return 1;
  }

  QFSem heartbeat = nullptr;
  const std::string heartbeatFile = path_in(o.temp, ".qfvsa_heartbeat_" + o.id);
  if (!o.serviceMode) {
    heartbeat = QFsem_open(("qf_heartbeat_" + o.id).c_str(), 0, QF_SEM_MODE, 0, 1);
    if (!heartbeat) return 255;
    if (truncate(heartbeatFile.c_str(), 0) != 0) write_text(heartbeatFile, "");
    QFsem_post(heartbeat);
  }

  // The scan queue is a CURVE server, as the real one is.
  const char* ip = std::getenv("QF_FAKE_CTL_IP");
  zsock_t* socket = qf::curve::NewServer(
      ZMQ_REP, "tcp://" + std::string(ip && *ip ? ip : "127.0.0.1") + ":" + std::to_string(o.port), keys, &keyError);
  if (!socket) {
    std::fprintf(stderr, "fake-control-service: %s\n", keyError.c_str());
    return 255;
  }
  // The first worker's signal: an engine is ready. (A service creates it ready in service mode.)
  if (!o.serviceMode && !std::getenv("QF_FAKE_CTL_NO_READY")) QFsem_post(sea);

  zpoller_t* poller = zpoller_new(socket, nullptr);
  int64_t nextCount = qf::platform::monotonic_ms() + kStartDelayMs;
  for (;;) {
    const int64_t left = nextCount - qf::platform::monotonic_ms();
    if (left > 0) {
      if (zpoller_wait(poller, static_cast<int>(left)) == socket) serve_one(socket);
      continue;
    }
    nextCount = qf::platform::monotonic_ms() + kPassMs;
    // Process mode: no client appended a heartbeat since the last pass, so no client is left.
    if (!o.serviceMode && count_heartbeats(heartbeatFile, heartbeat) < 1) break;
    // Service mode: the test that started it has gone (a crash, a sanitizer's report) when its end
    // of our standard input is closed. A service left behind would hold the test runner's output
    // pipe, and the runner would wait for it until its time-out.
    if (o.serviceMode && starter_gone()) break;
  }
  zpoller_destroy(&poller);
  zsock_destroy(&socket);
  unlink(path_in(o.temp, ".qfvsa_lock_ctlpid_" + o.id).c_str());
  close(lockFd);
  QFsem_close(heartbeat);
  QFsem_close(sea);
  QFsem_close(jobId);
  return 0;
}
