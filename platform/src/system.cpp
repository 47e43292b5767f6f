// Clocks, thread ids, time and error texts.
#include "platform/system.h"

#include <sys/sysinfo.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstring>

namespace qf::platform {

// Reads CLOCK_MONOTONIC, which wall-clock changes do not move, so differences between two calls
// measure elapsed time; tv_sec 5 and tv_nsec 250000000 give 5250.
int64_t monotonic_ms() {
  timespec ts {};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Returns the kernel's id for the calling thread, which differs between threads of one process.
unsigned long thread_id() { return static_cast<unsigned long>(syscall(SYS_gettid)); }

std::string ctime_text(time_t t) {
  // ctime_r needs at least 26 bytes; on failure the result is an empty string, otherwise the
  // trailing newline is stripped below.
  char buf[64] = "";
  if (!ctime_r(&t, buf)) return {};
  std::string text(buf);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

std::string error_text(int err) {
  char buf[256];
  // GNU strerror_r returns the text, possibly not in buf.
  const char* text = strerror_r(err, buf, sizeof buf);
  return text ? text : "";
}

std::string host_name() {
  char buf[256] = "";
  // A truncated name may lack its terminator, so one byte is kept back and set to zero below.
  if (gethostname(buf, sizeof buf - 1) != 0) return {};
  buf[sizeof buf - 1] = '\0';
  return buf;
}

// Used memory is total minus free minus buffers, truncated: total 8000, free 2000, buffers 1000
// give 62; a failed sysinfo or a zero total gives 0.
int memory_load_percent() {
  struct sysinfo info {};
  if (sysinfo(&info) != 0 || info.totalram == 0) return 0;
  const double used = static_cast<double>(info.totalram - info.freeram - info.bufferram);
  return static_cast<int>(100.0 * used / static_cast<double>(info.totalram));
}

}  // namespace qf::platform
