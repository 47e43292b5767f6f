/*
 * Opens named shared-memory objects whose lifetime follows their open handles, with the same
 * guard-and-lock scheme as the semaphores. named_mapping_open retries shm_open and attach until
 * the descriptor joins the object its name still points at. Under the byte-1 guard, attach resets
 * an object that no live handle holds, then takes a shared lock on byte 0. Views are mapped at the
 * size recorded at open, and the last handle to close unlinks the name.
 */
#include "platform/shared_memory.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/filelock.h"
#include "platform/names.h"
#include "platform/semaphore.h"

namespace qf::platform {

// The descriptor holds this handle's shared lock on byte 0. size is the object's length when it
// was joined, not necessarily the size asked for.
struct NamedMapping {
  int fd;
  size_t size;
  std::string object;
};

namespace {

// True only when the descriptor and the name share a device and inode, so a name unlinked and
// recreated elsewhere reads as another object.
bool same_object(int fd, const std::string& object) {
  struct stat by_fd {}, by_name {};
  if (fstat(fd, &by_fd) != 0 || stat((std::string(names::kShmDir) + object).c_str(), &by_name) != 0) return false;
  return by_fd.st_dev == by_name.st_dev && by_fd.st_ino == by_name.st_ino;
}

// Byte 1 serialises joining and leaving; byte 0 carries one shared lock per live handle.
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

// 0, ENOENT (stale or gone, not created), EAGAIN (name replaced meanwhile) or an errno.
int attach(int fd, const std::string& object, bool create, size_t size, size_t* out_size) {
  Guard guard(fd);
  if (!guard.ok()) return errno;
  if (!same_object(fd, object)) return EAGAIN;
  if (ofd_lock(fd, 0, 1, LockKind::kExclusive, false) == 0) {
    // No live handle: whatever the object holds is stale.
    if (!create) {
      shm_unlink(object.c_str());
      return ENOENT;
    }
    // Truncating to 0 first drops stale contents, so the object starts zero-filled at the new
    // size.
    if (ftruncate(fd, 0) != 0 || ftruncate(fd, static_cast<off_t>(size)) != 0 ||
        fchmod(fd, names::kSharedFileMode) != 0) {
      return errno;
    }
  } else if (errno != EAGAIN && errno != EACCES) {
    return errno;
  }
  struct stat st {};
  if (fstat(fd, &st) != 0) return errno;
  // Taken while the guard is still held, so no closer can unlink between the check and the join.
  if (ofd_lock(fd, 0, 1, LockKind::kShared, false) != 0) return errno;
  *out_size = static_cast<size_t>(st.st_size);
  return 0;
}

}  // namespace

NamedMapping* named_mapping_open(const char* name, bool create, size_t size) {
  const std::string object = named_sem_object_name(name);
  if (object.empty()) {
    errno = (name && *name) ? ENAMETOOLONG : EINVAL;
    return nullptr;
  }
  if (create && size == 0) {
    errno = EINVAL;
    return nullptr;
  }
  // Another try follows only when attach reports EAGAIN, meaning the name was replaced between
  // shm_open and the guard.
  for (int attempt = 0; attempt < 100; ++attempt) {
    const int flags = O_RDWR | O_CLOEXEC | O_NOFOLLOW | (create ? O_CREAT : 0);
    const int fd = shm_open(object.c_str(), flags, names::kSharedFileMode);
    if (fd < 0) return nullptr;
    size_t actual = 0;
    const int err = attach(fd, object, create, size, &actual);
    if (err == 0) return new NamedMapping{fd, actual, object};
    close(fd);
    if (err != EAGAIN) {
      errno = err;
      return nullptr;
    }
  }
  errno = EAGAIN;
  return nullptr;
}

size_t named_mapping_size(const NamedMapping* mapping) { return mapping ? mapping->size : 0; }

void* named_mapping_map(NamedMapping* mapping) {
  if (!mapping || mapping->size == 0) {
    errno = EINVAL;
    return nullptr;
  }
  void* view = mmap(nullptr, mapping->size, PROT_READ | PROT_WRITE, MAP_SHARED, mapping->fd, 0);
  return view == MAP_FAILED ? nullptr : view;
}

bool named_mapping_unmap(NamedMapping* mapping, void* view) {
  if (!mapping || !view) {
    errno = EINVAL;
    return false;
  }
  return munmap(view, mapping->size) == 0;
}

void named_mapping_close(NamedMapping* mapping) {
  if (!mapping) return;
  {
    Guard guard(mapping->fd);
    // The shared lock converts to exclusive only when no other handle lives.
    if (guard.ok() && ofd_lock(mapping->fd, 0, 1, LockKind::kExclusive, false) == 0 &&
        same_object(mapping->fd, mapping->object)) {
      shm_unlink(mapping->object.c_str());
    }
  }
  close(mapping->fd);
  delete mapping;
}

bool named_mapping_exists(const char* name) {
  // Without create, a stale object found under the name is unlinked, and false is returned.
  NamedMapping* m = named_mapping_open(name, false, 0);
  if (!m) return false;
  named_mapping_close(m);
  return true;
}

}  // namespace qf::platform
