// Named semaphores on shared memory: a futex-backed count with an enforced maximum, and a
// lifetime tied to open handles through OFD locks on the shared-memory object.
//
// Byte 0 of the object carries one shared lock per open handle; byte 1 is a guard that
// serialises open and close of one name across processes. An opener that can lock byte 0
// exclusively knows that no handle is alive: the object, if it exists at all, is stale (its last
// holder closed it or died) and is initialised afresh or refused.
#include "platform/semaphore.h"

#include <fcntl.h>
#include <linux/futex.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>

#include "platform/filelock.h"
#include "platform/names.h"

namespace qf::platform {
namespace {

constexpr uint32_t kMagic = 0x51465345;  // "QFSE"
// A semaphore object name must fit a file name below /dev/shm.
constexpr size_t kMaxObjectName = NAME_MAX;

struct SharedRecord {
  uint32_t magic;
  uint32_t maximum;
  std::atomic<uint32_t> count;    // futex word
  std::atomic<uint32_t> waiters;  // sleeping waiters, so a post without waiters skips the wake
  // A semaphore of maximum 1 is a lock: the process that took its count (its id in the high half,
  // the low half of its start time in the low half, so that a reused id is not taken for the
  // holder); 0 when free or unknown.
  std::atomic<uint64_t> holder;
};
static_assert(std::atomic<uint32_t>::is_always_lock_free);
static_assert(std::atomic<uint64_t>::is_always_lock_free);

// How often a waiter on a lock looks whether its holder still lives.
constexpr long kHolderCheckNs = 200L * 1000000L;

// Start time of a process in clock ticks since boot (field 22 of its stat file); false when the
// process does not exist or has ended (a zombie has ended: it will never post).
bool process_start(pid_t pid, uint64_t* start, bool* unreadable) {
  *unreadable = false;
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    *unreadable = errno != ENOENT;
    return false;
  }
  char text[1024];
  const ssize_t n = read(fd, text, sizeof text - 1);
  close(fd);
  if (n <= 0) {
    *unreadable = true;
    return false;
  }
  text[n] = '\0';
  const char* p = std::strrchr(text, ')');
  if (!p || p[1] != ' ') {
    *unreadable = true;
    return false;
  }
  p += 2;
  if (*p == 'Z' || *p == 'X') return false;
  // Fields after the name: state is field 3; the start time is field 22.
  for (int field = 3; field < 22; ++field) {
    p = std::strchr(p, ' ');
    if (!p) {
      *unreadable = true;
      return false;
    }
    ++p;
  }
  *start = std::strtoull(p, nullptr, 10);
  return true;
}

uint64_t token_of(pid_t pid, uint64_t start) {
  return (static_cast<uint64_t>(static_cast<uint32_t>(pid)) << 32) | (start & 0xffffffffu);
}

// This process's holder token (computed again after a fork).
uint64_t own_token() {
  static std::atomic<uint64_t> cached{0};
  const pid_t pid = getpid();
  uint64_t token = cached.load();
  if (token != 0 && static_cast<pid_t>(token >> 32) == pid) return token;
  uint64_t start = 0;
  bool unreadable = false;
  process_start(pid, &start, &unreadable);
  token = token_of(pid, start);
  cached.store(token);
  return token;
}

// Whether the holder behind a token has ended. A process whose state cannot be read counts as
// alive unless the kernel says it does not exist.
bool holder_gone(uint64_t token) {
  const pid_t pid = static_cast<pid_t>(token >> 32);
  if (pid <= 0) return false;
  uint64_t start = 0;
  bool unreadable = false;
  if (process_start(pid, &start, &unreadable)) return (start & 0xffffffffu) != (token & 0xffffffffu);
  if (!unreadable) return true;
  return kill(pid, 0) != 0 && errno == ESRCH;
}
static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t));

}  // namespace

// Plain data: no vtable, no pointer into this library's code.
struct NamedSemaphore {
  int fd;
  SharedRecord* record;
  char object[kMaxObjectName + 2];  // "/" + name + NUL
};

namespace {

int futex(std::atomic<uint32_t>* word, int op, uint32_t value, const timespec* timeout) {
  // Not FUTEX_PRIVATE_FLAG: the word lives in memory shared between processes.
  return static_cast<int>(syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), op, value, timeout, nullptr, 0));
}

// Whether `fd` still refers to the object that the name points at: a closer may have removed
// the name between our shm_open and our guard lock. Allocates nothing: a close runs it too, and a
// close must give its handle back when memory has run out.
bool same_object(int fd, const char* object) {
  char path[sizeof names::kShmDir + kMaxObjectName + 2];
  const int n = std::snprintf(path, sizeof path, "%s%s", names::kShmDir, object);
  if (n < 0 || static_cast<size_t>(n) >= sizeof path) return false;
  struct stat by_fd {}, by_name {};
  if (fstat(fd, &by_fd) != 0 || stat(path, &by_name) != 0) return false;
  return by_fd.st_dev == by_name.st_dev && by_fd.st_ino == by_name.st_ino;
}

class Guard {
 public:
  explicit Guard(int fd) : fd_(fd) { ok_ = ofd_lock(fd_, 1, 1, LockKind::kExclusive, true) == 0; }
  ~Guard() {
    if (ok_) ofd_unlock(fd_, 1, 1);
  }
  bool ok() const { return ok_; }

 private:
  int fd_;
  bool ok_;
};

SharedRecord* map_record(int fd) {
  void* map = mmap(nullptr, sizeof(SharedRecord), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  return map == MAP_FAILED ? nullptr : static_cast<SharedRecord*>(map);
}

// Joins the object behind `fd` as one more handle, initialising it when no live handle exists.
// 0 on success; EAGAIN when the name was removed meanwhile and must be opened again.
int attach(int fd, const char* object, bool create, unsigned initial, unsigned maximum,
           SharedRecord** out) {
  Guard guard(fd);
  if (!guard.ok()) return errno;
  if (!same_object(fd, object)) return EAGAIN;

  SharedRecord* record = nullptr;
  if (ofd_lock(fd, 0, 1, LockKind::kExclusive, false) == 0) {
    // No live handle: whatever the object holds is stale.
    if (!create) {
      shm_unlink(object);
      return ENOENT;
    }
    if (ftruncate(fd, sizeof(SharedRecord)) != 0 || fchmod(fd, names::kSharedFileMode) != 0) return errno;
    if (!(record = map_record(fd))) return errno;
    record->maximum = maximum;
    record->count.store(initial);
    record->waiters.store(0);
    record->holder.store(0);
    record->magic = kMagic;
  } else {
    if (errno != EAGAIN && errno != EACCES) return errno;
    if (!(record = map_record(fd))) return errno;
    if (record->magic != kMagic) {
      munmap(record, sizeof(SharedRecord));
      return EIO;
    }
  }
  // Downgrade (or join) to the shared lock that marks this handle as alive.
  if (ofd_lock(fd, 0, 1, LockKind::kShared, false) != 0) {
    const int err = errno;
    munmap(record, sizeof(SharedRecord));
    return err;
  }
  *out = record;
  return 0;
}

}  // namespace

std::string named_sem_object_name(const char* name) {
  std::string object = "/";
  for (const char* p = name; p && *p; ++p) {
    const unsigned char c = static_cast<unsigned char>(*p);
    // "/" would make a path; control characters make names nobody can read back.
    object += (c == '/' || c < 0x20 || c == 0x7f) ? '_' : static_cast<char>(c);
  }
  if (object.size() < 2 || object.size() - 1 > kMaxObjectName) return {};
  return object;
}

NamedSemaphore* named_sem_open(const char* name, bool create, unsigned initial, unsigned maximum) {
  const std::string object = named_sem_object_name(name);
  if (object.empty()) {
    errno = (name && *name) ? ENAMETOOLONG : EINVAL;
    return nullptr;
  }
  if (create && (maximum < 1 || initial > maximum || maximum > INT_MAX)) {
    errno = EINVAL;
    return nullptr;
  }
  // Owned here until it is handed out: a way out that throws frees it too.
  std::unique_ptr<NamedSemaphore, decltype(&std::free)> sem(
      static_cast<NamedSemaphore*>(std::calloc(1, sizeof(NamedSemaphore))), &std::free);
  if (!sem) {
    errno = ENOMEM;
    return nullptr;
  }
  std::memcpy(sem->object, object.c_str(), object.size() + 1);

  for (int attempt = 0; attempt < 100; ++attempt) {
    const int flags = O_RDWR | O_CLOEXEC | O_NOFOLLOW | (create ? O_CREAT : 0);
    const int fd = shm_open(object.c_str(), flags, names::kSharedFileMode);
    if (fd < 0) break;  // ENOENT without create: nobody holds it
    const int err = attach(fd, sem->object, create, initial, maximum, &sem->record);
    if (err == 0) {
      sem->fd = fd;
      return sem.release();
    }
    close(fd);
    if (err != EAGAIN) {
      errno = err;
      break;
    }
  }
  return nullptr;
}

int named_sem_wait(NamedSemaphore* sem, int ms, int* took_over_from) {
  if (took_over_from) *took_over_from = 0;
  if (!sem) {
    errno = EINVAL;
    return -1;
  }
  SharedRecord* r = sem->record;
  const bool lock = r->maximum == 1;
  timespec deadline {};
  clock_gettime(CLOCK_MONOTONIC, &deadline);
  if (ms >= 0) {
    deadline.tv_sec += ms / 1000;
    deadline.tv_nsec += static_cast<long>(ms % 1000) * 1000000L;
    if (deadline.tv_nsec >= 1000000000L) {
      deadline.tv_sec += 1;
      deadline.tv_nsec -= 1000000000L;
    }
  }
  for (;;) {
    uint32_t c = r->count.load();
    while (c > 0) {
      if (r->count.compare_exchange_weak(c, c - 1)) {
        if (lock) r->holder.store(own_token());
        return 0;
      }
    }
    if (lock) {
      // A lock whose holder has ended would never be posted again: like a robust mutex after its
      // owner died, the first waiter to notice takes the count over.
      uint64_t holder = r->holder.load();
      if (holder != 0 && holder_gone(holder) && r->holder.compare_exchange_strong(holder, own_token())) {
        if (took_over_from) *took_over_from = static_cast<int>(holder >> 32);
        return 0;
      }
    }
    timespec remaining {};
    const timespec* timeout = nullptr;
    if (ms >= 0) {
      timespec now {};
      clock_gettime(CLOCK_MONOTONIC, &now);
      remaining.tv_sec = deadline.tv_sec - now.tv_sec;
      remaining.tv_nsec = deadline.tv_nsec - now.tv_nsec;
      if (remaining.tv_nsec < 0) {
        remaining.tv_sec -= 1;
        remaining.tv_nsec += 1000000000L;
      }
      if (remaining.tv_sec < 0) {
        errno = ETIMEDOUT;
        return -1;
      }
      timeout = &remaining;  // FUTEX_WAIT measures a relative time on the monotonic clock
    }
    // A waiter on a lock wakes now and then to look at the holder.
    const timespec slice{0, kHolderCheckNs};
    if (lock && r->holder.load() != 0 &&
        (!timeout || timeout->tv_sec > 0 || timeout->tv_nsec > kHolderCheckNs)) {
      timeout = &slice;
    }
    r->waiters.fetch_add(1);
    const int rc = futex(&r->count, FUTEX_WAIT, 0, timeout);
    const int err = errno;
    r->waiters.fetch_sub(1);
    if (rc != 0 && err != EAGAIN && err != EINTR && err != ETIMEDOUT) {
      errno = err;
      return -1;
    }
  }
}

bool named_sem_post(NamedSemaphore* sem) {
  if (!sem) {
    errno = EINVAL;
    return false;
  }
  SharedRecord* r = sem->record;
  uint32_t c = r->count.load();
  if (r->maximum == 1 && c == 0) r->holder.store(0);
  do {
    if (c >= r->maximum) {
      errno = EOVERFLOW;
      return false;
    }
  } while (!r->count.compare_exchange_weak(c, c + 1));
  if (r->waiters.load() > 0) futex(&r->count, FUTEX_WAKE, 1, nullptr);
  return true;
}

void named_sem_close(NamedSemaphore* sem) {
  if (!sem) return;
  {
    Guard guard(sem->fd);
    // Converting our shared lock to an exclusive one succeeds only when no other handle lives:
    // the last handle takes the name away with it.
    if (guard.ok() && ofd_lock(sem->fd, 0, 1, LockKind::kExclusive, false) == 0 &&
        same_object(sem->fd, sem->object)) {
      shm_unlink(sem->object);
    }
  }
  munmap(sem->record, sizeof(SharedRecord));
  close(sem->fd);
  std::free(sem);
}

bool named_sem_remove_unused(const char* name) {
  const std::string object = named_sem_object_name(name);
  if (object.empty()) return false;
  const int fd = shm_open(object.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW, 0);
  if (fd < 0) return false;
  bool removed = false;
  {
    // The same test an opener makes: under the guard, an exclusive lock on byte 0 means that no
    // handle lives. An opener that found the name before it goes sees it gone and creates anew.
    Guard guard(fd);
    if (guard.ok() && same_object(fd, object.c_str()) && ofd_lock(fd, 0, 1, LockKind::kExclusive, false) == 0) {
      removed = shm_unlink(object.c_str()) == 0;
    }
  }
  close(fd);
  return removed;
}

bool named_sem_exists(const char* name) {
  const std::string object = named_sem_object_name(name);
  if (object.empty()) return false;
  const int fd = shm_open(object.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW, 0);
  if (fd < 0) return false;
  close(fd);
  return true;
}

const char* named_sem_name(const NamedSemaphore* sem) { return sem ? sem->object + 1 : ""; }

int named_sem_count(const NamedSemaphore* sem) {
  return sem ? static_cast<int>(sem->record->count.load()) : -1;
}

int named_sem_waiters(const NamedSemaphore* sem) {
  return sem ? static_cast<int>(sem->record->waiters.load()) : -1;
}

}  // namespace qf::platform
