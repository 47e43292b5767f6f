// Loading the engine library from the live version folder and resolving its three functions.
#include "internal.h"
#include "platform/loader.h"
#include "runtime/log.h"

namespace {

// Looks up one exported name. On failure, the loader's error text goes to load_error and *function
// is left untouched.
template <class T>
bool resolve(SeaMcAfeeEngine* engine, const char* name, T* function) {
  std::string error;
  void* symbol = qf::platform::library_symbol(engine->library, name, &error);
  if (!symbol) {
    QFTrcLog(3, "SeaLoadlib_libengine(): Cannot load symbol %s(): %s", name, error.c_str());
    engine->load_error = error;
    return false;
  }
  *function = reinterpret_cast<T>(symbol);
  return true;
}

}  // namespace

// Returns 0 or -1; on -1, load_error holds the reason. The three lookups stop at the first missing
// name. The library is then closed and all three pointers are nulled, so a partly resolved engine
// is never kept.
int SeaLoadlib_libengine(SeaMcAfeeEngine* engine) {
  QFTrcLog(7, "SeaLoadlib_libengine(): gBaseDir: %s", engine->basedir.c_str());
  SeaEnginePaths paths;
  if (!SeaMakeEnginePaths(*engine, &paths, &engine->load_error)) {
    QFTrcLog(3, "SeaLoadlib_libengine(): Failed to open mscan64a.so: %s", engine->load_error.c_str());
    return -1;
  }
  QFTrcLog(6, "SeaLoadlib_libengine(): Opening mscan64a.so from %s", paths.library.c_str());
  engine->library = qf::platform::library_open(paths.library.c_str(), &engine->load_error);
  if (!engine->library) {
    QFTrcLog(3, "SeaLoadlib_libengine(): Failed to open mscan64a.so: %s", engine->load_error.c_str());
    return -1;
  }
  if (!resolve(engine, "AVInitialise", &engine->AVInitialise) ||
      !resolve(engine, "AVScanObject", &engine->AVScanObject) || !resolve(engine, "AVClose", &engine->AVClose)) {
    qf::platform::library_close(engine->library);
    engine->library = nullptr;
    engine->AVInitialise = nullptr;
    engine->AVScanObject = nullptr;
    engine->AVClose = nullptr;
    return -1;
  }
  // Clears any error left by an earlier failed attempt.
  engine->load_error.clear();
  return 0;
}

// Does nothing when no library is loaded. Nulling the pointers makes a later SeaInitialiseEngine
// return AV_STATUS_BAD_HANDLE instead of calling into unloaded code.
void SeaUnloadEngine(SeaMcAfeeEngine* engine) {
  if (!engine->library) return;
  QFTrcLog(7, "Closing the scan engine");
  qf::platform::library_close(engine->library);
  engine->library = nullptr;
  engine->AVInitialise = nullptr;
  engine->AVScanObject = nullptr;
  engine->AVClose = nullptr;
}
