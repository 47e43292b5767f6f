// Instance lock files. Each instance holds one byte of the shared file under an exclusive OFD
// lock, which the kernel drops when the holder dies. Counting tests the bytes (F_OFD_GETLK)
// instead of locking and releasing them: a lock taken again through the holder's own descriptor
// would succeed and, released "at once" as a probe, would give the instance's own byte away.
#include "runtime/lockfile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "fileio.h"
#include "platform/filelock.h"
#include "platform/names.h"
#include "runtime/files.h"
#include "runtime/log.h"

using qf::platform::LockKind;

namespace {

// The process's one lock file: its descriptor, its path (for the probing second open) and the
// bytes this descriptor holds (an OFD lock can be taken again through the same descriptor, which
// on Windows fails; the bytes are skipped so that a second FlGetLock takes a new byte as there).
int gLockFile = -1;
std::string gLockFilePath;
std::vector<bool> gHeld;

void forget_lock_file() {
  gLockFile = -1;
  gLockFilePath.clear();
  gHeld.assign(FL_LOCKFILE_SIZE, false);
}

}  // namespace

bool FLCreateLockFile(const char* path, int size) {
  QFTrcLog(QF_TRC_DEBUG, "FLCreateLockFile(): Creating %s as a new file", path ? path : "(null)");
  if (!path) {
    errno = EINVAL;
    return false;
  }
  qf::runtime::UniqueFd fd(::open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, qf::names::kSharedFileMode));
  if (!fd.valid() || ::fchmod(fd.get(), qf::names::kSharedFileMode) != 0) {
    int err = errno;
    QFTrcLog(QF_TRC_DEBUG, "FLCreateLockFile(): Failed to create lockfile: %s", std::strerror(err));
    errno = err;
    return false;
  }
  QFTrcLog(QF_TRC_DEBUG, "FLCreateLockFile(): Successfully created %s as a new file", path);
  if (size < 0) {
    QFTrcLog(QF_TRC_DEBUG, "FLCreateLockFile(): Failed to create buffer for lockfile. Error %d", EINVAL);
    errno = EINVAL;
    return false;
  }
  std::string buffer(static_cast<size_t>(size), '#');
  bool ok = qf::runtime::write_all(fd.get(), buffer.data(), buffer.size()) && ::fsync(fd.get()) == 0;
  int err = ok ? 0 : errno;
  QFTrcLog(QF_TRC_DEBUG, "FLCreateLockFile(): WriteFile returns %s. (Error: %d)", ok ? "OK" : "ERROR", err);
  if (!ok) {
    QFTrcLog(QF_TRC_DEBUG, "FLCreateLockFile(): Failed to populate the lockfile. Error %d", err);
    errno = err;
    return false;
  }
  QFTrcLog(QF_TRC_DEBUG, "FLCreateLockFile(): Populated lockfile");
  QFTrcLog(QF_TRC_DEBUG, "FLCreateLockFile(): freeing buffer");
  return fd.close_checked();
}

void FLOpenLockFile(const char* path) {
  if (gLockFile >= 0) ::close(gLockFile);
  forget_lock_file();
  if (!path) return;
  if (!HlpFileExists(path, 0)) {
    QFTrcLog(QF_TRC_DEBUG, "FLOpenLockFile(): lockfile %s does not exist. Creating it", path);
    if (FLCreateLockFile(path, FL_LOCKFILE_SIZE)) {
      QFTrcLog(QF_TRC_DEBUG, "FLOpenLockFile(): LockFile %s created", path);
    } else if (errno != EEXIST) {
      QFTrcLog(QF_TRC_DEBUG, "FLOpenLockFile(): Failed to create the lockfile");
      return;
    }
    // EEXIST: an instance that started at the same moment created it; both use that file.
  } else {
    QFTrcLog(QF_TRC_DEBUG, "FLOpenLockFile(): lockfile exists");
  }
  int fd = ::open(path, O_RDWR | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    QFTrcLog(QF_TRC_ERROR, "FLOpenLockFile(): CreateFile failed (%d)", errno);
    return;
  }
  gLockFile = fd;
  gLockFilePath = path;
  QFTrcLog(QF_TRC_DEBUG, "FLOpenLockFile(): LockFile %s opened", path);
}

int FlGetLock() {
  if (gHeld.size() != static_cast<size_t>(FL_LOCKFILE_SIZE)) gHeld.assign(FL_LOCKFILE_SIZE, false);
  int err = EBADF;
  if (gLockFile >= 0) {
    for (int pos = 0; pos < FL_LOCKFILE_SIZE; ++pos) {
      if (gHeld[pos]) continue;
      if (qf::platform::ofd_lock(gLockFile, pos, 1, LockKind::kExclusive, false) == 0) {
        gHeld[pos] = true;
        QFTrcLog(QF_TRC_DEBUG, "FlGetLock(): Got lock on position %d: ", pos);
        return pos;
      }
      err = errno;
    }
  }
  QFTrcLog(QF_TRC_DEBUG, "FlGetLock(): Getting lock on position %d failed: error %d", FL_LOCKFILE_SIZE, err);
  return -1;
}

int FLCountLocks() {
  if (gLockFile < 0) return FL_LOCKFILE_SIZE - 1;  // without a file nothing can be locked: every byte counts as taken
  if (gHeld.size() != static_cast<size_t>(FL_LOCKFILE_SIZE)) gHeld.assign(FL_LOCKFILE_SIZE, false);
  int count = 0;
  // Through the descriptor this instance holds: an OFD lock test there sees the locks of every
  // other holder of the same file and never conflicts with this instance's own, which are
  // counted from the record of the bytes taken. A deleted lock file is still the file every
  // instance that started before the deletion holds.
  for (int pos = 0; pos < FL_LOCKFILE_SIZE; ++pos) {
    if (gHeld[pos]) {
      ++count;
      continue;
    }
    const int held = qf::platform::ofd_probe_fd(gLockFile, pos, 1, LockKind::kExclusive);
    if (held < 0) QFTrcLog(QF_TRC_DEBUG, "FLCountLocks(): Failed to probe Byte %d", pos);
    if (held != 0) ++count;
  }
  // The path may meanwhile name another file (deleted and created again): an instance that
  // started since holds its byte there, and it counts too.
  qf::runtime::UniqueFd other(::open(gLockFilePath.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC));
  struct stat mine {}, theirs {};
  if (other.valid() && ::fstat(gLockFile, &mine) == 0 && ::fstat(other.get(), &theirs) == 0 &&
      (mine.st_dev != theirs.st_dev || mine.st_ino != theirs.st_ino)) {
    for (int pos = 0; pos < FL_LOCKFILE_SIZE; ++pos) {
      if (qf::platform::ofd_probe_fd(other.get(), pos, 1, LockKind::kExclusive) == 1) ++count;
    }
  }
  return count > 0 ? count - 1 : 0;
}

int FLCloseLockFile() {
  if (qf::platform::ofd_unlock(gLockFile, 0, FL_LOCKFILE_SIZE) == 0) {
    QFTrcLog(QF_TRC_DEBUG, "FLCloseLockFile(): UnlockFileEx succeeded");
  } else {
    QFTrcLog(QF_TRC_DEBUG, "FLCloseLockFile(): UnlockFileEx failed (%d)", errno);
  }
  int closed = 0;
  if (gLockFile >= 0 && ::close(gLockFile) == 0) {
    closed = 1;
  } else {
    QFTrcLog(QF_TRC_DEBUG, "FLCloseLockFile(): CloseHandle failed (%d)\n", gLockFile >= 0 ? errno : EBADF);
  }
  forget_lock_file();
  return closed;
}
