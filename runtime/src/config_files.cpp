// The choice of configuration files shared by vsa-core and its process-mode control service.
#include "runtime/config_files.h"

#include <cerrno>

#include "platform/names.h"
#include "platform/paths.h"
#include "platform/system.h"
#include "runtime/environment.h"
#include "runtime/log.h"

// Fixed order: general, per computer, per SAP system, per pair. Computer "h1" and system "PRD"
// give qfvsa31_h1.cfg, qfvsa31_PRD.cfg and qfvsa31_PRD_at_h1.cfg after the general name.
std::vector<std::string> QFConfigFileNames(const std::string& computer, const std::string& sapSystem) {
  return {
      qf::names::kConfigFile,
      "qfvsa31_" + computer + ".cfg",
      "qfvsa31_" + sapSystem + ".cfg",
      "qfvsa31_" + sapSystem + "_at_" + computer + ".cfg",
  };
}

std::string QFRegistryInstallDir() {
  char install[260] = "";
  // Any nonzero result from HlpGetInstallDir yields an empty string, which callers treat as no
  // install directory.
  if (HlpGetInstallDir(install) != 0) return {};
  return install;
}

// Install directory first, then baseDir, each in QFConfigFileNames order. Only existing regular
// files are listed, and an empty directory is skipped.
std::vector<std::string> QFConfigFiles(const std::string& baseDir, const std::string& computer,
                                       const std::string& sapSystem) {
  std::vector<std::string> files;
  const std::vector<std::string> names = QFConfigFileNames(computer, sapSystem);
  for (const std::string& directory : {QFRegistryInstallDir(), baseDir}) {
    if (directory.empty()) continue;
    for (const std::string& name : names) {
      std::string path = qf::platform::path_join(directory, name);
      if (qf::platform::is_regular_file(path.c_str())) files.push_back(std::move(path));
    }
  }
  return files;
}

// The files are not checked for existence: baseDir's general file, then the install directory's
// general and per-system files.
std::vector<std::string> QFAdapterConfigFiles(const std::string& baseDir, const std::string& sapSystem) {
  std::vector<std::string> files;
  if (!baseDir.empty()) files.push_back(qf::platform::path_join(baseDir, qf::names::kConfigFile));
  const std::string install = QFRegistryInstallDir();
  if (!install.empty()) {
    files.push_back(qf::platform::path_join(install, qf::names::kConfigFile));
    if (!sapSystem.empty()) files.push_back(qf::platform::path_join(install, "qfvsa31_" + sapSystem + ".cfg"));
  }
  return files;
}

std::string QFUpdaterConfigFile(const std::string& baseDir) {
  const std::string install = QFRegistryInstallDir();
  // The install directory wins even when its file is absent. The baseDir file is taken only if it
  // exists; otherwise the default install directory is used.
  if (!install.empty()) return qf::platform::path_join(install, qf::names::kConfigFile);
  if (!baseDir.empty()) {
    std::string own = qf::platform::path_join(baseDir, qf::names::kConfigFile);
    if (qf::platform::is_regular_file(own.c_str())) return own;
  }
  return qf::platform::path_join(qf::names::kDefaultInstallDir, qf::names::kConfigFile);
}

int QFReadConfigFile(const std::string& path, IniHandler handler, void* user, std::string* unreadable) {
  const int rc = IniParse(path.c_str(), handler, user);
  if (rc != -1) return rc;
  // Read at once, before any other call can overwrite it.
  const int err = errno;
  // A missing file is an expected case, so -1 comes back without a trace line.
  if (err == ENOENT || err == ENOTDIR) return rc;
  const std::string text = "Cannot read the configuration file " + path + ": " + qf::platform::error_text(err);
  QFTrcLog(QF_TRC_ALERT, "%s", text.c_str());
  // Only the first unreadable file's message is kept.
  if (unreadable && unreadable->empty()) *unreadable = text;
  return rc;
}
