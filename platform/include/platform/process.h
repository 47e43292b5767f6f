// Processes: start with an argument vector (never through a shell), wait with a time-out,
// terminate, and watch the parent. Children start with every signal at its default, an empty
// signal mask and no inherited descriptor but 0, 1 and 2; a child may be bound to its starter's
// life, so that it is ended, whatever it is doing, when the starter ends.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace qf::platform {

struct SpawnOptions {
  bool new_session = false;              // setsid: not stopped with the caller's terminal or group
  bool new_process_group = false;        // a process group of its own, led by the child (end_process_group)
  std::string cwd;                       // empty: the caller's working directory
  std::vector<std::string> env;          // "NAME=value" entries added to (or replacing in) the environment
  int stdin_fd = -1, stdout_fd = -1, stderr_fd = -1;  // -1: inherit; otherwise dup'ed onto 0/1/2
  bool null_stdio = false;               // 0, 1 and 2 from /dev/null (overridden by the fds above)
  // The signal the child gets when its starter ends, by any way, a crash or SIGKILL included; 0
  // for none. It is armed in the child before its program runs, so no moment of the child's
  // life is left uncovered, and the child does not run at all when the starter has ended before.
  // Linux sends it when the *thread* that started the child ends: start such children from a
  // thread that lives as long as the process.
  int parent_death_signal = 0;
};

enum class WaitResult { kExited, kTimeout, kError };

// A process handle: a pidfd, so a recycled process id can never be mistaken for the process.
// Movable, not copyable; the destructor closes the handle but leaves the process running.
class Process {
 public:
  Process() = default;
  Process(pid_t pid, int pidfd, bool is_child) : pid_(pid), pidfd_(pidfd), child_(is_child) {}
  // A handle to a process that is known to have ended already.
  static Process ended(pid_t pid) {
    Process p;
    p.pid_ = pid;
    p.gone_ = true;
    return p;
  }
  Process(Process&& other) noexcept { *this = std::move(other); }
  Process& operator=(Process&& other) noexcept;
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;
  ~Process();

  bool valid() const { return pidfd_ >= 0 || gone_; }
  pid_t pid() const { return pid_; }
  int fd() const { return pidfd_; }

  // Waits until the process ended, at most `ms` milliseconds (forever when ms < 0). A child of
  // the caller is reaped and its exit code kept.
  WaitResult wait(int ms);
  // True while the process runs (a wait of 0 ms).
  bool running() { return wait(0) == WaitResult::kTimeout; }
  // Exit code once wait() reported kExited: the code, or 128 + signal number; -1 when unknown
  // (not a child of the caller).
  int exit_code() const { return exit_code_; }
  // Sends a signal through the handle; false when it could not be sent.
  bool signal(int sig);
  // SIGKILL and a wait of at most `ms` for the end.
  bool terminate(int ms);
  // Closes the handle.
  void close();

 private:
  pid_t pid_ = -1;
  int pidfd_ = -1;
  bool child_ = false;
  int exit_code_ = -1;
  bool gone_ = false;
};

// Starts argv[0] (a path; no search of PATH) with the arguments. On failure returns an invalid
// handle and, when `error` is given, sets it to the errno value.
Process spawn(const std::vector<std::string>& argv, const SpawnOptions& options = {}, int* error = nullptr);

// Opens a process by id (not necessarily a child). Invalid when it does not exist.
Process open_process(pid_t pid);

// A handle to the parent process. When the parent has already died (we were re-parented), the
// returned handle reports the process as ended at once. When no handle can be made for a parent
// that lives (no descriptor left, a kernel without pidfds), the handle is invalid: the parent is
// not watched, which is not the same as ended.
Process parent_process(pid_t expected_parent = 0);

// Waits up to `ms` milliseconds for the process to end; true when it has. A handle that watches
// nothing (invalid) sleeps the time instead and answers false, so a loop that watches a parent it
// could not open still runs at its pace.
bool ended_within(Process& process, int ms);

// Ends a process: SIGTERM, at most `grace_ms` for it to end, then SIGKILL and a wait for the end.
// True when it has ended (at once for one known to have ended).
bool end_process(Process& process, int grace_ms);

// Ends a child that leads a process group of its own (new_process_group or new_session) together
// with everything it started in that group: SIGTERM to the group, at most `grace_ms` for the
// leader to end, then SIGKILL to whatever of the group is left (a member that ignores SIGTERM
// included). The leader is reaped only after the last signal, so its id, which names the group,
// cannot have been given to another process in between. True when the leader has ended.
bool end_process_group(Process& leader, int grace_ms);

// Whether a process of that id exists.
bool process_exists(pid_t pid);

// The id of the parent of the process `pid`; 0 when it does not exist, has ended or cannot be read.
pid_t parent_of(pid_t pid);

}  // namespace qf::platform
