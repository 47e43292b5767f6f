// CtlMain: start-up and supervision loop of the control services. One sequence for the three
// programs; where they differ, their row of the program table decides.
#include "ctl_main.h"

#include <czmq.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "alert.h"
#include "broker.h"
#include "cmdline.h"
#include "config.h"
#include "control.h"
#include "duties.h"
#include "heartbeat.h"
#include "instance.h"
#include "platform/names.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "platform/system.h"
#include "pool.h"
#include "runtime/config_files.h"
#include "runtime/curve.h"
#include "runtime/environment.h"
#include "runtime/files.h"
#include "runtime/log.h"
#include "runtime/semaphore.h"
#include "runtime/zmqclient.h"
#include "settings.h"
#include "trace_record.h"

namespace {

// CtlMain goes on (as opposed to an exit code).
constexpr int kGoOn = -10000;
constexpr int kControlWaitMs = 2000;
constexpr int kControlTimeoutMs = 2000;
constexpr size_t kControlRetries = 3;
// How long the updater and the ePO event sender have to end after SIGTERM before they are killed.
constexpr int kHelperStopGraceMs = 2000;

void s_copy_base_dir(const std::string& basedir) {
  std::snprintf(gBaseDir, sizeof gBaseDir, "%s", basedir.c_str());
}

// The first error line of the start-up. The clients that started the service wait for its first
// worker; when the start-up fails they read this line from the start-up error file and end their
// wait at once, with the cause in their error text.
std::string gFirstStartError;

void s_note_start_error(int, const char* message) {
  if (gFirstStartError.empty() && message != nullptr) gFirstStartError = message;
}

// The reason the start-up itself gives for its failure, where it knows one better than the first
// error line (which may be a step on the way, such as a worker's death).
std::string gStartCause;

// The temporary directory of a service whose configuration names none: TMPDIR when it names a
// directory, else the default.
std::string s_default_temp_dir() {
  const char* env = std::getenv(qf::names::kTempDirEnv);
  if (env != nullptr && qf::platform::unusable_directory(env, true).empty() && std::strlen(env) <= kCtlPathMax) {
    return env;
  }
  return qf::names::kDefaultTempDir;
}

void s_write_start_error(const std::string& path, const std::string& line) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, qf::names::kSharedFileMode);
  if (fd < 0) {
    return;
  }
  const std::string text = line + "\n";
  const ssize_t n = write(fd, text.data(), text.size());
  (void)n;
  close(fd);
}

// Argument 3: the scan queue port of the client that started the service, as "0x%x". 0 when the
// text is no port.
int s_client_scan_port(const char* text) {
  char* end = nullptr;
  errno = 0;
  const long port = std::strtol(text, &end, 0);
  if (errno != 0 || end == text || *end != '\0' || port < 1 || port > 65535) {
    return 0;
  }
  return static_cast<int>(port);
}

class CtlService {
 public:
  CtlService(const CtlProgram& program, CtlStopEvent* stop)
      : program_(program), stop_(stop), duties_(CtlMakeDuties(program)) {}
  ~CtlService();

  int Run(int argc, char** argv);

 private:
  int ProcessModeArguments(int argc, char** argv);
  int ServiceModeSettings();
  // The base directory of each mode, checked before anything is created in it: kGoOn, or the
  // exit code of a start that ends here.
  int CheckProcessBaseDir();
  int SettleServiceBaseDir();
  // Ends a start-up that cannot go on, with the message in the trace and on standard error, and
  // the ON_SHUTDOWN alert with `alert` when one is given.
  int RefuseStart(const std::string& message, const char* alert = nullptr);
  // Process mode: the queue the configuration gave is one the client can call, where it calls.
  int CheckClientQueue();
  int StartUp();
  int StartKeys();
  int StartInstance();
  int StartHeartbeat();
  int StartBroker();
  int StartControlQueue();
  int StartWorkers();
  int Loop();
  void CheckConfiguration();
  // Waits up to one pass for a control request; false when none came. Sets broker_gone_ when the
  // broker thread has ended.
  bool WaitForControlRequest();
  void ServeControlRequest();
  int ProcessModeEnd();
  int ServiceModeEnd();
  // Ends every program the service started: workers, updater, ePO event sender.
  void StopChildren();
  // The reaction of the program's table to a start-up failure: kGoOn, or the exit code.
  int React(CtlReaction reaction);
  // A start-up that has no worker running: says why in the trace, on standard error and to the
  // waiting clients, then reacts as the program's table says.
  int NoEngine();
  // The end path: the control socket goes, the duties write their end records.
  int EndPath(bool failed_start, int code);
  void LogStartLine() const;
  // (Re)initialises the trace from the configuration files the service reads.
  void InitTrace() const;

  const CtlProgram& program_;
  CtlStopEvent* stop_;
  std::unique_ptr<CtlDuties> duties_;
  CtlSettings settings_;
  std::unique_ptr<CtlInstance> instance_;
  QFSem heartbeat_sem_ = nullptr;
  std::unique_ptr<CtlBrokerThread> broker_;
  qfzmq_client* control_ = nullptr;
  std::unique_ptr<CtlPool> pool_;
  int client_scan_port_ = 0;  // argument 3: the scan port the client calls; 0 when it names none
  int64_t last_count_ms_ = 0;
  bool broker_gone_ = false;
  bool held_lock_ = false;  // CtlStorePID took the lock file (it may have been given up since)
};

// The trace semaphores of the installation's programs that no process holds any more go: those of
// the workers and the updater that the service killed at its end, and whatever a program of the
// installation that was killed earlier left (the service itself included). Each program writes
// the trace that its own files name; one in use stays. A program keeps the trace it opened when
// [TRACE] TRACEFILE changes under it, so the names of earlier configurations are kept in a record
// beside the PID file and looked at too, also by the next service after one that was killed.
// `holds_lock`: the service holds (or held) the configuration's lock file, so the record is its own
// to write.
void CtlRemoveUnusedTraceSemaphores(const CtlSettings& settings, bool holds_lock) {
  try {
    const std::vector<std::string> installation =
        QFConfigFiles(settings.basedir, settings.computer_name, settings.sap_system);
    const struct {
      std::vector<std::string> files;
      const char* suffix;
    } traces[] = {
        {CtlConfigFiles(settings), QF_TRC_SUFFIX_SERVICE},
        {installation, QF_TRC_SUFFIX_WORKER},
        {{QFUpdaterConfigFile(settings.basedir)}, QF_TRC_SUFFIX_UPDATER},
        {installation, QF_TRC_SUFFIX_CORE},
        {QFAdapterConfigFiles(settings.basedir, settings.sap_system), QF_TRC_SUFFIX_ADAPTER},
    };
    std::vector<std::string> current;
    for (const auto& trace : traces) {
      std::string path = QFTrcPathFor(trace.files, trace.suffix);
      if (!path.empty()) current.push_back(path);
    }
    const std::string record =
        settings.temppath.empty() || settings.confighash.empty() ? std::string() : settings.TraceRecordFile();
    for (const std::string& path : CtlUpdateTraceRecord(record, current, holds_lock)) {
      QFTrcLog(6, "CtlRemoveLeftovers(): Removed the semaphore of trace %s, whose last user has ended", path.c_str());
    }
  } catch (const std::exception& e) {
    QFTrcLog(4, "CtlRemoveLeftovers(): Trace semaphores not checked: %s", e.what());
  }
}

CtlService::~CtlService() {
  // A start-up that failed after its first launches ends here too.
  StopChildren();
  // Its workers and helpers have ended: what they held that nobody else holds goes now.
  CtlRemoveUnusedTraceSemaphores(settings_, held_lock_);
  if (control_ != nullptr) {
    qfzmq_destroy(control_);
    std::free(control_);
  }
  broker_.reset();
  QFsem_close(heartbeat_sem_);
}

void CtlService::LogStartLine() const {
  QFTrcLog(5, "******************************************");
  QFTrcLog(6, "%s version %d.%d.%d.%d started with PID %d", program_.name, kCtlVersion[0], kCtlVersion[1],
           kCtlVersion[2], kCtlVersion[3], static_cast<int>(getpid()));
}

void CtlService::InitTrace() const { QFTrcInitFromFiles(CtlConfigFiles(settings_), QF_TRC_SUFFIX_SERVICE); }

int CtlService::Run(int argc, char** argv) {
  settings_.computer_name = qf::platform::host_name();
  int args = argc - 1;
  if (args >= 8) {
    int code = ProcessModeArguments(argc, argv);
    if (code != kGoOn) {
      return code;
    }
  } else if (args == 0) {
    int code = ServiceModeSettings();
    if (code != kGoOn) {
      return code;
    }
  } else {
    std::fprintf(stderr, "%s version %d.%d.%d.%d \r\n Not enough arguments. Terminating\n", program_.name,
                 kCtlVersion[0], kCtlVersion[1], kCtlVersion[2], kCtlVersion[3]);
    QFTrcCloseTrace();
    return -1;
  }
  const bool watch_start = !settings_.service_mode;
  if (watch_start) {
    unlink(settings_.StartErrorFile().c_str());
    QFTrcSetErrorSink(s_note_start_error);
  }
  int code = settings_.service_mode ? kGoOn : CheckProcessBaseDir();
  if (code == kGoOn && !settings_.service_mode) {
    code = CheckClientQueue();
  }
  if (code == kGoOn) {
    code = StartUp();
  }
  if (watch_start) {
    QFTrcSetErrorSink(nullptr);
    // Only a start-up that failed with an error writes it: a second service that finds the
    // first one running ends quietly, and the clients go on with the first.
    // A worker's own word on why it cannot start says more than the service's lines about it.
    const std::string& cause = pool_ != nullptr && !pool_->StartFailure().empty() ? pool_->StartFailure()
                               : !gStartCause.empty()                                ? gStartCause
                                                                                     : gFirstStartError;
    if (code != kGoOn && !cause.empty()) {
      s_write_start_error(settings_.StartErrorFile(), cause);
    }
  }
  if (code != kGoOn) {
    return code;
  }
  return Loop();
}

int CtlService::ProcessModeArguments(int argc, char** argv) {
  if (std::strlen(argv[2]) > program_.basedir_max) {
    std::fprintf(stderr, "Invalid parameter Basedir\n");
    return -1;
  }
  // An empty one would put the PID and lock files beside the working directory.
  if (std::strlen(argv[4]) > kCtlPathMax || argv[4][0] == '\0') {
    std::fprintf(stderr, "Invalid parameter TempPath\n");
    return -1;
  }
  if (program_.id == CtlProgramId::kSophos) {
    // Its arguments used to arrive as UTF-16 text; one that converts to nothing is refused.
    static const struct {
      int position;
      const char* message;
    } kConverted[] = {{2, "Failed to convert Basedir"},
                      {4, "Failed to convert TempPath"},
                      {5, "Failed to convert ConfigHash"},
                      {7, "Failed to convert VSA PID"},
                      {8, "Failed to convert MAX VSA instances"}};
    for (const auto& c : kConverted) {
      if (argv[c.position][0] == '\0') {
        QFTrcLog(7, "%s", c.message);
        std::fprintf(stderr, "%s\n", c.message);
        return -1;
      }
    }
  }
  settings_.basedir = argv[2];
  s_copy_base_dir(settings_.basedir);
  // The SAP system id selects configuration files, the trace's among them.
  char sid[260];
  HlpGetSAPSystemName(sid, sizeof sid);
  settings_.sap_system = sid;
  InitTrace();
  LogStartLine();
  int logged = program_.logs_arg8 ? 9 : 8;
  for (int i = 0; i < logged && i < argc; ++i) {
    QFTrcLog(7, "arg%d: %s", i, argv[i]);
  }

  QFTrcLog(7, "Storing last config update time");
  settings_.config_time = HlpGet_mtime(settings_.basedir.c_str(), qf::names::kConfigFile, 0);

  if (program_.uses_instances_argument) {
    int instances = CtlParseNumber(argv[1]);
    if (instances < 1) {
      QFTrcLog(4, "Bad value %d for number of instances, using 1", instances);
      instances = 1;
    } else if (instances > kCtlMaxWorkers) {
      QFTrcLog(4, "Bad value %d for number of instances, using 25", instances);
      instances = kCtlMaxWorkers;
    }
    settings_.instances = instances;
  } else {
    settings_.instances = 1;
  }

  client_scan_port_ = s_client_scan_port(argv[3]);
  settings_.temppath = CtlCut(argv[4], kCtlPathMax);
  settings_.confighash = CtlCut(argv[5], program_.confighash_max);
  settings_.initservers = argv[6];
  settings_.initservers_set = true;
  settings_.vsapid = static_cast<int>(std::strtol(argv[7], nullptr, 10));
  settings_.max_vsas = static_cast<int>(std::strtol(argv[8], nullptr, 10));

  std::string unreadable;
  CtlReadConfigFile(program_, &settings_, &unreadable);
  if (!unreadable.empty()) {
    return RefuseStart(unreadable);
  }
  return kGoOn;
}

int CtlService::ServiceModeSettings() {
  settings_.service_mode = true;
  InitTrace();
  LogStartLine();
  settings_.config_time = 0;  // the first pass takes the file as changed

  char sid[260];
  HlpGetSAPSystemName(sid, sizeof sid);
  settings_.sap_system = sid;
  // A service on the built-in defaults would scan with another engine and no content policy.
  std::string unreadable;
  CtlReadConfigFile(program_, &settings_, &unreadable);
  if (!unreadable.empty()) {
    return RefuseStart(unreadable);
  }
  int code = SettleServiceBaseDir();
  if (code != kGoOn) {
    return code;
  }
  s_copy_base_dir(settings_.basedir);

  // Not cut to a capacity: vsa-core names every shared object with the whole host name.
  settings_.confighash = std::string(program_.engine_tag) + "_service_" + settings_.computer_name;

  QFTrcLog(7, "TempPath from config: %s", settings_.temppath.c_str());
  if (settings_.temppath.empty()) {
    // The clients fall back the same way, so that both sides find the same lock and job-id files.
    settings_.temppath = s_default_temp_dir();
    QFTrcLog(6, "INITTEMP_PATH not set. using %s", settings_.temppath.c_str());
  }

  std::string jobid = settings_.JobIdFile();
  QFTrcLog(7, "Initializing JobID file: %s", jobid.c_str());
  errno = 0;
  if (HlpCreateIntValueFile(jobid.c_str(), 0) != 0) {
    const int err = errno != 0 ? errno : EIO;
    QFTrcLog(0, "Failed to initialize JobID file");
    return RefuseStart("The temporary directory " + settings_.temppath +
                       " cannot be written: Cannot write the job ID file " + jobid + ": " +
                       qf::platform::error_text(err));
  }
  QFTrcLog(6, "Initialized JobID File");

  if (program_.reads_config_twice_in_service_mode) {
    CtlReadConfigFile(program_, &settings_);
  }
  switch (program_.service_workers) {
    case CtlServiceWorkers::kAsConfigured:
      settings_.instances = std::max(settings_.instances, 0);
      break;
    case CtlServiceWorkers::kClamped:
      if (settings_.instances < 1) {
        QFTrcLog(4, "Bad value %d for number of instances, using 1", settings_.instances);
        settings_.instances = 1;
      } else if (settings_.instances > kCtlMaxWorkers) {
        QFTrcLog(4, "Bad value %d for number of instances, using 25", settings_.instances);
        settings_.instances = kCtlMaxWorkers;
      }
      break;
    case CtlServiceWorkers::kOne:
      settings_.instances = 1;
      break;
  }
  return kGoOn;
}

int CtlService::RefuseStart(const std::string& message, const char* alert) {
  // Also on standard error: the trace may be off, and a service manager keeps what a service
  // prints there.
  QFTrcLog(0, "%s. Terminating", message.c_str());
  std::fprintf(stderr, "%s: %s. Terminating\n", program_.name, message.c_str());
  if (alert != nullptr) CtlRunShutdownAlert(settings_, program_.alert_tag, alert);
  QFTrcCloseTrace();
  return -1;
}

int CtlService::CheckProcessBaseDir() {
  std::string problem = qf::platform::unusable_directory(settings_.basedir, false);
  if (problem.empty()) {
    return kGoOn;
  }
  return RefuseStart("Base directory \"" + settings_.basedir + "\" " + problem);
}

int CtlService::CheckClientQueue() {
  const struct {
    const char* key;
    int port;
  } ports[] = {{"SCAN_QUEUE_PORT", settings_.scan_queue_port},
               {"WORKER_QUEUE_PORT", settings_.worker_queue_port},
               {"CONTROL_QUEUE_PORT", settings_.control_queue_port}};
  for (const auto& p : ports) {
    if (p.port < 1 || p.port > 65535) {
      return RefuseStart(std::string(p.key) + " " + std::to_string(p.port) +
                         " of the configuration is no port (1 to 65535)");
    }
  }
  // The client passes the scan port it read from the same files. They differ only when a file
  // changed between the two reads; a service on another port would never hear its clients, which
  // would wait for their answers in vain. Refused, the start ends the clients' wait at once.
  if (client_scan_port_ != 0 && client_scan_port_ != settings_.scan_queue_port) {
    return RefuseStart("The client calls scan queue port " + std::to_string(client_scan_port_) +
                       ", but the configuration read by the control service gives scan queue port " +
                       std::to_string(settings_.scan_queue_port));
  }
  return kGoOn;
}

// INITDIRECTORY, else the folder the configuration was read from: a service started without
// arguments knows no other. It must be an absolute path to a directory, since a service's working
// directory is the root; a name too long for the base directory is refused, not cut.
int CtlService::SettleServiceBaseDir() {
  std::string named;  // how the message names the directory
  if (settings_.basedir.empty()) {
    settings_.basedir = CtlInstallDir();
    QFTrcLog(6, "INITDIRECTORY not set. using %s", settings_.basedir.c_str());
    named = "Base directory \"" + settings_.basedir + "\" (INITDIRECTORY not set: the folder of " +
            CtlConfigFilePath() + ")";
  } else if (settings_.basedir.size() > kCtlPathMax) {
    return RefuseStart("INITDIRECTORY is longer than " + std::to_string(kCtlPathMax) + " characters");
  } else {
    named = "INITDIRECTORY \"" + settings_.basedir + "\"";
  }
  std::string problem = qf::platform::unusable_directory(settings_.basedir, true);
  if (problem.empty()) {
    return kGoOn;
  }
  return RefuseStart(named + " " + problem);
}

int CtlService::React(CtlReaction reaction) {
  switch (reaction) {
    case CtlReaction::kGoOn:
      return kGoOn;
    case CtlReaction::kExitMinus1:
      QFTrcCloseTrace();
      return -1;
    case CtlReaction::kExit1:
      QFTrcCloseTrace();
      return 1;
    case CtlReaction::kFailedStart:
      return EndPath(true, 1);
  }
  return -1;
}

int CtlService::NoEngine() {
  const std::string& why = pool_ != nullptr ? pool_->LastEnd() : std::string();
  gStartCause = "Could not start any scan engine" + (why.empty() ? std::string() : ": " + why);
  QFTrcLog(3, "%s", gStartCause.c_str());
  std::fprintf(stderr, "%s: %s\n", program_.name, gStartCause.c_str());
  return React(program_.no_worker_started);
}

int CtlService::EndPath(bool failed_start, int code) {
  if (control_ != nullptr) {
    qfzmq_destroy(control_);
    std::free(control_);
    control_ = nullptr;
  }
  QFTrcLog(6, "Shutting down and cleaning up");
  duties_->AtEnd(settings_, failed_start);
  return code;
}

int CtlService::StartUp() {
  if (!settings_.service_mode || program_.logs_settings_in_service_mode) {
    if (program_.logs_initservers) {
      QFTrcLog(7,
               "instances: %d, basedir: %s, mqkey: 0x%x, temppath: %s, confighash: %s, initservers: %s, started by: %d",
               settings_.instances, settings_.basedir.c_str(), 0xffffffffu, settings_.temppath.c_str(),
               settings_.confighash.c_str(), CtlWorkerServerList(settings_).c_str(), settings_.vsapid);
    } else {
      QFTrcLog(7, "instances: %d, basedir: %s, mqkey: 0x%x, temppath: %s, confighash: %s, started by: %d",
               settings_.instances, settings_.basedir.c_str(), 0xffffffffu, settings_.temppath.c_str(),
               settings_.confighash.c_str(), settings_.vsapid);
    }
  }
  int code = duties_->PrepareStartUp(settings_);
  if (code != 0) {
    return code;
  }
  if (program_.logs_lock_file_name) {
    QFTrcLog(7, "CTL lock file name is: %s", settings_.LockFile().c_str());
  } else {
    QFTrcLog(7, "Created ctlpid lock file name (wide)");
  }
  for (auto step : {&CtlService::StartKeys, &CtlService::StartInstance, &CtlService::StartHeartbeat,
                    &CtlService::StartBroker, &CtlService::StartControlQueue, &CtlService::StartWorkers}) {
    code = (this->*step)();
    if (code != kGoOn) {
      return code;
    }
  }
  int delay_s = program_.fixed_start_delay_s >= 0 ? program_.fixed_start_delay_s : settings_.start_delay_s;
  int delay_ms = std::max(delay_s, 0) * 1000;
  // A program that needs a worker stops waiting once none is left: nothing restarts a worker
  // before the loop, so its start has failed already. One that goes on without workers waits the
  // whole delay, which its clients' first heartbeats need.
  const bool needs_a_worker = program_.no_worker_started != CtlReaction::kGoOn;
  auto watch = [this, needs_a_worker](int ms) {
    if (needs_a_worker) {
      return pool_->WatchWhileAnyLives(ms);
    }
    pool_->Watch(ms);
    return true;
  };
  // The duties may spend part of the delay waiting for the workers; the rest is waited out here.
  int64_t duties_from = qf::platform::monotonic_ms();
  duties_->AfterWorkersStarted(settings_, watch, delay_ms);
  int64_t spent = qf::platform::monotonic_ms() - duties_from;
  // The workers connect and the clients append their first heartbeats meanwhile; a worker that
  // ends during the delay is noted at once, so its lifetime is measured to its real end.
  watch(static_cast<int>(std::max<int64_t>(delay_ms - spent, 0)));
  // A worker that said why it cannot start (an engine library that cannot be loaded) fails the
  // start with that cause, also where the service would otherwise go on without workers: every
  // new worker would end the same way, and the clients would wait out their start-up time-out.
  if (pool_->LiveWorkers() == 0 && !pool_->StartFailure().empty()) {
    QFTrcLog(2, "Could not start any scan engine: %s", pool_->StartFailure().c_str());
    std::fprintf(stderr, "%s: Could not start any scan engine: %s\n", program_.name, pool_->StartFailure().c_str());
    return React(needs_a_worker ? program_.no_worker_started : CtlReaction::kFailedStart);
  }
  // A worker that outlived the launch check only because the machine was slow to run it, and
  // died young all the same, is no engine either: when none runs now, the start fails as if no
  // worker had started, so that a waiting client learns why at once instead of waiting out an
  // empty pool.
  if (pool_->LiveWorkers() == 0 && needs_a_worker) {
    return NoEngine();
  }
  duties_->StartConfirmed(settings_);
  QFTrcLog(7, "Entering main loop");
  return kGoOn;
}

int CtlService::StartInstance() {
  instance_ = std::make_unique<CtlInstance>(program_, settings_);
  auto persist = [&]() -> int {
    if (instance_->CtlPersistSemaphores() != 0) {
      QFTrcLog(3, "%s", program_.persist_failure_message);
      return React(program_.persist_failure);
    }
    return kGoOn;
  };
  auto store = [&]() -> int {
    if (instance_->CtlStorePID() != 0) {
      if (!instance_->lock_held_elsewhere()) {
        // A temporary directory that cannot be written (a full file system, no permission) is
        // no other instance: said as it is, the waiting clients learn it too.
        return RefuseStart("The temporary directory " + settings_.temppath + " cannot be written: " +
                           instance_->failure());
      }
      QFTrcLog(4, "Could not lock PID file. Another identical CTL must be running");
      QFTrcCloseTrace();
      return 1;
    }
    held_lock_ = true;
    if (program_.stored_pid_log_with_pid) {
      QFTrcLog(4, "Stored PID (%d) to %s ", static_cast<int>(getpid()), settings_.PidFile().c_str());
    } else if (program_.stored_pid_log) {
      QFTrcLog(4, "Stored PID to %s ", settings_.PidFile().c_str());
    }
    return kGoOn;
  };
  int code = program_.pid_before_semaphores ? store() : persist();
  if (code != kGoOn) {
    return code;
  }
  return program_.pid_before_semaphores ? persist() : store();
}

int CtlService::StartHeartbeat() {
  if (settings_.service_mode) {
    return kGoOn;
  }
  std::string name = settings_.HeartbeatSemaphore();
  QFTrcLog(7, "Opening/Creating heartbeat semaphore %s", name.c_str());
  heartbeat_sem_ = QFsem_open(name.c_str(), 0, QF_SEM_MODE, 0, 1);
  if (heartbeat_sem_ == nullptr) {
    QFTrcLog(3, "Failed to open heartbeat semaphore %s. Reason: %s", name.c_str(),
             qf::platform::error_text(errno).c_str());
    return React(program_.heartbeat_failure);
  }
  std::string file = settings_.HeartbeatFile();
  QFTrcLog(7, "Initializing heartbeatfile %s with %d entries", file.c_str(), settings_.max_vsas);
  if (CtlInitializeHeartbeatFile(file) != 0) {
    QFTrcLog(3, "Failed to initialize the heartbeat file %s. Reason: %s", file.c_str(),
             qf::platform::error_text(errno).c_str());
    return React(program_.heartbeat_failure);
  }
  QFTrcLog(7, "VsaInit(): heartbeat semaphore %s successfully opened at %p", name.c_str(),
           static_cast<void*>(heartbeat_sem_));
  // vsa-core creates the semaphore with count 0: this first release lets the clients append.
  QFsem_post(heartbeat_sem_);
  return kGoOn;
}

// Every queue is a CURVE server: the keys are created on the first start (when the keys directory
// does not exist) and must all be there on every later one; there is no unauthenticated fallback.
// They are made before the lock file is taken: a client that finds the service running reads
// them at once, and must find them there.
int CtlService::StartKeys() {
  std::string keys_error;
  if (!qf::curve::EnsureKeys(qf::curve::KeysDir(settings_.basedir), &keys_error)) {
    return RefuseStart("Queue keys unusable: " + keys_error, "Error: queue keys unusable");
  }
  QFTrcLog(7, "Queue keys ready in %s", qf::curve::KeysDir(settings_.basedir).c_str());
  return kGoOn;
}

int CtlService::StartBroker() {
  CtlBrokerArgs args;
  args.keys_dir = qf::curve::KeysDir(settings_.basedir);
  args.frontend = settings_.ScanEndpoint();
  QFTrcLog(7, "Scan Queue: %s", args.frontend.c_str());
  args.backend = settings_.WorkerEndpoint();
  QFTrcLog(7, "Worker Queue: %s", args.backend.c_str());
  // Only this service's own workers: those of a service that ended a moment ago on the same ports
  // may still connect here before they notice that their parent is gone.
  args.accepts_worker = [](int pid) { return qf::platform::parent_of(pid) == getpid(); };
  QFTrcLog(7, "Starting PPP broker thread. Frontend: %s, backend: %s", args.frontend.c_str(), args.backend.c_str());
  std::string error;
  broker_ = CtlBrokerThread::Start(args, &error);
  if (broker_ == nullptr) {
    // A service without its broker would hold its lock file while every scan waits out its
    // time-out; ending makes the failure visible to the clients, which start a new one. The
    // clients waiting for this start get the cause itself, not the generic line before it.
    s_note_start_error(0, ("Message broker failed: " + error).c_str());
    QFTrcLog(3, "%s", program_.broker_failure_message);
    QFTrcLog(0, "Message broker failed: %s. Terminating", error.c_str());
    CtlRunShutdownAlert(settings_, program_.alert_tag, "Error: no message broker");
    QFTrcCloseTrace();
    return -1;
  }
  QFTrcLog(7, "PPP broker started");
  return kGoOn;
}

int CtlService::StartControlQueue() {
  control_ = static_cast<qfzmq_client*>(std::calloc(1, sizeof(qfzmq_client)));
  if (control_ == nullptr) {
    QFTrcLog(0, "%s", program_.control_record_message);
    CtlRunShutdownAlert(settings_, program_.alert_tag, program_.control_record_alert);
    QFTrcCloseTrace();
    return -1;
  }
  std::string endpoint = settings_.ControlEndpoint();
  QFTrcLog(7, "Control Queue: %s", endpoint.c_str());
  control_->endpoint = strdup(endpoint.c_str());
  control_->timeout_ms = kControlTimeoutMs;
  control_->retries = kControlRetries;
  std::string keys = qf::curve::KeysDir(settings_.basedir);
  control_->keys_dir = strdup(keys.c_str());
  std::string error;
  control_->socket = qf::curve::NewServer(ZMQ_REP, endpoint, keys, &error);
  if (control_->socket == nullptr) {
    QFTrcLog(0, "Failed to get controlQ: %s", error.c_str());
    CtlRunShutdownAlert(settings_, program_.alert_tag, "Error: no controlQ connection");
    QFTrcCloseTrace();
    return -1;
  }
  // A reply sent just before the service ends still gets out.
  zsock_set_linger(control_->socket, 500);
  QFTrcLog(7, "Control Queue Socket: %p", static_cast<void*>(control_->socket));
  return kGoOn;
}

int CtlService::StartWorkers() {
  if (program_.checks_worker_file) {
    std::string path = qf::platform::path_join(settings_.basedir, program_.worker_file);
    if (!qf::platform::path_exists(path.c_str())) {
      QFTrcLog(0, "Could not find SEA process at %s. Terminating", path.c_str());
      if (program_.worker_file_missing != CtlReaction::kFailedStart) {
        QFTrcCloseTrace();
      }
      return React(program_.worker_file_missing);
    }
  }
  duties_->StartHelpers(settings_);

  CtlPoolOptions options;
  options.install_timestamp = [this] { return duties_->InstallTimestamp(settings_); };
  options.worker_ended = [this](int pid) {
    if (broker_ != nullptr) {
      broker_->WorkerEnded(pid);
    }
  };
  pool_ = std::make_unique<CtlPool>(program_, settings_, settings_.instances, options);
  // This service holds the configuration's lock: what a killed one before it left goes.
  pool_->RemoveLeftoverTempDirs();
  CtlRemoveUnusedTraceSemaphores(settings_, held_lock_);
  if (pool_->LaunchAll() == 0 && program_.no_worker_started != CtlReaction::kGoOn) {
    return NoEngine();
  }
  return kGoOn;
}

void CtlService::CheckConfiguration() {
  int64_t now = HlpGet_mtime(settings_.basedir.c_str(), qf::names::kConfigFile, 0);
  if (now <= settings_.config_time) {
    return;
  }
  QFTrcLog(7, "Configuration file change detected");
  settings_.config_time = now;
  InitTrace();
  // A new TRACEFILE: its names join the record, so that the old ones, still held by the programs
  // that run, are removed once those have ended.
  CtlRemoveUnusedTraceSemaphores(settings_, held_lock_);
  QFTrcLog(5, "******************************************");
  QFTrcLog(5, "     IN-OPERATION TRACE ACTIVATION");
  QFTrcLog(5, "******************************************");
  QFTrcLog(6, "     Version %d.%d.%d.%d with PID %d", kCtlVersion[0], kCtlVersion[1], kCtlVersion[2], kCtlVersion[3],
           static_cast<int>(getpid()));
}

bool CtlService::WaitForControlRequest() {
  int64_t until = qf::platform::monotonic_ms() + kControlWaitMs;
  for (;;) {
    int64_t left = until - qf::platform::monotonic_ms();
    if (left <= 0) {
      return false;
    }
    std::vector<zmq_pollitem_t> items;
    items.push_back(zmq_pollitem_t{zsock_resolve(control_->socket), 0, ZMQ_POLLIN, 0});
    items.push_back(zmq_pollitem_t{broker_->pollable(), 0, ZMQ_POLLIN, 0});
    if (stop_ != nullptr && stop_->fd() >= 0) {
      items.push_back(zmq_pollitem_t{nullptr, stop_->fd(), ZMQ_POLLIN, 0});
    }
    pool_->AddPollItems(&items);
    int rc = zmq_poll(items.data(), static_cast<int>(items.size()), static_cast<long>(left));
    if (rc > 0 && (items[0].revents & ZMQ_POLLIN) != 0) {
      return true;
    }
    if (rc > 0 && (items[1].revents & ZMQ_POLLIN) != 0) {
      broker_gone_ = true;
      return false;
    }
    if (settings_.service_mode && stop_ != nullptr && stop_->IsSet()) {
      return false;
    }
    // A worker ended: restart it now, then wait out the rest of the pass, so that the passes keep
    // the length the heartbeat count relies on.
    pool_->NoteEndedWorkers();
    pool_->CtlCheckAllSEAs();
  }
}

void CtlService::ServeControlRequest() {
  zmsg_t* msg = zmsg_recv(control_->socket);
  if (msg == nullptr) {
    return;
  }
  zframe_t* first = zmsg_first(msg);
  CtlControlMessage message =
      first != nullptr ? CtlReadControlMessage(zframe_data(first), zframe_size(first)) : CtlControlMessage{};
  zmsg_destroy(&msg);

  bool shutdown = false;
  CtlControlReply reply = CtlAnswerControlMessage(message, &shutdown);
  if (!shutdown) {
    QFTrcLog(4, "Unknown message action %d received!", message.action);
    zsock_send(control_->socket, "b", &reply, sizeof reply);
    return;
  }
  QFTrcLog(5, "Received Shutdown message, job 0x%x", message.JobID);
  pool_->CtlShutdownAllSEAs();
  QFTrcLog(6, "Sending OK reply from Shutdown job 0x%x", message.JobID);
  zsock_send(control_->socket, "b", &reply, sizeof reply);
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  if (program_.cleanup_on_shutdown_request) {
    instance_->CtlCleanup();
  }
  QFTrcLog(5, "Terminating");
  QFTrcCloseTrace();
}

int CtlService::Loop() {
  for (;;) {
    CheckConfiguration();
    if (!settings_.service_mode) {
      // Clients append once a second; a pass cut short by a control request may come too soon
      // after the last count to find their next character, so such a pass does not count.
      int64_t now = qf::platform::monotonic_ms();
      if (now - last_count_ms_ >= kControlWaitMs) {
        last_count_ms_ = now;
        if (CtlCountHeartbeats(settings_.HeartbeatFile(), heartbeat_sem_) < 1) {
          return ProcessModeEnd();
        }
      }
    } else if (stop_ != nullptr && stop_->IsSet()) {
      return ServiceModeEnd();
    }
    duties_->KeepHelpersAlive(settings_);
    if (program_.checks_workers_before_wait) {
      pool_->CtlCheckAllSEAs();
    }
    if (!WaitForControlRequest()) {
      if (broker_gone_) {
        // Running on without a broker would keep the lock file while every scan times out.
        QFTrcLog(0, "Message broker ended. Terminating");
        QFTrcCloseTrace();
        return EndPath(false, -1);
      }
      pool_->CtlCheckAllSEAs();
      continue;
    }
    ServeControlRequest();
  }
}

// Nothing the service started outlives it. Their own looks at their parent come late: a worker's
// between two requests, the updater's between two downloads. The workers are killed, as a
// shutdown request kills them; the helpers are given a moment to end. All of it happens before
// the lock file goes, so that a service started next finds none of them, nor the updater's
// instance lock. (Should the service crash instead, the system kills them: they were started with
// a parent-death signal.)
void CtlService::StopChildren() {
  if (pool_ != nullptr) {
    pool_->CtlShutdownAllSEAs();
  }
  duties_->StopHelpers(kHelperStopGraceMs);
}

int CtlService::ProcessModeEnd() {
  QFTrcLog(0, "No more VSAs alive. Shutting down");
  StopChildren();
  instance_->CtlCleanup();
  QFTrcLog(0, "Terminating");
  QFTrcCloseTrace();
  return EndPath(false, 0);
}

int CtlService::ServiceModeEnd() {
  StopChildren();
  instance_->CtlCleanup();
  QFTrcLog(6, "Service stopping");
  QFTrcCloseTrace();
  return EndPath(false, 0);
}

}  // namespace

int CtlMain(const CtlProgram& program, int argc, char** argv, CtlStopEvent* stop) {
  int code = 0;
  {
    CtlService service(program, stop);
    code = service.Run(argc, argv);
  }
  // Every way out closes the trace, a failed start's included: the last handle of the trace
  // semaphore takes its name out of /dev/shm with it.
  QFTrcCloseTrace();
  return code;
}
