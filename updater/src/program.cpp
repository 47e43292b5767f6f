// The rows of the two updaters: everything in which mcafee-updater and sophos-updater differ.
#include "platform/names.h"
#include "updater.h"

// "once" is found in argv[3] or argv[4], since skips_legacy_number also checks once_arg + 1. The
// first start delay is rand() % 30 + 10, so 10 to 39 seconds. Every negative check result raises
// the failure alerts, and ePO records are written when epolog is 1.
const UpdProgram kUpdMcAfee = {
    .id = UpdProgramId::kMcAfee,
    .name = qf::names::kMcAfeeUpdater,
    .engine_dir = qf::names::kMcAfeeDir,
    .component = {"qf-sgq-mcafee-pattern", "qf-sgq-mcafee-engine-win64"},
    .min_args = 3,
    .once_arg = 3,
    .skips_legacy_number = true,
    .usage = "mcafee-updater <basedir> <temppath> [once]",
    .start_delay_spread = 30,
    .engine_age_days = 900,
    .any_negative_is_failure = true,
    .writes_epo = true,
    .has_local_sources = true,
    .cleans_newer_folders = false,
    .engine_text = "McAfee virus scan engine",
    .pattern_text = "McAfee DAT-files",
    .engine_failed_trace = "Engine update failed.",
    .pattern_failed_trace = "DAT update failed.",
    .pattern_check_trace = "Checking for a DAT update...",
    .pattern_check_console = "Checking for DAT update",
    .pattern_failed_console = "DAT update failed",
    .done_trace = "Done. Terminating.",
};

// "once" counts only in argv[3], and the start delay is 10 to 29 seconds. Only a result of -1
// raises the failure alerts, no ePO record is written, and newer folders are cleaned before each
// pass.
const UpdProgram kUpdSophos = {
    .id = UpdProgramId::kSophos,
    .name = qf::names::kSophosUpdater,
    .engine_dir = qf::names::kSophosDir,
    .component = {"qf-sgq-sophos-pattern", "qf-sgq-sophos-engine-win64"},
    .min_args = 3,
    .once_arg = 3,
    .skips_legacy_number = false,
    .usage = "sophos-updater <basedir> <temppath> [once]",
    .start_delay_spread = 20,
    .engine_age_days = 90,
    .any_negative_is_failure = false,
    .writes_epo = false,
    .has_local_sources = false,
    .cleans_newer_folders = true,
    .engine_text = "Sophos virus scan engine",
    .pattern_text = "Sophos virus definition files",
    .engine_failed_trace = "Engine update failed",
    .pattern_failed_trace = "Pattern update failed.",
    .pattern_check_trace = "Checking for a pattern update...",
    .pattern_check_console = "Checking for signature update",
    .pattern_failed_console = "Signature update failed",
    .done_trace = "Terminating.",
};

// UpdMain resets this to a fresh UpdState and points program at the chosen row before anything
// reads it.
UpdState gUpd;
