// The adapter library as the host sees it: loaded by path, its seven NW-VSI functions resolved by
// name. Closing the library is the owner's last act, after VsaCleanup.
#pragma once

#include <string>

#include "vsa/adapter.h"

namespace qf::vsascan {

class AdapterLibrary {
 public:
  AdapterLibrary() = default;
  AdapterLibrary(const AdapterLibrary&) = delete;
  AdapterLibrary& operator=(const AdapterLibrary&) = delete;
  ~AdapterLibrary();

  // Loads `path` and resolves all seven functions; false with the loader's text in `error`.
  bool Open(const std::string& path, std::string* error);

  VsaStartupFn startup = nullptr;
  VsaGetConfigFn getConfig = nullptr;
  VsaInitFn init = nullptr;
  VsaScanFn scan = nullptr;
  VsaReleaseScanFn releaseScan = nullptr;
  VsaEndFn end = nullptr;
  VsaCleanupFn cleanup = nullptr;

 private:
  void* handle_ = nullptr;
};

// The adapter path: `given` when set, else vsa-adapter.so beside the executable; made absolute,
// since the adapter derives its base directory from this path.
std::string AdapterPath(const std::string& given);

}  // namespace qf::vsascan
