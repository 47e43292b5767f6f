// The process-wide state of vsa-core: the fields that travel in the adapter's state block, the
// engine slots with their scan locks, and the locks shared by initialisation, scan and end.
// Everything here starts at its load value each time vsa-core is loaded; the state block carries
// what must survive an unload.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

#include "runtime/semaphore.h"
#include "vsa/globals.h"

// At most this many live initialisations (engine slots) per process.
inline constexpr int VSA_MAX_SLOTS = 1000;

// Fields of the state block (gBaseDir is the runtime's process-wide base directory).
extern std::atomic<int> gbInit;
extern std::atomic<int> gbStarted;
extern std::atomic<int64_t> gRefCounter;
extern std::atomic<int> gEngine;
extern std::atomic<int> gLegacyMode;
extern char gStartupMutexName[264];
extern QFSem gSEAmutex;
extern QFSem gScanLogMutex;
extern QFSem gEPOmutex;
extern char gSID[260];

// Serialises initialisations and ends of this process from their first to their last step. The
// start-up semaphore serialises them across processes only from the control-service step on; two
// host threads must not read the configuration into the same settings at once.
extern std::recursive_mutex gInitCS;
// Guards gRefCounter and the slot table.
extern std::mutex gRefCounterCS;
// Guards the libmagic handles and every call into libmagic.
extern std::mutex gMagicCS;

// One engine slot. The scan locks live as long as the library: a scan that races with the end of
// its slot finds the slot dead after taking the lock instead of touching a destroyed lock.
struct VsaSlot {
  std::mutex scanLock;  // held for the whole of every scan of the slot
  // kFree, kReserved (an initialisation is setting it up) or kLive; written under gRefCounterCS.
  std::atomic<int> state{0};
  void* magicMime = nullptr;  // libmagic handles, guarded by gMagicCS
  void* magicText = nullptr;
  void* magicEncoding = nullptr;
};
inline constexpr int VSA_SLOT_FREE = 0;
inline constexpr int VSA_SLOT_RESERVED = 1;
inline constexpr int VSA_SLOT_LIVE = 2;

// The slot of a 1-based slot number; nullptr outside 1..VSA_MAX_SLOTS.
VsaSlot* VsaSlotAt(uint64_t slot);
// Reserves the lowest free slot; its 1-based number, or 0 when every slot is taken.
int VsaReserveSlot();
// Makes a reserved slot live and counts it in gRefCounter (under gRefCounterCS).
void VsaCommitSlot(int slot);
// Gives back a reserved slot that did not become live.
void VsaReleaseReservedSlot(int slot);
// Ends a live slot and uncounts it. The caller holds the slot's scan lock.
void VsaRetireSlot(int slot);

// Takes the state block over into the globals. The full block is taken on the first entry after
// vsa-core was loaded; afterwards vsa-core's own counters and handles are the newer ones (another
// host thread may have changed them since the adapter filled this block), and only the texts are
// taken while no initialisation is live. Thread-safe.
void VsaRestoreState(const VsaGlobals* block);
// Hands the globals back to the block; texts only when non-empty. Thread-safe.
void VsaSaveState(VsaGlobals* block);

// The entry protocol of an export as a scope: the block taken over on entry and handed back on
// every way out, one that ends in an exception included; save() hands it back earlier.
class VsaStateBlockScope {
 public:
  explicit VsaStateBlockScope(VsaGlobals* block) : block_(block) { VsaRestoreState(block_); }
  ~VsaStateBlockScope() { save(); }
  VsaStateBlockScope(const VsaStateBlockScope&) = delete;
  VsaStateBlockScope& operator=(const VsaStateBlockScope&) = delete;
  void save() {
    if (saved_) return;
    saved_ = true;
    VsaSaveState(block_);
  }

 private:
  VsaGlobals* block_;
  bool saved_ = false;
};
