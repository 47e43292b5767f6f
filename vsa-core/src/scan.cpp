// QFVsaScan: one object of the host, through the entry checks (state, engine slot and its scan
// lock, record sizes, callback, options), the age blocks and the control-service check, to the
// buffer scan and the mapping of its outcome to the host's result. Every call, whatever ends it,
// passes through the same closing steps: reporting, unlocking the slot, handing the scan
// information over (or freeing it), and the state block.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>
#include <vector>

#include "alerts.h"
#include "alloc.h"
#include "control_client.h"
#include "config_files.h"
#include "core_state.h"
#include "init_state.h"
#include "object_files.h"
#include "platform/names.h"
#include "platform/system.h"
#include "quarantine.h"
#include "records.h"
#include "report.h"
#include "runtime/environment.h"
#include "runtime/export_guard.h"
#include "runtime/files.h"
#include "runtime/log.h"
#include "runtime/semaphore.h"
#include "scan_options.h"
#include "settings.h"
#include "vsa/engine_table.h"
#include "vsa/scan_buffer.h"

namespace {

constexpr int kStartupWaitMs = 10000;

// Error texts of a scan that ended in an exception.
constexpr char kNoMemoryText[] = "Not enough memory to scan the object";
constexpr char kInternalErrorText[] = "Scan failed: internal error";

std::mutex gConfigCheckCS;

unsigned long addr(const void* p) { return static_cast<unsigned long>(reinterpret_cast<uintptr_t>(p)); }

// A changed configuration file re-reads the trace settings only. Two host threads may notice the
// change at once; only one re-initialises the trace.
void check_configuration_change() {
  const int64_t mtime = HlpGet_mtime(gBaseDir, qf::names::kConfigFile, 0);
  std::lock_guard lock(gConfigCheckCS);
  if (mtime <= gConfigMtime) return;
  QFTrcLog(QF_TRC_DEBUG, "Configuration file change detected");
  gConfigMtime = mtime;
  VsaTraceInit();
  QFTrcLog(QF_TRC_NOTICE, "******************************************");
  QFTrcLog(QF_TRC_NOTICE, "     IN-OPERATION TRACE ACTIVATION");
  QFTrcLog(QF_TRC_NOTICE, "******************************************");
  QFTrcLog(QF_TRC_INFO, "     Version %d.%d.%d.%d with PID %d", 3, 1, 13, 873, static_cast<int>(getpid()));
}

class ScanCall {
 public:
  ScanCall(VSA_INIT* init, VSA_CALLBACK* callback, VSA_SCANPARAM* sp, VSA_OPTPARAMS* opts, VSA_SCANINFO** ppScanInfo)
      : init_(init), callback_(callback), sp_(sp), opts_(opts), ppScanInfo_(ppScanInfo) {}

  ~ScanCall() {
    // A scan information not handed to the host (a reporting step that failed) is not kept.
    VsaFreeScanInfo(&scanInfo_);
    VsaFreeScanOptions(&options_);
    std::free(copy_);
  }

  // A failure that threw ends the scan as any failed scan ends: its result, an error text in the
  // scan information, the reporting. What the scan had allocated is gone by then, so the host
  // gets its answer and the slot is free for the next scan.
  int run() {
    try {
      scan();
    } catch (...) {
      rc_ = qf::ResultOfCaught("VsaScan", VSA_E_SCAN_FAILED);
      qf::RunBestEffort("VsaScan(): error text", [this] {
        errorText_ = rc_ == qf::kNoMemoryResult ? kNoMemoryText : kInternalErrorText;
      });
    }
    return finish();
  }

 private:
  // Each early return leaves rc_ (and perhaps the error text) set.
  void scan() {
    if (!init_ || !sp_) {
      QFTrcLog(QF_TRC_DEBUG, "VsaScan(): Got NULL parameter");
      rc_ = 2;
      return;
    }
    QFTrcLog(QF_TRC_DEBUG, "VsaScan() called. Using p_init: %p, engine %llu", static_cast<void*>(init_),
             static_cast<unsigned long long>(init_->EngineSlot));
    name_ = sp_->pszObjectName ? sp_->pszObjectName : "empty_filename";
    if (!gbInit) {
      QFTrcLog(QF_TRC_DEBUG, "VsaScan(): no global Init");
      rc_ = 5;
      return;
    }
    if (!lockSlot()) return;
    // Seeded once per host thread: the seed's three system calls bought nothing on every scan.
    static thread_local bool seeded = false;
    if (!seeded) {
      std::srand(static_cast<unsigned>(qf::platform::thread_id() + getpid() + std::clock()));
      seeded = true;
    }
    if (sp_->StructSize != VSA_SCANPARAM_SIZE) {
      QFTrcLog(QF_TRC_DEBUG, "VsaScan(): Invalid structure size p_scanparam");
      rc_ = 3;
      return;
    }
    const int callbackRc = VsaRegisterCallback(callback_, &options_);
    QFTrcLog(QF_TRC_DEBUG, "VsaScan(): p_callback: 0x%lx", addr(callback_));
    if (callbackRc != 0) {
      QFTrcLog(QF_TRC_DEBUG, "VsaScan(): Failed to register Callbacks");
      rc_ = callbackRc;
      return;
    }
    VsaFillScanOptions(&options_);
    optionsFilled_ = true;
    traceRequest();
    if (const int rc = VsaSetScanConfig(sp_, opts_, &options_); rc != 0) {
      errorText_ = "At least one parameter is invalid!";
      rc_ = rc;
      return;
    }
    if (!ppScanInfo_) {
      QFTrcLog(QF_TRC_DEBUG, "VsaScan(): NO_SCANINFO (pp_scinfo==NULL). Scaninfo struct will not be returned");
    }
    scanInfo_ = static_cast<VSA_SCANINFO*>(VsaCalloc(1, sizeof(VSA_SCANINFO)));
    if (!scanInfo_) {
      errorText_ = "Failed to allocate scan info";
      rc_ = 1;
      return;
    }
    scanInfo_->StructSize = VSA_SCANINFO_SIZE;
    scanInfo_->uiCallerTag = sp_->uiCallerTag;
    QFTrcLog(QF_TRC_DEBUG, "VsaScan(): pp_scinfo passed: %p. Allocated ScanInfo structure at 0x%lx",
             static_cast<void*>(ppScanInfo_), addr(scanInfo_));
    if (gEngine == VSA_ENGINE_DUMMY || gNeverFailActive) {
      QFTrcLog(QF_TRC_DEBUG, "VsaScan(): DUMMY mode, skipping actual scan");
      rc_ = 0;
      return;
    }
    if (gPatternTooOld) {
      QFTrcLog(QF_TRC_WARNING, "VsaScan(): Scan Failed - Virus data too old");
      errorText_ = "Virus data too old. Please update.";
      rc_ = 13;
      return;
    }
    if (gEngineTooOld) {
      QFTrcLog(QF_TRC_WARNING, "VsaScan(): Scan Failed - Virus engine/main data too old");
      errorText_ = "Virus engine or main data too old. Please update.";
      rc_ = 13;
      return;
    }
    if (!controlServiceReady()) return;
    scanObject();
  }

  // The slot's scan lock, taken before the slot is tested, so the test and the scan see
  // the same slot (an end of the slot cannot slip in between).
  bool lockSlot() {
    VsaSlot* slot = VsaSlotAt(init_->EngineSlot);
    if (slot) {
      slotLock_ = std::unique_lock(slot->scanLock);
      if (slot->state.load() != VSA_SLOT_LIVE) slotLock_.unlock();
    }
    if (!slotLock_.owns_lock()) {
      QFTrcLog(QF_TRC_DEBUG, "VsaScan() Locked scan mutex not initialized");
      rc_ = 5;
      return false;
    }
    QFTrcLog(QF_TRC_DEBUG, "VsaScan() Locked scan mutex %d at 0x%lx", static_cast<int>(init_->EngineSlot - 1),
             addr(&slot->scanLock));
    return true;
  }

  void traceRequest() {
    const uint32_t flags = sp_->uiActionFlags;
    QFTrcLog(QF_TRC_INFO, "VsaScan(): Scan request: %s as %s. Actions: %s%s%s%s", name_,
             sp_->iObjectType == VSA_OBJECT_BUFFER ? "BUFFER" : "FILE", (flags & VSA_ACTION_SCAN) ? "SCAN" : "",
             (flags & VSA_ACTION_CLEAN) ? ", CLEAN" : "", (flags & VSA_ACTION_CHECKMIME) ? ", CHECK MIME TYPE" : "",
             (flags & VSA_ACTION_BLOCKACTIVE) ? ", BLOCK ACTIVE CONTENT" : ".");
  }

  // Makes sure a control service is there to answer; false when the scan ends here.
  bool controlServiceReady() {
    if (gSettings.serviceMode) {
      if (VsaCheckControlProcess(0) == 0) return true;
      QFTrcLog(QF_TRC_ERROR, "VsaScan(): Service was not running, restarting failed");
      failOpen(true);
      return false;
    }
    QFTrcLog(QF_TRC_DEBUG, "%s(): Trying to lock startup semaphore 0x%lx", "QFVsaScan", addr(gStartupMutex));
    const int64_t start = qf::platform::monotonic_ms();
    if (QFsem_timedwait(gStartupMutex, kStartupWaitMs) != 0) {
      QFTrcLog(QF_TRC_DEBUG, "%s(): Could not lock the StartupMutex semaphore after %d seconds", "QFVsaScan",
               static_cast<int>((qf::platform::monotonic_ms() - start) / 1000));
      errorText_ = "Could not lock the StartupMutex semaphore";
      rc_ = 5;
      return false;
    }
    QFsemTaken startup(gStartupMutex);
    QFTrcLog(QF_TRC_DEBUG, "%s(): Locked the StartupMutex semaphore after %d seconds", "QFVsaScan",
             static_cast<int>((qf::platform::monotonic_ms() - start) / 1000));
    const bool restartFailed = VsaCheckControlProcess(1) == -2;
    if (restartFailed) {
      QFTrcLog(QF_TRC_ERROR, "VsaScan(): CTL was not running, restarting failed");
      failOpen(true);
    }
    QFTrcLog(QF_TRC_DEBUG, "VsaScan(): releasing the StartupMutex semaphore");
    startup.post();
    return !restartFailed;
  }

  // Scans the object by buffer or by file.
  void scanObject() {
    SeaReply reply;
    std::memset(&reply, 0, sizeof reply);
    SeaRequest request;
    std::memset(&request, 0, sizeof request);
    copy_ = static_cast<VSA_SCANPARAM*>(VsaCalloc(1, sizeof(VSA_SCANPARAM)));
    if (!copy_) {
      errorText_ = "Failed to allocate scan parameter copy";
      rc_ = 1;
      return;
    }
    *copy_ = *sp_;
    if (sp_->iObjectType == VSA_OBJECT_FILE) {
      if (!readFile()) return;
    } else if (sp_->iObjectType != VSA_OBJECT_BUFFER) {
      QFTrcLog(QF_TRC_ERROR, "VsaScan(): Invalid scan code 0x%x received", static_cast<unsigned>(sp_->iObjectType));
      rc_ = 11;
      return;
    }
    char extension[VSA_EXTENSION_SIZE] = "";
    VsaScanBuffer(static_cast<int>(init_->EngineSlot), copy_, scanInfo_, &options_, extension, &errorText_, &request,
                  &reply, false);
    mapOutcome(reply);
  }

  // The file's bytes in memory (never mapped: a file truncated by another process would kill
  // the host through SIGBUS). An empty file is an empty object, not a failure; what is not a
  // regular file is never read and never reported clean.
  bool readFile() {
    const char* path = sp_->pszObjectName ? sp_->pszObjectName : "";
    switch (VsaReadFileObject(path, VSA_MAX_FILE_OBJECT, &fileBytes_)) {
      case VsaFileRead::kRead: {
        static uint8_t empty = 0;
        copy_->p_data = fileBytes_.data ? fileBytes_.data.get() : &empty;
        copy_->ObjectLength = fileBytes_.length;
        fileRead_ = true;
        return true;
      }
      case VsaFileRead::kNotRegular:
        QFTrcLog(QF_TRC_WARNING, "%s(): %s is not a regular file; not scanned", "QFVsaScan", path);
        errorText_ = "Not a regular file";
        rc_ = 14;
        return false;
      case VsaFileRead::kTooLarge:
        fileTooLarge_ = true;
        QFTrcLog(QF_TRC_ERROR, "%s(): %s is too large to read into memory (%llu bytes)", "QFVsaScan", path,
                 static_cast<unsigned long long>(fileBytes_.size));
        break;
      case VsaFileRead::kFailed:
        QFTrcLog(QF_TRC_DEBUG, "%s(): Cannot read %s: %s", "QFVsaScan", path, LastErrorText());
        break;
    }
    QFTrcLog(QF_TRC_ERROR, "%s(): Failed to map %s to memory", "QFVsaScan", path);
    errorText_ = "Failed to map file to memory";
    rc_ = 13;
    return false;
  }

  void mapOutcome(const SeaReply& reply) {
    switch (reply.rc) {
      case SEA_RC_OK:
        ++scanInfo_->uiClean;
        rc_ = 0;
        break;
      case SEA_RC_INFECTED:
        rc_ = -2;
        break;
      case SEA_RC_CLEANED:
        rc_ = -1;
        break;
      case SEA_RC_ACTIVE_CONTENT:
        rc_ = -3;
        break;
      case SEA_RC_BLOCKED_BY_POLICY:
        rc_ = -6;
        break;
      case SEA_RC_ENGINE_ERROR:
        rc_ = 7;
        break;
      case SEA_RC_NOT_INITIALISED:
        rc_ = 5;
        break;
      case SEA_RC_SCAN_FAILED:
        failOpen(false);
        break;
      case SEA_RC_CLEAN_FAILED:
        rc_ = -5;
        break;
      case SEA_RC_BAD_PARAMETER:
        QFTrcLog(QF_TRC_DEBUG, "VsaScan(): ERROR: Invalid parameter");
        rc_ = 3;
        break;
      case SEA_RC_DATA_INVALID:
        rc_ = 6;
        break;
      case SEA_RC_NOT_SCANNED:
        QFTrcLog(QF_TRC_DEBUG, "VsaScan(): WARNING: File %s was not scanned", name_);
        errorText_ = std::string(reply.text, strnlen(reply.text, sizeof reply.text));
        rc_ = 14;
        break;
      default:
        QFTrcLog(QF_TRC_DEBUG, "VsaScan(): ERROR: Unknown SEA return code %d", reply.rc);
        rc_ = 3;
    }
  }

  // A failed scan (outcome 7, or the control service down): warning, acceptance or error, as
  // FAIL_OPEN says.
  void failOpen(bool serviceDown) {
    const char* script = gSettings.onScanError ? gSettings.onScanError->c_str() : nullptr;
    switch (gSettings.failOpen) {
      case 1:
        QFTrcLog(QF_TRC_DEBUG,
                 "VsaScan(): WARNING: Scanning of file %s failed! FAIL_OPEN active, returning warning only.", name_);
        errorText_ = "SCAN FAILED - Failing open with warning only";
        failedOpen_ = true;
        VsaRunAlert("ON_SCAN_ERROR", script, VsaAlertForm::kTwoText, {name_, errorText_.c_str()});
        rc_ = 14;
        break;
      case 2:
        QFTrcLog(QF_TRC_DEBUG,
                 "VsaScan(): WARNING: Scanning of file %s failed! FAIL_OPEN in override mode. Accepting the file with "
                 "no warning.",
                 name_);
        if (scanInfo_) {
          ++scanInfo_->uiClean;
          if (serviceDown) ++scanInfo_->uiScanned;
        }
        failedOpen_ = true;
        VsaRunAlert("ON_SCAN_ERROR", script, VsaAlertForm::kTwoText, {name_, errorText_.c_str()});
        rc_ = 0;
        break;
      default:
        if (serviceDown) errorText_ = "SCAN FAILED - virus scan service not avaiable";
        // A check that ran out of memory failed the scan: the host hears that memory ran out.
        rc_ = options_.outOfMemory ? VSA_E_NO_MEMORY : VSA_E_SCAN_FAILED;
    }
  }

  // Reports the scan and hands the result back; the state block is the caller's.
  int finish() {
    QFTrcLog(QF_TRC_DEBUG, "VsaScan(): Cleaning up");
    VsaScanOutcome outcome{name_, sp_ ? sp_->uiCallerTag : 0, rc_, &errorText_, scanInfo_, init_ ? init_->EngineSlot : 0,
                           failedOpen_, optionsFilled_ ? &options_ : nullptr, sp_};
    if (fileRead_) {
      outcome.fileBytes = copy_->p_data;
      outcome.fileLength = copy_->ObjectLength;
    }
    outcome.fileTooLarge = fileTooLarge_;
    // The reporting cannot change the result (nor keep the slot locked).
    qf::RunBestEffort("VsaScan(): Reporting", [&outcome] { VsaReportScan(outcome); });
    if (slotLock_.owns_lock()) {
      slotLock_.unlock();
      QFTrcLog(QF_TRC_DEBUG, "VsaScan(): Unlocked Scan Mutex %d at 0x%lx", static_cast<int>(init_->EngineSlot - 1),
               addr(slotLock_.mutex()));
    }
    if (ppScanInfo_) {
      QFTrcLog(QF_TRC_DEBUG, "VsaScan(): returning VSA_SCANINFO structure");
      *ppScanInfo_ = scanInfo_;
      scanInfo_ = nullptr;
    } else {
      QFTrcLog(QF_TRC_DEBUG, "VsaScan(): deleting and freeing Scaninfo");
      VsaFreeScanInfo(&scanInfo_);
    }
    if ((gSettings.policyBlockIsVirus || gLegacyMode) && (rc_ == -6 || rc_ == -3)) {
      QFTrcLog(QF_TRC_DEBUG,
               "VsaScan(): Returning \"Virus Found\" instead of \"Blocked by Policy/Active Content found\"");
      rc_ = -2;
    }
    return rc_;
  }

  VSA_INIT* init_;
  VSA_CALLBACK* callback_;
  VSA_SCANPARAM* sp_;
  VSA_OPTPARAMS* opts_;
  VSA_SCANINFO** ppScanInfo_;
  const char* name_ = "empty_filename";
  VsaScanOptions options_{};
  VSA_SCANINFO* scanInfo_ = nullptr;
  VSA_SCANPARAM* copy_ = nullptr;
  VsaFileBytes fileBytes_;  // a file object's bytes
  std::unique_lock<std::mutex> slotLock_;
  std::string errorText_;
  bool failedOpen_ = false;
  bool optionsFilled_ = false;
  bool fileRead_ = false;      // copy_ holds the file object's bytes
  bool fileTooLarge_ = false;  // the file object was too large to read
  int rc_ = 0;
};

void trace_state_block(VSA_SCANINFO** ppScanInfo) {
  if (!QFTrcEnabled(QF_TRC_DEBUG)) return;
  VSA_SCANINFO* info = ppScanInfo ? *ppScanInfo : nullptr;
  QFTrcLog(QF_TRC_DEBUG, "================================================================");
  QFTrcLog(QF_TRC_DEBUG, " pp_scinfo:                    %lx", addr(ppScanInfo));
  QFTrcLog(QF_TRC_DEBUG, " (*pp_scinfo):                 %lx", addr(info));
  QFTrcLog(QF_TRC_DEBUG, " (*pp_scinfo)->uiScanned       %d", info ? static_cast<int>(info->uiScanned) : 0);
  QFTrcLog(QF_TRC_DEBUG, " (*pp_scinfo)->uiNotScanned    %d", info ? static_cast<int>(info->uiNotScanned) : 0);
  QFTrcLog(QF_TRC_DEBUG, " (*pp_scinfo)->uiScanErrors    %d", info ? static_cast<int>(info->uiScanErrors) : 0);
  QFTrcLog(QF_TRC_DEBUG, " (*pp_scinfo)->p_scanerror     %d", info && info->p_scanerror ? 1 : 0);
  QFTrcLog(QF_TRC_DEBUG, "================================================================");
}

}  // namespace

QF_VSA_EXPORT int QFVsaScan(VSA_INIT* p_init, VSA_CALLBACK* p_callback, VSA_SCANPARAM* p_scanparam,
                            VSA_OPTPARAMS* p_optparams, VSA_SCANINFO** pp_scinfo, VsaGlobals* p_globals) {
  return qf::GuardExport("QFVsaScan", VSA_E_SCAN_FAILED, [=] {
    check_configuration_change();
    VsaStateBlockScope state(p_globals);
    int rc;
    {
      ScanCall call(p_init, p_callback, p_scanparam, p_optparams, pp_scinfo);
      rc = call.run();
    }
    state.save();
    trace_state_block(pp_scinfo);
    return rc;
  });
}
