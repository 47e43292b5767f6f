// The worker pool: a fixed table of slots, one worker process each. A worker that dies after
// running more than three seconds is started again in its slot at once; one that dies sooner
// (a missing engine, a bad command line, or a kill during its start) is started again after a
// pause that doubles with every quick death in a row, from one second up to a minute, so that a
// worker that cannot run costs little and a pool that lost its workers comes back by itself.
// A worker that ends while the live version is no longer the one it was started on (it ends
// itself when it sees an update deployed) is started again at once on the live one, however
// young it was: a version switch is no fault of the worker.
#pragma once

#include <zmq.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/process.h"
#include "program.h"
#include "settings.h"

// Result codes of the pool's operations.
inline constexpr int kCtlLaunchFailed = 9;      // CtlLaunchSEA: the process could not be created
inline constexpr int kCtlSlotEmpty = -1;        // CtlCheckSEAAlive
inline constexpr int kCtlRunning = 0;
inline constexpr int kCtlRestarted = -2;
inline constexpr int kCtlNotRestarted = -3;

struct CtlSlot {
  int pid = 0;           // 0: empty
  int number = 0;        // 1-based slot number of the worker
  std::string temp_dir;  // the worker's own temporary directory; "" when none was made
  int64_t start_ms = -1;
  int64_t died_ms = -1;  // when the pool saw the process end; -1 while it runs
  std::string timestamp;  // the install timestamp it was started with ("" for engines without versions)
  bool version_moved = false;  // it ended after the live version had changed from `timestamp`
  qf::platform::Process process;
};

struct CtlPoolOptions {
  std::function<int64_t()> clock_ms;  // monotonic milliseconds; the system's unless a test drives it
  int launch_check_ms = 100;          // a new worker must still run after this long
  int quick_death_ms = 3000;          // a worker that ran this long or less is not started again
  // Timestamp of the live version folder for a new worker ("" gives "default").
  std::function<std::string()> install_timestamp;
  // Directory under which each worker gets a temporary directory of its own (its TMPDIR, where its
  // engine keeps the files of a scan), removed when the worker has ended; "" for the default:
  // /dev/shm when writable, else the service's temporary directory.
  std::string worker_temp_base;
  int first_pause_ms = 1000;  // pause before restarting a worker after its first quick death
  int max_pause_ms = 60000;   // the pause doubles up to this
  // Told the process id of every worker the pool saw end or stopped itself, at once, so that the
  // broker can answer the request that worker held.
  std::function<void(int pid)> worker_ended;
};

class CtlPool {
 public:
  CtlPool(const CtlProgram& program, const CtlSettings& settings, int workers, CtlPoolOptions options = {});
  // Removes the temporary directories of the workers it still lists: a control service that ends
  // leaves its workers to notice that by themselves, and their directories must not outlive it.
  ~CtlPool();
  CtlPool(const CtlPool&) = delete;
  CtlPool& operator=(const CtlPool&) = delete;

  // Removes the workers' temporary directories that a killed control service of this
  // configuration left (that service's process has ended); those of a live one stay.
  void RemoveLeftoverTempDirs() const;

  // Launches slots 1..n in order; returns the number of workers running afterwards.
  int LaunchAll();

  // Starts one worker into slot `number` (1-based). 0 when it still ran after the launch check,
  // kCtlLaunchFailed when it could not be created, -1 when it had already died.
  int CtlLaunchSEA(int number);
  // Tests slot `index` (0-based) and restarts its worker when the rules allow: kCtlSlotEmpty,
  // kCtlRunning, kCtlRestarted or kCtlNotRestarted.
  int CtlCheckSEAAlive(int index);
  // CtlCheckSEAAlive for every slot (the current one only when there is one worker); returns the
  // number of slots that hold a running worker.
  int CtlCheckAllSEAs();
  // Kills one worker and reaps it.
  void CtlShutdownSEA(CtlSlot& slot);
  // Kills every worker and empties the slots; they are not started again.
  void CtlShutdownAllSEAs();
  // Replaces every running worker by a new one, keeping one worker available throughout.
  void CtlRestartAllSEAs();

  // Adds a poll item for the process handle of every occupied slot, so that a wait wakes when a
  // worker ends.
  void AddPollItems(std::vector<zmq_pollitem_t>* items) const;
  // Notes the end of every worker that has ended since the last look, so that its lifetime is
  // measured to its end and not to the next check.
  void NoteEndedWorkers();
  // Waits `ms` milliseconds, noting ended workers as they end; less when no worker runs any more
  // and one has said why it cannot start.
  void Watch(int ms) { WatchUntil(ms, false); }
  // The same, but returns false as soon as no worker runs (at once when none does); true when
  // the time ran out with a worker running.
  bool WatchWhileAnyLives(int ms) { return WatchUntil(ms, true); }

  // When the next slot emptied by a quick death is due to start again (pool clock); -1 none.
  int64_t NextRestartMs() const;

  // Workers that run now: occupied slots whose process has not been seen to end.
  int LiveWorkers() const;
  // The first line a worker wrote about why it cannot start ("icap-worker: Cannot load library
  // libcheckpost: ..."); "" while none has. Once one is there and no worker runs, the waits end.
  const std::string& StartFailure() const { return start_failure_; }
  // How the last worker that ended or could not be started did so ("SEA # 1 (process ID 42) ended
  // with exit code 255 after 80 ms"), for the reason of a start-up without any engine; "" when none.
  const std::string& LastEnd() const { return last_end_; }
  int workers() const { return workers_; }
  int restarts() const { return restarts_; }
  const std::vector<CtlSlot>& slots() const { return slots_; }
  // Test seam: restarts already made (the restart limit counts over the life of the process).
  void set_restarts(int restarts) { restarts_ = restarts; }

 private:
  int64_t Now() const { return options_.clock_ms(); }
  bool WatchUntil(int ms, bool until_none_lives);
  int CtlRelaunchSEA(int number);
  void Empty(CtlSlot& slot);
  // Records the end of a slot's worker, removes its temporary directory and tells the owner.
  void MarkDied(CtlSlot& slot);
  // Keeps the start failure the slot's ended worker wrote into its temporary directory.
  void TakeStartFailure(const CtlSlot& slot);
  // A new temporary directory name for a worker of slot `number` (1-based).
  std::string WorkerTempBase() const;
  std::string WorkerTempDir(int number);
  void RemoveWorkerTempDir(const CtlSlot& slot) const;
  // A slot emptied by a quick death whose pause is over: starts its worker again.
  int RestartAfterPause(int index);
  // Whether the live version differs from the one the slot's worker was started on.
  bool VersionMoved(const CtlSlot& slot) const;
  // Starts again, at once, every worker that ended after a version switch (not while a launch
  // waits for its own worker: the launch handles its slot itself, the next watch the others).
  void RestartSwitchedWorkers();
  void LogLaunch(const std::vector<std::string>& argv, const std::string& timestamp) const;

  const CtlProgram& program_;
  const CtlSettings& settings_;
  CtlPoolOptions options_;
  int workers_;
  std::vector<CtlSlot> slots_;
  int current_ = 0;  // with one worker: the slot (0 or 1) that holds the live worker
  int restarts_ = 0;
  std::vector<int64_t> restart_at_;  // per slot: when a quick-dead worker is started again; -1 none
  std::vector<int> pause_ms_;        // per slot: the pause after its next quick death
  bool reported_empty_ = false;      // "no live worker" traced since the pool last had one
  unsigned launches_ = 0;            // workers started, numbering their temporary directories
  std::string start_failure_;        // see StartFailure()
  std::string last_end_;             // see LastEnd()
  int launching_ = 0;                // CtlLaunchSEA calls under way
};
