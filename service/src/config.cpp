// CtlCallbackReadConfig: the keys of the control services, in the order of their table. The
// first group (queue address to INTERVAL) matches at most one key per pair; the service-mode
// group is tested afterwards and only in service mode. Values are copied as text, never used as a
// format.
#include "config.h"

#include <strings.h>

#include <cstdlib>
#include <cstring>

#include "platform/names.h"
#include "platform/paths.h"
#include "platform/system.h"
#include "runtime/config.h"
#include "runtime/config_files.h"
#include "runtime/environment.h"
#include "runtime/log.h"

namespace {

// Section and key names match in any letter case, so "init" and "Init" both select INIT; values
// are compared elsewhere with case-sensitive searches.
bool s_is(const char* a, const char* b) { return strcasecmp(a, b) == 0; }

// The first group. True when the pair was one of its keys.
bool s_read_common(const CtlProgram& program, CtlSettings* s, const char* section, const char* name,
                   const char* value) {
  if (s_is(section, "INIT")) {
    if (s_is(name, "QUEUE_IP")) {
      s->queue_ip = CtlCut(value, kCtlQueueIpMax);
      QFTrcLog(6, "%s): Read %s for QUEUE IP", "CtlCallbackReadConfig", s->queue_ip.c_str());
      return true;
    }
    if (s_is(name, "SCAN_QUEUE_PORT")) {
      // Ports are not range-checked here; in process mode CheckClientQueue refuses any value
      // outside 1 to 65535 before anything listens.
      s->scan_queue_port = CtlParseNumber(value);
      QFTrcLog(6, "%s): Read %d for SCAN QUEUE PORT", "CtlCallbackReadConfig", s->scan_queue_port);
      return true;
    }
    if (s_is(name, "CONTROL_QUEUE_PORT")) {
      s->control_queue_port = CtlParseNumber(value);
      QFTrcLog(6, "%s): Read %d for CONTROL QUEUE PORT", "CtlCallbackReadConfig", s->control_queue_port);
      return true;
    }
    if (s_is(name, "WORKER_QUEUE_PORT")) {
      s->worker_queue_port = CtlParseNumber(value);
      QFTrcLog(6, "%s): Read %d for WORKER QUEUE PORT", "CtlCallbackReadConfig", s->worker_queue_port);
      return true;
    }
    // Only programs whose table row sets reads_heartbeat_delay take this key. Text that is not a
    // number gives 0, and StartUp raises a negative delay to 0; the value counts only when the
    // row's fixed_start_delay_s is negative.
    if (program.reads_heartbeat_delay && s_is(name, "HEARTBEATDELAY")) {
      s->start_delay_s = static_cast<int>(std::strtol(value, nullptr, 10));
      QFTrcLog(6, "CtlCallbackReadConfig(): Read %s for HEARTBEATDELAY", value);
      return true;
    }
    return false;
  }
  // Stored whole, not cut to a capacity.
  if (program.reads_on_shutdown && s_is(section, "SCRIPTS") && s_is(name, "ON_SHUTDOWN")) {
    s->on_shutdown = value;
    QFTrcLog(6, "VsaCallbackReadConfig(): Read %s for ON_SHUTDOWN", value);
    return true;
  }
  if (s_is(section, "UPDATE")) {
    // On a host named h, both SERVER and SERVER_h are taken, in whatever order the file lists
    // them.
    std::string per_host = "SERVER_" + qf::platform::host_name();
    if (program.reads_update_server && (s_is(name, "SERVER") || s_is(name, per_host.c_str()))) {
      // The marker is compared as written: "noupdate" is a server name, not the marker.
      if (CtlCut(value, kCtlUpdateServerMax).find("NOUPDATE") != std::string::npos) {
        // Only ever set, never cleared: once any SERVER key carries the marker, a later one
        // without it keeps noupdate true.
        s->noupdate = true;
      }
      return true;
    }
    if (program.reads_concurrency && s_is(name, "CONCURRENCY")) {
      int concurrency = static_cast<int>(std::strtol(value, nullptr, 10));
      // Only 0 and 1 are allowed: "2" logs and falls back to 0, and text that is not a number
      // already parses to 0.
      if (concurrency != 0 && concurrency != 1) {
        QFTrcLog(4, "CONCURRENCY value %d out of permissible range. Using default: %d", concurrency, 0);
        concurrency = 0;
      }
      s->concurrency = concurrency;
      return true;
    }
    return false;
  }
  // Taken only by programs whose row sets reads_epo; in other sections, or for other EPO keys, the
  // pair is left to the service-mode group.
  if (program.reads_epo && s_is(section, "EPO")) {
    if (s_is(name, "EPOLOG")) {
      s->epolog = static_cast<int>(std::strtol(value, nullptr, 10));
      return true;
    }
    if (s_is(name, "INTERVAL")) {
      s->interval = CtlCut(value, kCtlIntervalMax);
      return true;
    }
  }
  return false;
}

// INITENGINES: taken only when it names this program's engine; the number after ';' is the
// number of workers.
void s_read_initengines(const CtlProgram& program, CtlSettings* s, const char* value) {
  // The engine word is searched for anywhere in the value, with case kept, so "X" also matches a
  // value naming "XY".
  if (program.initengines_word == nullptr || std::strstr(value, program.initengines_word) == nullptr) {
    return;
  }
  QFTrcLog(7, "CtlCallbackReadConfig(): INITENGINES: %s", value);
  const char* semicolon = std::strchr(value, ';');
  if (semicolon != nullptr) {
    QFTrcLog(7, "CtlCallbackReadConfig(): pos: %s", semicolon + 1);
    // Only the number after the first ';' counts: "eng;4" gives 4, and "eng;" gives 0, which
    // ServiceModeSettings then keeps, raises to 1 or replaces, as the row's service_workers says.
    s->instances = static_cast<int>(std::strtol(semicolon + 1, nullptr, 10));
    QFTrcLog(6, "CtlCallbackReadConfig(): Read %d for engine instances", s->instances);
  } else if (program.id == CtlProgramId::kMcAfee) {
    QFTrcLog(6, "CtlCallbackReadConfig(): Read %d for engine instances", s->instances);
  }
}

void s_read_service_mode(const CtlProgram& program, CtlSettings* s, const char* section, const char* name,
                         const char* value) {
  // Only INIT keys belong to this group, and it runs only in service mode: a process-mode service
  // takes its base directory and server list from its arguments.
  if (!s_is(section, "INIT")) {
    return;
  }
  if (s_is(name, "INITDIRECTORY")) {
    // Kept whole: a cut path would name another folder, so a longer one is refused at start-up.
    s->basedir = value;
  } else if (s_is(name, "INITTEMP_PATH")) {
    s->temppath = CtlCut(value, kCtlPathMax);
  } else if (s_is(name, "SAPSYSTEMNAME")) {
    s->sap_system = CtlCut(value, kCtlPathMax);
  } else if (s_is(name, "INITENGINES")) {
    s_read_initengines(program, s, value);
  } else if (program.reads_initservers && s_is(name, "INITSERVERS")) {
    // Kept whole; initservers_set records that the configuration named a list at all.
    s->initservers = value;
    s->initservers_set = true;
  }
}

}  // namespace

int CtlCallbackReadConfig(void* user, const char* section, const char* name, const char* value) {
  auto* target = static_cast<CtlConfigTarget*>(user);
  // A null pair is skipped, not reported; every pair returns 0.
  if (target == nullptr || section == nullptr || name == nullptr || value == nullptr) {
    return 0;
  }
  // Both groups see every pair: what the first group returns does not stop the second. No key is
  // in both, so a pair fills at most one setting.
  s_read_common(*target->program, target->settings, section, name, value);
  if (target->settings->service_mode) {
    s_read_service_mode(*target->program, target->settings, section, name, value);
  }
  return 0;
}

std::string CtlInstallDir() {
  char install_dir[260] = "";
  // A failed lookup and an empty answer both fall back to the default directory.
  if (HlpGetInstallDir(install_dir) != 0 || install_dir[0] == '\0') {
    return qf::names::kDefaultInstallDir;
  }
  return install_dir;
}

std::string CtlConfigFilePath() { return qf::platform::path_join(CtlInstallDir(), qf::names::kConfigFile); }

std::vector<std::string> CtlConfigFiles(const CtlSettings& settings) {
  if (settings.service_mode) {
    return {CtlConfigFilePath()};
  }
  // Process mode depends on basedir, computer_name and sap_system being set before this call,
  // since they choose the files.
  return QFConfigFiles(settings.basedir, settings.computer_name, settings.sap_system);
}

bool CtlReadConfigFile(const CtlProgram& program, CtlSettings* settings, std::string* unreadable) {
  CtlConfigTarget target{&program, settings};
  bool read = false;
  const std::vector<std::string> files = CtlConfigFiles(*settings);
  for (const std::string& path : files) {
    // Only -1, a file that cannot be opened, counts as missing. Any other result marks the read as
    // done, even when `unreadable` was filled.
    if (QFReadConfigFile(path, CtlCallbackReadConfig, &target, unreadable) == -1) {
      QFTrcLog(6, "INFO: Cannot open %s", path.c_str());
    } else {
      read = true;
    }
  }
  // With no file to try, the log names where the file would be: the base directory, or the
  // installation directory when none is known yet.
  if (files.empty()) {
    const std::string& dir = settings->basedir.empty() ? CtlInstallDir() : settings->basedir;
    QFTrcLog(6, "INFO: Cannot open %s", qf::platform::path_join(dir, qf::names::kConfigFile).c_str());
  }
  return read;
}
