// The small file helpers: existence and metadata tests, whole-buffer files and the files that
// hold one decimal number (PID files, job ids, update time stamps).
#include "runtime/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "fileio.h"
#include "platform/names.h"
#include "runtime/log.h"
#include "runtime/semaphore.h"

using qf::runtime::UniqueFd;

namespace {

// Paths the Windows helpers built in 260-character buffers.
constexpr size_t kPathBuffer = 260;
// Longest first line HlpReadIntValue looks at.
constexpr int kIntLineMax = 1023;

// Writes `text` into a file created or truncated with the shared mode. 0, or -1 with errno.
int write_whole_file(const char* path, const void* data, size_t length) {
  UniqueFd fd(qf::runtime::open_shared_for_write(path, O_TRUNC, qf::names::kSharedFileMode));
  if (!fd.valid()) return -1;
  if (!qf::runtime::write_all(fd.get(), data, length)) return -1;
  return fd.close_checked() ? 0 : -1;
}

}  // namespace

int HlpFileExists(const char* path, int /*ignored*/) {
  if (path && ::access(path, F_OK) == 0) {
    QFTrcLog(QF_TRC_DEBUG, "HlpFileExists(): File %s exists", path);
    return 1;
  }
  if (!path) errno = EINVAL;
  QFTrcLog(QF_TRC_DEBUG, "HlpFileExists(): File %s not accessible: %s", path ? path : "(null)", LastErrorText());
  return 0;
}

int HlpIsReadWritable(const char* path) {
  return path && ::access(path, R_OK | W_OK) == 0 ? 1 : 0;
}

int HlpGetFileSize(const char* path, uint64_t* size) {
  struct stat st;
  if (!path || !size || ::stat(path, &st) != 0) return -1;
  *size = static_cast<uint64_t>(st.st_size);
  return 0;
}

int64_t HlpGet_mtime(const char* dir, const char* file, int /*ignored*/) {
  if (!dir) dir = "";
  if (!file) file = "";
  if (std::strlen(dir) + std::strlen(file) >= kPathBuffer) {
    QFTrcLog(QF_TRC_ERROR, "HlpGet_mtime(): ERROR Path too long");
    return -1;
  }
  std::string path = *dir ? std::string(dir) + "/" + file : std::string(file);
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    int err = errno;
    QFTrcLog(QF_TRC_ERROR, "HlpGet_mtime(): Could not stat %s: %s", path.c_str(), std::strerror(err));
    return -1;
  }
  return static_cast<int64_t>(st.st_mtime);
}

int HlpDumpBufferToFile(const void* buffer, size_t length, const char* path) {
  if (!path || (!buffer && length > 0)) return -1;
  UniqueFd fd(qf::runtime::open_shared_for_write(path, O_TRUNC, qf::names::kSharedFileMode));
  if (!fd.valid()) {
    QFTrcLog(QF_TRC_ERROR, "HlpDumpBufferToFile(): could not open %s for writing, aborting", path);
    return -1;
  }
  // A full disk must not leave a shortened time stamp behind that a reader takes for the truth.
  if (!qf::runtime::write_all(fd.get(), buffer, length) || !fd.close_checked()) {
    QFTrcLog(QF_TRC_ERROR, "HlpDumpBufferToFile(): could not write %zu bytes to %s: %s", length, path,
             LastErrorText());
    return -1;
  }
  return 0;
}

int HlpReadBufferFromFile(void* buffer, size_t length, const char* path) {
  if (!path || (!buffer && length > 0)) return -1;
  UniqueFd fd(::open(path, O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) {
    QFTrcLog(QF_TRC_ERROR, "HlpReadBufferFromFile(): Error reading from file %s", path);
    return -1;
  }
  QFTrcLog(QF_TRC_DEBUG, "HlpReadBufferFromFile(): %s opened for reading", path);
  ssize_t n = qf::runtime::read_full(fd.get(), buffer, length);
  if (n < 0) {
    QFTrcLog(QF_TRC_ERROR, "HlpReadBufferFromFile(): Error reading from file %s", path);
    return -1;
  }
  QFTrcLog(QF_TRC_DEBUG, "HlpReadBufferFromFile(): read %d bytes from %s", static_cast<int>(n), path);
  return 0;
}

int HlpReadIntValue(const char* path, int retries) {
  if (!path) return -1;
  if (retries < 0) retries = 0;
  for (int attempt = 0; attempt <= retries; ++attempt) {
    FILE* f = std::fopen(path, "re");
    if (!f) {
      int err = errno;
      QFTrcLog(QF_TRC_DEBUG, "HlpReadIntValue(): Failed to open %s: %s", path, std::strerror(err));
      // Only a file that is not there yet is worth waiting for; anything else will not heal.
      if (err != ENOENT) return -1;
    } else {
      char line[kIntLineMax + 1];
      bool got = std::fgets(line, sizeof line, f) != nullptr;
      std::fclose(f);
      if (got) {
        int value = std::atoi(line);
        line[std::strcspn(line, "\r\n")] = '\0';
        QFTrcLog(QF_TRC_DEBUG, "HlpReadIntValue(): Read \"%s\" from file %s, equals: %d", line, path, value);
        return value;
      }
      QFTrcLog(QF_TRC_DEBUG, "HlpReadIntValue(): Error reading from file: %s", path);
    }
    if (retries != 0) std::this_thread::sleep_for(std::chrono::seconds(1));
  }
  return -1;
}

int HlpStoreIntValue(const char* path, int value) {
  if (!path) return -1;
  char text[32];
  int len = std::snprintf(text, sizeof text, "%d  ", value);
  if (write_whole_file(path, text, static_cast<size_t>(len)) != 0) return -1;
  QFTrcLog(QF_TRC_DEBUG, "%s(): Wrote \"%d\" to file %s", "HlpStoreIntValue", value, path);
  return 0;
}

int HlpCreateIntValueFile(const char* path, int value) {
  if (!path) return -1;
  char text[32];
  int len = std::snprintf(text, sizeof text, "%d", value);
  if (write_whole_file(path, text, static_cast<size_t>(len)) != 0) {
    const int err = errno;
    QFTrcLog(QF_TRC_EMERG, "cannot open file %s: %s", path, LastErrorText());
    errno = err;  // the caller names the cause too
    return -1;
  }
  return 0;
}
