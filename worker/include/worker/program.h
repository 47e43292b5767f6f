// The three worker programs differ only in a row of this table and in their engine binding: the
// order of their command-line arguments, whether they have a test mode and watch for updates,
// what they do when a start-up step fails, and a few texts.
#pragma once

#include <string_view>

// Version every worker reports, printed with "%d.%d.%d.%d".
inline constexpr int kSeaVersion[4] = {3, 1, 13, 873};

enum class SeaProgramId { kMcAfee, kSophos, kIcap };

// How the program reports a command line with too few arguments.
enum class SeaUsageStyle {
  kTraceWithUsage,   // trace lines with a usage line (mcafee-worker)
  kStderrListing,    // usage and every argument on standard error (sophos-worker)
  kTraceShort,       // trace lines without usage (icap-worker)
};

struct SeaProgram {
  SeaProgramId id;
  const char* name;        // "mcafee-worker"
  const char* engine_dir;  // folder below the base directory ("mcafee"); nullptr: none
  const char* usage;       // usage line of kTraceWithUsage and kStderrListing

  // Positions of the arguments (1-based; 0 = the program has no such argument). Every program
  // needs at least six arguments.
  int arg_timestamp;
  int arg_endpoint;
  int arg_servers;
  int arg_confighash;
  int arg_epolog;
  int arg_parent_pid;
  SeaUsageStyle usage_style;
  int confighash_max;  // a longer configuration hash ends the program (0: no check)

  bool has_test_mode;          // slot number 0 brings the engine up, announces READY and ends
  bool watches_timestamp;      // the watcher ends the worker when latest_timestamp changes
  bool watcher_exits_process;  // the watcher ends the process itself when the parent died
  bool writes_engine_details;
  bool install_time_from_timestamp;  // else the build date goes into the INIT reply
  bool has_stop_flag;          // the main loop ends when the watcher asks it to
  bool ready_semaphore_failure_is_fatal;  // exit 6 when qf_SEA_ cannot be opened
  bool logs_receive_buffer;    // "Ready: receive buffer size: %d"

  // Reply to an unknown action.
  const char* unknown_action_log;
  const char* unknown_action_text;
  bool unknown_action_detection_7;
};

extern const SeaProgram kSeaMcAfeeWorker;
extern const SeaProgram kSeaSophosWorker;
extern const SeaProgram kSeaIcapWorker;

// The row of a program name ("mcafee-worker"); nullptr for an unknown name.
const SeaProgram* SeaFindProgram(std::string_view name);
