// PID file, lock file and kept semaphores of a control service instance.
#include "instance.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/filelock.h"
#include "platform/names.h"
#include "platform/system.h"
#include "runtime/log.h"

int CtlOpenSharedFile(const std::string& path, bool truncate) {
  int flags = O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | (truncate ? O_TRUNC : 0);
  int fd = open(path.c_str(), flags, qf::names::kSharedFileMode);
  if (fd < 0) {
    return -1;
  }
  // The mode of a new file is cut by the umask; the shared objects need theirs exactly.
  if (fchmod(fd, qf::names::kSharedFileMode) != 0 && errno != EPERM) {
    int err = errno;
    close(fd);
    errno = err;
    return -1;
  }
  return fd;
}

CtlInstance::~CtlInstance() {
  if (lock_fd_ >= 0) {
    close(lock_fd_);
  }
  QFsem_close(jobid_sem_);
  QFsem_close(worker_ready_sem_);
}

int CtlInstance::CtlPersistSemaphores() {
  int flag = settings_.service_mode ? QF_O_CREAT : 0;
  jobid_sem_ = QFsem_open(settings_.JobIdSemaphore().c_str(), flag, QF_SEM_MODE, 1, 1);
  if (jobid_sem_ == nullptr) {
    QFTrcLog(7, "Failed to open JobID semaphore: %s", LastErrorText());
    return -1;
  }
  QFTrcLog(7, "Created/Opened JobID semaphore");
  worker_ready_sem_ = QFsem_open(settings_.WorkerReadySemaphore().c_str(), flag, QF_SEM_MODE, 1, 1);
  if (worker_ready_sem_ == nullptr) {
    QFTrcLog(7, "Failed to open SEAmutex semaphore: %s", LastErrorText());
    return -1;
  }
  QFTrcLog(7, "Created/Opened SEAmutex semaphore");
  return 0;
}

int CtlInstance::CtlStorePID() {
  lock_held_elsewhere_ = false;
  failure_.clear();
  std::string pid_path = settings_.PidFile();
  int fd = CtlOpenSharedFile(pid_path, true);
  if (fd < 0) {
    const int err = errno;
    QFTrcLog(0, "CtlStorePID(): Failed to open the PID file: %s", LastErrorText());
    failure_ = "Cannot create the PID file " + pid_path + ": " + qf::platform::error_text(err);
    return -1;
  }
  std::string text = std::to_string(getpid());
  errno = 0;
  ssize_t written = write(fd, text.data(), text.size());
  int err = errno;
  // A file system that is full may take the bytes and refuse them only when the file is closed.
  if (close(fd) != 0 && written == static_cast<ssize_t>(text.size())) {
    written = -1;
    err = errno;
  }
  if (written != static_cast<ssize_t>(text.size())) {
    if (err == 0) err = ENOSPC;  // a short write: the device took only part of a few bytes
    QFTrcLog(0, "CtlStorePID(): Failed to write the PID file: %s", qf::platform::error_text(err).c_str());
    failure_ = "Cannot write the PID file " + pid_path + ": " + qf::platform::error_text(err);
    // What it holds is no process id; a reader would take the empty file for one.
    unlink(pid_path.c_str());
    return -1;
  }
  if (program_.stored_pid_log_with_pid) {
    QFTrcLog(7, "CtlStorePID(): PID (%s) stored to %s", text.c_str(), pid_path.c_str());
  } else {
    QFTrcLog(7, "CtlStorePID(): PID (%s) stored", text.c_str());
  }

  // Not truncated before the lock is won: the file of a running instance must stay as it is.
  std::string lock_path = settings_.LockFile();
  fd = CtlOpenSharedFile(lock_path, false);
  if (fd < 0) {
    err = errno;
    QFTrcLog(0, "CtlStorePID(): Failed to open the lock file: %s", LastErrorText());
    failure_ = "Cannot create the lock file " + lock_path + ": " + qf::platform::error_text(err);
    return -1;
  }
  QFTrcLog(7, "CtlStorePID(): PID lock file opened");
  if (qf::platform::ofd_lock(fd, kCtlLockStart, kCtlLockLength, qf::platform::LockKind::kExclusive, false) != 0) {
    err = errno;
    QFTrcLog(7, "CtlStorePID(): Failed to lock %s ", lock_path.c_str());
    close(fd);
    // Only a lock that another process holds means that another instance runs.
    lock_held_elsewhere_ = err == EAGAIN || err == EWOULDBLOCK;
    if (!lock_held_elsewhere_) {
      failure_ = "Cannot lock the lock file " + lock_path + ": " + qf::platform::error_text(err);
    }
    return -1;
  }
  if (ftruncate(fd, 0) != 0) {
    QFTrcLog(7, "CtlStorePID(): Failed to empty %s: %s", lock_path.c_str(), LastErrorText());
  }
  QFTrcLog(7, "CtlStorePID(): File %s LOCKED", lock_path.c_str());
  lock_fd_ = fd;
  return 0;
}

void CtlInstance::CtlCleanup() {
  std::string lock_path = settings_.LockFile();
  if (lock_fd_ < 0) {
    // Once given up, the name may already belong to a new instance: never delete its file.
    QFTrcLog(7, "CtlCleanup(): Failed to remove CTL PID file %s: %s", lock_path.c_str(), "not held");
    return;
  }
  if (unlink(lock_path.c_str()) == 0) {
    if (program_.logs_cleanup_success) {
      QFTrcLog(7, "CtlCleanup(): Removed CTL PID file %s", lock_path.c_str());
    }
  } else {
    QFTrcLog(7, "CtlCleanup(): Failed to remove CTL PID file %s: %s", lock_path.c_str(),
             qf::platform::error_text(errno).c_str());
  }
  close(lock_fd_);
  lock_fd_ = -1;
}
