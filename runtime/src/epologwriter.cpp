// Appends records to the shared ePO log. Each append opens the file, takes the exclusive lock on
// its first byte (the lock epo-notifier takes before it renames the file away), checks that the
// name still leads to the file it opened, appends one cleaned line in one write and closes.
#include "runtime/epologwriter.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <string>

#include "fileio.h"
#include "platform/filelock.h"
#include "platform/names.h"
#include "platform/system.h"
#include "runtime/log.h"

using qf::runtime::UniqueFd;

namespace {

// Serialises the threads of one process around the byte lock.
std::mutex gEPOlogCS;
std::atomic<int> gLockWaitMs{EPO_LOG_LOCK_WAIT_MS};
// How often one append follows the name to a new file after a take-over before it gives up.
constexpr int kMaxReopens = 16;

// Length of the UTF-8 sequence that starts at s[i] (1 to 4) when it is well formed, else 0.
size_t utf8_sequence(const std::string_view s, size_t i) {
  auto byte = [&](size_t k) { return k < s.size() ? static_cast<unsigned char>(s[k]) : 0u; };
  unsigned c = byte(i);
  auto cont = [&](size_t k) { return (byte(k) & 0xC0u) == 0x80u; };
  if (c < 0x80) return 1;
  if (c >= 0xC2 && c <= 0xDF) return cont(i + 1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    unsigned c1 = byte(i + 1);
    if (c == 0xE0 && c1 < 0xA0) return 0;   // overlong
    if (c == 0xED && c1 > 0x9F) return 0;   // surrogate
    return cont(i + 1) && cont(i + 2) ? 3 : 0;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    unsigned c1 = byte(i + 1);
    if (c == 0xF0 && c1 < 0x90) return 0;   // overlong
    if (c == 0xF4 && c1 > 0x8F) return 0;   // beyond U+10FFFF
    return cont(i + 1) && cont(i + 2) && cont(i + 3) ? 4 : 0;
  }
  return 0;
}

// A field as the reader can split it: ";" and control characters (C0, DEL, C1) become "_", so an
// object name cannot shift a field or start a record of its own; bytes that are not UTF-8 become
// "_" too, because the reader stops at the first one and would drop every record after it. An
// empty field becomes " ", since the reader merges empty fields.
std::string clean_field(const char* text) {
  std::string out;
  std::string_view s = text ? text : "";
  for (size_t i = 0; i < s.size();) {
    size_t n = utf8_sequence(s, i);
    unsigned c = static_cast<unsigned char>(s[i]);
    bool control = n == 1 && (c < 0x20 || c == 0x7F || c == ';');
    bool c1_control = n == 2 && c == 0xC2 && static_cast<unsigned char>(s[i + 1]) < 0xA0;
    if (n == 0 || control || c1_control) {
      out += '_';
      i += n == 0 ? 1 : n;
      continue;
    }
    out.append(s.substr(i, n));
    i += n;
  }
  if (out.empty()) out = " ";
  return out;
}

// Shortens `field` by up to `excess` bytes, never below one character and never inside a UTF-8
// sequence. Returns the bytes removed.
size_t shorten(std::string& field, size_t excess) {
  if (field.size() <= 1 || excess == 0) return 0;
  size_t keep = field.size() > excess ? field.size() - excess : 1;
  while (keep > 1 && (static_cast<unsigned char>(field[keep]) & 0xC0u) == 0x80u) --keep;
  size_t removed = field.size() - keep;
  field.resize(keep);
  return removed;
}

// The record, bounded to EPO_LOG_LINE_MAX bytes. An over-long record loses the end of its
// variable fields, the object name first, so that it keeps its ten fields and its line end: a
// record cut at the end would run into the next one.
std::string format_line(int now, const char* source, int eventId, const char* target, const char* threatName,
                        const char* threatType, const char* threatCategory, const char* actionTaken,
                        const char* engineVersion, const char* datVersion) {
  std::string f[8] = {clean_field(target),      clean_field(threatName),    clean_field(threatCategory),
                      clean_field(threatType),  clean_field(actionTaken),   clean_field(engineVersion),
                      clean_field(datVersion),  clean_field(source)};
  std::string numbers = std::to_string(now) + ";" + std::to_string(eventId);
  auto length = [&] {
    size_t n = numbers.size() + 8 /* separators around the texts */ + 2 /* CR LF */;
    for (const std::string& s : f) n += s.size();
    return n;
  };
  for (std::string& field : f) {
    size_t len = length();
    if (len <= static_cast<size_t>(EPO_LOG_LINE_MAX)) break;
    shorten(field, len - EPO_LOG_LINE_MAX);
  }
  return f[7] + ";" + numbers + ";" + f[0] + ";" + f[1] + ";" + f[2] + ";" + f[3] + ";" + f[4] + ";" + f[5] + ";" +
         f[6] + "\r\n";
}

// Opens the log for appending, creating it (mode 0660) when missing. -1 when neither works.
int open_log(const char* path) {
  for (int round = 0; round < 4; ++round) {
    int fd = ::open(path, O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0) return fd;
    if (errno != ENOENT) {
      QFTrcLog(QF_TRC_ERROR, "WriteEPOlogLine(): Failed to open %s: Reason: %d", path, errno);
      return -1;
    }
    fd = ::open(path, O_WRONLY | O_APPEND | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, qf::names::kSharedFileMode);
    if (fd >= 0) {
      ::fchmod(fd, qf::names::kSharedFileMode);  // past the umask: the other writers run as other users
      return fd;
    }
    if (errno != EEXIST) break;
    // Another writer created it a moment ago: open theirs.
  }
  QFTrcLog(QF_TRC_ERROR, "WriteEPOlogLine(): Failed to CreateFile(): %s: Reason %d", path, errno);
  return -1;
}

// Whether `path` still names the file open on `fd`. epo-notifier renames the file while it holds
// the lock byte; a writer that opened the file before and got the lock after would otherwise
// append to a file that has already been read, and its record would be lost.
bool still_named(int fd, const char* path) {
  struct stat open_st, path_st;
  if (::fstat(fd, &open_st) != 0 || ::stat(path, &path_st) != 0) return false;
  return open_st.st_dev == path_st.st_dev && open_st.st_ino == path_st.st_ino;
}

enum class Append { kDone, kFailed, kTakenOver };

Append append_locked(int fd, const char* path, const std::string& line) {
  if (!still_named(fd, path)) return Append::kTakenOver;
  struct stat st;
  off_t before = ::fstat(fd, &st) == 0 ? st.st_size : -1;
  ssize_t n = ::write(fd, line.data(), line.size());
  if (n == static_cast<ssize_t>(line.size())) {
    QFTrcLog(QF_TRC_DEBUG, "WriteEPOlogLine(): Wrote %d bytes logline %.*s", static_cast<int>(n),
             static_cast<int>(line.size() - 2), line.c_str());  // the trace ends its own line
    return Append::kDone;
  }
  int err = n < 0 ? errno : ENOSPC;
  // A part of a record would merge with the next one: take it back while we still hold the lock.
  if (n > 0 && before >= 0) (void)::ftruncate(fd, before);
  QFTrcLog(QF_TRC_ERROR, "WriteEPOlogLine(): Failed to write to epolog: Reason %d", err);
  return Append::kFailed;
}

}  // namespace

void EPOlogSetLockWait(int milliseconds) {
  gLockWaitMs = milliseconds < 0 ? 0 : milliseconds;
}

int WriteEPOlogLine(const char* path, QFSem /*semaphore*/, const char* source, int eventId, const char* targetFileName,
                    const char* threatName, const char* threatType, const char* threatCategory,
                    const char* actionTaken, const char* engineVersion, const char* datVersion) {
  if (!path) return -1;
  const int now = static_cast<int>(static_cast<int32_t>(std::time(nullptr)));
  const std::string line = format_line(now, source, eventId, targetFileName, threatName, threatType, threatCategory,
                                       actionTaken, engineVersion, datVersion);
  // The wait is bounded: the Windows writer waited as long as it took, and a process stopped while
  // holding the byte then stopped every scan of every SAP work process that writes a record.
  const int64_t deadline = qf::platform::monotonic_ms() + gLockWaitMs.load();
  int result = -1;
  bool done = false;  // false only when every round found the file taken over
  for (int round = 0; round <= kMaxReopens; ++round) {
    UniqueFd fd(open_log(path));
    if (!fd.valid()) return -1;
    struct stat st;
    QFTrcLog(QF_TRC_DEBUG, "WriteEPOlogLine(): %s opened", path);
    QFTrcLog(QF_TRC_DEBUG, "WriteEPOlogLine(): Current filesize: %d",
             ::fstat(fd.get(), &st) == 0 ? static_cast<int>(st.st_size) : -1);
    std::lock_guard<std::mutex> cs(gEPOlogCS);
    QFTrcLog(QF_TRC_DEBUG, "WriteEPOlogLine(): Attempting to lock %s", path);
    int64_t left = deadline - qf::platform::monotonic_ms();
    if (qf::platform::ofd_lock_timed(fd.get(), 0, 1, qf::platform::LockKind::kExclusive,
                                     left > 0 ? static_cast<int>(left) : 0) != 0) {
      QFTrcLog(QF_TRC_ERROR, "WriteEPOlogLine(): Failed to get lock on %s: Reason: %d", path, errno);
    } else {
      QFTrcLog(QF_TRC_DEBUG, "WriteEPOlogLine(): Got exclusive lock on %s", path);
      Append outcome = append_locked(fd.get(), path, line);
      qf::platform::ofd_unlock(fd.get(), 0, 1);
      QFTrcLog(QF_TRC_DEBUG, "WriteEPOlogLine(): Unlocked %s", path);
      if (outcome == Append::kTakenOver) {
        QFTrcLog(QF_TRC_DEBUG, "WriteEPOlogLine(): %s was taken over, opening it again", path);
        fd.reset();
        continue;
      }
      result = outcome == Append::kDone ? 0 : -1;
    }
    fd.reset();
    QFTrcLog(QF_TRC_DEBUG, "WriteEPOlogLine(): Closed %s", path);
    done = true;
    break;
  }
  if (result != 0 && !done)
    QFTrcLog(QF_TRC_ERROR, "WriteEPOlogLine(): %s was taken over %d times in a row, record dropped", path, kMaxReopens + 1);
  QFTrcLog(QF_TRC_DEBUG, "WriteEPOlogLine(): returning %d", result);
  return result;
}
