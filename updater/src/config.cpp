// UpdCallbackReadConfig: the keys of sections UPDATE, SCRIPTS and EPO that the updaters use.
// Values are read once at start; a later change of the file re-initialises only the trace.
#include <sys/stat.h>

#include <cstdlib>
#include <string>

#include "platform/names.h"
#include "platform/paths.h"
#include "platform/system.h"
#include "runtime/config_files.h"
#include "runtime/environment.h"
#include "runtime/log.h"
#include "runtime/strings.h"
#include "updater.h"

namespace {

// Longest kept length of a text value; text() cuts a longer value down to this many characters
// rather than refusing it.
constexpr size_t kTextMax = 4095;
// ENS_SIDADM alone is held to this shorter bound.
constexpr size_t kSidAdmMax = 1023;

// Section and key names match without regard to case, so a section written "update" is read as
// UPDATE.
bool is(const char* a, const char* b) { return qf::strcasecmp(a, b) == 0; }

// Example: a PROXY value of 5000 characters keeps its first 4095.
std::string text(const char* value, size_t max) {
  std::string s(value);
  if (s.size() > max) s.resize(max);
  return s;
}

}  // namespace

// Called once per key and value; a null user fills the global settings. Unknown sections and keys
// are skipped, and every pair returns 0. Keys guarded by `sophos` are read only for the matching
// program.
int UpdCallbackReadConfig(void* user, const char* section, const char* name, const char* value) {
  UpdSettings& s = user != nullptr ? *static_cast<UpdSettings*>(user) : gUpd.settings;
  const bool sophos = gUpd.program->id == UpdProgramId::kSophos;
  // A key SERVER_<host> lets one shared file give each host its own server. It fills the same
  // field as SERVER, so whichever of the two comes later in the file wins. With no host name, only
  // SERVER counts.
  std::string host = qf::platform::host_name();
  if (host.size() > 255) host.resize(255);
  const std::string hostKey = host.empty() ? std::string() : "SERVER_" + host;

  if (is(section, "UPDATE")) {
    if (is(name, "SERVER") || (!hostKey.empty() && is(name, hostKey.c_str()))) {
      s.server = text(value, kTextMax);
    } else if (is(name, "PROXY")) {
      s.proxy = text(value, kTextMax);
    } else if (is(name, "CAFILE")) {
      s.ca_file = text(value, kTextMax);
    } else if (is(name, "POLL_INTERVAL")) {
      // atoi gives 0 for text that is not a number, and 0 is below the range. So "abc" falls back
      // to the default just as "90000" does.
      int v = atoi(value);
      if (v < 1 || v > 86400) {
        QFTrcLog(4, "POLL_INTERVAL value %d out of permissible range. Using default: %d sec", v,
                 kUpdDefaultPollInterval);
        v = kUpdDefaultPollInterval;
      }
      s.poll_interval = v;
    } else if (is(name, "POLL_TURNAROUND")) {
      int v = atoi(value);
      if (v < 1 || v > 10080) {
        QFTrcLog(4, "POLL_TURNAROUND value %d out of permissible range. Using default: %d", v,
                 kUpdDefaultPollTurnaround);
        v = kUpdDefaultPollTurnaround;
      }
      s.poll_turnaround = v;
    } else if (is(name, "GET_SCANENGINE")) {
      // Any nonzero number enables the updates; only 0 or non-numeric text disables them.
      s.get_scanengine = atoi(value);
      QFTrcLog(6, "Engine updates are %s", s.get_scanengine ? "enabled" : "DISABLED");
    } else if (is(name, "GET_VIRUSDATA")) {
      s.get_virusdata = atoi(value);
      QFTrcLog(6, "Virus data updates are %s", s.get_virusdata ? "enabled" : "DISABLED");
    } else if (is(name, "MAX_BACKUPS")) {
      s.max_backups = atoi(value);
      // Zero, a negative number or non-numeric text all keep one backup.
      if (s.max_backups <= 0) s.max_backups = 1;
      QFTrcLog(7, "UpdCallbackReadConfig(): Keeping %d backups", s.max_backups);
    } else if (sophos && is(name, "CONCURRENCY")) {
      int v = atoi(value);
      // Only 0 or 1 is taken; "2" or "-1" becomes 0.
      if (v < 0 || v > 1) {
        QFTrcLog(4, "CONCURRENCY value %d out of permissible range. Using default: %d", v, 0);
        v = 0;
      }
      s.concurrency = v;
    } else if (!sophos && is(name, "VSE_DATDIR")) {
      s.vse_datdir = text(value, kTextMax);
    } else if (!sophos && is(name, "VSE_ENGINEDIR")) {
      s.vse_enginedir = text(value, kTextMax);
    } else if (!sophos && (is(name, "EXTRADATDIR") || is(name, "VSE_EXTRADATDIR"))) {
      s.extradatdir = text(value, kTextMax);
      QFTrcLog(6, "Monitoring %s for changes", s.extradatdir.c_str());
    } else if (!sophos && is(name, "ENS_DATDIR")) {
      s.ens_datdir = text(value, kTextMax);
    } else if (!sophos && is(name, "ENS_EXTRADATDIR")) {
      s.ens_extradatdir = text(value, kTextMax);
      QFTrcLog(6, "Monitoring %s for changes", s.ens_extradatdir.c_str());
    } else if (!sophos && is(name, "ENS_LIBDIR")) {
      s.ens_libdir = text(value, kTextMax);
    } else if (!sophos && is(name, "ENS_SIDADM")) {
      s.ens_sidadm = text(value, kSidAdmMax);
    }
  } else if (is(section, "SCRIPTS")) {
    if (is(name, "ON_UPDATE")) {
      QFTrcLog(6, "VsaCallbackReadConfig(): Read %s for ON_UPDATE", value);
      s.on_update = text(value, kTextMax);
    } else if (is(name, "ON_UPDATE_ERROR")) {
      QFTrcLog(6, "%s(): Read %s for ON_UPDATE_ERROR", sophos ? "VsaCallbackReadConfig" : "UpdCallbackReadConfig",
               value);
      s.on_update_error = text(value, kTextMax);
    }
  } else if (!sophos && is(section, "EPO")) {
    if (is(name, "EPOLOG")) {
      // The raw number is kept without a range check.
      s.epolog = atoi(value);
      QFTrcLog(7, "UpdCallbackReadConfig(): EPO logging is %d", s.epolog);
    }
  }
  return 0;
}

std::string UpdConfigPath(const std::string& basedir) { return QFUpdaterConfigFile(basedir); }

int64_t UpdConfigMtime() {
  struct stat st {};
  // Returns -1 when stat fails, so an unreadable file never counts as newer than any recorded time
  // of -1 or later.
  if (stat(UpdConfigPath(gUpd.basedir).c_str(), &st) != 0) return -1;
  return static_cast<int64_t>(st.st_mtime);
}

// The search is a case-sensitive substring match: "NOUPDATE" anywhere in SERVER counts, but
// "noupdate" does not. check_for_update then asks no server for a component without a local
// source.
bool UpdNoUpdateServer(const UpdSettings& settings) { return settings.server.find("NOUPDATE") != std::string::npos; }
