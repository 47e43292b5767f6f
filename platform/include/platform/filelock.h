// Byte-range file locks with the Windows lifetime: a lock belongs to the open file description
// (OFD locks), is released when the holder closes the file or dies, and is never taken with the
// classic per-process locks, which a second open of the same file in one process would drop.
#pragma once

#include <sys/types.h>

namespace qf::platform {

enum class LockKind { kShared, kExclusive };

// Takes a lock on [start, start+len) of an open descriptor; len 0 means "to the end of the file
// and beyond". Without waiting: -1 with errno EAGAIN when another holder conflicts. Re-taking a
// range this descriptor already holds succeeds (and may convert its kind).
int ofd_lock(int fd, off_t start, off_t len, LockKind kind, bool wait);

// As ofd_lock, waiting at most `ms` milliseconds (forever when ms < 0); -1 with errno ETIMEDOUT
// when the time ran out.
int ofd_lock_timed(int fd, off_t start, off_t len, LockKind kind, int ms);

int ofd_unlock(int fd, off_t start, off_t len);

// Whether another open file description holds a lock on the range that conflicts with a lock of
// kind `kind`. Probes through a second open of `path`, so the caller's own locks count as held
// too: 1 held, 0 free, -1 with errno when the file cannot be opened.
int ofd_probe(const char* path, off_t start, off_t len, LockKind kind);

// The same through an open descriptor of a different open file description.
int ofd_probe_fd(int fd, off_t start, off_t len, LockKind kind);

}  // namespace qf::platform
