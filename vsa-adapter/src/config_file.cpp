// Reading section INIT of the configuration files for the adapter itself. The adapter reads the
// file beside it (DOV_UVE) first and the installation directory's files after, so that the
// installation's values win; vsa-core reads its own keys on its own.
#include "config_file.h"

#include <unistd.h>

#include <cctype>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "adapter_state.h"
#include "platform/names.h"
#include "platform/paths.h"
#include "runtime/config.h"
#include "runtime/config_files.h"
#include "runtime/environment.h"
#include "runtime/log.h"
#include "runtime/strings.h"

namespace qf::adapter {

namespace {

// Stores a non-empty string value of one INIT key.
int TakeString(std::optional<std::string>& slot, const char* key, const char* value) {
  try {
    slot = std::string(value);
  } catch (const std::bad_alloc&) {
    QFTrcLog(QF_TRC_ERROR, "VsaCallbackReadConfig(): Memory allocation failed for %s", key);
    return -1;
  }
  QFTrcLog(QF_TRC_INFO, "VsaCallbackReadConfig(): Read %s for %s", value, key);
  return 0;
}

// Parses one file; only "cannot open" matters to the adapter. A file that is there but cannot be
// read is traced at level 1 (vsa-core refuses the initialisation for it).
int ReadOneFile(const std::string& path) {
  return QFReadConfigFile(path, VsaCallbackReadConfig, nullptr, nullptr);
}

}  // namespace

long long ParseDecimal(const char* text) {
  const char* p = text;
  while (isspace(static_cast<unsigned char>(*p))) {
    ++p;
  }
  bool negative = false;
  if (*p == '+' || *p == '-') {
    negative = *p == '-';
    ++p;
  }
  long long value = 0;
  for (; isdigit(static_cast<unsigned char>(*p)); ++p) {
    value = value * 10 + (*p - '0');
    if (value > INT_MAX) {
      value = static_cast<long long>(INT_MAX) + 1;
    }
  }
  value = negative ? -value : value;
  if (value > INT_MAX) return INT_MAX;
  if (value < INT_MIN) return INT_MIN;
  return value;
}

int VsaCallbackReadConfig(void* /*user*/, const char* section, const char* name, const char* value) {
  if (!section || !name || qf::strcasecmp(section, "INIT") != 0 || !value || *value == '\0') {
    return 0;
  }
  InitConfig& config = State().config;
  if (qf::strcasecmp(name, "INITDIRECTORY") == 0) {
    return TakeString(config.directory, "INITDIRECTORY", value);
  }
  if (qf::strcasecmp(name, "INITENGINES") == 0) {
    return TakeString(config.engines, "INITENGINES", value);
  }
  if (qf::strcasecmp(name, "INITSERVERS") == 0) {
    return TakeString(config.servers, "INITSERVERS", value);
  }
  if (qf::strcasecmp(name, "INITTEMP_PATH") == 0) {
    return TakeString(config.tempPath, "INITTEMP_PATH", value);
  }
  if (qf::strcasecmp(name, "INITTIMEOUT") == 0) {
    long long seconds = ParseDecimal(value);
    QFTrcLog(QF_TRC_INFO, "VsaCallbackReadConfig(): Read %d for INITTIMEOUT", static_cast<int>(seconds));
    if (seconds < kDefaultInitTimeout) {
      QFTrcLog(QF_TRC_ERROR, "VsaCallbackReadConfig(): INITTIMEOUT %d too low. Correcting to default 150s",
               static_cast<int>(seconds));
      seconds = kDefaultInitTimeout;
    }
    config.timeout = seconds;
  }
  return 0;
}

void VsaFreeConfigFileParams() {
  State().config = InitConfig{};
}

void VsaTraceInit() {
  char sid[sizeof(State().globals.gSID)] = {};
  HlpGetSAPSystemName(sid, sizeof(sid));
  sid[sizeof(sid) - 1] = '\0';
  QFTrcInitFromFiles(QFAdapterConfigFiles(gBaseDir, sid), QF_TRC_SUFFIX_ADAPTER);
}

int VsaReadConfigFile() {
  AdapterState& s = State();
  if (s.globals.gbStarted) {
    VsaTraceInit();
    QFTrcLog(QF_TRC_NOTICE, "******************************************");
    QFTrcLog(QF_TRC_NOTICE, " (Re)-read configuration");
    QFTrcLog(QF_TRC_INFO, "VsaReadConfigFile(): version %d.%d.%d.%d with PID %d", kVersion[0], kVersion[1],
             kVersion[2], kVersion[3], static_cast<int>(getpid()));
  }

  // gBaseDir of the runtime holds what HlpGetVsaLibDir derived from DOV_UVE.
  if (gBaseDir[0] != '\0') {
    std::string path = qf::platform::path_join(gBaseDir, qf::names::kConfigFile);
    QFTrcLog(QF_TRC_INFO, "VsaReadConfigFile(): Attempting to read config file from DOV_UVE path: %s", path.c_str());
    if (ReadOneFile(path) == -1) {
      QFTrcLog(QF_TRC_INFO, "VsaReadConfigFile(): INFO: Cannot read %s", path.c_str());
    }
  } else {
    const char* raw = getenv(qf::names::kAdapterPathEnv);
    QFTrcLog(QF_TRC_INFO, "VsaReadConfigFile(): Base Directory not extracted from DOV_UVE: %s", raw ? raw : "");
  }

  char sid[sizeof(s.globals.gSID)] = {};
  HlpGetSAPSystemName(sid, sizeof(sid));
  sid[sizeof(sid) - 1] = '\0';
  {
    std::lock_guard lock(s.copyLock);
    memcpy(s.globals.gSID, sid, sizeof(sid));
  }

  char installDir[260] = {};
  if (HlpGetInstallDir(installDir) == 0 && installDir[0] != '\0') {
    std::string path = qf::platform::path_join(installDir, qf::names::kConfigFile);
    QFTrcLog(QF_TRC_INFO, "VsaReadConfigFile(): Attempting to read config file from registry path: %s", path.c_str());
    ReadOneFile(path);
    if (sid[0] != '\0') {
      std::string sidPath = qf::platform::path_join(installDir, std::string("qfvsa31_") + sid + ".cfg");
      QFTrcLog(QF_TRC_INFO, "VsaReadConfigFile(): Attempting to read SID-specific config file from registry path: %s",
               sidPath.c_str());
      ReadOneFile(sidPath);
    }
  }

  if (s.config.directory) {
    // A directory longer than the field would be cut into a wrong path; it is refused instead.
    if (SetBaseDir(*s.config.directory)) {
      QFTrcLog(QF_TRC_INFO, "VsaReadConfigFile(): Got Base Directory from config file: %s",
               s.config.directory->c_str());
    } else {
      QFTrcLog(QF_TRC_ERROR, "VsaReadConfigFile(): Base Directory from config file longer than %d characters: %s",
               static_cast<int>(VSA_BASEDIR_MAX), s.config.directory->c_str());
    }
  }

  s.globals.gLegacyMode = 0;
  QFTrcLog(QF_TRC_INFO, "VsaReadConfigFile(): Legacy mode: %d", s.globals.gLegacyMode);
  return 0;
}

}  // namespace qf::adapter
