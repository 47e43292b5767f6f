// The worker pool's operations. All of them run on the thread of the start-up and the supervision
// loop; the slot table has no lock.
#include "pool.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "cmdline.h"
#include "platform/names.h"
#include "platform/paths.h"
#include "platform/system.h"
#include "runtime/curve.h"
#include "runtime/files.h"
#include "runtime/log.h"

namespace {

// Whether a process still runs: it exists and has not ended. A zombie has ended (its starter has
// not collected it yet); a process hidden from this one (another user's, behind hidepid) counts as
// running.
bool s_still_runs(pid_t pid) {
  if (qf::platform::parent_of(pid) != 0) return true;
  if (!qf::platform::process_exists(pid)) return false;
  return !qf::platform::path_exists(("/proc/" + std::to_string(pid)).c_str());
}

}  // namespace

CtlPool::CtlPool(const CtlProgram& program, const CtlSettings& settings, int workers, CtlPoolOptions options)
    : program_(program), settings_(settings), options_(std::move(options)), workers_(std::max(workers, 0)) {
  if (!options_.clock_ms) {
    options_.clock_ms = [] { return qf::platform::monotonic_ms(); };
  }
  // One slot per worker; a single worker gets a second slot for the swap of CtlRestartAllSEAs.
  slots_.resize(workers_ == 1 ? 2 : static_cast<size_t>(workers_));
  restart_at_.assign(slots_.size(), -1);
  pause_ms_.assign(slots_.size(), options_.first_pause_ms);
}

CtlPool::~CtlPool() {
  for (const CtlSlot& slot : slots_) {
    RemoveWorkerTempDir(slot);
  }
}

void CtlPool::MarkDied(CtlSlot& slot) {
  slot.died_ms = Now();
  slot.version_moved = VersionMoved(slot);
  last_end_ = "SEA # " + std::to_string(slot.number) + " (process ID " + std::to_string(slot.pid) +
              ") ended with exit code " + std::to_string(slot.process.exit_code()) + " after " +
              std::to_string(std::max<int64_t>(slot.died_ms - slot.start_ms, 0)) + " ms";
  // A worker that could not start on a version the updater has just replaced says nothing about
  // the live one.
  if (!slot.version_moved) TakeStartFailure(slot);
  RemoveWorkerTempDir(slot);
  if (options_.worker_ended) {
    options_.worker_ended(slot.pid);
  }
}

void CtlPool::TakeStartFailure(const CtlSlot& slot) {
  if (!start_failure_.empty() || slot.temp_dir.empty()) {
    return;
  }
  const std::string file = qf::platform::path_join(slot.temp_dir, qf::names::kStartFailureFile);
  // A worker that ended without a word (a crash, a kill) left no file: that is no error of this
  // read, whose trace line would otherwise become the cause the clients are told.
  if (!qf::platform::path_exists(file.c_str())) {
    return;
  }
  char text[1024] = "";
  if (HlpReadBufferFromFile(text, sizeof text - 1, file.c_str()) != 0) {
    return;
  }
  std::string line(text);
  line = line.substr(0, line.find_first_of("\r\n"));
  if (!line.empty()) {
    QFTrcLog(2, "CtlCheckSEAAlive(): SEA with process ID %d cannot start: %s", slot.pid, line.c_str());
    start_failure_ = line;
  }
}

std::string CtlPool::WorkerTempBase() const {
  std::string base = options_.worker_temp_base;
  if (base.empty()) {
    base = access(qf::names::kShmDir, W_OK | X_OK) == 0 ? qf::names::kShmDir : settings_.temppath;
  }
  if (base.empty()) {
    base = qf::names::kDefaultTempDir;
  }
  return base;
}

std::string CtlPool::WorkerTempDir(int number) {
  // Named for this service process as well: a second service of the configuration that starts
  // while this one ends never shares (or removes) its workers' directories.
  // One per worker process (a replacement in the same slot may start before the old one is gone).
  return qf::platform::path_join(WorkerTempBase(), "qfvsa-sea-" + settings_.confighash + "-" +
                                                       std::to_string(getpid()) + "-" + std::to_string(number) + "-" +
                                                       std::to_string(++launches_));
}

void CtlPool::RemoveLeftoverTempDirs() const {
  const std::string base = WorkerTempBase();
  const std::string prefix = "qfvsa-sea-" + settings_.confighash + "-";
  std::error_code ec;
  for (std::filesystem::directory_iterator it(base, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.compare(0, prefix.size(), prefix) != 0) {
      continue;
    }
    // The service that made it: only one that has ended leaves a directory nobody uses.
    const std::string rest = name.substr(prefix.size());
    const size_t dash = rest.find('-');
    if (dash == 0 || dash == std::string::npos || rest.find_first_not_of("0123456789") != dash) {
      continue;
    }
    const pid_t owner = static_cast<pid_t>(std::strtol(rest.substr(0, dash).c_str(), nullptr, 10));
    if (owner <= 0 || owner == getpid() || s_still_runs(owner)) {
      continue;
    }
    std::error_code failed;
    std::filesystem::remove_all(it->path(), failed);
    if (failed) {
      QFTrcLog(4, "CtlRemoveLeftovers(): Cannot remove %s: %s", it->path().c_str(), failed.message().c_str());
    } else {
      QFTrcLog(6, "CtlRemoveLeftovers(): Removed %s, left by a control service that has ended", it->path().c_str());
    }
  }
}

void CtlPool::RemoveWorkerTempDir(const CtlSlot& slot) const {
  if (slot.temp_dir.empty()) {
    return;
  }
  // Whatever the engine left there when its worker was killed in the middle of a scan goes now.
  std::error_code ec;
  std::filesystem::remove_all(slot.temp_dir, ec);
}

bool CtlPool::VersionMoved(const CtlSlot& slot) const {
  if (program_.engine_dir == nullptr || !options_.install_timestamp || slot.timestamp.empty()) {
    return false;
  }
  std::string live = options_.install_timestamp();
  if (live.empty()) live = "default";
  return live != slot.timestamp;
}

void CtlPool::RestartSwitchedWorkers() {
  if (launching_ > 0) {
    return;
  }
  for (size_t i = 0; i < slots_.size(); ++i) {
    const CtlSlot& slot = slots_[i];
    if (slot.pid > 0 && slot.died_ms >= 0 && slot.version_moved) {
      CtlCheckSEAAlive(static_cast<int>(i));
    }
  }
}

int CtlPool::RestartAfterPause(int index) {
  restart_at_[static_cast<size_t>(index)] = -1;
  QFTrcLog(6, "CtlCheckSEAAlive(): Starting SEA # %d again after its quick death", index + 1);
  // A worker that dies quickly again is handled (and its next pause set) inside the launch.
  return CtlLaunchSEA(index + 1) == 0 ? kCtlRestarted : kCtlNotRestarted;
}

int CtlPool::LaunchAll() {
  int running = 0;
  for (int n = 1; n <= workers_; ++n) {
    if (CtlLaunchSEA(n) != 0) {
      QFTrcLog(3, "Error launching SEA # %d", n);
      Empty(slots_[n - 1]);
    } else {
      ++running;
    }
  }
  return running;
}

void CtlPool::LogLaunch(const std::vector<std::string>& argv, const std::string& timestamp) const {
  std::string pid = std::to_string(getpid());
  switch (program_.id) {
    case CtlProgramId::kIcap:
      QFTrcLog(7, "CtlLaunchSEA(): My PID: %s", pid.c_str());
      QFTrcLog(7, "CtlLaunchSEA(): %s %s %s %s %s %s %s", argv[0].c_str(), argv[1].c_str(), argv[2].c_str(),
               argv[3].c_str(), argv[4].c_str(), argv[5].c_str(), argv[6].c_str());
      QFTrcLog(7, "CtlLaunchSEA(): Building Path");
      break;
    case CtlProgramId::kMcAfee:
      QFTrcLog(7, "CtlLaunchSEA(): My PID: %s", pid.c_str());
      QFTrcLog(7, "CtlLaunchSEA(): Launching SEA with timestamp %s", timestamp.c_str());
      QFTrcLog(7, "CtlLaunchSEA(): Building Path");
      QFTrcLog(7, "CtlLaunchSEA(): Argument %d: %s", 0, program_.worker_file);
      for (size_t i = 1; i < argv.size(); ++i) {
        QFTrcLog(7, "CtlLaunchSEA(): Argument %d: %s", static_cast<int>(i), argv[i].c_str());
      }
      QFTrcLog(7, "CtlLaunchSEA(): Commandline: %s", CtlCommandLineText(argv).c_str());
      break;
    case CtlProgramId::kSophos:
      QFTrcLog(7, "CtlLaunchSEA(): Launching SEA with timestamp %s", timestamp.c_str());
      QFTrcLog(7, "CtlLaunchSEA(): \"%s\" %s %s %s %s %s %s", argv[0].c_str(), argv[1].c_str(), argv[2].c_str(),
               argv[3].c_str(), argv[4].c_str(), argv[5].c_str(), argv[6].c_str());
      QFTrcLog(7, "CtlLaunchSEA(): Building Path");
      break;
  }
  QFTrcLog(7, "CtlLaunchSEA(): Path created successfully");
  QFTrcLog(7, "CtlLaunchSEA(): Creating Process %s with commandline %s",
           program_.id == CtlProgramId::kIcap ? program_.worker_file : ("\"" + argv[0] + "\"").c_str(),
           CtlCommandLineText(argv).c_str());
}

int CtlPool::CtlLaunchSEA(int number) {
  CtlSlot& slot = slots_[static_cast<size_t>(number - 1)];
  std::string timestamp;
  if (program_.engine_dir != nullptr) {
    timestamp = options_.install_timestamp ? options_.install_timestamp() : "";
    if (timestamp.empty()) {
      timestamp = "default";
    }
  }
  std::vector<std::string> argv = CtlWorkerArguments(program_, settings_, number, timestamp, getpid());
  LogLaunch(argv, timestamp);

  qf::platform::SpawnOptions spawn_options;
  // A worker ends with its service, however the service ends (a crash included) and whatever the
  // worker is doing: its own look at its parent comes only between requests.
  spawn_options.parent_death_signal = SIGKILL;
  // A temporary directory of the worker's own: what its engine leaves behind when the worker is
  // killed is removed with it, instead of filling the shared temporary directory.
  std::string temp_dir = WorkerTempDir(number);
  {
    std::error_code ec;
    std::filesystem::remove_all(temp_dir, ec);
  }
  if (mkdir(temp_dir.c_str(), 0700) == 0) {
    spawn_options.env.push_back(std::string(qf::names::kTempDirEnv) + "=" + temp_dir);
    spawn_options.env.push_back(std::string(qf::names::kStartFailureEnv) + "=" +
                                qf::platform::path_join(temp_dir, qf::names::kStartFailureFile));
  } else {
    QFTrcLog(4, "CtlLaunchSEA(): Cannot create the temporary directory %s: %s", temp_dir.c_str(),
             qf::platform::error_text(errno).c_str());
    temp_dir.clear();
  }
  // Where the worker finds its queue keys: a path, never a key.
  spawn_options.env.push_back(std::string(qf::curve::kKeysEnv) + "=" + qf::curve::KeysDir(settings_.basedir));
  if (settings_.service_mode) {
    // The worker's environment, not the service's own: other threads may read the environment.
    spawn_options.env.push_back(std::string(qf::names::kSapSystemEnv) + "=" + settings_.sap_system);
  }
  int err = 0;
  qf::platform::Process process = qf::platform::spawn(argv, spawn_options, &err);
  if (!process.valid()) {
    if (!temp_dir.empty()) {
      std::error_code ec;
      std::filesystem::remove_all(temp_dir, ec);
    }
    QFTrcLog(3, "CtlLaunchSEA(): Failed to start SEA: %s", qf::platform::error_text(err).c_str());
    last_end_ = "SEA # " + std::to_string(number) + " could not be started: " + qf::platform::error_text(err);
    // Tried again after the same growing pause as a worker that dies at once.
    int& pause = pause_ms_[static_cast<size_t>(number - 1)];
    restart_at_[static_cast<size_t>(number - 1)] = Now() + pause;
    pause = std::min(pause * 2, std::max(options_.max_pause_ms, options_.first_pause_ms));
    return kCtlLaunchFailed;
  }
  QFTrcLog(6, "CtlLaunchSEA(): Started SEA Process with PID %d", static_cast<int>(process.pid()));
  slot.pid = process.pid();
  slot.number = number;
  slot.temp_dir = temp_dir;
  slot.start_ms = Now();
  slot.died_ms = -1;
  slot.timestamp = program_.engine_dir != nullptr ? timestamp : "";
  slot.version_moved = false;
  slot.process = std::move(process);

  ++launching_;
  Watch(options_.launch_check_ms);
  --launching_;
  if (CtlCheckSEAAlive(number - 1) == kCtlNotRestarted) {
    Empty(slot);
    return -1;
  }
  return 0;
}

int CtlPool::CtlRelaunchSEA(int number) {
  Empty(slots_[static_cast<size_t>(number - 1)]);
  return CtlLaunchSEA(number);
}

int CtlPool::CtlCheckSEAAlive(int index) {
  CtlSlot& slot = slots_[static_cast<size_t>(index)];
  if (slot.pid <= 0) {
    const int64_t at = restart_at_[static_cast<size_t>(index)];
    if (at >= 0 && Now() >= at) {
      return RestartAfterPause(index);
    }
    return kCtlSlotEmpty;
  }
  if (slot.died_ms < 0) {
    if (slot.process.wait(0) != qf::platform::WaitResult::kExited) {
      return kCtlRunning;  // running, or its status cannot be read
    }
    MarkDied(slot);
  }
  QFTrcLog(7, "CtlCheckSEAAlive(): SEA was terminated with RC %d", slot.process.exit_code());
  QFTrcLog(3, "CtlCheckSEAAlive(): SEA # %d with process ID %d has died", index + 1, slot.pid);

  if (slot.version_moved) {
    QFTrcLog(6, "CtlCheckSEAAlive(): SEA # %d was started on version %s, which is no longer the live one; "
             "starting it again on the live version", index + 1, slot.timestamp.c_str());
    pause_ms_[static_cast<size_t>(index)] = options_.first_pause_ms;
    CtlRelaunchSEA(index + 1);
    return slot.pid > 0 ? kCtlRestarted : kCtlNotRestarted;
  }
  if (slot.died_ms - slot.start_ms > options_.quick_death_ms) {
    pause_ms_[static_cast<size_t>(index)] = options_.first_pause_ms;
    if (program_.max_restarts > 0 && restarts_ >= program_.max_restarts) {
      QFTrcLog(3, "CtlCheckSEAAlive(): Maximum SEA restarts reached, no restart attempt");
      Empty(slot);
      return kCtlNotRestarted;
    }
    CtlRelaunchSEA(index + 1);
    ++restarts_;
    return slot.pid > 0 ? kCtlRestarted : kCtlNotRestarted;
  }
  // Not a restart now: the slot waits out a pause that doubles with every quick death in a row.
  int& pause = pause_ms_[static_cast<size_t>(index)];
  QFTrcLog(3, "CtlCheckSEAAlive(): Quick death, restart attempt in %d ms", pause);
  restart_at_[static_cast<size_t>(index)] = slot.died_ms + pause;
  pause = std::min(pause * 2, std::max(options_.max_pause_ms, options_.first_pause_ms));
  Empty(slot);
  return kCtlNotRestarted;
}

int CtlPool::LiveWorkers() const {
  return static_cast<int>(
      std::count_if(slots_.begin(), slots_.end(), [](const CtlSlot& s) { return s.pid > 0 && s.died_ms < 0; }));
}

int64_t CtlPool::NextRestartMs() const {
  int64_t next = -1;
  for (int64_t at : restart_at_) {
    if (at >= 0 && (next < 0 || at < next)) {
      next = at;
    }
  }
  return next;
}

int CtlPool::CtlCheckAllSEAs() {
  int alive = 0;
  auto check = [&](int index) {
    int rc = CtlCheckSEAAlive(index);
    if (rc == kCtlRunning || rc == kCtlRestarted) {
      ++alive;
    }
  };
  if (workers_ == 1) {
    check(current_);
  } else {
    for (int i = 0; i < workers_; ++i) {
      check(i);
    }
  }
  if (alive == 0 && workers_ > 0) {
    if (!reported_empty_) {
      const int64_t next = NextRestartMs();
      if (next >= 0) {
        QFTrcLog(3, "CtlCheckAllSEAs(): No SEA is running; the next start attempt is in %d ms",
                 static_cast<int>(std::max<int64_t>(next - Now(), 0)));
      } else {
        QFTrcLog(3, "CtlCheckAllSEAs(): No SEA is running and none will be started again");
      }
      reported_empty_ = true;
    }
  } else {
    reported_empty_ = false;
  }
  return alive;
}

void CtlPool::CtlShutdownSEA(CtlSlot& slot) {
  QFTrcLog(6, "CtlShutdownSEA(): Sending shutdown request to SEA with process ID %d", slot.pid);
  if (slot.process.valid()) {
    slot.process.terminate(2000);
    if (slot.died_ms < 0) {
      RemoveWorkerTempDir(slot);
      if (options_.worker_ended) {
        options_.worker_ended(slot.pid);
      }
    }
  }
  QFTrcLog(7, "CtlShutdownSEA(): Exiting");
}

void CtlPool::CtlShutdownAllSEAs() {
  std::fill(restart_at_.begin(), restart_at_.end(), -1);
  auto shut = [&](int index) {
    CtlSlot& slot = slots_[static_cast<size_t>(index)];
    if (slot.pid <= 0) {
      return;
    }
    QFTrcLog(6, "CtlShutdownAllSEAs(): Shutting down SEA # %d", index + 1);
    CtlShutdownSEA(slot);
    QFTrcLog(6, "CtlShutdownAllSEAs(): SEA # %d has terminated", index + 1);
    Empty(slot);
  };
  if (workers_ == 1) {
    shut(current_);
  } else {
    for (int i = 0; i < workers_; ++i) {
      shut(i);
    }
  }
}

void CtlPool::CtlRestartAllSEAs() {
  if (workers_ > 1) {
    QFTrcLog(6, "CtlRestartAllSEAs(): Restarting %d SEAs", workers_);
    for (int i = 0; i < workers_; ++i) {
      CtlSlot& slot = slots_[static_cast<size_t>(i)];
      if (slot.pid <= 0) {
        continue;
      }
      CtlSlot old = std::move(slot);
      slot = CtlSlot();
      if (CtlLaunchSEA(i + 1) == 0) {
        QFTrcLog(6, "CtlRestartAllSEAs(): Successfully started new SEA # %d, terminating old one", i + 1);
        CtlShutdownSEA(old);
      } else {
        QFTrcLog(6, "CtlRestartAllSEAs(): Could not launch new SEA # %d, keeping the old one", i + 1);
        slot = std::move(old);
      }
    }
    return;
  }
  if (workers_ != 1) {
    return;
  }
  int other = 1 - current_;
  if (current_ == 0) {
    QFTrcLog(6, "CtlRestartAllSEAs(): Starting up temporary SEA # 2");
  } else {
    QFTrcLog(6, "CtlRestartAllSEAs(): Starting up new SEA # 1");
  }
  if (CtlLaunchSEA(other + 1) != 0) {
    QFTrcLog(3, "CtlRestartAllSEAs(): Could not launch new SEA # %d, keeping the old one", other + 1);
    Empty(slots_[static_cast<size_t>(other)]);
    return;
  }
  CtlSlot& old = slots_[static_cast<size_t>(current_)];
  if (old.pid > 0) {
    QFTrcLog(6, current_ == 0 ? "CtlRestartAllSEAs(): Shutting down old SEA # 1"
                              : "CtlRestartAllSEAs(): Shutting down temporary SEA # 2");
    CtlShutdownSEA(old);
    Empty(old);
  }
  current_ = other;
}

void CtlPool::Empty(CtlSlot& slot) {
  slot.pid = 0;
  slot.number = 0;
  slot.temp_dir.clear();
  slot.start_ms = -1;
  slot.died_ms = -1;
  slot.timestamp.clear();
  slot.version_moved = false;
  slot.process = qf::platform::Process();
}

void CtlPool::AddPollItems(std::vector<zmq_pollitem_t>* items) const {
  for (const CtlSlot& slot : slots_) {
    if (slot.pid > 0 && slot.died_ms < 0 && slot.process.fd() >= 0) {
      items->push_back(zmq_pollitem_t{nullptr, slot.process.fd(), ZMQ_POLLIN, 0});
    }
  }
}

void CtlPool::NoteEndedWorkers() {
  for (CtlSlot& slot : slots_) {
    if (slot.pid > 0 && slot.died_ms < 0 && slot.process.wait(0) == qf::platform::WaitResult::kExited) {
      MarkDied(slot);
    }
  }
}

bool CtlPool::WatchUntil(int ms, bool until_none_lives) {
  int64_t until = qf::platform::monotonic_ms() + ms;
  for (;;) {
    // Nothing starts a worker during a wait, and one that said why it cannot start is no
    // engine that comes up later.
    if ((until_none_lives || !start_failure_.empty()) && LiveWorkers() == 0) {
      return false;
    }
    int64_t left = until - qf::platform::monotonic_ms();
    if (left <= 0) {
      break;
    }
    std::vector<zmq_pollitem_t> items;
    AddPollItems(&items);
    if (items.empty()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(left));
      break;
    }
    zmq_poll(items.data(), static_cast<int>(items.size()), static_cast<long>(left));
    NoteEndedWorkers();
    RestartSwitchedWorkers();
  }
  NoteEndedWorkers();
  RestartSwitchedWorkers();
  return !until_none_lives || LiveWorkers() > 0;
}
