// QFVsaReleaseScan and QFVsaEnd. The end of the last initialisation of a process takes it back to
// the state of a freshly loaded library: files and semaphores closed, libmagic unloaded, the
// heartbeat thread joined. Nothing that vsa-core started may outlive that, because the adapter
// unloads vsa-core right after it.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>

#include "alerts.h"
#include "content/mime_tables.h"
#include "core_state.h"
#include "engine_request.h"
#include "heartbeat.h"
#include "init_state.h"
#include "jobid.h"
#include "magic_lib.h"
#include "platform/system.h"
#include "records.h"
#include "runtime/epologwriter.h"
#include "runtime/export_guard.h"
#include "runtime/log.h"
#include "runtime/semaphore.h"
#include "settings.h"

namespace {

unsigned long addr(const void* p) { return static_cast<unsigned long>(reinterpret_cast<uintptr_t>(p)); }

bool process_mode() { return gSettings.serviceMode == 0; }

void close_handle(QFSem* sem, const char* trace) {
  if (!*sem) return;
  if (trace) QFTrcLog(QF_TRC_DEBUG, "%s", trace);
  QFsem_close(*sem);
  *sem = nullptr;
}

void VsaDoShutdown() {
  QFTrcLog(QF_TRC_DEBUG, "VsaDoShutdown(): called");
  VsaCloseJobIdFile();
  VsaCloseSlotConnections();
  close_handle(&gSEAmutex, "VsaDoShutdown(): Closing the SEAmutex semaphore");
  close_handle(&gScanLogMutex, "VsaDoShutdown(): Closing the ScanLogMutex semaphore");
  close_handle(&gEPOmutex, "VsaDoShutdown(): Closing the gEPOmutex semaphore");
  // Not in the state block either: a handle left open here would keep its named object alive
  // for the rest of the host's life.
  close_handle(&gJobIdMutex, nullptr);
  if (gSettings.onShutdown) {
    char text[64];
    std::snprintf(text, sizeof text, "in process %d", static_cast<int>(getpid()));
    VsaRunAlert("ON_SHUTDOWN", gSettings.onShutdown->c_str(), VsaAlertForm::kTrailingBlank, {text});
  }
  {
    std::lock_guard lock(gMagicCS);
    if (VsaMagicLoaded()) {
      QFTrcLog(QF_TRC_DEBUG, "VsaDoShutdown(): Unloading libmagic");
      VsaUnloadLib_libmagic();
    }
  }
  if (gMimeExtMap) {
    QFTrcLog(QF_TRC_DEBUG, "VsaDoShutdown(): Freeing MIME type validation table");
    free_mime_list(&gMimeExtMap);
  }
  free_mime_list(&gMimeTranslation);
  VsaFreeConfigFileParams();
  VsaSettings& s = gSettings;
  s.srcInitDirectory = s.srcInitEngines = s.srcInitServers = s.srcTempDir = s.srcSapcarPath = s.srcInitTimeout =
      VSA_SRC_NONE;
  VsaClearInitTemplates();
}

class EndCall {
 public:
  EndCall(VSA_INIT** ppInit, VSA_CONFIG** ppConfig) : ppInit_(ppInit), ppConfig_(ppConfig) {}

  int run() {
    QFTrcLog(QF_TRC_INFO, "VsaEnd() called, gRefCounter= %d, pp_init= 0x%lx, pp_config=0x%lx, gbInit=%d ",
             static_cast<int>(gRefCounter), addr(ppInit_ ? *ppInit_ : nullptr), addr(ppConfig_ ? *ppConfig_ : nullptr),
             static_cast<int>(gbInit));
    if (takeStartup()) {
      // A release that threw keeps what it had not freed (16: the host may end it again); the
      // start-up semaphore is given back all the same.
      rc_ = qf::GuardExport("VsaEnd", VSA_E_IN_USE, [this] {
        releaseConfig();
        releaseInit();
        return rc_;
      });
    }
    leave();
    if (gNeverFailActive && rc_ != 0) {
      QFTrcLog(QF_TRC_DEBUG, "VsaEnd() NeverFail: resetting rc from %d to VSA_OK", rc_);
      rc_ = 0;
    }
    QFTrcLog(QF_TRC_DEBUG, "VsaEnd() returns with %d", rc_);
    return rc_;
  }

 private:
  // Ends are serialised with initialisations. Without a start-up semaphore (no initialisation ever opened one) there is nothing to
  // serialise with.
  bool takeStartup() {
    if (!process_mode() || !gStartupMutex) return true;
    QFTrcLog(QF_TRC_DEBUG, "VsaEnd(): Trying to lock startup semaphore.");
    const int64_t start = qf::platform::monotonic_ms();
    auto elapsed = [start] { return static_cast<int>((qf::platform::monotonic_ms() - start) / 1000); };
    if (QFsem_timedwait(gStartupMutex, gStartupTimeout) != 0) {
      QFTrcLog(QF_TRC_DEBUG, "VsaEnd(): Could not lock the StartupMutex semaphore %d seconds", elapsed());
      rc_ = 15;
      return false;
    }
    tookStartup_ = true;
    QFTrcLog(QF_TRC_DEBUG, "VsaEnd(): StartupMutex semaphore locked after %d seconds", elapsed());
    return true;
  }

  void releaseConfig() {
    if (!ppConfig_ || !*ppConfig_) return;
    QFTrcLog(QF_TRC_DEBUG, "VsaEnd(): releasing VSA Configuration");
    VsaFreeVSA_CONFIG(ppConfig_);
  }

  // Frees the caller's record and its slot.
  void releaseInit() {
    if (!ppInit_ || !*ppInit_) return;
    VSA_INIT* init = *ppInit_;
    const uint64_t slotNumber = init->EngineSlot;
    VsaSlot* slot = VsaSlotAt(slotNumber);
    QFTrcLog(QF_TRC_DEBUG, "VsaEnd(): releasing VSA INIT");
    QFTrcLog(QF_TRC_DEBUG, "VsaEnd() Attempting to lock Scan Mutex %d at 0x%lx", static_cast<int>(slotNumber - 1),
             addr(slot ? &slot->scanLock : nullptr));
    bool wasLive = false;
    if (slot) {
      std::unique_lock lock(slot->scanLock, std::try_to_lock);
      if (!lock.owns_lock()) {
        QFTrcLog(QF_TRC_DEBUG, "VsaEnd() Failed to get lock on scan mutex %d. Scan Slot is in use",
                 static_cast<int>(slotNumber - 1));
        rc_ = 16;
        return;
      }
      QFTrcLog(QF_TRC_DEBUG, "VsaEnd(): Scan Mutex %d is not locked, freeing VSA_INIT",
               static_cast<int>(slotNumber - 1));
      VsaFreeVSA_INIT(ppInit_);
      QFTrcLog(QF_TRC_DEBUG, "VsaEnd(): Removing Scan Mutex %d.", static_cast<int>(slotNumber - 1));
      wasLive = slot->state.load() == VSA_SLOT_LIVE;
      VsaCloseSlotConnection(static_cast<int>(slotNumber));
      VsaRetireSlot(static_cast<int>(slotNumber));
    }
    if (gbInit) {
      // Only a slot that was live is counted down: ending the same record twice, or a record
      // that names no slot of ours, must not end another initialisation's life.
      if (gRefCounter > 0 && wasLive) {
        if (gMagic.close && !gNeverFailActive) {
          QFTrcLog(QF_TRC_DEBUG, "VsaEnd(): Closing magic databases for slot %d", static_cast<int>(slotNumber));
          std::lock_guard lock(gMagicCS);
          VsaCloseSlotMagic(slot);
        }
        std::lock_guard lock(gRefCounterCS);
        --gRefCounter;
      }
      if (gRefCounter == 0) lastEnd();
    } else {
      QFTrcLog(QF_TRC_DEBUG, "%s(): Shutting down - no previous init", "QFVsaEnd");
      VsaDoShutdown();
      gRefCounter = 0;
    }
    VsaFreeVSA_INIT(ppInit_);
    rc_ = 0;
  }

  void lastEnd() {
    char text[1024];
    std::snprintf(text, sizeof text, "%s/%s: VSA shut down in Process %d", gComputerName, gSID,
                  static_cast<int>(getpid()));
    if (VsaEpoLogOn() && WriteEPOlogLine(gEpoLogPath.c_str(), gEPOmutex, EPO_SOURCE_VSA, 202952, " ", text, "none",
                                            "ops.service.end", "none", " ", " ") != 0) {
      QFTrcLog(QF_TRC_ERROR, "Failed to write EPO log");
    }
    VsaDoShutdown();
    gbInit = 0;
    gNeverFailActive = false;
  }

  // The last end closes what the process shares with the control service.
  void leave() {
    if (gRefCounter == 0) {
      if (process_mode() || VsaHeartbeatRunning()) {
        QFTrcLog(QF_TRC_DEBUG, "%s(): Terminating Heartbeat thread", "QFVsaEnd");
        QFTrcLog(QF_TRC_DEBUG, "%s(): Waiting for Heartbeat thread to join", "QFVsaEnd");
        VsaStopHeartbeat();
        QFTrcLog(QF_TRC_DEBUG, "%s(): Heartbeat thread joined", "QFVsaEnd");
      }
      if (!gbInit) close_handle(&gHeartbeatMutex, nullptr);
    }
    if (tookStartup_) {
      QFTrcLog(QF_TRC_DEBUG, "VsaEnd(): Releasing the StartupMutex semaphore");
      QFsem_post(gStartupMutex);
    }
    if (!gbInit && gStartupMutex) {
      QFTrcLog(QF_TRC_DEBUG, " VsaEnd(): Closing the StartupMutex semaphore");
      close_handle(&gStartupMutex, nullptr);
    }
  }

  VSA_INIT** ppInit_;
  VSA_CONFIG** ppConfig_;
  bool tookStartup_ = false;
  int rc_ = 0;
};

}  // namespace

QF_VSA_EXPORT int QFVsaReleaseScan(VSA_SCANINFO** pp_scinfo, VsaGlobals* p_globals) {
  return qf::GuardExport("QFVsaReleaseScan", VSA_E_NOT_INITIALISED, [=] {
    VsaStateBlockScope state(p_globals);
    QFTrcLog(QF_TRC_DEBUG, "VsaReleaseScan() called");
    int rc;
    if (!gbInit) {
      rc = 5;
    } else if (!pp_scinfo) {
      rc = 2;
    } else {
      QFTrcLog(QF_TRC_DEBUG, "VsaReleaseScan() releasing scaninfo at 0x%lx", addr(*pp_scinfo));
      VsaFreeScanInfo(pp_scinfo);
      rc = 0;
    }
    QFTrcLog(QF_TRC_DEBUG, "VsaReleaseScan() returning %d", rc);
    return rc;
  });
}

QF_VSA_EXPORT int QFVsaEnd(VSA_INIT** pp_init, VSA_CONFIG** pp_config, VsaGlobals* p_globals) {
  return qf::GuardExport("QFVsaEnd", VSA_E_IN_USE, [=] {
    std::lock_guard lock(gInitCS);
    int rc;
    {
      VsaStateBlockScope state(p_globals);
      rc = EndCall(pp_init, pp_config).run();
    }
    // The adapter unloads vsa-core now; its trace file and semaphore must not stay open behind it.
    if (!gbInit) QFTrcCloseTrace();
    return rc;
  });
}
