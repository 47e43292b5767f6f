// Counting and emptying the heartbeat file.
#include "heartbeat.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "instance.h"
#include "platform/system.h"
#include "runtime/log.h"

namespace {

int s_empty_file(const char* function, const std::string& file) {
  int fd = CtlOpenSharedFile(file, true);
  if (fd < 0) {
    int err = errno;
    QFTrcLog(3, "%s(): Failed to open heartbeat file %s: Reason: %s (%d)", function, file.c_str(),
             qf::platform::error_text(err).c_str(), err);
    return -1;
  }
  close(fd);
  return 0;
}

}  // namespace

int CtlCountHeartbeats(const std::string& file, QFSem semaphore, int wait_ms) {
  QFsem_timedwait(semaphore, wait_ms);
  struct stat st;
  long long count = stat(file.c_str(), &st) == 0 ? static_cast<long long>(st.st_size) : 0;
  int rc = s_empty_file("CtlCountHeartbeats", file);
  // Released whether or not it was obtained: a client that died holding it would otherwise
  // block every later count. The maximum of 1 keeps this from raising the count for good.
  QFsem_post(semaphore);
  if (rc != 0) {
    return -1;
  }
  return count > 0x7fffffff ? 0x7fffffff : static_cast<int>(count);
}

int CtlInitializeHeartbeatFile(const std::string& file) { return s_empty_file("CtlInitializeHeartbeatFile", file); }
