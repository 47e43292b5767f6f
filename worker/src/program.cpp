// The rows of the worker programs' table of differences.
#include "worker/program.h"

#include "platform/names.h"

// Each arg_ field is the argv position of that argument, and 0 means the program takes none (s_arg
// then gives ""). For example, this program reads its install timestamp from argv[3], its epolog
// from argv[6] and its parent pid from argv[7].
const SeaProgram kSeaMcAfeeWorker = {
    .id = SeaProgramId::kMcAfee,
    .name = qf::names::kMcAfeeWorker,
    .engine_dir = qf::names::kMcAfeeDir,
    .usage = "Usage: mcafee-worker <number> <basedir> <timestamp> <mqkey> <epolog>",
    .arg_timestamp = 3,
    .arg_endpoint = 4,
    .arg_servers = 0,
    .arg_confighash = 5,
    .arg_epolog = 6,
    .arg_parent_pid = 7,
    .usage_style = SeaUsageStyle::kTraceWithUsage,
    .confighash_max = 0,
    .has_test_mode = true,
    .watches_timestamp = true,
    .watcher_exits_process = false,
    .writes_engine_details = true,
    .install_time_from_timestamp = true,
    .has_stop_flag = true,
    .ready_semaphore_failure_is_fatal = true,
    .logs_receive_buffer = true,
    .unknown_action_log = "Scan failed, action not supported",
    .unknown_action_text = "Scan failed",
    .unknown_action_detection_7 = true,
};

// Unlike the McAfee row, it prints its usage listing on standard error and limits the config hash
// to 128 characters. It takes no epolog, reads the parent pid from argv[6] and goes on when the
// ready semaphore cannot be opened. Its unknown-action reply carries a longer text and no
// detection 7.
const SeaProgram kSeaSophosWorker = {
    .id = SeaProgramId::kSophos,
    .name = qf::names::kSophosWorker,
    .engine_dir = qf::names::kSophosDir,
    .usage = "Usage: sophos-worker <number> <basedir> <timestamp> <mqkey> <service_ID or config-hash> <Parent PID>",
    .arg_timestamp = 3,
    .arg_endpoint = 4,
    .arg_servers = 0,
    .arg_confighash = 5,
    .arg_epolog = 0,
    .arg_parent_pid = 6,
    .usage_style = SeaUsageStyle::kStderrListing,
    .confighash_max = 128,
    .has_test_mode = true,
    .watches_timestamp = true,
    .watcher_exits_process = false,
    .writes_engine_details = true,
    .install_time_from_timestamp = true,
    .has_stop_flag = true,
    .ready_semaphore_failure_is_fatal = false,
    .logs_receive_buffer = true,
    .unknown_action_log = "Scan failed, action not supported",
    .unknown_action_text = "Scan failed: action not supported",
    .unknown_action_detection_7 = false,
};

// With no engine folder, usage text or timestamp argument, it neither watches latest_timestamp nor
// writes engine details. It reads a server list from argv[4] and is the only row with
// watcher_exits_process set.
const SeaProgram kSeaIcapWorker = {
    .id = SeaProgramId::kIcap,
    .name = qf::names::kIcapWorker,
    .engine_dir = nullptr,
    .usage = nullptr,
    .arg_timestamp = 0,
    .arg_endpoint = 3,
    .arg_servers = 4,
    .arg_confighash = 5,
    .arg_epolog = 0,
    .arg_parent_pid = 6,
    .usage_style = SeaUsageStyle::kTraceShort,
    .confighash_max = 0,
    .has_test_mode = false,
    .watches_timestamp = false,
    .watcher_exits_process = true,
    .writes_engine_details = false,
    .install_time_from_timestamp = false,
    .has_stop_flag = false,
    .ready_semaphore_failure_is_fatal = true,
    .logs_receive_buffer = false,
    .unknown_action_log = "Scan failed, invalid parameter",
    .unknown_action_text = "Scan failed",
    .unknown_action_detection_7 = false,
};

// Comparing a string_view with a const char* compares contents. Returns nullptr for a name that no
// row has.
const SeaProgram* SeaFindProgram(std::string_view name) {
  for (const SeaProgram* p : {&kSeaMcAfeeWorker, &kSeaSophosWorker, &kSeaIcapWorker}) {
    if (name == p->name) {
      return p;
    }
  }
  return nullptr;
}
