// The take-over of the ePO log and what surrounds it.
#include "takeover.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <stdexcept>

#include "messages.h"
#include "platform/filelock.h"
#include "platform/names.h"

namespace qf::epo {

int TakeOverEventLog(const std::string& log_path, const std::string& old_log_path) {
  struct stat st;
  // `lstat` counts a symbolic link too. A leftover epolog_OLD is processed first, and the current
  // log is left alone until it is gone.
  if (::lstat(old_log_path.c_str(), &st) == 0) {
    EpoMessage("Using previously created temp epolog file");
    return 1;
  }
  // With `O_NOFOLLOW` a symbolic link at the log path fails to open and is not `ENOENT`, so it
  // raises.
  const int fd = ::open(log_path.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return 0;
    EpoMessage("Fatal Error: Failed to open current events file. Terminating");
    throw std::runtime_error("cannot open " + log_path);
  }
  EpoMessage("epolog file opened");
  // Locks byte 0, length 1, the same byte writers lock for each append.
  if (qf::platform::ofd_lock_timed(fd, 0, 1, qf::platform::LockKind::kExclusive, kTakeOverLockWaitMs) != 0) {
    ::close(fd);
    EpoMessage("Failed to get lock on epolog file");
    throw std::runtime_error("cannot lock " + log_path);
  }
  EpoConsole("Renaming to " + old_log_path + "\n");
  // Never over an existing epolog_OLD: its records have not been sent yet.
  if (::renameat2(AT_FDCWD, log_path.c_str(), AT_FDCWD, old_log_path.c_str(), RENAME_NOREPLACE) != 0) {
    // The log keeps its name and its records stay with the writers; the lock is still dropped
    // before closing.
    EpoMessage("Renaming of old epolog file failed");
    qf::platform::ofd_unlock(fd, 0, 1);
    ::close(fd);
    return -1;
  }
  // Unlocking only after the rename means a writer waiting on the byte finds the name already
  // leading elsewhere.
  qf::platform::ofd_unlock(fd, 0, 1);
  ::close(fd);
  EpoMessage("epolog file renamed and unlocked");
  return 1;
}

std::string SetAsideUnreadLog(const std::string& old_log_path) {
  struct stat st;
  if (::lstat(old_log_path.c_str(), &st) != 0) return "";
  // A zero-length file holds nothing worth keeping, so it is removed rather than renamed.
  if (st.st_size == 0) {
    ::unlink(old_log_path.c_str());
    return "";
  }
  const time_t now = std::time(nullptr);
  struct tm tm {};
  localtime_r(&now, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &tm);
  // If the stamped name is taken, ".1" to ".99" are tried. Any error other than `EEXIST` stops at
  // once.
  for (int n = 0; n < 100; ++n) {
    std::string target = old_log_path + ".unread." + stamp;
    if (n > 0) target += "." + std::to_string(n);
    if (::renameat2(AT_FDCWD, old_log_path.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) {
      EpoMessage("No record could be read from " + old_log_path + "; set aside as " + target);
      return target;
    }
    if (errno != EEXIST) break;
  }
  EpoMessage("No record could be read from " + old_log_path + " and it cannot be set aside");
  return "";
}

PassLock::PassLock(const std::string& lock_path) {
  fd_ = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, qf::names::kSharedFileMode);
  if (fd_ < 0) {
    // Without a lock file (a read-only directory) the pass runs unguarded, as it always could.
    held_ = true;
    return;
  }
  ::fchmod(fd_, qf::names::kSharedFileMode);
  held_ = qf::platform::ofd_lock(fd_, 0, 1, qf::platform::LockKind::kExclusive, false) == 0;
}

PassLock::~PassLock() {
  // Closing the only descriptor of the open file description releases its OFD lock.
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace qf::epo
