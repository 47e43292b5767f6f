// Processes through posix_spawn and pidfds. No shell, every signal at its default in the child,
// and no descriptor beyond 0, 1 and 2 inherited, whatever the caller (the SAP host) left open.
// A child bound to its starter's life is started with fork and exec instead, since posix_spawn
// has no step in which the child could arm its parent-death signal.
#include "platform/process.h"

#include <fcntl.h>
#include <linux/close_range.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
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

namespace {

// Everything the child of spawn_bound needs between fork and exec, prepared before the fork:
// after it only async-signal-safe calls may be made, since another thread of the caller may have
// held a lock (malloc's among them) at the moment of the fork.
struct ForkPlan {
  const char* path = nullptr;
  char* const* argv = nullptr;
  char* const* envp = nullptr;
  const char* cwd = nullptr;  // null: the caller's
  int fds[3] = {-1, -1, -1};
  bool null_stdio = false;
  bool new_session = false;
  bool new_process_group = false;
  int death_signal = 0;
  pid_t starter = 0;
  int report_fd = -1;  // the child writes its errno here when it cannot run the program
  int max_fd = 0;      // highest descriptor to close where close_range is missing
};

[[noreturn]] void child_fails(const ForkPlan& plan, int err) {
  ssize_t n;
  do {
    n = write(plan.report_fd, &err, sizeof err);
  } while (n < 0 && errno == EINTR);
  _exit(127);
}

// Descriptors from 3 up are closed at the exec; the report pipe stays open until then.
void close_inherited(const ForkPlan& plan) {
  if (close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) == 0) return;
  for (int fd = 3; fd <= plan.max_fd; ++fd) {
    if (fd != plan.report_fd) close(fd);
  }
}

[[noreturn]] void run_child(const ForkPlan& plan) {
  // Dispositions back to their defaults while every signal is still blocked, so that no handler
  // of the caller ever runs in the child; an ignored signal would survive the exec.
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig != SIGKILL && sig != SIGSTOP) sigaction(sig, &dfl, nullptr);
  }
  if (plan.new_session) {
    if (setsid() < 0) child_fails(plan, errno);
  } else if (plan.new_process_group) {
    if (setpgid(0, 0) < 0) child_fails(plan, errno);
  }
  if (plan.death_signal != 0) {
    if (prctl(PR_SET_PDEATHSIG, plan.death_signal) != 0) child_fails(plan, errno);
    // A starter that ended before the line above never sends the signal: the child was
    // re-parented already, and a program whose starter has gone has nothing to do.
    if (getppid() != plan.starter) _exit(127);
  }
  for (int target = 0; target < 3; ++target) {
    int fd = plan.fds[target];
    if (fd < 0) {
      if (!plan.null_stdio) continue;
      fd = open("/dev/null", target == 0 ? O_RDONLY : O_WRONLY);
      if (fd < 0) child_fails(plan, errno);
      if (fd != target) {
        if (dup2(fd, target) < 0) child_fails(plan, errno);
        close(fd);
      }
    } else if (fd == target) {
      // Handed over in place: the descriptor must survive the exec.
      if (fcntl(fd, F_SETFD, 0) < 0) child_fails(plan, errno);
    } else if (dup2(fd, target) < 0) {
      child_fails(plan, errno);
    }
  }
  close_inherited(plan);
  if (plan.cwd != nullptr && chdir(plan.cwd) != 0) child_fails(plan, errno);
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  execve(plan.path, plan.argv, plan.envp);
  child_fails(plan, errno);
}

// A pipe whose ends lie above the standard descriptors, which the child replaces.
bool report_pipe(int fds[2]) {
  if (pipe2(fds, O_CLOEXEC) != 0) return false;
  for (int i = 0; i < 2; ++i) {
    if (fds[i] >= 3) continue;
    const int moved = fcntl(fds[i], F_DUPFD_CLOEXEC, 3);
    const int err = errno;
    close(fds[i]);
    if (moved < 0) {
      close(fds[1 - i]);
      errno = err;
      return false;
    }
    fds[i] = moved;
  }
  return true;
}

// The child of spawn with a parent-death signal: fork, arm the signal, exec. The child's failure
// to run the program comes back through a close-on-exec pipe, as posix_spawn reports it.
pid_t spawn_bound(ForkPlan plan, int* err) {
  int report[2];
  if (!report_pipe(report)) {
    *err = errno;
    return -1;
  }
  plan.report_fd = report[1];
  plan.starter = getpid();
  struct rlimit files {};
  plan.max_fd = getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur != RLIM_INFINITY
                    ? static_cast<int>(std::min<rlim_t>(files.rlim_cur, 1 << 20))
                    : 1 << 16;
  sigset_t all, old;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, &old);
  const pid_t pid = fork();
  if (pid == 0) run_child(plan);
  const int fork_err = errno;
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  close(report[1]);
  if (pid < 0) {
    close(report[0]);
    *err = fork_err;
    return -1;
  }
  int child_err = 0;
  ssize_t n;
  do {
    n = read(report[0], &child_err, sizeof child_err);
  } while (n < 0 && errno == EINTR);
  close(report[0]);
  if (n == static_cast<ssize_t>(sizeof child_err)) {
    waitpid(pid, nullptr, 0);
    *err = child_err;
    return -1;
  }
  return pid;
}

// posix_spawn with the records of the options; the child's id, or -1 with the error in `err`.
pid_t spawn_unbound(const SpawnOptions& options, const char* path, char* const* argv, char* const* envp, int* err) {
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

  pid_t pid = -1;
  const int rc = posix_spawn(&pid, path, &rec.actions, &rec.attr, argv, envp);
  if (rc != 0) {
    *err = rc;
    return -1;
  }
  return pid;
}

}  // namespace

Process spawn(const std::vector<std::string>& argv, const SpawnOptions& options, int* error) {
  auto fail = [error](int err) {
    if (error) *error = err;
    return Process();
  };
  if (argv.empty()) return fail(EINVAL);

  std::vector<std::string> args = argv;
  std::vector<std::string> env = merged_environment(options.env);
  std::vector<char*> argp = pointers(args);
  std::vector<char*> envp = pointers(env);

  int err = 0;
  pid_t pid = -1;
  if (options.parent_death_signal != 0) {
    ForkPlan plan;
    plan.path = args[0].c_str();
    plan.argv = argp.data();
    plan.envp = envp.data();
    plan.cwd = options.cwd.empty() ? nullptr : options.cwd.c_str();
    plan.fds[0] = options.stdin_fd;
    plan.fds[1] = options.stdout_fd;
    plan.fds[2] = options.stderr_fd;
    plan.null_stdio = options.null_stdio;
    plan.new_session = options.new_session;
    plan.new_process_group = options.new_process_group;
    plan.death_signal = options.parent_death_signal;
    pid = spawn_bound(plan, &err);
  } else {
    pid = spawn_unbound(options, args[0].c_str(), argp.data(), envp.data(), &err);
  }
  if (pid < 0) return fail(err);
  const int pidfd = pidfd_open_raw(pid);
  if (pidfd < 0) {
    // Without a handle the child cannot be supervised; do not leave it running unseen.
    err = errno;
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

bool end_process(Process& process, int grace_ms) {
  if (!process.valid()) return false;
  if (process.wait(0) == WaitResult::kExited) return true;
  process.signal(SIGTERM);
  if (process.wait(grace_ms) == WaitResult::kExited) return true;
  return process.terminate(kReapAfterKillMs);
}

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
