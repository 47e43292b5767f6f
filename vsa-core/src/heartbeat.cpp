// The heartbeat thread. Its pause between beats waits on a condition variable rather than
// sleeping, so the last VsaEnd does not hold the host thread for a full second while it joins.
// The semaphore starts at 0 and is first released by the control service once it has emptied the
// file; until then every pass times out and nothing is written.
#include "heartbeat.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "init_state.h"
#include "platform/names.h"
#include "runtime/log.h"
#include "runtime/semaphore.h"

namespace {

constexpr int kLockWaitMs = 2000;
constexpr auto kBeatPeriod = std::chrono::milliseconds(1000);

std::mutex gRunLock;
std::condition_variable gRunChanged;
bool gRunFlag = true;  // set at load
QFthread gThread;
std::string gFile;
// Set when the library is unloaded with the thread still running: the trace may be gone by then.
std::atomic<bool> gQuiet{false};

bool running() {
  std::lock_guard lock(gRunLock);
  return gRunFlag;
}

void append_beat(const char* path) {
  const int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, qf::names::kSharedFileMode);
  if (fd < 0) return;
  const ssize_t n = write(fd, "*", 1);
  (void)n;
  close(fd);
}

void* VSASendHeartbeatThread(void*) {
  if (!gQuiet)
    QFTrcLog(QF_TRC_DEBUG, "%s(): Heartbeat-Thread started: fname: %s", "VSASendHeartbeatThread", gFile.c_str());
  while (running()) {
    if (QFsem_timedwait(gHeartbeatMutex, kLockWaitMs) != 0) {
      if (!gQuiet)
        QFTrcLog(QF_TRC_WARNING, "%s(): Could not lock the heartbeat semaphore in 2000ms", "VSASendHeartbeatThread");
    } else {
      append_beat(gFile.c_str());
      QFsem_post(gHeartbeatMutex);
    }
    std::unique_lock lock(gRunLock);
    gRunChanged.wait_for(lock, kBeatPeriod, [] { return !gRunFlag; });
  }
  if (!gQuiet) QFTrcLog(QF_TRC_INFO, "%s(): Exiting heartbeat thread", "VSASendHeartbeatThread");
  return nullptr;
}

// A host that unloads vsa-core without ending its last initialisation must not leave a thread
// running in code that is about to be unmapped: the thread is joined on the way out.
struct JoinAtUnload {
  ~JoinAtUnload() {
    if (!gThread.started) return;
    gQuiet = true;
    VsaStopHeartbeat();
  }
} gJoinAtUnload;

}  // namespace

int VsaStartHeartbeat(const std::string& heartbeatFile) {
  if (gThread.started) return 0;
  gFile = heartbeatFile;
  {
    std::lock_guard lock(gRunLock);
    gRunFlag = true;
  }
  return QFthread_create(&gThread, VSASendHeartbeatThread, nullptr);
}

bool VsaHeartbeatRunning() { return gThread.started; }

unsigned long VsaHeartbeatHandle() { return gThread.started ? static_cast<unsigned long>(gThread.handle) : 0; }

void VsaStopHeartbeat() {
  {
    std::lock_guard lock(gRunLock);
    gRunFlag = false;
  }
  gRunChanged.notify_all();
  if (gThread.started) QFthread_join(&gThread);
}
