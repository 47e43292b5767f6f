// Test support: start a helper program with its standard input and output on pipes, drive it one
// line at a time with a time-out, and make sure it is gone when the test ends.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "platform/paths.h"
#include "platform/process.h"
#include "platform/system.h"

namespace qf::testing {

// Directory of the test helper programs: QF_TEST_BIN_DIR, else the build's own.
inline std::string test_bin_dir() {
  const char* dir = std::getenv("QF_TEST_BIN_DIR");
  if (dir && *dir) return dir;
#ifdef QF_TEST_BIN_DIR_DEFAULT
  return QF_TEST_BIN_DIR_DEFAULT;
#else
  return qf::platform::executable_dir();
#endif
}

inline std::string test_program(const std::string& name) { return test_bin_dir() + "/" + name; }

class ChildProcess {
 public:
  // `cwd`: its working directory ("" the caller's); `stderr_too`: its standard error arrives on
  // the same pipe as its standard output.
  explicit ChildProcess(std::vector<std::string> argv, std::vector<std::string> env = {}, std::string cwd = {},
                        bool stderr_too = false) {
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0) return;
    if (pipe2(out, O_CLOEXEC) != 0) {
      close(in[0]);
      close(in[1]);
      return;
    }
    qf::platform::SpawnOptions options;
    options.stdin_fd = in[0];
    options.stdout_fd = out[1];
    if (stderr_too) options.stderr_fd = out[1];
    options.env = std::move(env);
    options.cwd = std::move(cwd);
    process_ = qf::platform::spawn(argv, options);
    close(in[0]);
    close(out[1]);
    in_ = in[1];
    out_ = out[0];
  }
  ~ChildProcess() {
    if (process_.valid()) process_.terminate(5000);
    close_input();
    if (out_ >= 0) close(out_);
  }
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  bool started() const { return process_.valid(); }
  qf::platform::Process& process() { return process_; }
  pid_t pid() const { return process_.pid(); }

  // Next line of output without its line end; "" on time-out or end of output.
  std::string read_line(int timeout_ms = 10000) {
    const int64_t deadline = qf::platform::monotonic_ms() + timeout_ms;
    for (;;) {
      const size_t nl = buffer_.find('\n');
      if (nl != std::string::npos) {
        std::string line = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        return line;
      }
      const int64_t left = deadline - qf::platform::monotonic_ms();
      if (left <= 0 || out_ < 0) return {};
      pollfd pfd{out_, POLLIN, 0};
      if (poll(&pfd, 1, static_cast<int>(left)) <= 0) return {};
      char chunk[512];
      const ssize_t n = read(out_, chunk, sizeof chunk);
      if (n <= 0) return {};
      buffer_.append(chunk, static_cast<size_t>(n));
    }
  }

  // Sends one line (a newline is added).
  bool send(const std::string& line) {
    const std::string l = line + "\n";
    return in_ >= 0 && write(in_, l.data(), l.size()) == static_cast<ssize_t>(l.size());
  }
  // Sends a line and returns the answer line.
  std::string request(const std::string& line) { return send(line) ? read_line() : std::string(); }
  // Closes the child's standard input (a helper that reads commands ends on end of input).
  void close_input() {
    if (in_ >= 0) close(in_);
    in_ = -1;
  }

  void kill_now() { process_.terminate(5000); }
  // Waits for the end; the exit code, or -1 on time-out.
  int wait_exit(int timeout_ms = 10000) {
    return process_.wait(timeout_ms) == qf::platform::WaitResult::kExited ? process_.exit_code() : -1;
  }

 private:
  qf::platform::Process process_;
  int in_ = -1;
  int out_ = -1;
  std::string buffer_;
};

// A name no other test run uses.
inline std::string unique_name(const std::string& prefix) {
  return prefix + "_" + std::to_string(getpid()) + "_" + std::to_string(qf::platform::monotonic_ms());
}

}  // namespace qf::testing
