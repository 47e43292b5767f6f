// OFD byte-range locks. Timed waits poll with a short sleep: the kernel offers no timed variant,
// and the waits this system makes are short and rare.
#include "platform/filelock.h"

#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>

#include "platform/system.h"

namespace qf::platform {
namespace {

struct flock make_lock(short type, off_t start, off_t len) {
  struct flock fl {};
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  fl.l_start = start;
  fl.l_len = len;
  fl.l_pid = 0;  // must be 0 for OFD locks
  return fl;
}

short lock_type(LockKind kind) { return kind == LockKind::kExclusive ? F_WRLCK : F_RDLCK; }

}  // namespace

int ofd_lock(int fd, off_t start, off_t len, LockKind kind, bool wait) {
  struct flock fl = make_lock(lock_type(kind), start, len);
  int rc;
  do {
    rc = fcntl(fd, wait ? F_OFD_SETLKW : F_OFD_SETLK, &fl);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0 && errno == EACCES) errno = EAGAIN;
  return rc == 0 ? 0 : -1;
}

int ofd_lock_timed(int fd, off_t start, off_t len, LockKind kind, int ms) {
  if (ms < 0) return ofd_lock(fd, start, len, kind, true);
  const int64_t deadline = monotonic_ms() + ms;
  for (;;) {
    if (ofd_lock(fd, start, len, kind, false) == 0) return 0;
    if (errno != EAGAIN) return -1;
    const int64_t left = deadline - monotonic_ms();
    if (left <= 0) {
      errno = ETIMEDOUT;
      return -1;
    }
    const timespec pause{0, static_cast<long>(left < 5 ? left : 5) * 1000000L};
    nanosleep(&pause, nullptr);
  }
}

int ofd_unlock(int fd, off_t start, off_t len) {
  struct flock fl = make_lock(F_UNLCK, start, len);
  return fcntl(fd, F_OFD_SETLK, &fl) == 0 ? 0 : -1;
}

int ofd_probe_fd(int fd, off_t start, off_t len, LockKind kind) {
  struct flock fl = make_lock(lock_type(kind), start, len);
  if (fcntl(fd, F_OFD_GETLK, &fl) != 0) return -1;
  return fl.l_type == F_UNLCK ? 0 : 1;
}

int ofd_probe(const char* path, off_t start, off_t len, LockKind kind) {
  // A second open: an OFD lock test through the holder's own descriptor never conflicts.
  const int fd = open(path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return -1;
  const int rc = ofd_probe_fd(fd, start, len, kind);
  const int err = errno;
  close(fd);
  errno = err;
  return rc;
}

}  // namespace qf::platform
