// Scan-log lines, rotation and append. The log is shared by the SAP users of one configuration
// and the files they create, so it is created with the shared mode, never through a link.
#include "scan_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/names.h"
#include "platform/paths.h"
#include "runtime/files.h"
#include "runtime/log.h"
#include "runtime/semaphore.h"
#include "runtime/zip.h"

namespace {

// How long a writer waits for the scan-log semaphore, in milliseconds. A writer that waits longer
// traces its line and drops it, so a blocked log never stalls a scan.
constexpr int kLockWaitMs = 3000;
// Highest numbered suffix an archive name may take. Once "_1.zip" through "_99.zip" all exist, the
// name comes back empty and the log is not rotated.
constexpr int kMaxArchiveSuffix = 99;

// Cuts a field by up to `excess` bytes, keeping at least `keep` of them; the bytes removed.
size_t shorten(std::string& field, size_t excess, size_t keep) {
  // Example: a 10-byte field with excess 20 and keep 1 loses 9 bytes and returns 9. That leaves 11
  // bytes of excess for the next field.
  if (field.size() <= keep) return 0;
  const size_t removed = std::min(excess, field.size() - keep);
  field.resize(field.size() - removed);
  return removed;
}

// Opens the log for appending, creating it with the shared mode when missing; -1 with errno.
int open_for_append(const char* path) {
  // Four rounds cover another process creating or removing the log between the plain open and the
  // exclusive create. Each round retries the plain open first.
  for (int round = 0; round < 4; ++round) {
    // With O_NOFOLLOW the open fails when the last part of the path is a symbolic link, so the
    // line never goes to a file the link points at.
    int fd = ::open(path, O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0 || errno != ENOENT) return fd;
    // With O_EXCL, losing the creation race fails with EEXIST, and the loop then opens the file
    // the other process made.
    fd = ::open(path, O_WRONLY | O_APPEND | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, qf::names::kSharedFileMode);
    if (fd >= 0) {
      ::fchmod(fd, qf::names::kSharedFileMode);  // past the umask: other users' processes append too
      return fd;
    }
    // Any failure other than a lost creation race ends the attempt, with errno from the create.
    if (errno != EEXIST) return -1;
  }
  // Reached only when all four rounds lost the race.
  return -1;
}

void rotate(const std::string& logPath, int64_t maxSizeMb) {
  uint64_t size = 0;
  if (HlpGetFileSize(logPath.c_str(), &size) != 0) {
    QFTrcLog(QF_TRC_DEBUG, "VsaScan(): Could not get size of scan log");
    return;
  }
  QFTrcLog(QF_TRC_DEBUG, "VsaScan(): Scanlog is %llu Bytes, ZIP limit is %lld", static_cast<unsigned long long>(size),
           static_cast<long long>(static_cast<uint64_t>(maxSizeMb) * 1048576u));
  // The limit is maxSizeMb times 1000000. For example, 10 rotates once the log holds 10000000
  // bytes. A failed size query above leaves the log in place.
  if (size < static_cast<uint64_t>(maxSizeMb) * 1000000u) return;
  QFTrcLog(QF_TRC_DEBUG, "VsaScan(): Size limit exceeded. Compressing/switching scan log");
  const std::string archive = VsaScanLogArchiveName(logPath, std::time(nullptr));
  if (archive.empty()) {
    QFTrcLog(QF_TRC_ERROR, "VsaScan(): Could not allocate ZIP file name");
    return;
  }
  QFTrcLog(QF_TRC_DEBUG, "VsaScan(): Zipping %s to %s", logPath.c_str(), archive.c_str());
  // The log is unlinked only after its archive was written. A failed ZIP keeps the log growing,
  // and the next write tries again.
  if (HlpZipFile(logPath.c_str(), archive.c_str()) != 0) {
    QFTrcLog(QF_TRC_ERROR, "VsaScan(): Failed to ZIP %s - keeping it", logPath.c_str());
    return;
  }
  QFTrcLog(QF_TRC_DEBUG, "VsaScan(): ZIP successful, deleting %s", logPath.c_str());
  ::unlink(logPath.c_str());
}

void append(const std::string& logPath, const std::string& line) {
  QFTrcLog(QF_TRC_DEBUG, "VsaScan(): attempting to open %s for appending", logPath.c_str());
  const int fd = open_for_append(logPath.c_str());
  if (fd < 0) {
    QFTrcLog(QF_TRC_DEBUG, "VsaScan(): failed to open %s for appending: %s", logPath.c_str(), LastErrorText());
    return;
  }
  // One write per line: appends of other processes never land inside it.
  const ssize_t n = ::write(fd, line.data(), line.size());
  // A short or failed write is only traced. The line is not retried, and the descriptor is still
  // closed.
  if (n != static_cast<ssize_t>(line.size())) {
    QFTrcLog(QF_TRC_ERROR, "VsaScan(): failed to write to %s: %s", logPath.c_str(), LastErrorText());
  }
  ::close(fd);
}

}  // namespace

std::string VsaScanLogField(const std::string& text) {
  std::string out = text;
  for (char& c : out) {
    const auto u = static_cast<unsigned char>(c);
    // Bytes below 0x20 include CR, LF and tab, which would start a new line or break the layout.
    // ";" would shift the fields. Bytes from 0x80 up pass unchanged.
    if (u < 0x20 || u == 0x7F || c == ';') c = '_';
  }
  return out;
}

std::string VsaFormatScanLogLine(const VsaScanLogEntry& e) {
  const std::string time = VsaScanLogField(e.time);
  const std::string sid = VsaScanLogField(e.sid);
  const std::string computer = VsaScanLogField(e.computer);
  std::string object = VsaScanLogField(e.object);
  std::string detail = VsaScanLogField(e.detail);
  const std::string verdict = VsaScanLogField(e.verdict);
  std::string mime = VsaScanLogField(e.mimeType);
  // build reads the cleaned fields by reference, so calling it again after shortening them gives
  // the shorter line.
  auto build = [&] {
    const std::string head = time + ";" + sid + "@" + computer + "," + object + ";";
    switch (e.kind) {
      case VsaScanLogKind::kDummy:
        return head + "n/a;NOT SCANNED - DUMMY MODE;\r\n";
      case VsaScanLogKind::kCleanFailOpen:
        return head + mime + ";CLEAN (FAIL OPEN);\r\n";
      case VsaScanLogKind::kClean:
        return head + mime + ";CLEAN;\r\n";
      case VsaScanLogKind::kBlocked:
        return head + mime + "," + verdict + ";" + detail + ";\r\n";
      case VsaScanLogKind::kError:
        // The choice is made on the raw MIME type: an empty one writes "not available" instead of
        // an empty field.
        return head + (e.mimeType.empty() ? std::string("not available") : mime) + "," + verdict + ": " + detail +
               ";\r\n";
    }
    // Reached only for a kind outside the enum. The line then holds just its head and line end.
    return head + "\r\n";
  };
  std::string line = build();
  // Example: a 1100-byte line gives excess 77. The object loses up to 77 bytes but keeps at least
  // 1, the detail then loses what is left, and the MIME type last. Time, SID, computer, verdict
  // and CR LF are never cut, so those alone can keep a line above the limit.
  if (line.size() > VSA_SCANLOG_LINE_MAX) {
    size_t excess = line.size() - VSA_SCANLOG_LINE_MAX;
    excess -= shorten(object, excess, 1);
    excess -= shorten(detail, excess, 0);
    shorten(mime, excess, 0);
    line = build();
  }
  return line;
}

std::string VsaScanLogArchiveName(const std::string& logPath, time_t now) {
  struct tm local {};
  localtime_r(&now, &local);
  char stamp[64];
  // %F is year-month-day with hyphens, and the time uses hyphens too, so the name has no ":" in
  // it.
  std::strftime(stamp, sizeof stamp, "%F__%H-%M-%S", &local);
  const std::string base = logPath + "_" + stamp;
  std::string name = base + ".zip";
  // The plain stamped name is tried first, then "_1", "_2" and so on while each candidate exists.
  for (int n = 1; qf::platform::path_exists(name.c_str()); ++n) {
    if (n > kMaxArchiveSuffix) return "";
    name = base + "_" + std::to_string(n) + ".zip";
  }
  return name;
}

void VsaWriteScanLog(const std::string& logPath, int64_t maxSizeMb, QFSem semaphore, const std::string& line) {
  // Traced without its line end: the trace ends its own lines.
  const int shown = static_cast<int>(line.size() >= 2 ? line.size() - 2 : line.size());
  QFTrcLog(QF_TRC_DEBUG, "VsaScan(): trying to write log line: %.*s", shown, line.c_str());
  if (QFsem_timedwait(semaphore, kLockWaitMs) != 0) {
    QFTrcLog(QF_TRC_WARNING, "VsaScan(): Could not write log line to scan log: %.*s", shown, line.c_str());
    return;
  }
  // Rotation and append both run while this writer holds the semaphore. So no other writer can
  // append between the size check and the ZIP and unlink.
  QFsemTaken taken(semaphore);
  rotate(logPath, maxSizeMb);
  append(logPath, line);
}
