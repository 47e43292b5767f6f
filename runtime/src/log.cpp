// The trace: lines of all processes that write one path are serialised by a named semaphore
// derived from the path; threads of one process also by a process-local lock, because the
// configuration can be re-read (and the stream closed) on one host thread while others write.
//
// On Linux a rotation by one process unlinks the file under the others; each writer therefore
// checks before every line whether its stream still is the file at its path and reopens it if
// not, instead of appending to a deleted file.
#include "runtime/log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/names.h"
#include "platform/paths.h"
#include "platform/semaphore.h"
#include "platform/system.h"
#include "runtime/config.h"
#include "runtime/environment.h"
#include "runtime/semaphore.h"
#include "runtime/strings.h"
#include "runtime/zip.h"

std::atomic<int> gTraceLevel{-1};
char gTraceFileName[4096];
char gTraceSemaphoreName[4096];

namespace {

FILE* gTraceStream = nullptr;
QFSem gTraceSemaphore = nullptr;
std::string gOpenPath;  // the path the stream was opened with
std::atomic<int64_t> gRotateThreshold{QF_TRC_ROTATE_BYTES};
// Guards the stream and the semaphore handle. Recursive: opening the semaphore traces.
std::recursive_mutex gTraceLock;

constexpr int kSemaphoreWaitMs = 3000;
constexpr size_t kCopyChunk = 16384;

// The stream no longer is the file at its path: another process rotated it away.
bool stream_orphaned() {
  struct stat by_fd {}, by_name {};
  if (fstat(fileno(gTraceStream), &by_fd) != 0) return true;
  if (by_fd.st_nlink == 0) return true;
  if (stat(gOpenPath.c_str(), &by_name) != 0) return true;
  return by_fd.st_ino != by_name.st_ino || by_fd.st_dev != by_name.st_dev;
}

// Opens the trace file for appending without following a planted link, with the shared mode set
// on the descriptor.
FILE* open_trace_file(const char* path, bool truncate) {
  const int flags = O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | (truncate ? O_TRUNC : O_APPEND);
  const int fd = open(path, flags, qf::names::kSharedFileMode);
  if (fd < 0) return nullptr;
  fchmod(fd, qf::names::kSharedFileMode);
  FILE* f = fdopen(fd, truncate ? "wb" : "ab");
  if (!f) close(fd);
  return f;
}

void rotation_warning(const char* step) {
  std::fprintf(stderr,
               "QFTrcZipTracefile: Warning: trace file %s reached threshold but could not be compressed. %s\r\n",
               gTraceFileName, step);
}

// Creates the archive file under a name no other rotation uses: the time-stamped name, or the
// first free "_<n>" variant of it when a rotation of the same second got there first.
std::string claim_archive_name() {
  char stamp[80] = "";
  const time_t now = time(nullptr);
  struct tm local {};
  localtime_r(&now, &local);
  strftime(stamp, sizeof stamp, "%F__%H-%M-%S", &local);
  const std::string base = std::string(gTraceFileName) + "-" + stamp;
  for (int n = 0; n < 1000; ++n) {
    std::string name = n == 0 ? base + ".zip" : base + "_" + std::to_string(n) + ".zip";
    const int fd = open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, qf::names::kSharedFileMode);
    if (fd >= 0) {
      close(fd);
      return name;
    }
    if (errno != EEXIST) break;
  }
  return base + ".zip";
}

void open_stream_locked();

void rotate_locked() {
  QFTrcCloseFile();
  QFTrcZipTracefile();
  open_stream_locked();
}

}  // namespace

void QFTrcSetRotateThreshold(int64_t bytes) { gRotateThreshold = bytes > 0 ? bytes : QF_TRC_ROTATE_BYTES; }

bool QFTrcEnabled(int level) {
  const int configured = gTraceLevel.load(std::memory_order_relaxed);
  return configured != -1 && level <= configured;
}

int QFTrcCallbackReadConfig(void* /*user*/, const char* section, const char* name, const char* value) {
  // ASCII folding, whatever the locale: under a Turkish one the C library folds 'I' to a dotless i.
  if (qf::strcasecmp(section, "TRACE") != 0) return 0;
  if (qf::strcasecmp(name, "TRACEFILE") == 0) {
    IniStrncpy0(gTraceFileName, value, sizeof gTraceFileName);
  } else if (qf::strcasecmp(name, "TRACELEVEL") == 0) {
    const int level = std::atoi(value);
    if (level < -1 || level > 7) {
      std::fprintf(stderr, "Invalid trace level in config file (choose 0-7)\r\n");
      gTraceLevel = -1;
    } else {
      gTraceLevel = level;
    }
  }
  return 0;
}

namespace {

int trace_file_only(void* user, const char* section, const char* name, const char* value) {
  if (qf::strcasecmp(section, "TRACE") == 0 && qf::strcasecmp(name, "TRACEFILE") == 0) {
    *static_cast<std::string*>(user) = value ? value : "";
  }
  return 0;
}

// A path cut to what the trace's fixed buffers hold.
std::string limited(std::string path) {
  if (path.size() > sizeof gTraceFileName - 1) path.resize(sizeof gTraceFileName - 1);
  return path;
}

// Reads section TRACE of each file in turn (a later file's value replaces an earlier one's) and
// turns the trace on or off.
void init_from_files_locked(const std::vector<std::string>& files, const char* suffix) {
  gTraceLevel = -1;
  // A re-read without TRACEFILE must turn the trace off, not reuse the previous, suffixed name.
  gTraceFileName[0] = '\0';
  for (const std::string& path : files) IniParse(path.c_str(), QFTrcCallbackReadConfig, nullptr);
  IniStrncpy0(gTraceFileName, QFTrcPathFor(files, suffix).c_str(), sizeof gTraceFileName);
  if (gTraceLevel >= 0 && gTraceFileName[0] != '\0') {
    if (!gTraceStream) QFTrcOpenTrace();
  } else if (gTraceStream) {
    QFTrcCloseTrace();
  }
}

}  // namespace

// A relative TRACEFILE lies below the directory of the file that names it: every program that
// reads the file then writes the same trace, whatever its working directory (the root, for a
// service).
std::string QFTrcPathFor(const std::vector<std::string>& files, const char* suffix) {
  std::string path;
  for (const std::string& file : files) {
    std::string named;
    IniParse(file.c_str(), trace_file_only, &named);
    if (named.empty()) continue;
    named = limited(named);
    if (named[0] != '/') named = limited(qf::platform::path_join(qf::platform::dir_name(file), named));
    path = named;
  }
  if (path.empty()) return path;
  if (suffix) path = limited(path + suffix);
  return limited(path + ".log");
}

std::string QFTrcSemaphoreName(const std::string& path) {
  std::string name = "qf_";
  for (const char* p = path.c_str(); *p && name.size() < sizeof gTraceSemaphoreName - 1; ++p) {
    if (*p != '\\' && *p != ':' && *p != ' ') name += *p;
  }
  return name;
}

bool QFTrcRemoveUnusedSemaphore(const std::vector<std::string>& files, const char* suffix) {
  const std::string path = QFTrcPathFor(files, suffix);
  return !path.empty() && qf::platform::named_sem_remove_unused(QFTrcSemaphoreName(path).c_str());
}

void QFTrcInit(const char* configDir, const char* suffix) {
  std::lock_guard<std::recursive_mutex> lock(gTraceLock);
  std::vector<std::string> files;
  if (!configDir) {
    char install[260] = "";
    const std::string dir = HlpGetInstallDir(install) == 0 ? install : qf::names::kDefaultInstallDir;
    files.push_back(qf::platform::path_join(dir, qf::names::kConfigFile));
  }
  init_from_files_locked(files, suffix);
}

void QFTrcInitFromFiles(const std::vector<std::string>& files, const char* suffix) {
  std::lock_guard<std::recursive_mutex> lock(gTraceLock);
  init_from_files_locked(files, suffix);
}

namespace {

// A program that ends without closing its trace (it returns from main, or calls exit, with the
// trace open) would leave the semaphore's name in /dev/shm: its last handle is closed when this
// object, made with the first semaphore, is destroyed. Being a static object of this module, it is
// destroyed when the module is unloaded if the trace lives in a library loaded at run time; a
// plain atexit handler there may be run after the library is gone (a sanitizer's own atexit does
// not keep the library's handle), and would jump into unmapped code.
struct CloseTraceAtExit {
  ~CloseTraceAtExit() { QFTrcCloseTrace(); }
};

// Opens the semaphore of the current path unless it is open already. A rotation never comes
// here: the handle a writer waited on must stay the one it releases.
bool open_semaphore_locked() {
  const std::string name = QFTrcSemaphoreName(gTraceFileName);
  if (gTraceSemaphore && name == gTraceSemaphoreName) return true;
  static CloseTraceAtExit closeAtExit;
  QFsem_close(gTraceSemaphore);
  IniStrncpy0(gTraceSemaphoreName, name.c_str(), sizeof gTraceSemaphoreName);
  gTraceSemaphore = QFsem_open(gTraceSemaphoreName, QF_O_CREAT, QF_SEM_MODE, 1, 1);
  if (gTraceSemaphore) return true;
  std::fprintf(stderr, "QFTrcOpenTrace: Trace semaphore %s could not be opened, %s\r\n", gTraceSemaphoreName,
               qf::platform::error_text(errno).c_str());
  gTraceLevel = -1;
  return false;
}

void open_stream_locked() {
  FILE* stream = open_trace_file(gTraceFileName, false);
  if (!stream) stream = open_trace_file(gTraceFileName, true);
  if (!stream) {
    std::fprintf(stderr, "QFTrcOpenTrace: Failed to open trace file %s\r\n", gTraceFileName);
    gTraceLevel = -1;
    return;
  }
  gTraceStream = stream;
  gOpenPath = gTraceFileName;
}

}  // namespace

void QFTrcOpenTrace() {
  std::lock_guard<std::recursive_mutex> lock(gTraceLock);
  if (gTraceFileName[0] == '\0') return;
  if (open_semaphore_locked()) open_stream_locked();
}

void QFTrcCloseFile() {
  std::lock_guard<std::recursive_mutex> lock(gTraceLock);
  if (gTraceStream) std::fclose(gTraceStream);
  gTraceStream = nullptr;
}

void QFTrcCloseTrace() {
  std::lock_guard<std::recursive_mutex> lock(gTraceLock);
  QFTrcCloseFile();
  if (gTraceSemaphore) {
    QFsem_close(gTraceSemaphore);
    gTraceSemaphore = nullptr;
    QFsem_unlink(gTraceSemaphoreName);
  }
}

time_t QFTrcFileTime(const char* /*path*/) { return 0; }

void QFTrcZipTracefile() {
  const std::string archive = claim_archive_name();
  zlib_filefunc64_def io;
  fill_cloexec_filefunc64(&io);  // a child started meanwhile must not inherit the archive
  zipFile zf = zipOpen2_64(archive.c_str(), APPEND_STATUS_CREATE, nullptr, &io);
  if (!zf) {
    rotation_warning("Error in zipOpen2().");
    unlink(gTraceFileName);
    return;
  }
  std::unique_ptr<char[]> buffer(new (std::nothrow) char[kCopyChunk]);
  if (!buffer) {
    rotation_warning("Error allocating memory.");
    zipClose(zf, nullptr);
    return;
  }

  std::string member = qf::platform::base_name_without_extension(gTraceFileName);
  if (member.empty()) member = "trace.trc";
  zip_fileinfo info {};
  (void)QFTrcFileTime(gTraceFileName);  // member time fields stay zero
  bool ok = zipOpenNewFileInZip(zf, member.c_str(), &info, nullptr, 0, nullptr, 0, nullptr, Z_DEFLATED,
                                Z_DEFAULT_COMPRESSION) == ZIP_OK;
  if (!ok) rotation_warning("Error in zipOpenNewFileInZip().");

  FILE* in = ok ? std::fopen(gTraceFileName, "rbe") : nullptr;
  if (ok && !in) {
    rotation_warning("Error in FOPEN_FUNC().");
    ok = false;
  }
  while (ok) {
    const size_t n = std::fread(buffer.get(), 1, kCopyChunk, in);
    if (n < kCopyChunk && !std::feof(in)) {
      rotation_warning("Error in reading.");
      ok = false;
      break;
    }
    if (n > 0 && zipWriteInFileInZip(zf, buffer.get(), static_cast<unsigned>(n)) != ZIP_OK) {
      rotation_warning("Error in zipWriteInFileInZip().");
      ok = false;
      break;
    }
    if (n < kCopyChunk) break;
  }
  if (in) std::fclose(in);
  if (ok && zipCloseFileInZip(zf) != ZIP_OK) rotation_warning("Error in zipCloseFileInZip().");
  zipClose(zf, nullptr);
  unlink(gTraceFileName);
}

namespace {
std::atomic<QFTrcErrorSink> gErrorSink{nullptr};
}  // namespace

void QFTrcSetErrorSink(QFTrcErrorSink sink) { gErrorSink.store(sink); }

int QFTrcLog(int level, const char* format, ...) {
  if (level <= QF_TRC_ERROR) {
    if (QFTrcErrorSink sink = gErrorSink.load()) {
      char text[QF_TRC_MESSAGE_MAX + 1];
      va_list args;
      va_start(args, format);
      vsnprintf(text, sizeof text, format, args);
      va_end(args);
      sink(level, text);
    }
  }
  if (!QFTrcEnabled(level)) return 0;

  char message[QF_TRC_MESSAGE_MAX + 1];
  va_list args;
  va_start(args, format);
  vsnprintf(message, sizeof message, format, args);
  va_end(args);
  // The time in a buffer of the call's own: a trace line is written when memory has run out too
  // (it says so), so writing one allocates nothing.
  char when[64] = "";
  const time_t now = time(nullptr);
  if (ctime_r(&now, when)) when[strcspn(when, "\r\n")] = '\0';

  std::lock_guard<std::recursive_mutex> lock(gTraceLock);
  if (!gTraceStream || gTraceLevel == -1 || !gTraceSemaphore || level > gTraceLevel) return 0;
  QFSem sem = gTraceSemaphore;
  // Not QFsem_timedwait: it traces a take-over itself, which would come back here.
  int ended = 0;
  qf::platform::named_sem_wait(sem, kSemaphoreWaitMs, &ended);  // after 3 s the line is written all the same

  // Reopening and rotating build file names; without the memory for them the line still goes to
  // the stream that is open, and the next line tries again.
  try {
    if (stream_orphaned()) {
      QFTrcCloseFile();
      open_stream_locked();
    }
    if (gTraceStream && ftell(gTraceStream) >= gRotateThreshold) rotate_locked();
  } catch (const std::exception&) {
  }
  if (gTraceStream) {
    if (ended != 0) {
      std::fprintf(gTraceStream, "[%s] p%d t%lu QFTrcLog(): Took over the trace semaphore from process %d, which has ended\r\n",
                   when, static_cast<int>(getpid()), qf::platform::thread_id(), ended);
    }
    std::fprintf(gTraceStream, "[%s] p%d t%lu %s\r\n", when, static_cast<int>(getpid()),
                 qf::platform::thread_id(), message);
    std::fflush(gTraceStream);
  }
  QFsem_post(sem);
  return 0;
}
