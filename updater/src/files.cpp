// Paths of the engine folder and the publication of the small files that other processes read
// while the updater writes them (latest_timestamp, the stamps): always whole, never a part.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "platform/paths.h"
#include "runtime/log.h"
#include "updater.h"

std::string UpdEngineDir() { return qf::platform::path_join(gUpd.basedir, gUpd.program->engine_dir); }

std::string UpdEnginePath(const std::string& name) { return qf::platform::path_join(UpdEngineDir(), name); }

// Writes to a temporary file named after the path and this process id, syncs it, then renames it
// over the path, so readers see either the old content or the whole new one; on failure the
// temporary file is removed and errno still holds the original error.
int UpdPublishFile(const std::string& path, const void* data, size_t length) {
  std::string temp = path + ".tmp." + std::to_string(getpid());
  int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return -1;
  const char* p = static_cast<const char*>(data);
  size_t left = length;
  bool ok = true;
  while (left > 0) {
    ssize_t n = write(fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    // A zero-byte write counts as failure, so the loop cannot spin forever.
    if (n <= 0) {
      ok = false;
      break;
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  ok = ok && fsync(fd) == 0;
  // Close runs even after a failed write, so the descriptor never leaks.
  ok = (close(fd) == 0) && ok;
  if (!ok || rename(temp.c_str(), path.c_str()) != 0) {
    int saved = errno;
    unlink(temp.c_str());
    errno = saved;
    return -1;
  }
  // The rename itself must survive a crash too.
  std::string dir(qf::platform::dir_name(path));
  int dfd = open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    fsync(dfd);
    close(dfd);
  }
  return 0;
}

std::string UpdReadLiveFolder() {
  std::string path = UpdEnginePath("latest_timestamp");
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return "";
  // At most 10 bytes are read, and the zeroed eleventh byte ends the text; longer content is cut.
  char buffer[11] = {};
  ssize_t n = read(fd, buffer, 10);
  close(fd);
  std::string value(buffer, n > 0 ? static_cast<size_t>(n) : 0);
  // Stops at an embedded NUL, so "123\0..." becomes "123".
  value = value.substr(0, value.find('\0'));
  if (!qf::platform::is_version_folder_name(value)) {
    std::string shown;
    // Unprintable bytes are shown as '?' so the log line stays readable.
    for (char c : value) shown += (c >= 0x20 && c < 0x7f) ? c : '?';
    QFTrcLog(3, "UpdReadLiveFolder(): %s names no version folder: '%s'", path.c_str(), shown.c_str());
    return "";
  }
  return value;
}
