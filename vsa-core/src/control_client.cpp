// Starting and supervising the control service from inside the SAP host.
//
// The service is started detached: through setsid(1) with --fork, which forks, makes the child a
// session leader that execs the service, and exits at once. vsa-core reaps that short-lived
// intermediate right away, so the service is never a child of the SAP host: it cannot become the
// host's zombie when it ends (possibly long after vsa-core was unloaded, while nothing in the host
// would reap it), and signals to the host's process group do not reach it. The argument vector is
// built without any fixed-length buffer; nothing passes through a shell.
//
// Whether the service runs is read from its lock file: the service holds an exclusive OFD lock on
// it for its whole life, and the probe opens the file a second time to test that lock.
#include "control_client.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "core_state.h"
#include "engine_select.h"
#include "heartbeat.h"
#include "init_state.h"
#include "platform/filelock.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "platform/system.h"
#include "runtime/environment.h"
#include "runtime/files.h"
#include "runtime/log.h"
#include "runtime/semaphore.h"
#include "runtime/zmqclient.h"
#include "settings.h"
#include "vsa/engine_table.h"

namespace {

constexpr int kRestartLockWaitMs = 10000;
constexpr auto kRestartPause = std::chrono::milliseconds(1000);
// The intermediate exits as soon as it has forked; this only bounds a wait that never runs long.
constexpr int kDetachWaitMs = 10000;

const char* const kSetsidCandidates[] = {"/usr/bin/setsid", "/bin/setsid"};

const char* setsid_path() {
  for (const char* p : kSetsidCandidates) {
    if (HlpIsExecutable(p)) return p;
  }
  return nullptr;
}

// Starts argv detached (see above). 0, or an errno value.
int spawn_detached(const std::vector<std::string>& argv) {
  const char* setsid = setsid_path();
  if (!setsid) return ENOENT;
  std::vector<std::string> full{setsid, "--fork"};
  full.insert(full.end(), argv.begin(), argv.end());
  qf::platform::SpawnOptions options;
  options.null_stdio = true;  // the host's standard streams are not the service's
  int error = 0;
  qf::platform::Process helper = qf::platform::spawn(full, options, &error);
  if (!helper.valid()) return error ? error : ECHILD;
  if (helper.wait(kDetachWaitMs) != qf::platform::WaitResult::kExited) {
    // Cannot happen with a working setsid; do not leave a stray helper behind.
    helper.terminate(1000);
    return ETIMEDOUT;
  }
  // setsid --fork exits 0 after its fork; anything else means the fork itself failed.
  const int code = helper.exit_code();
  return (code == 0 || code == -1) ? 0 : ECHILD;
}

std::string quoted(const std::string& s) { return "\"" + s + "\""; }

bool process_mode() { return gSettings.serviceMode == 0; }

constexpr int kReadyPollMs = 100;
constexpr int kStartupLockWaitMs = 10000;
constexpr size_t kStartErrorMax = 1024;

// Why the last start of the service failed, for the caller's error text; empty when unknown.
std::string gStartError;

enum class ServiceState { kRuns, kEnded, kUnknown };

// The lock-file probe without trace lines, for the polling waits.
ServiceState probe_service() {
  const int held = qf::platform::ofd_probe(gLockFilePath.c_str(), 0, 0, qf::platform::LockKind::kExclusive);
  if (held == 1) return ServiceState::kRuns;
  if (held == 0 || errno == ENOENT) return ServiceState::kEnded;
  return ServiceState::kUnknown;
}

// The first line of the service's start-up error file, or "" when it wrote none.
std::string read_start_error() {
  if (gStartErrorFilePath.empty()) return {};
  const int fd = open(gStartErrorFilePath.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return {};
  char text[kStartErrorMax + 1];
  const ssize_t n = read(fd, text, kStartErrorMax);
  close(fd);
  if (n <= 0) return {};
  std::string line(text, static_cast<size_t>(n));
  line = line.substr(0, line.find_first_of("\r\n"));
  return line;
}

// The system's text for why the temporary directory takes no file, or "" when a small one can be
// written there and removed. The control service's first act is to write its PID file there; one
// that cannot could not leave its reason there either, and the start would wait out its whole
// time-out for a worker that never comes.
std::string temp_dir_write_error(const std::string& dir) {
  const std::string probe = qf::platform::path_join(
      dir, ".qfvsa_probe_" + std::string(gConfigId) + "_" + std::to_string(static_cast<int>(getpid())));
  const int fd = open(probe.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return qf::platform::error_text(errno);
  const std::string text = std::to_string(static_cast<int>(getpid()));
  errno = 0;
  const ssize_t n = write(fd, text.data(), text.size());
  int err = n == static_cast<ssize_t>(text.size()) ? 0 : (errno != 0 ? errno : ENOSPC);
  if (close(fd) != 0 && err == 0) err = errno;
  unlink(probe.c_str());
  return err == 0 ? std::string() : qf::platform::error_text(err);
}

}  // namespace

const std::string& VsaControlStartError() { return gStartError; }

int VsaWaitForFirstWorker(int timeoutMs, std::string* cause) {
  cause->clear();
  const int64_t deadline = qf::platform::monotonic_ms() + std::max(timeoutMs, 0);
  bool seenRunning = false;
  for (;;) {
    const int64_t left = deadline - qf::platform::monotonic_ms();
    const int slice = static_cast<int>(std::min<int64_t>(std::max<int64_t>(left, 0), kReadyPollMs));
    if (QFsem_timedwait(gSEAmutex, slice) == 0) return 0;
    if (left <= 0) return 7;
    // A service that has written its start-up error, or that ran and has ended, sends no worker:
    // waiting on would only hold the caller (and the SAP-wide start-up semaphore) for nothing.
    std::string error = read_start_error();
    const ServiceState state = probe_service();
    if (state == ServiceState::kRuns) seenRunning = true;
    if (!error.empty() || (seenRunning && state == ServiceState::kEnded)) {
      *cause = error.empty() ? "the control service ended before its first worker was ready" : error;
      return 9;
    }
  }
}

int VsaKeepWaitingForService(void* holdsStartup) {
  if (!process_mode() || gEngine == VSA_ENGINE_DUMMY || gNeverFailActive) return QFZMQ_KEEP_WAITING;
  if (probe_service() != ServiceState::kEnded) return QFZMQ_KEEP_WAITING;
  QFTrcLog(QF_TRC_WARNING, "VsaKeepWaitingForService(): The control service has ended while a request waited for it");
  const bool held = holdsStartup != nullptr && *static_cast<bool*>(holdsStartup);
  if (!held && QFsem_timedwait(gStartupMutex, kStartupLockWaitMs) != 0) {
    QFTrcLog(QF_TRC_ERROR, "VsaKeepWaitingForService(): Could not lock the StartupMutex semaphore");
    return QFZMQ_GIVE_UP;
  }
  QFsemTaken startup(held ? nullptr : gStartupMutex);
  const int rc = VsaCheckControlProcess(1);
  return rc == -2 ? QFZMQ_GIVE_UP : QFZMQ_RETRY_NOW;
}

std::vector<std::string> VsaControlArguments() {
  char port[16];
  std::snprintf(port, sizeof port, "0x%x", static_cast<unsigned>(gSettings.scanQueuePort));
  const std::string& servers = gSettings.initServers;
  return {
      std::to_string(gEngineInstances),
      gBaseDir,
      port,
      gSettings.tempDir,
      gConfigId,
      servers.empty() ? std::string("none") : servers,
      std::to_string(static_cast<int>(getpid())),
      std::to_string(gSettings.maxVsaProcesses),
  };
}

int VsaStartControlProcess() {
  const int engine = gEngine;
  if (engine == VSA_ENGINE_NONE) return 9;
  if (engine == VSA_ENGINE_DUMMY || gNeverFailActive) return 0;

  QFTrcLog(QF_TRC_DEBUG, "VsaStartControlProcess(): Building Path");
  const std::string program = qf::platform::path_join(gBaseDir, VsaEngineById(engine).service);
  QFTrcLog(QF_TRC_DEBUG, "VsaStartControlProcess(): Path created successfully");
  if (!HlpIsExecutable(program.c_str())) {
    QFTrcLog(QF_TRC_ERROR, "VsaStartControlProcess(): Could not find Control Process at %s", program.c_str());
    return 9;
  }

  const std::vector<std::string> args = VsaControlArguments();
  std::string commandLine = quoted(program);
  for (size_t i = 0; i < args.size(); ++i) {
    // Base directory, temporary directory, servers, process id and maximum appear quoted.
    const bool quote = i == 1 || i == 3 || i >= 5;
    commandLine += " " + (quote ? quoted(args[i]) : args[i]);
  }
  QFTrcLog(QF_TRC_DEBUG,
           "VsaStartControlProcess(): Spawning Control Process from %s with instances: %s, basedir: %s, mqkey: %s, "
           "temppath: %s, confighash: %s, initservers: %s, vsapid: %s, MaxVSAs: %s",
           program.c_str(), args[0].c_str(), args[1].c_str(), args[2].c_str(), args[3].c_str(), args[4].c_str(),
           args[5].c_str(), args[6].c_str(), args[7].c_str());
  QFTrcLog(QF_TRC_DEBUG, "VsaStartControlProcess(): Creating Process %s with commandline %s", program.c_str(),
           commandLine.c_str());

  std::vector<std::string> argv{program};
  argv.insert(argv.end(), args.begin(), args.end());
  gStartError.clear();
  if (const std::string error = temp_dir_write_error(gSettings.tempDir); !error.empty()) {
    gStartError = "The temporary directory " + gSettings.tempDir + " cannot be written: " + error;
    QFTrcLog(QF_TRC_ERROR, "VsaStartControlProcess(): %s", gStartError.c_str());
    return 9;
  }
  // A start-up error file left by an earlier failed start must not end this start's wait.
  if (!gStartErrorFilePath.empty()) unlink(gStartErrorFilePath.c_str());
  if (const int err = spawn_detached(argv); err != 0) {
    QFTrcLog(QF_TRC_ERROR, "VsaStartControlProcess(): Failed to start Control Process: %s",
             qf::platform::error_text(err).c_str());
    return 9;
  }

  if (process_mode() && !VsaHeartbeatRunning()) {
    QFTrcLog(QF_TRC_DEBUG, "VsaStartControlProcess(): Creating heartbeat thread");
    if (VsaStartHeartbeat(gHeartbeatFilePath) != 0) {
      QFTrcLog(QF_TRC_ERROR, "VsaStartControlProcess(): Failed to start heartbeat thread");
      return 9;
    }
    QFTrcLog(QF_TRC_INFO, "%s(): Heartbeat thread created: 0x%lx", "VsaStartControlProcess", VsaHeartbeatHandle());
  }

  std::string cause;
  const int ready = VsaWaitForFirstWorker(gStartupTimeout, &cause);
  if (ready == 9) {
    QFTrcLog(QF_TRC_ERROR, "VsaStartControlProcess(): Control Process failed to start: %s", cause.c_str());
    gStartError = cause;
    return 9;
  }
  if (ready != 0) {
    QFTrcLog(QF_TRC_ERROR,
             "VsaStartControlProcess(): Timeout while waiting for the first SEA to start (timeout= %d seconds)",
             gStartupTimeout / 1000);
    return 7;
  }
  QFsem_post(gSEAmutex);
  // The service wrote its process id before its first worker reported; the detached start itself
  // never learns it.
  QFTrcLog(QF_TRC_INFO, "VsaStartControlProcess(): Started Control Process with PID %d",
           HlpReadIntValue(gPidFilePath.c_str(), 0));
  QFTrcLog(QF_TRC_DEBUG, "VsaStartControlProcess(): SEAmutex is unlocked");
  return 0;
}

int VsaCheckControlProcess(int restart) {
  if (gEngine == VSA_ENGINE_DUMMY || gNeverFailActive) return 0;
  const char* lock = gLockFilePath.c_str();
  bool runs = true;
  const int held = qf::platform::ofd_probe(lock, 0, 0, qf::platform::LockKind::kExclusive);
  if (held == 0) {
    QFTrcLog(QF_TRC_DEBUG, "%s(): lock file %s could be opened for writing. CTL not running", "VsaCheckControlProcess",
             lock);
    runs = false;
  } else {
    const int err = held == 1 ? EWOULDBLOCK : errno;
    QFTrcLog(QF_TRC_DEBUG, "VsaCheckControlProcess(): LastError: %d: %s", err, qf::platform::error_text(err).c_str());
    if (held == 1) {
      QFTrcLog(QF_TRC_DEBUG, "VsaCheckControlProcess(): %s could not be opened for writing, CTL is running", lock);
    } else if (err == ENOENT) {
      QFTrcLog(QF_TRC_DEBUG, "VsaCheckControlProcess(): Lock file %s does not exist. CTL probably never created it.",
               lock);
      runs = false;
    } else {
      QFTrcLog(QF_TRC_DEBUG, "VsaCheckControlProcess(): Could not open Lockfile: %s", lock);
    }
  }
  if (runs) return 0;
  // The PID file is looked at only when the lock says the service is gone: on every scan it cost
  // five system calls for a value nobody used.
  if (HlpReadIntValue(gPidFilePath.c_str(), 0) < 0) {
    QFTrcLog(QF_TRC_WARNING, "VsaCheckControlProcess(): Failed to read PID of shared Control Process");
  }
  if (!restart) return -1;
  QFTrcLog(QF_TRC_WARNING, "%s(): Restarting CTL", "VsaCheckControlProcess");
  return RestartCTL() == 0 ? 1 : -2;
}

int RestartCTL() {
  QFTrcLog(QF_TRC_DEBUG, "RestartCTL(): restarting CTL");
  // With the budget used up there is nothing to wait for: fail at once rather than hold the
  // caller (and with it the SAP-wide start-up semaphore) on the worker-ready semaphore.
  if (gRestartCounter <= 0) {
    QFTrcLog(QF_TRC_DEBUG, "RestartCTL(): restart counter is at %d", gRestartCounter);
    return -1;
  }
  if (QFsem_timedwait(gSEAmutex, kRestartLockWaitMs) != 0) {
    QFTrcLog(QF_TRC_ERROR, "RestartCTL(): Could not lock SEAmutex semaphore after 10s:  %s", LastErrorText());
    return -1;
  }
  // Unless a new worker takes the count over, it goes back on every way out, one that throws
  // included: kept, every later restart and every non-master initialisation would wait out its
  // whole time-out on it.
  QFsemTaken taken(gSEAmutex);
  QFTrcLog(QF_TRC_DEBUG, "RestartCTL(): restart counter is at %d", gRestartCounter);
  while (gRestartCounter > 0) {
    --gRestartCounter;
    if (VsaStartControlProcess() == 0) {
      QFTrcLog(QF_TRC_DEBUG, "RestartCTL(): Control Process was restarted");
      taken.pass_on();  // the new worker releases it once it is ready
      return 0;
    }
    QFTrcLog(QF_TRC_DEBUG, "RestartCTL(): Failed to restart the Control Process. Restart counter: %d", gRestartCounter);
    std::this_thread::sleep_for(kRestartPause);
  }
  return -1;
}

int VsaStopControlProcess() { return 0; }
