// Processes through posix_spawn and pidfds. No shell, every signal at its default in the child,
// and no descriptor beyond 0, 1 and 2 inherited, whatever the caller (the SAP host) left open.
#include "platform/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "platform/system.h"

extern char** environ;

#ifndef P_PIDFD
#define P_PIDFD 3
#endif

namespace qf::platform {
namespace {

int pidfd_open_raw(pid_t pid) { return static_cast<int>(syscall(SYS_pidfd_open, pid, 0)); }

// How long a process killed with SIGKILL is given to disappear (it may be inside a slow system
// call of a stuck file system).
constexpr int kReapAfterKillMs = 5000;

std::vector<std::string> merged_environment(const std::vector<std::string>& overrides) {
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) {
    const char* eq = std::strchr(*e, '=');
    const size_t name_len = eq ? static_cast<size_t>(eq - *e) : std::strlen(*e);
    bool replaced = false;
    for (const auto& o : overrides) {
      if (o.size() > name_len && o.compare(0, name_len, *e, name_len) == 0 && o[name_len] == '=') {
        replaced = true;
        break;
      }
    }
    if (!replaced) env.emplace_back(*e);
  }
  env.insert(env.end(), overrides.begin(), overrides.end());
  return env;
}

std::vector<char*> pointers(std::vector<std::string>& strings) {
  std::vector<char*> out;
  out.reserve(strings.size() + 1);
  for (auto& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// RAII for the two posix_spawn records.
struct SpawnRecords {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  SpawnRecords() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
  }
  ~SpawnRecords() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
};

}  // namespace

Process& Process::operator=(Process&& other) noexcept {
  if (this != &other) {
    close();
    pid_ = other.pid_;
    pidfd_ = other.pidfd_;
    child_ = other.child_;
    exit_code_ = other.exit_code_;
    gone_ = other.gone_;
    other.pid_ = -1;
    other.pidfd_ = -1;
    other.child_ = false;
    other.gone_ = false;
  }
  return *this;
}

Process::~Process() { close(); }

void Process::close() {
  if (pidfd_ >= 0) ::close(pidfd_);
  pidfd_ = -1;
}

WaitResult Process::wait(int ms) {
  if (gone_) return WaitResult::kExited;
  if (pidfd_ < 0) return WaitResult::kError;
  pollfd pfd{pidfd_, POLLIN, 0};
  int rc;
  const int64_t deadline = ms < 0 ? 0 : monotonic_ms() + ms;
  for (;;) {
    int left = -1;
    if (ms >= 0) {
      const int64_t remaining = deadline - monotonic_ms();
      left = remaining > 0 ? static_cast<int>(remaining) : 0;
    }
    rc = poll(&pfd, 1, left);
    if (rc >= 0 || errno != EINTR) break;
  }
  if (rc < 0) return WaitResult::kError;
  if (rc == 0) return WaitResult::kTimeout;
  if (child_) {
    siginfo_t info {};
    if (waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd_), &info, WEXITED | WNOHANG) == 0 &&
        info.si_pid != 0) {
      exit_code_ = info.si_code == CLD_EXITED ? info.si_status : 128 + info.si_status;
    }
    // ECHILD: someone else reaped it (SIGCHLD ignored by the host); the code is unknown.
  }
  gone_ = true;
  return WaitResult::kExited;
}

bool Process::signal(int sig) {
  if (gone_ || pidfd_ < 0) return false;
  return syscall(SYS_pidfd_send_signal, pidfd_, sig, nullptr, 0) == 0;
}

bool Process::terminate(int ms) {
  if (gone_) return true;
  if (!signal(SIGKILL) && errno != ESRCH) return false;
  return wait(ms) == WaitResult::kExited;
}

Process spawn(const std::vector<std::string>& argv, const SpawnOptions& options, int* error) {
  auto fail = [error](int err) {
    if (error) *error = err;
    return Process();
  };
  if (argv.empty()) return fail(EINVAL);

  SpawnRecords rec;
  const int fds[3] = {options.stdin_fd, options.stdout_fd, options.stderr_fd};
  for (int target = 0; target < 3; ++target) {
    if (fds[target] >= 0) {
      posix_spawn_file_actions_adddup2(&rec.actions, fds[target], target);
    } else if (options.null_stdio) {
      posix_spawn_file_actions_addopen(&rec.actions, target, "/dev/null", target == 0 ? O_RDONLY : O_WRONLY, 0);
    }
  }
  posix_spawn_file_actions_addclosefrom_np(&rec.actions, 3);
  if (!options.cwd.empty()) posix_spawn_file_actions_addchdir_np(&rec.actions, options.cwd.c_str());

  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&rec.attr, &all);
  posix_spawnattr_setsigmask(&rec.attr, &none);
  short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
  if (options.new_session) flags |= POSIX_SPAWN_SETSID;
  if (options.new_process_group && !options.new_session) {
    posix_spawnattr_setpgroup(&rec.attr, 0);
    flags |= POSIX_SPAWN_SETPGROUP;
  }
  posix_spawnattr_setflags(&rec.attr, flags);

  std::vector<std::string> args = argv;
  std::vector<std::string> env = merged_environment(options.env);
  std::vector<char*> argp = pointers(args);
  std::vector<char*> envp = pointers(env);

  pid_t pid = -1;
  const int rc = posix_spawn(&pid, args[0].c_str(), &rec.actions, &rec.attr, argp.data(), envp.data());
  if (rc != 0) return fail(rc);
  const int pidfd = pidfd_open_raw(pid);
  if (pidfd < 0) {
    // Without a handle the child cannot be supervised; do not leave it running unseen.
    const int err = errno;
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    return fail(err);
  }
  return Process(pid, pidfd, true);
}

Process open_process(pid_t pid) {
  if (pid <= 0) return Process();
  const int fd = pidfd_open_raw(pid);
  if (fd < 0) return Process();
  return Process(pid, fd, false);
}

Process parent_process(pid_t expected_parent) {
  const pid_t ppid = getppid();
  // Re-parented to init (or a subreaper): the parent we were started by is gone.
  if (ppid <= 1 || (expected_parent > 0 && ppid != expected_parent)) return Process::ended(expected_parent);
  const int fd = pidfd_open_raw(ppid);
  if (fd < 0) {
    // Only "no such process" says the parent went; running out of descriptors says nothing about
    // it, and a worker that took that for the parent's death would end with a live service.
    return errno == ESRCH ? Process::ended(ppid) : Process();
  }
  Process p(ppid, fd, false);
  // Re-parented between the two calls: the id may already name another process.
  if (getppid() != ppid) return Process::ended(ppid);
  return p;
}

bool ended_within(Process& process, int ms) {
  if (process.valid()) return process.wait(ms) == WaitResult::kExited;
  if (ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
  return false;
}

namespace {

// Whether the process has ended, waiting at most `ms`, without reaping it.
bool exited_unreaped(int pidfd, int ms) {
  pollfd pfd{pidfd, POLLIN, 0};
  const int64_t deadline = monotonic_ms() + ms;
  for (;;) {
    const int64_t left = deadline - monotonic_ms();
    const int rc = poll(&pfd, 1, left > 0 ? static_cast<int>(left) : 0);
    if (rc > 0) return true;
    if (rc == 0 || errno != EINTR) return false;
  }
}

}  // namespace

bool end_process_group(Process& leader, int grace_ms) {
  if (!leader.valid()) return false;
  if (leader.fd() < 0) return true;  // known to have ended
  const pid_t group = leader.pid();
  // Until the leader is reaped its id stays taken, so the group id names this group alone.
  if (kill(-group, SIGTERM) != 0) leader.signal(SIGTERM);
  exited_unreaped(leader.fd(), grace_ms);
  if (kill(-group, SIGKILL) != 0) leader.signal(SIGKILL);
  return leader.wait(kReapAfterKillMs) == WaitResult::kExited;
}

bool process_exists(pid_t pid) { return pid > 0 && (kill(pid, 0) == 0 || errno == EPERM); }

pid_t parent_of(pid_t pid) {
  if (pid <= 0) return 0;
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  char text[512];
  const ssize_t n = read(fd, text, sizeof text - 1);
  close(fd);
  if (n <= 0) return 0;
  text[n] = '\0';
  // "pid (name) state ppid ...": the name may hold blanks and parentheses, so parse after the last
  // closing parenthesis.
  const char* p = std::strrchr(text, ')');
  char state = 0;
  int parent = 0;
  if (p == nullptr || std::sscanf(p + 1, " %c %d", &state, &parent) != 2 || state == 'Z' || state == 'X') return 0;
  return static_cast<pid_t>(parent);
}

}  // namespace qf::platform
