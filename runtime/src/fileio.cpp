// Descriptor-level building blocks of the file helpers: owning descriptor, complete reads and
// writes, creation of files in shared directories, directory listing.
#include "fileio.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace qf::runtime {

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  if (this != &other) reset(other.release());
  return *this;
}

int UniqueFd::release() {
  int fd = fd_;
  fd_ = -1;
  return fd;
}

void UniqueFd::reset(int fd) {
  if (fd_ >= 0) {
    int saved = errno;
    ::close(fd_);
    errno = saved;
  }
  fd_ = fd;
}

bool UniqueFd::close_checked() {
  if (fd_ < 0) return true;
  int fd = release();
  // Linux releases the descriptor even when close reports an error; never close it twice.
  return ::close(fd) == 0 || errno == EINTR;
}

bool write_all(int fd, const void* data, size_t length) {
  const char* p = static_cast<const char*>(data);
  while (length > 0) {
    ssize_t n = ::write(fd, p, length);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) {
      errno = ENOSPC;
      return false;
    }
    p += n;
    length -= static_cast<size_t>(n);
  }
  return true;
}

ssize_t read_full(int fd, void* data, size_t length) {
  char* p = static_cast<char*>(data);
  size_t done = 0;
  while (done < length) {
    ssize_t n = ::read(fd, p + done, length - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  return static_cast<ssize_t>(done);
}

ssize_t pread_full(int fd, void* data, size_t length, off_t offset) {
  char* p = static_cast<char*>(data);
  size_t done = 0;
  while (done < length) {
    ssize_t n = ::pread(fd, p + done, length - done, offset + static_cast<off_t>(done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  return static_cast<ssize_t>(done);
}

int open_shared_for_write(const char* path, int flags, unsigned mode, bool* created) {
  const int access = (flags & O_RDWR) ? O_RDWR : O_WRONLY;
  const int extra = flags & (O_TRUNC | O_APPEND);
  if (created) *created = false;
  // Between our "missing" and our create another process may create the file, or between its
  // create and our open delete it again; a few rounds settle every such race.
  for (int round = 0; round < 8; ++round) {
    int fd = ::open(path, access | extra | O_CLOEXEC | O_NOFOLLOW);
    if (fd >= 0) return fd;
    if (errno != ENOENT) return -1;
    fd = ::open(path, access | extra | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
    if (fd >= 0) {
      // The umask may have narrowed the mode; the other users of the file need all of it.
      if (::fchmod(fd, mode) != 0) {
        int saved = errno;
        ::close(fd);
        ::unlink(path);
        errno = saved;
        return -1;
      }
      if (created) *created = true;
      return fd;
    }
    if (errno != EEXIST) return -1;
  }
  errno = EAGAIN;
  return -1;
}

bool list_directory(const std::string& dir, std::vector<DirEntry>* entries) {
  entries->clear();
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0) return false;
  DIR* d = ::fdopendir(dfd);
  if (!d) {
    int saved = errno;
    ::close(dfd);
    errno = saved;
    return false;
  }
  for (;;) {
    errno = 0;
    struct dirent* e = ::readdir(d);
    if (!e) break;
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    struct stat st;
    if (::fstatat(dfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    EntryKind kind = EntryKind::kOther;
    if (S_ISDIR(st.st_mode)) {
      kind = EntryKind::kDirectory;
    } else if (S_ISREG(st.st_mode)) {
      kind = EntryKind::kFile;
    } else if (S_ISLNK(st.st_mode)) {
      if (::fstatat(dfd, name.c_str(), &st, 0) != 0) continue;  // dangling link
      if (S_ISREG(st.st_mode)) kind = EntryKind::kFile;
    }
    entries->push_back({std::move(name), kind});
  }
  int saved = errno;
  ::closedir(d);
  if (saved != 0) {
    errno = saved;
    return false;
  }
  std::sort(entries->begin(), entries->end(),
            [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
  return true;
}

}  // namespace qf::runtime
