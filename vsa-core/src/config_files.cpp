// Reading the configuration files and applying the values that shape the initialisation. File
// names on Linux are case-sensitive: the variants are named with the computer name and the SAP
// system id exactly as the system reports them.
#include "config_files.h"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core_state.h"
#include "engine_select.h"
#include "init_state.h"
#include "platform/names.h"
#include "platform/paths.h"
#include "runtime/config.h"
#include "runtime/config_files.h"
#include "runtime/environment.h"
#include "runtime/log.h"
#include "settings.h"

namespace {

// Parses one file when it exists; whether the reader saw any key in it. A file that is there but
// cannot be read is named in `unreadable` (the first one only).
bool attempt_read_config(const std::string& path, std::string* unreadable) {
  if (!qf::platform::is_regular_file(path.c_str())) return false;
  const int rc = QFReadConfigFile(path, VsaCallbackReadConfig, nullptr, unreadable);
  if (rc == 0 || rc == -1) return false;
  QFTrcLog(QF_TRC_INFO, "_AttemptReadConfig(): INFO: Successfully read config from %s ", path.c_str());
  return true;
}

// Copies a directory value into a path buffer; false when it does not fit.
bool fits_path(const std::string& value) { return value.size() <= VSA_PATH_MAX; }

}  // namespace

bool VsaReadConfigDirectory(const char* directory, std::string* unreadable) {
  if (!directory || !*directory) return false;
  bool any = false;
  for (const std::string& name : QFConfigFileNames(gComputerName, gSID)) {
    any = attempt_read_config(qf::platform::path_join(directory, name), unreadable) || any;
  }
  return any;
}

int VsaReadConfigFile(std::string* errorText) {
  VsaSettings& s = gSettings;
  auto fail = [errorText](const char* text) {
    if (errorText) *errorText = text;
    return -1;
  };
  if (gbInit) {
    VsaFreeConfigFileParams();
    VsaTraceInit();
    QFTrcLog(QF_TRC_NOTICE, "******************************************");
    QFTrcLog(QF_TRC_NOTICE, " (Re)-read configuration");
    QFTrcLog(QF_TRC_INFO, "VsaReadConfigFile(): version %d.%d.%d.%d with PID %d", 3, 1, 13, 873,
             static_cast<int>(getpid()));
  }
  const std::string install = QFRegistryInstallDir();
  if (!install.empty()) {
    QFTrcLog(QF_TRC_DEBUG, "VsaReadConfigFile(): Attempting to read config file from registry path: %s",
             install.c_str());
  }
  // The process-mode control service reads the same files through the same rule. A file that is
  // there but cannot be read fails the read: running on without it would run on the built-in
  // defaults (another engine, no content policy) in silence.
  std::string unreadable;
  for (const std::string& path : QFConfigFiles(gBaseDir, gComputerName, gSID)) attempt_read_config(path, &unreadable);
  if (!unreadable.empty()) return fail(unreadable.c_str());

  if (s.srcInitDirectory == VSA_SRC_FILE && s.initDirectory) {
    // A cut directory would name another directory; a value that does not fit is refused.
    if (!fits_path(*s.initDirectory)) {
      QFTrcLog(QF_TRC_ERROR, "VsaReadConfigFile(): INITDIRECTORY parameter in config file too long (259 char. max.)");
      return fail("INITDIRECTORY parameter in config file too long (259 char. max.)");
    }
    std::memcpy(gBaseDir, s.initDirectory->c_str(), s.initDirectory->size() + 1);
    QFTrcLog(QF_TRC_INFO, "VsaReadConfigFile(): Got Base Directory from config file: %s", gBaseDir);
  }
  if (s.srcInitEngines == VSA_SRC_FILE && s.initEngines) {
    if (VsaReadEngineFromConfig(s.initEngines->c_str(), errorText) != 0) return -1;
  }
  if (s.srcInitServers == VSA_SRC_FILE && s.fileInitServers) {
    s.initServers.clear();
    if (s.fileInitServers->size() > VSA_INITSERVERS_MAX) {
      QFTrcLog(QF_TRC_ERROR, "VsaReadConfigFile(): INITSERVERS parameter in config file too long (2048 char. max.)");
      return fail("INITSERVERS parameter in config file too long (2048 char. max.)");
    }
    s.initServers = *s.fileInitServers;
    QFTrcLog(QF_TRC_INFO, "VsaReadConfigFile(): Got INITSERVERS from config file: %s", s.initServers.c_str());
  }
  if (s.srcTempDir == VSA_SRC_FILE && s.fileTempDir) {
    if (!fits_path(*s.fileTempDir)) {
      QFTrcLog(QF_TRC_ERROR, "VsaReadConfigFile(): INITTEMP_PATH parameter in config file too long (259 char. max.)");
      return fail("INITTEMP_PATH parameter in config file too long (259 char. max.)");
    }
    s.tempDir = *s.fileTempDir;
    QFTrcLog(QF_TRC_INFO, "VsaReadConfigFile(): Got Temp Directory from config file: %s", s.tempDir.c_str());
  }
  if (s.srcSapcarPath == VSA_SRC_FILE && s.sapcarPath) {
    if (!fits_path(*s.sapcarPath)) {
      s.sapcarConfigured = false;
      QFTrcLog(QF_TRC_ERROR, "VsaReadConfigFile(): SAPCARPATH parameter in config file too long (260 char. max.)");
      return fail("SAPCARPATH parameter in config file too long (260 char. max.)");
    }
    s.sapcarConfigured = true;
    QFTrcLog(QF_TRC_INFO, "VsaReadConfigFile(): Got SAPCARPATH from config file: %s", s.sapcarPath->c_str());
  }
  gLegacyMode = s.legacyMode;
  QFTrcLog(QF_TRC_INFO, "VsaReadConfigFile(): Legacy mode: %d", s.legacyMode);
  return 0;
}

void VsaTraceInit() { QFTrcInitFromFiles(QFConfigFiles(gBaseDir, gComputerName, gSID), QF_TRC_SUFFIX_CORE); }

int VsaGetICAPTimeout(const char* initServers) {
  std::vector<std::string> tokens;
  std::string current;
  for (const char* p = initServers ? initServers : "";; ++p) {
    if (*p == '\0' || *p == ' ' || *p == ';') {
      if (!current.empty()) tokens.push_back(current);
      current.clear();
      if (*p == '\0') break;
    } else {
      current += *p;
    }
  }
  int a = tokens.size() >= 3 ? std::atoi(tokens[2].c_str()) : 0;
  int b = tokens.size() >= 6 ? std::atoi(tokens[5].c_str()) : 0;
  int timeout = std::max(a, b);
  if (timeout <= 20000) timeout = 20000;
  QFTrcLog(QF_TRC_DEBUG, "VsaGetICAPTimeout: ICAP timeout set to %d ms", timeout);
  return timeout;
}
