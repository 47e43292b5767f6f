// Dump files and the name rules shared with the quarantine.
#include "object_files.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <iterator>
#include <new>

#include "runtime/fd.h"
#include "runtime/log.h"
#include "runtime/semaphore.h"

namespace {

// Longest base name a dump takes: with the time and a suffix it stays within a file name's 255
// bytes.
constexpr size_t kDumpBaseMax = 200;
constexpr int kMaxSuffix = 999;

// File systems whose files are made up by the kernel when read: they report size 0 (or a page)
// whatever they hold, and some of them block or change on every read.
constexpr unsigned long kPseudoFileSystems[] = {PROC_SUPER_MAGIC, SYSFS_MAGIC,        DEBUGFS_MAGIC,      TRACEFS_MAGIC,
                                                SECURITYFS_MAGIC, CGROUP_SUPER_MAGIC, CGROUP2_SUPER_MAGIC};

bool on_pseudo_file_system(int fd) {
  struct statfs fs {};
  if (::fstatfs(fd, &fs) != 0) return false;
  const auto type = static_cast<unsigned long>(fs.f_type);
  return std::find(std::begin(kPseudoFileSystems), std::end(kPseudoFileSystems), type) != std::end(kPseudoFileSystems);
}

// Reads `length` bytes from the start; false on an error or an early end.
bool read_exactly(int fd, uint8_t* data, uint64_t length) {
  uint64_t done = 0;
  while (done < length) {
    const uint64_t left = length - done;
    const size_t chunk = left > (uint64_t{1} << 30) ? (size_t{1} << 30) : static_cast<size_t>(left);
    const ssize_t n = ::pread(fd, data + done, chunk, static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) {
      errno = EIO;  // the file shrank under us: its bytes are no longer what it reported
      return false;
    }
    done += static_cast<uint64_t>(n);
  }
  return true;
}

}  // namespace

std::string VsaObjectBaseName(std::string_view objectName, size_t max, std::string_view alsoReplaced) {
  const size_t slash = objectName.find_last_of("/\\");
  std::string_view base = slash == std::string_view::npos ? objectName : objectName.substr(slash + 1);
  std::string out(base.substr(0, max));
  for (char& c : out) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7F || alsoReplaced.find(c) != std::string_view::npos) c = '_';
  }
  if (out.empty() || out == "." || out == "..") return "empty_filename";
  return out;
}

int VsaCreateObjectFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, S_IRUSR | S_IWUSR);
  if (fd >= 0) ::fchmod(fd, S_IRUSR | S_IWUSR);
  return fd;
}

bool VsaWriteAll(int fd, const uint8_t* data, uint64_t length) {
  while (length > 0) {
    const size_t chunk = length > (uint64_t{1} << 30) ? (size_t{1} << 30) : static_cast<size_t>(length);
    const ssize_t n = ::write(fd, data, chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    length -= static_cast<uint64_t>(n);
  }
  return true;
}

std::string VsaDumpObject(const std::string& dir, const char* objectName, const uint8_t* data, uint64_t length) {
  if (dir.empty()) return "";  // the name would land in the file system's root
  const std::string base = VsaObjectBaseName(objectName ? objectName : "", kDumpBaseMax);
  const std::string stamp = std::to_string(static_cast<long long>(std::time(nullptr)));
  std::string path = dir + "/" + stamp + "_" + base;
  QFTrcLog(QF_TRC_DEBUG, "VsaScanBuffer(): Dumping %s to %s", objectName ? objectName : "", path.c_str());
  int fd = VsaCreateObjectFile(path);
  for (int n = 1; fd < 0 && errno == EEXIST && n <= kMaxSuffix; ++n) {
    path = dir + "/" + stamp + "_" + std::to_string(n) + "_" + base;
    fd = VsaCreateObjectFile(path);
  }
  if (fd < 0) {
    QFTrcLog(QF_TRC_ERROR, "HlpDumpBufferToFile(): could not open %s for writing, aborting", path.c_str());
    return "";
  }
  const bool written = VsaWriteAll(fd, data, length);
  const bool closed = ::close(fd) == 0;
  if (!written || !closed) {
    QFTrcLog(QF_TRC_ERROR, "HlpDumpBufferToFile(): could not write %llu bytes to %s: %s",
             static_cast<unsigned long long>(length), path.c_str(), LastErrorText());
    ::unlink(path.c_str());
    return "";
  }
  return path;
}

VsaFileRead VsaReadFileObject(const char* path, uint64_t maxLength, VsaFileBytes* out) {
  *out = VsaFileBytes{};
  if (!path || !*path) {
    errno = ENOENT;
    return VsaFileRead::kFailed;
  }
  // A look at the name first, so that no device is ever opened (an open alone may act on one);
  // the descriptor is checked again below, as the name may change in between.
  struct stat st {};
  if (::stat(path, &st) != 0) return VsaFileRead::kFailed;
  if (!S_ISREG(st.st_mode)) return VsaFileRead::kNotRegular;
  qf::runtime::UniqueFd fd(::open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd.valid()) return VsaFileRead::kFailed;
  if (::fstat(fd.get(), &st) != 0) return VsaFileRead::kFailed;
  if (!S_ISREG(st.st_mode) || on_pseudo_file_system(fd.get())) return VsaFileRead::kNotRegular;
  out->size = static_cast<uint64_t>(st.st_size);
  if (out->size > maxLength) return VsaFileRead::kTooLarge;
  if (out->size == 0) return VsaFileRead::kRead;
  std::unique_ptr<uint8_t[]> data(new (std::nothrow) uint8_t[out->size]);
  if (!data) {
    errno = ENOMEM;
    return VsaFileRead::kFailed;
  }
  if (!read_exactly(fd.get(), data.get(), out->size)) return VsaFileRead::kFailed;
  out->data = std::move(data);
  out->length = out->size;
  return VsaFileRead::kRead;
}
