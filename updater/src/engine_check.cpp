// mcafee-updater starts the engine on a version folder before the folder goes live: the engine
// library of the folder, on the folder's virus data, exactly as a worker will. A folder the
// engine refuses never goes live, whatever its source (a downloaded package or a local one), and
// the file the engine blames is named as the operator knows it: in its local source folder when
// it came from there.
#include <string>

#include "mcafee/binding.h"
#include "platform/paths.h"
#include "runtime/log.h"
#include "updater.h"

using qf::platform::path_join;

namespace {

// Where a file of the new version folder came from, for the message: the local source folder it
// was copied from, else its path in the folder.
std::string origin_of(const std::string& path, const UpdFileOrigins& origins) {
  for (const auto& [copy, source] : origins) {
    if (copy == path) return source;
  }
  return path;
}

}  // namespace

int UpdEngineStartsOn(const std::string& folderName, const UpdFileOrigins& origins, std::string* cause) {
  const std::string version = path_join(UpdEngineDir(), folderName);
  SeaMcAfeeEngine engine;
  engine.basedir = gUpd.basedir;
  engine.timestamp = folderName;
  QFTrcLog(6, "UpdInstallUpdate(): Starting the engine on %s before it goes live", version.c_str());
  if (SeaLoadlib_libengine(&engine) != 0) {
    const std::string library = path_join(version, "lib/mscan64a.so");
    *cause = origin_of(library, origins) + ": the engine library cannot be loaded: " + engine.load_error;
    return -1;
  }
  AV_INITRESULT result{};
  result.size = sizeof result;
  const uint16_t status = SeaInitialiseEngine(&engine, &result);
  if (status == AV_OK) {
    // The check's engine goes with the library; nothing of it stays in this process.
    if (engine.AVClose) engine.AVClose(result.handle);
    SeaUnloadEngine(&engine);
    QFTrcLog(6, "UpdInstallUpdate(): The engine starts on %s", version.c_str());
    return 0;
  }
  // The engine's description of its failure lives in the library: read it before unloading.
  std::string file;
  std::string text = SeaEngineStartError(status, result, &file);
  SeaUnloadEngine(&engine);
  if (!file.empty()) text = origin_of(file, origins) + text.substr(file.size());
  *cause = text + " (engine error " + std::to_string(status) + ")";
  return -1;
}
