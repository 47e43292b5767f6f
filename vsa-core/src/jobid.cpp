// The job-id file. Reads and writes use explicit offsets (pread/pwrite) instead of a shared file
// position: host threads of different engine slots draw ids through the same descriptor, and one
// thread's seek must not move another's read.
#include "jobid.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "init_state.h"
#include "platform/names.h"
#include "runtime/log.h"

int gJobIdFd = -1;

namespace {

constexpr int kMaxJobId = 0x7FFF;
constexpr int kLockWaitMs = 3000;

// Writes the value over the file's text of `oldLength` bytes; the file is cut only when the new
// text is shorter (a cut on every job id was a system call for nothing).
int write_value(int value, ssize_t oldLength) {
  char text[16];
  const int n = std::snprintf(text, sizeof text, "%d", value);
  if (pwrite(gJobIdFd, text, static_cast<size_t>(n), 0) != n) return -1;
  if (n >= oldLength) return 0;
  return ftruncate(gJobIdFd, n) == 0 ? 0 : -1;
}

}  // namespace

int VsaOpenJobIdFile(const char* path) {
  // Shared by every OS user of the SAP system's group: created 0660, past the umask.
  int fd = open(path, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, qf::names::kSharedFileMode);
  if (fd >= 0) {
    fchmod(fd, qf::names::kSharedFileMode);
  } else if (errno == EEXIST) {
    fd = open(path, O_RDWR | O_CLOEXEC | O_NOFOLLOW);
  }
  if (fd < 0) return -1;
  gJobIdFd = fd;
  return 0;
}

int VsaResetJobIdFile() {
  if (gJobIdFd < 0) return -1;
  return write_value(0, SSIZE_MAX);
}

void VsaCloseJobIdFile() {
  if (gJobIdFd >= 0) close(gJobIdFd);
  gJobIdFd = -1;
}

int VsaGetSynchedJobID(QFSem jobIdMutex) {
  if (QFsem_timedwait(jobIdMutex, kLockWaitMs) != 0) {
    QFTrcLog(QF_TRC_ERROR, "VsaGetSynchedJobID(): Failed to lock JobID semaphore: %s", LastErrorText());
    return -1;
  }
  char text[128] = "";
  const ssize_t n = gJobIdFd >= 0 ? pread(gJobIdFd, text, sizeof text - 1, 0) : -1;
  int id = -1;
  if (n <= 0) {
    QFTrcLog(QF_TRC_ERROR, "VsaGetSynchedJobID(): Failed to read job ID: %s", n < 0 ? LastErrorText() : "empty file");
  } else {
    text[n] = '\0';
    const long last = std::strtol(text, nullptr, 10);
    id = (last >= 0 && last < kMaxJobId) ? static_cast<int>(last) + 1 : 1;
    if (write_value(id, n) != 0) {
      QFTrcLog(QF_TRC_ERROR, "VsaGetSynchedJobID(): Failed to write job ID: %s", LastErrorText());
    }
  }
  QFsem_post(jobIdMutex);
  return id;
}

int VsaGetNextJobId() {
  const int id = VsaGetSynchedJobID(gJobIdMutex);
  QFTrcLog(QF_TRC_DEBUG, "VsaGetNextJobId(): Got synched ID %d", id);
  return id;
}
