// The choice of configuration files shared by vsa-core and its process-mode control service.
#include "runtime/config_files.h"

#include "platform/names.h"
#include "platform/paths.h"
#include "runtime/environment.h"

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
  if (HlpGetInstallDir(install) != 0) return {};
  return install;
}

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
