// Loading the engine library from the live version folder. The folder name comes from the
// command line, which the control service took from latest_timestamp: only ten digits or
// "default" may become part of a path, so no content of that file can point the loader elsewhere.
#include <cerrno>
#include <climits>

#include "internal.h"
#include "platform/loader.h"
#include "platform/paths.h"
#include "runtime/log.h"

// Nothing from engine.timestamp is joined into a path until is_version_folder_name accepts it, so
// a name such as ../../x fails here with why set and paths untouched.
bool SeaMakeSaviPaths(const SeaSophosEngine& engine, SeaSaviPaths* paths, std::string* why) {
  if (!qf::platform::is_version_folder_name(engine.timestamp)) {
    *why = "invalid version folder name '" + engine.timestamp + "'";
    return false;
  }
  using qf::platform::path_join;
  std::string version = path_join(path_join(engine.basedir, kSeaSophosDir), engine.timestamp);
  paths->library = path_join(path_join(version, "lib"), kSeaSaviLibrary);
  paths->data_dir = path_join(version, "sav");
  // The reason quotes only the first 64 bytes of the path, keeping the log line short however long
  // basedir is.
  if (paths->library.size() >= PATH_MAX) {
    *why = "path too long: " + paths->library.substr(0, 64) + "...";
    return false;
  }
  return true;
}

int SeaLoadlib_libengine(SeaSophosEngine* engine) {
  SeaSaviPaths paths;
  // The reason lands straight in load_error; the logged error number is 0 because no system call
  // has failed yet.
  if (!SeaMakeSaviPaths(*engine, &paths, &engine->load_error)) {
    QFTrcLog(3, "SeaLoadlib_libengine(): Failed to open SAVI.so from %s. Error %d:  Reason %s", engine->basedir.c_str(),
             0, engine->load_error.c_str());
    return -1;
  }
  QFTrcLog(6, "SeaLoadlib_libengine(): Opening SAVI.so from %s", paths.library.c_str());
  engine->library = qf::platform::library_open(paths.library.c_str(), &engine->load_error);
  if (!engine->library) {
    QFTrcLog(3, "SeaLoadlib_libengine(): Failed to open SAVI.so from %s. Error %d:  Reason %s", paths.library.c_str(),
             errno, engine->load_error.c_str());
    return -1;
  }
  std::string error;
  // A missing symbol closes the library and clears the handle, so a failed load leaves nothing
  // open for SeaUnloadSavi, and load_error holds the lookup's reason.
  void* symbol = qf::platform::library_symbol(engine->library, "DllGetClassObject", &error);
  if (!symbol) {
    QFTrcLog(3, "SeaLoadlib_libengine(): Cannot load symbol DllGetClassObject(): %s", error.c_str());
    engine->load_error = error;
    qf::platform::library_close(engine->library);
    engine->library = nullptr;
    return -1;
  }
  engine->DllGetClassObject = reinterpret_cast<DllGetClassObject_t>(symbol);
  // A reason left by an earlier failure is cleared once both the library and its entry point are
  // in hand.
  engine->load_error.clear();
  return 0;
}

// The identity list and the engine instance are released before the library is closed, since their
// Release calls run code from that library; each pointer is cleared, so a second call does
// nothing.
void SeaUnloadSavi(SeaSophosEngine* engine) {
  if (engine->identities) {
    engine->identities->vtbl->Release(engine->identities);
    engine->identities = nullptr;
  }
  if (engine->pSAVI) {
    engine->pSAVI->vtbl->Release(engine->pSAVI);
    engine->pSAVI = nullptr;
  }
  if (engine->library) {
    QFTrcLog(5, "Unloading libsavi");
    qf::platform::library_close(engine->library);
    engine->library = nullptr;
    engine->DllGetClassObject = nullptr;
  }
}
