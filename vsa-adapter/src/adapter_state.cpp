// The adapter's process-wide state and the copy rule between it and the state block that travels
// with every call into vsa-core.
#include "adapter_state.h"

#include <cstring>

namespace qf::adapter {

AdapterState& State() {
  static AdapterState state;
  return state;
}

namespace {

// Copies a non-empty string; an empty source never erases the destination. The source is read
// within its field only, so a block whose string lacks its NUL cannot run past it.
template <size_t N, size_t M>
void CopyNonEmpty(char (&to)[N], const char (&from)[M]) {
  size_t length = strnlen(from, M);
  if (length == 0) {
    return;
  }
  if (length >= N) {
    length = N - 1;
  }
  memcpy(to, from, length);
  to[length] = '\0';
}

}  // namespace

void CopyGlobals(const VsaGlobals& from, VsaGlobals& to) {
  to.gbInit = from.gbInit ? 1 : 0;
  to.gbStarted = from.gbStarted ? 1 : 0;
  to.gRefCounter = from.gRefCounter;
  to.gEngine = from.gEngine;
  to.gLegacyMode = from.gLegacyMode;
  to.gSEAmutex = from.gSEAmutex;
  to.gScanLogMutex = from.gScanLogMutex;
  to.gEPOmutex = from.gEPOmutex;
  CopyNonEmpty(to.gBaseDir, from.gBaseDir);
  CopyNonEmpty(to.gStartupMutexName, from.gStartupMutexName);
  CopyNonEmpty(to.gSID, from.gSID);
}

void StoreGlobals() {
  AdapterState& s = State();
  std::lock_guard lock(s.copyLock);
  if (s.block) {
    CopyGlobals(s.globals, *s.block);
  }
}

void ReadGlobals() {
  AdapterState& s = State();
  std::lock_guard lock(s.copyLock);
  if (s.block) {
    CopyGlobals(*s.block, s.globals);
  }
}

bool SetBaseDir(const std::string& dir) {
  if (dir.size() > VSA_BASEDIR_MAX) {
    return false;
  }
  AdapterState& s = State();
  std::lock_guard lock(s.copyLock);
  memset(s.globals.gBaseDir, 0, sizeof(s.globals.gBaseDir));
  memcpy(s.globals.gBaseDir, dir.data(), dir.size());
  return true;
}

}  // namespace qf::adapter
