// Run-time loading of vsa-core by file name from the base directory. vsa-core is opened with
// local symbol binding, so its copy of the runtime never mixes with the adapter's.
#include "core_loader.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>

#include "adapter_state.h"
#include "platform/loader.h"
#include "platform/names.h"
#include "platform/paths.h"
#include "runtime/log.h"

namespace qf::adapter {

namespace {

template <typename Fn>
Fn AsFunction(void* symbol) {
  Fn fn;
  static_assert(sizeof(fn) == sizeof(symbol));
  memcpy(&fn, &symbol, sizeof(fn));
  return fn;
}

// Resolves one export; logs as the trace of the load expects ("init", "scan", ...).
void* Resolve(void* library, const char* symbol, const char* label) {
  std::string error;
  void* address = qf::platform::library_symbol(library, symbol, &error);
  if (!address) {
    QFTrcLog(QF_TRC_DEBUG, "VsaLoadLibSGQ(): - Cannot load symbol %s(): %s", label, error.c_str());
    return nullptr;
  }
  QFTrcLog(QF_TRC_DEBUG, "VsaLoadLibSGQ():vsa.%s() loaded to %p", label, address);
  return address;
}

// Keeps why the load failed, for the host's error text.
int LoadFailed(AdapterState& s, const std::string& cause) {
  s.core.clear();
  std::lock_guard lock(s.copyLock);
  s.loadFailure = cause;
  return -1;
}

}  // namespace

std::string VsaLoadFailure() {
  AdapterState& s = State();
  std::lock_guard lock(s.copyLock);
  return s.loadFailure;
}

VSA_INIT* VsaFailureRecord(const std::string& text) {
  AdapterState& s = State();
  auto* record = static_cast<VSA_INIT*>(calloc(1, sizeof(VSA_INIT)));
  if (!record) {
    return nullptr;
  }
  record->StructSize = VSA_INIT_SIZE;
  record->uiMarker = VSA_INIT_MARKER;
  record->iErrorRC = 1;
  record->pszErrorText = strdup(text.c_str());
  std::lock_guard lock(s.copyLock);
  try {
    s.failureRecords.push_back(record);
  } catch (const std::bad_alloc&) {
    free(record->pszErrorText);
    free(record);
    return nullptr;
  }
  return record;
}

bool VsaReleaseFailureRecord(VSA_INIT** pp_init) {
  if (!pp_init || !*pp_init) {
    return false;
  }
  AdapterState& s = State();
  {
    std::lock_guard lock(s.copyLock);
    auto it = std::find(s.failureRecords.begin(), s.failureRecords.end(), *pp_init);
    if (it == s.failureRecords.end()) {
      return false;
    }
    s.failureRecords.erase(it);
  }
  free((*pp_init)->pszErrorText);
  free(*pp_init);
  *pp_init = nullptr;
  return true;
}

int VsaLoadLibSGQ() {
  AdapterState& s = State();
  std::string baseDir;
  {
    std::lock_guard lock(s.copyLock);
    baseDir.assign(s.globals.gBaseDir, strnlen(s.globals.gBaseDir, sizeof(s.globals.gBaseDir)));
  }
  // Without a base directory the path would name the root directory; nothing is loaded from there.
  if (baseDir.empty()) {
    QFTrcLog(QF_TRC_DEBUG, "VsaLoadLibSGQ(): Failed to open %s: %s", qf::names::kCoreLib, "no base directory");
    return LoadFailed(s, std::string("Cannot load ") + qf::names::kCoreLib +
                             ": no base directory (INITDIRECTORY, or the folder of DOV_UVE)");
  }
  const std::string path = qf::platform::path_join(baseDir, qf::names::kCoreLib);
  QFTrcLog(QF_TRC_DEBUG, "VsaLoadLibSGQ(): Opening VSA library from %s", path.c_str());
  std::string error;
  void* library = qf::platform::library_open(path.c_str(), &error);
  if (!library) {
    QFTrcLog(QF_TRC_DEBUG, "VsaLoadLibSGQ(): Failed to open %s: %s", path.c_str(), error.c_str());
    // A base directory that is not there is the cause to name, not the loader's text about a file in it.
    struct stat st;
    if (stat(baseDir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
      return LoadFailed(s, "Base directory \"" + baseDir + "\" " + qf::platform::unusable_directory(baseDir, false));
    }
    return LoadFailed(s, "Cannot load " + path + ": " + error);
  }
  QFTrcLog(QF_TRC_DEBUG, "VsaLoadLibSGQ(): lib opened");

  // Resolved in this order; the first missing one ends the load.
  static constexpr struct {
    const char* symbol;
    const char* label;
  } kExports[] = {{QFVSA_INIT_SYMBOL, "init"},
                  {QFVSA_SCAN_SYMBOL, "scan"},
                  {QFVSA_RELEASESCAN_SYMBOL, "releasescan"},
                  {QFVSA_END_SYMBOL, "end"}};
  void* addresses[4] = {};
  for (size_t i = 0; i < 4; ++i) {
    addresses[i] = Resolve(library, kExports[i].symbol, kExports[i].label);
    if (!addresses[i]) {
      qf::platform::library_close(library);
      return LoadFailed(s, "Cannot load " + path + ": it does not export " + kExports[i].symbol);
    }
  }
  CoreLibrary core;
  core.handle = library;
  core.init = AsFunction<QFVsaInitFn>(addresses[0]);
  core.scan = AsFunction<QFVsaScanFn>(addresses[1]);
  core.releaseScan = AsFunction<QFVsaReleaseScanFn>(addresses[2]);
  core.end = AsFunction<QFVsaEndFn>(addresses[3]);
  s.core = core;
  return 0;
}

int VsaUnloadLibSGQ() {
  AdapterState& s = State();
  QFTrcLog(QF_TRC_DEBUG, "VsaUnloadLibSGQ(): Unloading libqfvsa. ");
  qf::platform::library_close(s.core.handle);
  s.core.clear();
  return 0;
}

}  // namespace qf::adapter
