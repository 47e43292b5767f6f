// The state block hand-over and the engine slots. A plain copy of the block on every entry
// would lose updates when host threads overlap (a scan copying in the block's old counter while
// an initialisation on another thread has just counted a new slot); here the block is taken over
// in full only once per load, under a lock, and vsa-core's own values win afterwards.
#include "core_state.h"

#include <cstring>

#include "runtime/environment.h"

std::atomic<int> gbInit{0};
std::atomic<int> gbStarted{0};
std::atomic<int64_t> gRefCounter{0};
std::atomic<int> gEngine{3};
std::atomic<int> gLegacyMode{0};
char gStartupMutexName[264];
QFSem gSEAmutex = nullptr;
QFSem gScanLogMutex = nullptr;
QFSem gEPOmutex = nullptr;
char gSID[260];

std::recursive_mutex gInitCS;
std::mutex gRefCounterCS;
std::mutex gMagicCS;

namespace {

VsaSlot gSlots[VSA_MAX_SLOTS];
std::mutex gStateCS;
bool gBlockTaken = false;  // the block was taken over since this load

void copy_text_if_set(char* dst, size_t dstSize, const char* src, size_t srcSize) {
  const size_t n = strnlen(src, srcSize);
  if (n == 0) return;
  const size_t take = n < dstSize - 1 ? n : dstSize - 1;
  std::memmove(dst, src, take);
  dst[take] = '\0';
}

void take_texts(const VsaGlobals* block) {
  copy_text_if_set(gBaseDir, sizeof gBaseDir, block->gBaseDir, sizeof block->gBaseDir);
  copy_text_if_set(gSID, sizeof gSID, block->gSID, sizeof block->gSID);
  copy_text_if_set(gStartupMutexName, sizeof gStartupMutexName, block->gStartupMutexName,
                   sizeof block->gStartupMutexName);
}

}  // namespace

VsaSlot* VsaSlotAt(uint64_t slot) {
  if (slot < 1 || slot > static_cast<uint64_t>(VSA_MAX_SLOTS)) return nullptr;
  return &gSlots[slot - 1];
}

int VsaReserveSlot() {
  std::lock_guard lock(gRefCounterCS);
  for (int i = 0; i < VSA_MAX_SLOTS; ++i) {
    if (gSlots[i].state.load() == VSA_SLOT_FREE) {
      gSlots[i].state = VSA_SLOT_RESERVED;
      return i + 1;
    }
  }
  return 0;
}

void VsaCommitSlot(int slot) {
  VsaSlot* s = VsaSlotAt(static_cast<uint64_t>(slot));
  if (!s) return;
  std::lock_guard lock(gRefCounterCS);
  s->state = VSA_SLOT_LIVE;
  ++gRefCounter;
}

void VsaReleaseReservedSlot(int slot) {
  VsaSlot* s = VsaSlotAt(static_cast<uint64_t>(slot));
  if (!s) return;
  std::lock_guard lock(gRefCounterCS);
  if (s->state.load() == VSA_SLOT_RESERVED) s->state = VSA_SLOT_FREE;
}

void VsaRetireSlot(int slot) {
  VsaSlot* s = VsaSlotAt(static_cast<uint64_t>(slot));
  if (!s) return;
  std::lock_guard lock(gRefCounterCS);
  s->state = VSA_SLOT_FREE;
}

void VsaRestoreState(const VsaGlobals* block) {
  if (!block) return;
  std::lock_guard lock(gStateCS);
  gbStarted = block->gbStarted ? 1 : 0;  // the adapter's own flag
  if (!gBlockTaken) {
    gBlockTaken = true;
    gbInit = block->gbInit ? 1 : 0;
    gLegacyMode = block->gLegacyMode;
    gRefCounter = block->gRefCounter;
    gEngine = block->gEngine;
    gSEAmutex = block->gSEAmutex;
    gScanLogMutex = block->gScanLogMutex;
    gEPOmutex = block->gEPOmutex;
    take_texts(block);
    return;
  }
  // While an initialisation is live the texts are fixed; a stale block must not rewrite them
  // under a scan that is reading them, nor under another thread's initialisation (the thread
  // that runs the initialisation holds gInitCS and may take them).
  if (!gbInit && gInitCS.try_lock()) {
    take_texts(block);
    gInitCS.unlock();
  }
}

void VsaSaveState(VsaGlobals* block) {
  if (!block) return;
  std::lock_guard lock(gStateCS);
  block->gbInit = gbInit ? 1 : 0;
  block->gbStarted = gbStarted ? 1 : 0;
  block->gLegacyMode = gLegacyMode;
  block->gRefCounter = gRefCounter;
  block->gEngine = gEngine;
  block->gSEAmutex = gSEAmutex;
  block->gScanLogMutex = gScanLogMutex;
  block->gEPOmutex = gEPOmutex;
  copy_text_if_set(block->gBaseDir, sizeof block->gBaseDir, gBaseDir, sizeof gBaseDir);
  copy_text_if_set(block->gSID, sizeof block->gSID, gSID, sizeof gSID);
  copy_text_if_set(block->gStartupMutexName, sizeof block->gStartupMutexName, gStartupMutexName,
                   sizeof gStartupMutexName);
}
