// libclamav set up the way our engine needs it. Two of the core's defaults would make it answer
// "clean" without looking: its clean cache is keyed by content only, so an object first scanned
// without archive extraction stays "clean" when it is scanned again with extraction; and objects
// above its limits are skipped silently. The cache is turned off here; the limits stay at clamd's
// defaults, and every scan asks the core to report what exceeds them.
#include "clam_core.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>

#include "core_gaps.h"

namespace mscan {

namespace {

// clamd's defaults: no object ties a worker up longer or in more memory than a clamd would allow.
// What lies beyond them is reported as not scanned (the scan asks the core to tell).
constexpr CoreLimits kLimits{};

void silent(enum cl_msg, const char*, const char*, void*) {}

bool core_started(std::string* error) {
  static std::once_flag once;
  static cl_error_t status = CL_SUCCESS;
  std::call_once(once, [] {
    // The core's messages would land on the worker's standard error, which nobody reads.
    cl_set_clcb_msg(silent);
    status = cl_init(CL_INIT_DEFAULT);
  });
  if (status != CL_SUCCESS) {
    *error = std::string("core start failed: ") + cl_strerror(status);
    return false;
  }
  return true;
}

bool writable_dir(const char* path) {
  struct stat st;
  return path && *path && stat(path, &st) == 0 && S_ISDIR(st.st_mode) && access(path, W_OK | X_OK) == 0;
}

// The process's temporary directory when it names one (a worker gets one of its own, on tmpfs
// where possible, which its pool removes when the worker ends); else tmpfs, as the core creates
// and removes a directory for every scan and on tmpfs that costs half as much.
std::string temp_base() {
  const char* own = std::getenv("TMPDIR");
  if (writable_dir(own)) return own;
  if (writable_dir("/dev/shm")) return "/dev/shm";
  return "/tmp";
}

bool write_file(const std::string& path, const std::string& text) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      close(fd);
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return close(fd) == 0;
}

}  // namespace

ClamCore::~ClamCore() {
  if (engine_) cl_engine_free(engine_);
  RemoveDir();
}

void ClamCore::RemoveDir() {
  if (dir_.empty()) return;
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
  dir_.clear();
}

bool ClamCore::Open(std::string* error) {
  if (!core_started(error)) return false;
  std::string pattern = temp_base() + "/qfcore.XXXXXX";
  if (!mkdtemp(pattern.data())) {
    *error = "cannot create a private directory: " + std::string(std::strerror(errno));
    return false;
  }
  dir_ = pattern;
  engine_ = cl_engine_new();
  if (!engine_) {
    *error = "core engine cannot be created";
    return false;
  }
  // The core makes a private directory of its own for every scan and removes it afterwards.
  if (cl_engine_set_str(engine_, CL_ENGINE_TMPDIR, temp_base().c_str()) != CL_SUCCESS ||
      cl_engine_set_num(engine_, CL_ENGINE_DISABLE_CACHE, 1) != CL_SUCCESS ||
      cl_engine_set_num(engine_, CL_ENGINE_MAX_FILESIZE, static_cast<long long>(kLimits.max_file_size)) !=
          CL_SUCCESS ||
      cl_engine_set_num(engine_, CL_ENGINE_MAX_SCANSIZE, static_cast<long long>(kLimits.max_scan_size)) !=
          CL_SUCCESS ||
      cl_engine_set_num(engine_, CL_ENGINE_MAX_FILES, kLimits.max_files) != CL_SUCCESS ||
      cl_engine_set_num(engine_, CL_ENGINE_MAX_SCANTIME, kLimits.max_scan_time_ms) != CL_SUCCESS) {
    *error = "core engine refuses its settings";
    return false;
  }
  return true;
}

bool ClamCore::Add(const std::string& format, const std::vector<std::string>& lines, unsigned* count,
                   std::string* error) {
  if (lines.empty()) return true;
  if (dir_.empty()) {
    *error = "signatures after compilation";
    return false;
  }
  std::string text;
  for (const std::string& line : lines) text += line + "\n";
  std::string path = dir_ + "/signatures-" + std::to_string(++files_) + "." + format;
  if (!write_file(path, text)) {
    *error = "cannot write " + path + ": " + std::strerror(errno);
    return false;
  }
  unsigned loaded = 0;
  cl_error_t status = cl_load(path.c_str(), engine_, &loaded, 0);
  unlink(path.c_str());
  if (status != CL_SUCCESS) {
    *error = "core refuses the " + format + " signatures: " + cl_strerror(status);
    return false;
  }
  *count += loaded;
  return true;
}

bool ClamCore::Compile(std::string* error) {
  // The signature files are gone; so goes their directory, before a worker that is killed later
  // (as control services end their workers) could leave it behind.
  RemoveDir();
  cl_error_t status = cl_engine_compile(engine_);
  if (status != CL_SUCCESS) {
    *error = std::string("core cannot compile its signatures: ") + cl_strerror(status);
    return false;
  }
  return true;
}

void ClamCore::SetMaxDepth(uint32_t depth) {
  if (depth == depth_) return;
  if (cl_engine_set_num(engine_, CL_ENGINE_MAX_RECURSION, depth) == CL_SUCCESS) depth_ = depth;
}

}  // namespace mscan
