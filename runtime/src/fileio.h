// Descriptor-level building blocks shared by the file helpers, the lock files, the memory maps and
// the ePO log writer: the owning descriptor and complete writes of runtime/fd.h, complete reads,
// and the one way a file in a directory shared between users is created (no symbolic link
// followed, mode set on the descriptor).
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>
#include <vector>

#include "runtime/fd.h"

namespace qf::runtime {

// Reads until `length` bytes, end of file or an error; the count read, or -1 with errno.
ssize_t read_full(int fd, void* data, size_t length);
// As read_full from a position, leaving the file offset alone.
ssize_t pread_full(int fd, void* data, size_t length, off_t offset);

// Opens a file for writing that may live in a directory shared with other users: an existing file
// is opened without following a symbolic link; a missing one is created exclusively with mode
// `mode`, set on the descriptor so the umask cannot narrow it. `flags` adds O_TRUNC, O_APPEND or
// O_RDWR. *created tells which happened. -1 with errno on failure.
int open_shared_for_write(const char* path, int flags, unsigned mode, bool* created = nullptr);

enum class EntryKind { kFile, kDirectory, kOther };
struct DirEntry {
  std::string name;
  EntryKind kind;
};
// The entries of a directory but "." and "..", sorted by name. A regular file reached through a
// symbolic link counts as a file; a link to a directory, and entries whose type cannot be read,
// count as kOther, so no walk can loop through a link. false with errno when the directory
// cannot be read.
bool list_directory(const std::string& dir, std::vector<DirEntry>* entries);

}  // namespace qf::runtime
