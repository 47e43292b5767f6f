// File copies. A copy is written under a temporary name beside the target and renamed into place,
// so a reader never sees half a file and a library that a running worker has mapped keeps its old
// bytes (rewriting a mapped file in place kills the process that mapped it).
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>

#include "fileio.h"
#include "runtime/files.h"
#include "runtime/log.h"

using qf::runtime::UniqueFd;

namespace {

constexpr size_t kCopyChunk = 64 * 1024;

enum class Replace { kYes, kNo };
// The system's file copy (HlpCopyFile) keeps the modification time, as the Windows copy did; the
// byte-by-byte copies (the Chown variants) do not.
enum class Times { kKeep, kNew };

// Restores errno after clean-up calls that may change it.
struct ErrnoKeeper {
  int saved = errno;
  ~ErrnoKeeper() { errno = saved; }
};

// "<dir>/.<name>.<pid>.<n>.qftmp": hidden, unique within the host, and in the target's directory
// so that the rename cannot cross file systems.
std::string temporary_name(const std::string& target) {
  static std::atomic<unsigned> counter{0};
  // Split on "/" only: on disk a backslash is an ordinary character of a name.
  size_t slash = target.rfind('/');
  std::string dir = slash == std::string::npos ? std::string() : target.substr(0, slash + 1);
  std::string base = slash == std::string::npos ? target : target.substr(slash + 1);
  if (base.size() > 180) base.resize(180);
  return dir + "." + base + "." + std::to_string(::getpid()) + "." + std::to_string(counter++) + ".qftmp";
}

bool copy_bytes(int from, int to) {
  std::string buffer(kCopyChunk, '\0');
  for (;;) {
    ssize_t n = qf::runtime::read_full(from, buffer.data(), buffer.size());
    if (n < 0) return false;
    if (n == 0) return true;
    if (!qf::runtime::write_all(to, buffer.data(), static_cast<size_t>(n))) return false;
    if (static_cast<size_t>(n) < buffer.size()) return true;
  }
}

// Moves the finished temporary file onto the target; without replacing, an existing target is a
// failure (EEXIST), decided atomically by the kernel.
bool publish(const std::string& tmp, const char* target, Replace replace) {
  if (replace == Replace::kYes) return ::rename(tmp.c_str(), target) == 0;
  if (::renameat2(AT_FDCWD, tmp.c_str(), AT_FDCWD, target, RENAME_NOREPLACE) == 0) return true;
  if (errno != EINVAL && errno != ENOSYS) return false;
  // File systems without RENAME_NOREPLACE: a hard link fails the same way on an existing name.
  if (::link(tmp.c_str(), target) != 0) return false;
  ::unlink(tmp.c_str());
  return true;
}

// Copies source to target with the source's permission bits. `failed_path` names the file whose
// step failed, for the caller's trace. -1 with errno on failure; nothing is left behind then.
int copy_file(const char* source, const char* target, Replace replace, Times times, const char** failed_path) {
  *failed_path = source;
  if (!source || !target) {
    errno = EINVAL;
    return -1;
  }
  // O_NONBLOCK: opening a FIFO for reading would otherwise wait for a writer forever.
  UniqueFd in(::open(source, O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!in.valid()) return -1;
  struct stat st;
  if (::fstat(in.get(), &st) != 0) return -1;
  if (!S_ISREG(st.st_mode)) {
    errno = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;  // a FIFO or device would block or never end
    return -1;
  }
  *failed_path = target;
  if (replace == Replace::kNo) {
    struct stat existing;
    if (::lstat(target, &existing) == 0) {
      errno = EEXIST;
      return -1;
    }
  }
  std::string tmp = temporary_name(target);
  UniqueFd out(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!out.valid()) return -1;
  bool ok = ::fchmod(out.get(), st.st_mode & 0777) == 0 && copy_bytes(in.get(), out.get());
  if (ok && times == Times::kKeep) {
    const struct timespec stamps[2] = {st.st_atim, st.st_mtim};
    ok = ::futimens(out.get(), stamps) == 0;
  }
  if (ok) ok = out.close_checked();
  if (ok) ok = publish(tmp, target, replace);
  if (!ok) {
    ErrnoKeeper keep;
    out.reset();
    ::unlink(tmp.c_str());
    return -1;
  }
  return 0;
}

int copy_traced(const char* name, const char* source, const char* target, Replace replace) {
  const char* failed = source;
  if (copy_file(source, target, replace, Times::kNew, &failed) == 0) return 0;
  ErrnoKeeper keep;
  QFTrcLog(QF_TRC_ERROR, "%s(): %s %s", name, std::strerror(keep.saved), failed ? failed : "(null)");
  return -1;
}

}  // namespace

int HlpCopyFile(const char* source, const char* target) {
  const char* failed = source;
  return copy_file(source, target, Replace::kYes, Times::kKeep, &failed);
}

int HlpCopyOverwriteFile(const char* source, const char* target) {
  return HlpCopyFile(source, target);
}

int HlpCopyFileChown(const char* source, const char* target, uid_t /*owner*/, gid_t /*group*/) {
  return copy_traced("HlpCopyFileChown", source, target, Replace::kNo);
}

int HlpCopyOverwriteFileChown(const char* source, const char* target, uid_t /*owner*/, gid_t /*group*/) {
  return copy_traced("HlpCopyOverwriteFileChown", source, target, Replace::kYes);
}
