// Program entry and service mode. Every stop signal is blocked before the first thread exists,
// so that only the signal thread ever takes one; CZMQ's own handlers are switched off.
#include "service_mode.h"

#include <czmq.h>
#include <malloc.h>
#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <cstdio>
#include <thread>

#include "ctl_main.h"
#include "runtime/log.h"
#include "stop_event.h"

namespace {

std::atomic<CtlServiceState> g_state{CtlServiceState::kStopped};

void s_report(CtlServiceState state) {
  g_state.store(state);
  QFTrcLog(7, "Service state %d", static_cast<int>(state));
}

// The control handler: a stop while running asks the loop to end; anything else does nothing.
// Returns when the service has stopped (the entry then sends SIGUSR1 to wake it).
void s_signal_thread(sigset_t set, CtlStopEvent* stop) {
  for (;;) {
    int sig = 0;
    if (sigwait(&set, &sig) != 0) {
      continue;
    }
    CtlServiceState state = g_state.load();
    if (state == CtlServiceState::kStopped) {
      return;
    }
    if ((sig == SIGTERM || sig == SIGINT) && state == CtlServiceState::kRunning) {
      s_report(CtlServiceState::kStopPending);
      stop->Set();
    }
  }
}

int s_service_main(const CtlProgram& program, char* argv0) {
  std::fprintf(stderr, "Running as a service: %s\n", program.service_name);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGHUP);
  sigaddset(&set, SIGUSR1);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);

  s_report(CtlServiceState::kStartPending);
  CtlStopEvent stop;
  std::thread signals(s_signal_thread, set, &stop);
  s_report(CtlServiceState::kRunning);

  int code = 0;
  char* argv[] = {argv0, nullptr};
  std::thread service([&] { code = CtlMain(program, 1, argv, &stop); });
  service.join();

  s_report(CtlServiceState::kStopped);
  pthread_kill(signals.native_handle(), SIGUSR1);
  signals.join();
  return code;
}

}  // namespace

int CtlProgramEntry(const CtlProgram& program, int argc, char** argv) {
  zsys_handler_set(nullptr);
  // Objects of a megabyte and more pass through the broker one after another; with glibc's
  // default thresholds each gets a freshly mapped and unmapped buffer, which stalls the chain.
  mallopt(M_MMAP_THRESHOLD, 8 * 1024 * 1024);
  mallopt(M_TRIM_THRESHOLD, 64 * 1024 * 1024);
  signal(SIGPIPE, SIG_IGN);
  // An ignored SIGCHLD inherited from the starter would make the kernel reap the workers before
  // the pool can read how they ended.
  signal(SIGCHLD, SIG_DFL);
  if (argc > 1) {
    return CtlMain(program, argc, argv, nullptr);
  }
  return s_service_main(program, argc > 0 ? argv[0] : const_cast<char*>(program.name));
}
