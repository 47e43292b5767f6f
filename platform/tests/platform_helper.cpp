// Helper program for the cross-process tests of the platform layer. Each command does one thing
// another process would do, reports "ready" (or a result) on standard output, and then waits to
// be killed or ends.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/filelock.h"
#include "platform/process.h"
#include "platform/semaphore.h"

using namespace qf::platform;

namespace {

void say(const char* text) {
  std::printf("%s\n", text);
  std::fflush(stdout);
}

[[noreturn]] void sleep_forever() {
  for (;;) pause();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  const std::string cmd = argv[1];

  if (cmd == "sem-hold" && argc == 5) {  // name initial maximum: open or create, hold
    NamedSemaphore* s = named_sem_open(argv[2], true, std::atoi(argv[3]), std::atoi(argv[4]));
    say(s ? "ready" : "failed");
    sleep_forever();
  }
  if (cmd == "sem-take-hold" && argc == 3) {  // name: open existing, take a count, hold it
    NamedSemaphore* s = named_sem_open(argv[2], false, 0, 0);
    say(s && named_sem_wait(s, 5000) == 0 ? "ready" : "failed");
    sleep_forever();
  }
  if (cmd == "sem-wait" && argc == 4) {  // name ms: open existing, wait, report
    NamedSemaphore* s = named_sem_open(argv[2], false, 0, 0);
    if (!s) {
      say("no-semaphore");
      return 1;
    }
    say("waiting");
    const int rc = named_sem_wait(s, std::atoi(argv[3]));
    say(rc == 0 ? "obtained" : "timeout");
    named_sem_close(s);
    return rc == 0 ? 0 : 1;
  }
  if (cmd == "sem-post" && argc == 3) {
    NamedSemaphore* s = named_sem_open(argv[2], false, 0, 0);
    const bool ok = s && named_sem_post(s);
    say(ok ? "posted" : "failed");
    named_sem_close(s);
    return ok ? 0 : 1;
  }
  if (cmd == "lock-hold" && argc == 5) {  // path start len: exclusive lock, hold
    const int fd = open(argv[2], O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    const bool ok = fd >= 0 && ofd_lock(fd, std::atoll(argv[3]), std::atoll(argv[4]), LockKind::kExclusive, false) == 0;
    say(ok ? "ready" : "failed");
    sleep_forever();
  }
  if (cmd == "spawn-watcher" && argc == 4) {  // self marker: start a child that watches us, hold
    Process child = spawn({argv[2], "watch-parent", argv[3]});
    say(child.valid() ? "ready" : "failed");
    sleep_forever();
  }
  if (cmd == "spawn-pause" && argc == 4) {  // self bound|unbound: start a child that never looks at us, hold
    SpawnOptions options;
    if (std::strcmp(argv[3], "bound") == 0) options.parent_death_signal = SIGKILL;
    Process child = spawn({argv[2], "pause"}, options);
    if (!child.valid()) {
      say("failed");
      return 1;
    }
    std::printf("child %d\n", static_cast<int>(child.pid()));
    std::fflush(stdout);
    sleep_forever();
  }
  if (cmd == "pause") sleep_forever();
  if (cmd == "watch-parent" && argc == 3) {  // marker: when the parent ends, write the marker
    Process parent = parent_process();
    if (!parent.valid()) return 1;
    if (parent.wait(20000) != WaitResult::kExited) return 1;
    FILE* f = std::fopen(argv[2], "we");
    if (!f) return 1;
    std::fputs("parent gone\n", f);
    std::fclose(f);
    return 0;
  }
  if (cmd == "parent-handle" && argc == 3) {  // fds|no-fds: report what becomes of the parent handle
    struct rlimit before {};
    getrlimit(RLIMIT_NOFILE, &before);
    if (std::strcmp(argv[2], "no-fds") == 0) {
      // Only 0, 1 and 2 may be open: the handle's descriptor cannot be made.
      struct rlimit limit = before;
      limit.rlim_cur = 3;
      if (setrlimit(RLIMIT_NOFILE, &limit) != 0) return 1;
    }
    Process parent = parent_process();
    setrlimit(RLIMIT_NOFILE, &before);  // what runs at exit (a leak checker) needs descriptors
    say(!parent.valid() ? "not watched" : parent.wait(0) == WaitResult::kExited ? "ended" : "watched");
    return 0;
  }
  if (cmd == "inspect") {  // report open descriptors and the ignored/blocked signal sets
    std::string fds;
    for (int fd = 0; fd < 1024; ++fd) {
      if (fcntl(fd, F_GETFD) != -1) fds += std::to_string(fd) + " ";
    }
    std::printf("fds %s\n", fds.c_str());
    FILE* status = std::fopen("/proc/self/status", "re");
    char line[256];
    while (status && std::fgets(line, sizeof line, status)) {
      if (!std::strncmp(line, "SigIgn:", 7) || !std::strncmp(line, "SigBlk:", 7)) std::fputs(line, stdout);
    }
    if (status) std::fclose(status);
    char cwd[4096] = "";
    std::printf("cwd %s\n", getcwd(cwd, sizeof cwd) ? cwd : "?");
    const char* value = std::getenv("QF_TEST_VALUE");
    std::printf("value %s\n", value ? value : "(unset)");
    std::fflush(stdout);
    return 0;
  }
  if (cmd == "exit" && argc == 3) return std::atoi(argv[2]);
  return 2;
}
