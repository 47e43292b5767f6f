// The adapter's process-wide state: its own copy of every state-block field, the INIT values read
// from the configuration files, the state block itself and the loaded vsa-core. One instance per
// copy of the library; every export works on it.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "vsa/globals.h"
#include "vsa/nwvsi.h"

namespace qf::adapter {

inline constexpr int kVersion[4] = {QF_VERSION_MAJOR, QF_VERSION_MINOR, QF_VERSION_PATCH, QF_VERSION_BUILD};

// Start-up time-out announced in VSA_CONFIG when the configuration gives none (seconds).
inline constexpr int64_t kDefaultInitTimeout = 150;

// The INIT keys of the configuration files; unset until a file gives a non-empty value.
struct InitConfig {
  std::optional<std::string> engines;
  std::optional<std::string> directory;
  std::optional<std::string> servers;
  std::optional<std::string> tempPath;
  int64_t timeout = kDefaultInitTimeout;
};

// vsa-core while it is loaded: the library handle and its four entry points.
struct CoreLibrary {
  void* handle = nullptr;
  QFVsaInitFn init = nullptr;
  QFVsaScanFn scan = nullptr;
  QFVsaReleaseScanFn releaseScan = nullptr;
  QFVsaEndFn end = nullptr;

  // Loaded means usable: a library that lacks an entry point is never called.
  bool loaded() const { return handle && init && scan && releaseScan && end; }
  void clear() { *this = CoreLibrary{}; }
};

struct AdapterState {
  VsaGlobals globals{};          // the adapter's copy of each block field
  VsaGlobals* block = nullptr;   // allocated by VsaStartup, freed by VsaCleanup
  InitConfig config;
  CoreLibrary core;

  // Held shared around every call into vsa-core and exclusively to load or unload it, so that
  // no host thread can be inside vsa-core's code while another unmaps it.
  std::shared_mutex coreLifetime;
  // Serialises the copies between the adapter's fields and the state block, which host threads
  // would otherwise tear.
  std::mutex copyLock;

  // Why the last load of vsa-core failed, and the VSA_INIT records made to tell the host so (its
  // VsaEnd frees them); both under copyLock.
  std::string loadFailure;
  std::vector<VSA_INIT*> failureRecords;

  AdapterState() { globals.gEngine = VSA_ENGINE_SOPHOS; }
};

AdapterState& State();

// The copy rule, in both directions: flags, counter, engine, legacy mode and the three handles
// are always copied; each string only when the source string is non-empty.
void CopyGlobals(const VsaGlobals& from, VsaGlobals& to);
// Adapter fields into the block, before a call into vsa-core.
void StoreGlobals();
// Block into the adapter fields, after a call into vsa-core.
void ReadGlobals();

// Sets the adapter's base directory; false (nothing changed) when it is longer than
// VSA_BASEDIR_MAX characters.
bool SetBaseDir(const std::string& dir);

}  // namespace qf::adapter
