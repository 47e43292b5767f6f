// A helper program run as a child process for the cross-process tests: spawned through the
// platform layer with a pipe on its standard input and one on its standard output, driven one
// line at a time, and killed (SIGKILL) to play a process that dies while it holds something.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "platform/process.h"

namespace qf::test {

inline std::string helper_path(const char* name) {
  const char* dir = std::getenv("QF_TEST_BIN_DIR");
  return std::string(dir ? dir : ".") + "/" + name;
}

class HelperChild {
 public:
  HelperChild(const char* program, const std::vector<std::string>& args) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
    std::vector<std::string> argv{helper_path(program)};
    argv.insert(argv.end(), args.begin(), args.end());
    qf::platform::SpawnOptions options;
    options.stdin_fd = in[0];
    options.stdout_fd = out[1];
    process_ = qf::platform::spawn(argv, options);
    ::close(in[0]);
    ::close(out[1]);
    to_child_ = in[1];
    from_child_ = out[0];
  }
  HelperChild(const HelperChild&) = delete;
  HelperChild& operator=(const HelperChild&) = delete;
  ~HelperChild() {
    if (process_.valid() && process_.running()) process_.terminate(5000);
    if (to_child_ >= 0) ::close(to_child_);
    if (from_child_ >= 0) ::close(from_child_);
  }

  bool started() const { return process_.valid(); }
  qf::platform::Process& process() { return process_; }

  // Sends one line (a newline is added).
  bool send(const std::string& line) {
    std::string l = line + "\n";
    return ::write(to_child_, l.data(), l.size()) == static_cast<ssize_t>(l.size());
  }
  // The next line the child printed, without its newline; "<timeout>" or "<eof>" otherwise.
  std::string read_line(int timeout_ms = 10000) {
    std::string line;
    for (;;) {
      struct pollfd p = {from_child_, POLLIN, 0};
      if (::poll(&p, 1, timeout_ms) <= 0) return "<timeout>";
      char c;
      ssize_t n = ::read(from_child_, &c, 1);
      if (n <= 0) return "<eof>";
      if (c == '\n') return line;
      line += c;
    }
  }
  std::string request(const std::string& line) {
    return send(line) ? read_line() : "<eof>";
  }
  // Closes the child's standard input (it ends on end of input).
  void close_input() {
    if (to_child_ >= 0) ::close(to_child_);
    to_child_ = -1;
  }
  void kill() {
    process_.signal(SIGKILL);
    process_.wait(5000);
  }

 private:
  qf::platform::Process process_;
  int to_child_ = -1;
  int from_child_ = -1;
};

}  // namespace qf::test
