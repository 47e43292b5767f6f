// The three control services share one code base; this table holds everything in which they
// differ: names, capacities, which configuration keys they read, the order of their start-up
// steps, their messages and how they react to each failure.
#pragma once

#include <cstddef>

// Version every control service reports, printed with "%d.%d.%d.%d".
inline constexpr int kCtlVersion[4] = {3, 1, 13, 873};

enum class CtlProgramId { kIcap, kMcAfee, kSophos };

// What a start-up failure does to the program.
enum class CtlReaction {
  kGoOn,         // log and continue
  kExitMinus1,   // end the process with -1
  kExit1,        // end the process with 1
  kFailedStart,  // the engine's failed-start end path, then end
};

// How the number of workers is found in service mode.
enum class CtlServiceWorkers {
  kAsConfigured,  // INITENGINES as it stands (0 or less: none)
  kClamped,       // INITENGINES limited to 1..25
  kOne,           // always one
};

struct CtlProgram {
  CtlProgramId id;
  const char* name;          // "icap-service"
  const char* service_name;  // name under which the service is installed
  // From the engine table that vsa-core and the updaters read too.
  const char* engine_tag;    // "ICAP"; the service id is "<tag>_service_<computer name>"
  const char* worker_file;   // worker program in the base directory
  const char* engine_dir;    // version folders below the base directory; nullptr: none
  const char* updater_file;  // updater kept running by the engine's duties; "": none
  // With EPOLOG on: ePO records of start and end (the start record carries the versions of the
  // engine details file) and the ePO event sender kept running.
  bool runs_epo_notifier;
  // "Not starting <updater>" is logged with the ePO set-up in both modes; else when the helpers
  // start, in process mode only.
  bool logs_noupdate_at_start;

  size_t basedir_max;
  size_t confighash_max;
  bool reads_config_twice_in_service_mode;
  bool uses_instances_argument;  // else always one worker
  CtlServiceWorkers service_workers;
  bool logs_settings_in_service_mode;
  bool logs_initservers;
  bool logs_arg8;

  // Configuration keys beyond the queue address and ports.
  const char* initengines_word;  // INITENGINES is taken when it contains this; nullptr: not read
  bool reads_heartbeat_delay;
  bool reads_on_shutdown;
  bool reads_update_server;
  bool reads_concurrency;
  bool reads_epo;
  bool reads_initservers;

  // Start-up.
  bool pid_before_semaphores;
  const char* persist_failure_message;
  CtlReaction persist_failure;
  CtlReaction heartbeat_failure;
  const char* broker_failure_message;
  const char* control_record_message;
  const char* control_record_alert;
  const char* alert_tag;
  bool checks_worker_file;
  CtlReaction worker_file_missing;
  CtlReaction no_worker_started;
  int fixed_start_delay_s;  // -1: HEARTBEATDELAY
  bool stored_pid_log_with_pid;  // "Stored PID (%d) to %s " rather than "Stored PID to %s "
  bool stored_pid_log;           // logs the stored-PID line at all
  bool logs_lock_file_name;      // "CTL lock file name is: %s" rather than the short line
  bool logs_cleanup_success;     // "CtlCleanup(): Removed CTL PID file %s"

  // Supervision loop and worker pool.
  bool cleanup_on_shutdown_request;  // delete the lock file after a shutdown request
  bool checks_workers_before_wait;
  int max_restarts;                  // restarts in the life of the process; 0: no limit
};

extern const CtlProgram kCtlIcapService;
extern const CtlProgram kCtlMcAfeeService;
extern const CtlProgram kCtlSophosService;
