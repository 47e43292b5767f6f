// Dump files and the name rules shared with the quarantine.
#include "object_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

#include "runtime/log.h"
#include "runtime/semaphore.h"

namespace {

// Longest base name a dump takes: with the time and a suffix it stays within a file name's 255
// bytes.
constexpr size_t kDumpBaseMax = 200;
constexpr int kMaxSuffix = 999;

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
