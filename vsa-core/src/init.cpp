// QFVsaInit: the first initialisation of a process reads the configuration and the host's
// parameters, settles the temporary directory, start-up time-out and configuration id, elects the
// master, opens the shared files and semaphores, makes sure the control service runs and asks the
// engine who it is; every initialisation then opens the magic databases of its own engine slot.
// All ways out pass through one end step, which releases the start-up semaphore, reports a
// failure (or, in never-fail mode, replaces it with the dummy engine) and counts the new slot.
#include <czmq.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <thread>

#include "alerts.h"
#include "alloc.h"
#include "config_files.h"
#include "content/mime_tables.h"
#include "content/sapcar_ext.h"
#include "control_client.h"
#include "core_state.h"
#include "engine_request.h"
#include "engine_select.h"
#include "heartbeat.h"
#include "init_state.h"
#include "jobid.h"
#include "magic_lib.h"
#include "platform/names.h"
#include "platform/paths.h"
#include "platform/system.h"
#include "records.h"
#include "runtime/environment.h"
#include "runtime/epologwriter.h"
#include "runtime/export_guard.h"
#include "runtime/files.h"
#include "runtime/log.h"
#include "runtime/semaphore.h"
#include "save_init.h"
#include "settings.h"
#include "vsa/confighash.h"
#include "vsa/engine_table.h"

namespace {

constexpr int kSemaphoreAttempts = 3;
constexpr auto kSemaphoreRetryPause = std::chrono::milliseconds(100);

unsigned long addr(const void* p) { return static_cast<unsigned long>(reinterpret_cast<uintptr_t>(p)); }

bool process_mode() { return gSettings.serviceMode == 0; }

std::string trimmed(const char* text) {
  std::string s = text ? text : "";
  const char* blanks = " \t\r\n\f\v";
  const size_t first = s.find_first_not_of(blanks);
  if (first == std::string::npos) return {};
  return s.substr(first, s.find_last_not_of(blanks) - first + 1);
}

int elapsed_seconds(int64_t startMs) { return static_cast<int>((qf::platform::monotonic_ms() - startMs) / 1000); }

// Opens a named semaphore with up to three attempts, 100 ms apart; `what` names it in the trace.
QFSem open_with_retries(const char* name, bool create, unsigned initial, const char* failFormatName) {
  for (int attempt = 0; attempt < kSemaphoreAttempts; ++attempt) {
    QFSem sem = QFsem_open(name, create ? QF_O_CREAT : 0, QF_SEM_MODE, initial, 1);
    if (sem) return sem;
    if (std::strcmp(failFormatName, "JobID") == 0) {
      QFTrcLog(QF_TRC_ERROR, "VsaInit(): Failed to access JobID Semaphore. %s - Retrying ", LastErrorText());
    } else {
      QFTrcLog(QF_TRC_ERROR, "VsaInit(): Failed to access SEAmutex. %s %s - Retrying", name, LastErrorText());
    }
    std::this_thread::sleep_for(kSemaphoreRetryPause);
  }
  return nullptr;
}

// Replaces an open handle (a repeated first initialisation after a failed one opens again).
void replace_handle(QFSem* slot, QFSem sem) {
  if (*slot && *slot != sem) QFsem_close(*slot);
  *slot = sem;
}

// Reads a decimal install time from a time-stamp file of the base directory; -1 when missing,
// -2 when it cannot be read.
int64_t read_install_time(const char* name) {
  const std::string path = qf::platform::path_join(gBaseDir, name);
  if (!HlpFileExists(path.c_str(), 0)) return -1;
  char text[65] = "";
  if (HlpReadBufferFromFile(text, 64, path.c_str()) != 0) return -2;
  return std::strtoll(text, nullptr, 10);
}

// Warn and block limits for one kind; the sums are 64-bit, so a large age or a date beyond 2038
// cannot overflow into a limit in the past.
void set_limits(int64_t installTime, int warnAgeDays, int blockAgeDays, int64_t* warn, int64_t* block) {
  *warn = *block = 0;
  if (installTime < 0) return;
  if (warnAgeDays != -1) *warn = installTime + static_cast<int64_t>(warnAgeDays) * 86400;
  if (blockAgeDays != -1) *block = installTime + static_cast<int64_t>(blockAgeDays) * 86400;
}

void age_alert(const char* key, const VsaOptText& script, const char* text) {
  QFTrcLog(QF_TRC_INFO, "VsaInit(): Calling %s: %s", script ? script->c_str() : "not configured", text);
  VsaRunAlert(key, script ? script->c_str() : nullptr, VsaAlertForm::kTrailingBlank, {text});
}

void check_ages() {
  const int64_t now = time(nullptr);
  const VsaSettings& s = gSettings;
  if (gPatternWarnLimit && gPatternWarnLimit < now) {
    QFTrcLog(QF_TRC_WARNING, "VsaInit(): WARNING - Virus Definitions are passed warning threshold");
    QFTrcLog(QF_TRC_WARNING, "VsaInit(): WARNING - Virus Definitions warning time  expired %lld. Now is %lld",
             static_cast<long long>(gPatternWarnLimit), static_cast<long long>(now));
    age_alert("ON_PATTERN_TOO_OLD", s.onPatternTooOld,
              "Virus Definitions are passed warning threshold. Please verify updates");
  }
  if (gPatternBlockLimit && gPatternBlockLimit < now) {
    gPatternTooOld = true;
    QFTrcLog(QF_TRC_WARNING,
             "VsaInit(): WARNING - Virus Definitions are passed blocking threshold. All files will be blocked");
    QFTrcLog(QF_TRC_WARNING, "VsaInit(): WARNING - Virus Definitions blocking  expired %lld. Now is %lld",
             static_cast<long long>(gPatternBlockLimit), static_cast<long long>(now));
    age_alert("ON_PATTERN_TOO_OLD", s.onPatternTooOld,
              "Virus Definitions are passed block threshold. Please verify updates");
  }
  if (gEngineWarnLimit && gEngineWarnLimit < now) {
    QFTrcLog(QF_TRC_WARNING, "VsaInit(): WARNING - Virus Engine is passed warning threshold");
    QFTrcLog(QF_TRC_WARNING, "VsaInit(): WARNING - Virus Engine warning expired %lld. Now is %lld",
             static_cast<long long>(gEngineWarnLimit), static_cast<long long>(now));
    age_alert("ON_ENGINE_TOO_OLD", s.onEngineTooOld, "Virus engine is passed warning threshold");
  }
  if (gEngineBlockLimit && gEngineBlockLimit < now) {
    gEngineTooOld = true;
    QFTrcLog(QF_TRC_WARNING,
             "VsaInit(): WARNING - Virus Engine is passed blocking threshold. All files will be blocked");
    QFTrcLog(QF_TRC_WARNING, "VsaInit(): WARNING - Virus Engine blocking expired %lld. Now is %lld",
             static_cast<long long>(gEngineBlockLimit), static_cast<long long>(now));
    age_alert("ON_ENGINE_TOO_OLD", s.onEngineTooOld, "Virus engine is passed blocking threshold");
  }
}

void write_epo(int eventId, const std::string& threatName, const char* category, const char* engineVersion,
               const char* datVersion, const char* failureTrace) {
  if (!VsaEpoLogOn()) return;
  if (WriteEPOlogLine(gEpoLogPath.c_str(), gEPOmutex, EPO_SOURCE_VSA, eventId, " ", threatName.c_str(), "none",
                      category, "none", engineVersion, datVersion) != 0) {
    QFTrcLog(QF_TRC_ERROR, "%s", failureTrace);
  }
}

std::string process_text(const char* what) {
  char text[1024];
  std::snprintf(text, sizeof text, "%s/%s: %s in Process %d", gComputerName, gSID, what, static_cast<int>(getpid()));
  return text;
}

class InitCall {
 public:
  InitCall(VSA_INITPARAMS* params, VSA_INIT** ppInit) : params_(params), ppInit_(ppInit) {}

  // A step that threw fails the initialisation as a step that failed does, with the text in the
  // record: what was taken (the start-up semaphore, a reserved slot) is given back in finish().
  int run() {
    try {
      steps();
    } catch (...) {
      const int rc = qf::ResultOfCaught("VsaInit", VSA_E_LOAD_FAILED);
      fail(rc == qf::kNoMemoryResult ? "Not enough memory to initialise the VSA library"
                                     : "Initialisation failed: internal error",
           rc);
    }
    return finish();
  }

 private:
  void steps() {
    if (!begin()) return;
    if (gbInit) {
      if (!further()) return;
    } else if (!first()) {
      return;
    }
    slotStep();
  }

  // "Fail with": the record carries the text and iErrorRC 1 (result 1 when the text cannot be
  // copied). Always returns false so that callers can `return fail(...)`.
  bool fail(const char* text, int rc) {
    rc_ = rc;
    if (init_) {
      init_->iErrorRC = 1;
      std::free(init_->pszErrorText);
      init_->pszErrorText = VsaStrdup(text);
      if (!init_->pszErrorText) rc_ = 1;
    }
    return false;
  }
  bool fail(const std::string& text, int rc) { return fail(text.c_str(), rc); }
  bool endWith(int rc) {
    rc_ = rc;
    return false;
  }

  // Common to every initialisation: the caller's records and the SAP system id.
  bool begin() {
    QFTrcLog(QF_TRC_DEBUG, "VsaInit() called.");
    std::srand(static_cast<unsigned>(qf::platform::thread_id() + getpid() + std::clock()));
    if (!ppInit_) {
      QFTrcLog(QF_TRC_DEBUG, "VsaInit(): Error. no handle");
      return endWith(2);
    }
    init_ = static_cast<VSA_INIT*>(VsaCalloc(1, sizeof(VSA_INIT)));
    *ppInit_ = init_;
    if (!init_) {
      QFTrcLog(QF_TRC_ERROR, "VsaInit(): Failed to allocate VSA_INIT structure");
      return endWith(1);
    }
    init_->StructSize = VSA_INIT_SIZE;
    QFTrcLog(QF_TRC_DEBUG, "VsaInit(): allocated VSA_INIT structure at 0x%lx", addr(init_));
    driver_ = static_cast<VSA_DRIVERINFO*>(VsaCalloc(1, sizeof(VSA_DRIVERINFO)));
    if (!driver_) {
      QFTrcLog(QF_TRC_ERROR, "VsaInit(): Failed to allocate VSA_DRIVERINFO structure");
      return endWith(1);
    }
    driver_->StructSize = VSA_DRIVERINFO_SIZE;

    // Scans of live slots read these; while a slot lives they keep the values they were given.
    char sid[sizeof gSID];
    const int sidSource = HlpGetSAPSystemName(sid, sizeof sid);
    if (!gbInit) {
      std::snprintf(gComputerName, sizeof gComputerName, "%s", qf::platform::host_name().c_str());
      std::memcpy(gSID, sid, sizeof gSID);
    }
    if (sidSource == 1) {
      QFTrcLog(QF_TRC_INFO, "VsaInit(): SAPSYTEMNAME from environment: %s", sid);
    } else if (sidSource == 0) {
      QFTrcLog(QF_TRC_INFO, "VsaInit(): Host name: %s", sid);
    } else {
      QFTrcLog(QF_TRC_CRIT, "VsaInit(): Cannot determine SAPSYTEMNAME from environment, nor the host name.");
      return fail("Cannot determine SAPSYTEMNAME from environment, nor the host name.", 3);
    }
    return true;
  }

  // A further initialisation only needs the start-up semaphore in process mode.
  bool further() {
    QFTrcLog(QF_TRC_DEBUG, "VsaInit() called again");
    if (!process_mode()) return true;
    return takeStartupSemaphore(true);
  }

  bool takeStartupSemaphore(bool further) {
    const int64_t start = qf::platform::monotonic_ms();
    if (further) QFTrcLog(QF_TRC_DEBUG, "VsaInit(): Trying to lock startup semaphore.");
    if (QFsem_timedwait(gStartupMutex, gStartupTimeout) != 0) {
      const int seconds = gStartupTimeout / 1000;
      char text[1024];
      if (further) {
        QFTrcLog(QF_TRC_DEBUG, "VsaInit(): Could not lock the StartupMutex semaphore after %d seconds", seconds);
        std::snprintf(text, sizeof text, "Could not lock the StartupMutex semaphore for %d seconds. Error: %s", seconds,
                      LastErrorText());
      } else {
        QFTrcLog(QF_TRC_DEBUG, "VsaInit(): Could not lock the Startup Semaphore after %d seconds", seconds);
        std::snprintf(text, sizeof text, "Could not lock the Startup Semaphore after %d seconds. Error: %s", seconds,
                      LastErrorText());
      }
      return fail(text, 7);
    }
    tookStartup_ = true;
    if (further) {
      QFTrcLog(QF_TRC_DEBUG, "VsaInit(): Locked the StartupMutex semaphore after %d seconds", elapsed_seconds(start));
    } else {
      QFTrcLog(QF_TRC_DEBUG, "VsaInit(): Locked Startup Mutex after %d seconds", elapsed_seconds(start));
    }
    return true;
  }

  // The first initialisation of the process.
  bool first() {
    const std::string startupName = std::string("qf_StartupMutex_") + gSID;
    if (startupName.size() >= sizeof gStartupMutexName) {
      QFTrcLog(QF_TRC_ERROR, "VsaInit(): Failed to create the StartupMutex semaphore %s . %s", startupName.c_str(),
               "name too long");
      return endWith(7);
    }
    std::memcpy(gStartupMutexName, startupName.c_str(), startupName.size() + 1);
    QFSem startup = QFsem_open(gStartupMutexName, QF_O_CREAT, QF_SEM_MODE, 1, 1);
    if (!startup) {
      QFTrcLog(QF_TRC_ERROR, "VsaInit(): Failed to create the StartupMutex semaphore %s . %s", gStartupMutexName,
               LastErrorText());
      return endWith(7);
    }
    replace_handle(&gStartupMutex, startup);
    QFTrcLog(QF_TRC_DEBUG, "VsaInit(): the StartupMutex semaphore %s successfully opened", gStartupMutexName);

    VsaSetDefaults();
    // Only an initialisation that reads the configuration sets the queue address back: a further
    // one reads no QUEUE_IP that could replace it again.
    gSettings.queueIp = qf::names::kDefaultQueueIp;
    QFTrcLog(QF_TRC_DEBUG, "VsaInit(): Reading config changes upon (re-)initialization");
    std::string readError;
    if (VsaReadConfigFile(&readError) != 0) {
      // The trace of a configuration that was read in part: its failure lines reach the operator.
      VsaTraceInit();
      return configFailure(readError);
    }
    VsaTraceInit();
    QFTrcLog(QF_TRC_DEBUG, "VsaInit(): Storing last config update time");
    gConfigMtime = HlpGet_mtime(gBaseDir, qf::names::kConfigFile, 0);

    if (!parameters()) return false;
    if (!checkRequired()) return false;
    VsaGetICAPTimeout(gSettings.initServers.c_str());
    settleTempDir();
    settleTimeout();
    settleConfigId();
    if (process_mode()) {
      if (!takeStartupSemaphore(false)) return false;
      if (!freshInstallation()) return false;
      electMaster();
    } else {
      QFTrcLog(QF_TRC_INFO, "VsaInit(): Control runs as a service - there is not master");
      gMaster = false;
      if (VsaCheckControlProcess(0) == -1) {
        QFTrcLog(QF_TRC_DEBUG,
                 "VsaInit(): CTLPID file not locked. The quillfern Service for the requested scan engine is not "
                 "running");
        return fail("The quillfern Service for the requested scan engine is not running", 9);
      }
    }
    gEpoLogPath =
        qf::platform::path_join(qf::platform::path_join(gBaseDir, qf::names::kMcAfeeDir), qf::names::kEpoLogFile);
    if (!openJobIdFile()) return false;
    if (!loadMimeSupport()) return false;
    if (gEngine == VSA_ENGINE_DUMMY ? !openScanLogSemaphore() : !openSemaphores()) return false;
    if (!engineInformation()) return false;
    return true;
  }

  // The host's initialisation parameters; the first failing one ends the call.
  bool parameters() {
    const int count = params_ ? params_->usParams : 0;
    QFTrcLog(QF_TRC_DEBUG, "VsaInit(): Got %d parameters", count);
    for (int i = 0; i < count && params_->p_params; ++i) {
      const VSA_PARAM& p = params_->p_params[i];
      if (p.uiValue == 0) continue;
      if (p.iValueType == VSA_TYPE_STRING && p.uiLength == 0) continue;
      if (!parameter(p)) return false;
    }
    return true;
  }

  bool parameter(const VSA_PARAM& p) {
    VsaSettings& s = gSettings;
    const bool legacy = gLegacyMode != 0;
    const bool textCode = p.iParamCode == VS_IP_INITDRIVERS || p.iParamCode == VS_IP_INITDRIVERDIRECTORY ||
                          p.iParamCode == VS_IP_INITSERVERS || p.iParamCode == VS_IP_INITTEMP_PATH ||
                          p.iParamCode == VS_IP_INITDIRECTORY || p.iParamCode == VS_IP_INITENGINES;
    // A number where a text belongs would be read as a pointer inside the host.
    if (textCode && p.iValueType != VSA_TYPE_STRING) {
      QFTrcLog(QF_TRC_ERROR, "VsaInit(): Parameter %d is not a string", p.iParamCode);
      return fail("Invalid type of initialization parameter", 3);
    }
    switch (p.iParamCode) {
      case VS_IP_INITDRIVERS: {
        if (!legacy) {
          QFTrcLog(QF_TRC_ERROR, "VsaInit(): INITDRIVERS only supported in legacy mode");
          return fail("Parameter INITDRIVERS only supported in legacy mode", 3);
        }
        if (!*p.pszValue) return true;
        if (VsaExtractEngine(p.pszValue) != 0) return fail("Invalid INITDRIVERS", 3);
        s.srcInitEngines = VSA_SRC_HOST;
        return true;
      }
      case VS_IP_INITDRIVERDIRECTORY: {
        if (!legacy) {
          QFTrcLog(QF_TRC_ERROR, "VsaInit(): INITDRIVERDIRECTORY only supported in legacy mode");
          return fail("Parameter INITDRIVERDIRECTORY only supported in legacy mode", 3);
        }
        const std::string dir = trimmed(p.pszValue);
        if (dir.empty()) {
          QFTrcLog(QF_TRC_ERROR, "VsaInit(): Empty Base Directory in INITDRIVERDIRECTORY: %s", p.pszValue);
          return fail("Empty Base Directory in INITDRIVERDIRECTORY", 3);
        }
        if (!setBaseDirFromHost(dir, "INITDRIVERDIRECTORY")) return false;
        QFTrcLog(QF_TRC_INFO, "VsaInit(): Got Base Directory from INITDRIVERDIRECTORY: %s", gBaseDir);
        retraceForNewBase();
        const std::string cfg = qf::platform::path_join(gBaseDir, qf::names::kConfigFile);
        QFTrcLog(QF_TRC_DEBUG, "VsaInit(): Attempting to read config file from INITDRIVERDIRECTORY path: %s",
                 cfg.c_str());
        std::string readError;
        if (VsaReadConfigFile(&readError) != 0) return configFailure(readError);
        return true;
      }
      case VS_IP_INITSERVERS: {
        if (p.uiLength >= 2048) {
          QFTrcLog(QF_TRC_ERROR, "Parameter INITSERVERS too long. 2048 characters max.");
          return fail("Parameter INITSERVERS too long. 2048 characters max.", 3);
        }
        s.initServers.assign(p.pszValue, strnlen(p.pszValue, VSA_INITSERVERS_MAX));
        s.srcInitServers = VSA_SRC_HOST;
        QFTrcLog(QF_TRC_INFO, "VsaInit(): Got INITSERVERS from API: %s", s.initServers.c_str());
        return true;
      }
      case VS_IP_INITTIMEOUT: {
        const int seconds =
            p.iValueType == VSA_TYPE_STRING ? std::atoi(p.pszValue) : static_cast<int>(static_cast<int64_t>(p.uiValue));
        s.startupTimeoutMs = VsaSecondsToMs(seconds);
        s.srcInitTimeout = VSA_SRC_HOST;
        QFTrcLog(QF_TRC_INFO, "VsaInit(): Got SEA timeout: %d seconds INITTIMEOUT from API", seconds);
        return true;
      }
      case VS_IP_INITTEMP_PATH: {
        const std::string dir = trimmed(p.pszValue);
        if (dir.empty()) {
          QFTrcLog(QF_TRC_ERROR, "VsaInit(): Empty Temp Directory in INITTEMP_PATH: %s", p.pszValue);
          return fail("Empty Temp Directory in INITTEMP_PATH", 3);
        }
        if (dir.size() > VSA_PATH_MAX) {
          QFTrcLog(QF_TRC_ERROR, "VsaInit(): Temp Directory in INITTEMP_PATH too long (259 char. max.)");
          return fail("Parameter INITTEMP_PATH too long. 259 characters max.", 3);
        }
        s.tempDir = dir;
        s.srcTempDir = VSA_SRC_HOST;
        QFTrcLog(QF_TRC_INFO, "VsaInit(): Got Temp Directory from INITTEMP_PATH from API: %s", dir.c_str());
        return true;
      }
      case VS_IP_INITDIRECTORY: {
        const std::string dir = trimmed(p.pszValue);
        if (dir.empty()) {
          QFTrcLog(QF_TRC_ERROR, "VsaInit(): Empty Base Directory in INITDIRECTORY: %s", p.pszValue);
          return fail("Empty Base Directory in INITDIRECTORY", 3);
        }
        if (!setBaseDirFromHost(dir, "INITDIRECTORY")) return false;
        QFTrcLog(QF_TRC_INFO, "VsaInit(): Got Base Directory from INITDIRECTORY from API: %s", gBaseDir);
        retraceForNewBase();
        QFTrcLog(QF_TRC_DEBUG, "VsaInit(): Attempting to read config file from INITDIRECTORY path: %s", gBaseDir);
        std::string unreadable;
        VsaReadConfigDirectory(gBaseDir, &unreadable);
        if (!unreadable.empty()) return configFailure(unreadable);
        return true;
      }
      case VS_IP_INITENGINES: {
        if (!*p.pszValue) return true;
        if (VsaExtractEngine(p.pszValue) != 0) return fail("Invalid INITENGINES", 3);
        s.srcInitEngines = VSA_SRC_HOST;
        return true;
      }
      default:
        QFTrcLog(QF_TRC_ERROR, "VsaInit(): Unsupported initialization parameter %d", p.iParamCode);
        return fail("Unsupported initialization parameter", 10);
    }
  }

  // A configuration that could not be read ends the call with its cause in the host's message.
  // Traced at level 1: the file's own line came before the trace of this configuration was open.
  bool configFailure(const std::string& cause) {
    QFTrcLog(QF_TRC_ALERT, "VsaInit(): Error reading the config file: %s", cause.c_str());
    return fail(cause.empty() ? std::string("Error reading the config file") : cause, 3);
  }

  // A directory that does not fit the base directory would be cut into another one: refused.
  bool setBaseDirFromHost(const std::string& dir, const char* key) {
    if (dir.size() > VSA_PATH_MAX) {
      QFTrcLog(QF_TRC_ERROR, "VsaInit(): Base Directory in %s too long (259 char. max.)", key);
      return fail(std::string("Parameter ") + key + " too long. 259 characters max.", 3);
    }
    std::memcpy(gBaseDir, dir.c_str(), dir.size() + 1);
    gSettings.srcInitDirectory = VSA_SRC_HOST;
    return true;
  }

  void retraceForNewBase() {
    if (QFTrcEnabled(QF_TRC_EMERG)) return;
    VsaTraceInit();
    QFTrcLog(QF_TRC_INFO, "VsaInit(): version %d.%d.%d.%d with PID %d", 3, 1, 13, 873, static_cast<int>(getpid()));
  }

  // The base directory is the one parameter the host must give.
  bool checkRequired() {
    if (!gBaseDir[0]) {
      QFTrcLog(QF_TRC_ERROR, "VsaInit(): Missing required parameter INITDIRECTORY");
      return fail("Missing required parameter INITDIRECTORY", 3);
    }
    if (gEngine == VSA_ENGINE_NONE) {
      QFTrcLog(QF_TRC_ERROR, "VsaInit(): Bad parameter INITENGINES");
      return fail("Bad parameter INITENGINES", 3);
    }
    if (gEngine == VSA_ENGINE_ICAP && gSettings.initServers.empty()) {
      QFTrcLog(QF_TRC_ERROR, "VsaInit(): Use of the ICAP engine requires INITSERVERS to be set.");
      return fail("Use of the ICAP engine requires INITSERVERS to be set.", 3);
    }
    return true;
  }

  // The temporary directory: configured, else TMPDIR, else /tmp.
  void settleTempDir() {
    std::string& temp = gSettings.tempDir;
    if (temp.empty()) {
      QFTrcLog(QF_TRC_INFO, "VsaInit(): INITTEMP_PATH is not set");
    } else if (!HlpIsReadWritable(temp.c_str())) {
      QFTrcLog(QF_TRC_DEBUG, "VsaInit(): %s does not exist or permission denied", temp.c_str());
      temp.clear();
    }
    if (temp.empty()) {
      char env[260] = "";
      if (HlpGetEnv(qf::names::kTempDirEnv, env, sizeof env) > 0 && HlpIsReadWritable(env)) {
        temp = env;
      } else {
        QFTrcLog(QF_TRC_DEBUG, "VsaInit(): TMPDIR is not set or not accessible: %s", LastErrorText());
      }
    }
    if (temp.empty()) {
      QFTrcLog(QF_TRC_DEBUG, "VsaInit(): Using the default temp dir");
      temp = qf::names::kDefaultTempDir;
    }
    QFTrcLog(QF_TRC_DEBUG, "VsaInit(): Temporary directory = %s", temp.c_str());
  }

  // How long a client waits for the control service to start.
  void settleTimeout() {
    if (gSettings.srcInitTimeout != VSA_SRC_NONE) {
      gStartupTimeout = gSettings.startupTimeoutMs;
      return;
    }
    switch (gEngine) {
      case VSA_ENGINE_SOPHOS:
        gStartupTimeout = 90000 + 10000 * gEngineInstances;
        break;
      case VSA_ENGINE_MCAFEE:
        gStartupTimeout = 180000 + 5000 * gEngineInstances;
        break;
      default:
        gStartupTimeout = 93000;
    }
    QFTrcLog(QF_TRC_INFO, "VsaInit(): Applied default timeout %ld ms.", static_cast<long>(gStartupTimeout));
  }

  // The configuration id that names this instance's shared objects and files.
  void settleConfigId() {
    if (gSettings.serviceMode) {
      std::snprintf(gConfigId, sizeof gConfigId, "%s_service_%s", VsaEngineById(gEngine).tag, gComputerName);
    } else {
      char hash[33];
      const VsaQueueEndpoint queue{gSettings.queueIp.c_str(), gSettings.scanQueuePort, gSettings.controlQueuePort};
      VsaConfigHash(hash, gBaseDir, gSettings.tempDir.c_str(), gSettings.initServers.c_str(), gEngine, gEngineInstances,
                    gStartupTimeout, &queue);
      std::snprintf(gConfigId, sizeof gConfigId, "%s", hash);
    }
    const std::string& temp = gSettings.tempDir;
    const std::string id = gConfigId;
    gLockFilePath = qf::platform::path_join(temp, ".qfvsa_lock_ctlpid_" + id);
    gHeartbeatFilePath = qf::platform::path_join(temp, ".qfvsa_heartbeat_" + id);
    gPidFilePath = qf::platform::path_join(temp, ".qfvsa_ctlpid_" + id);
    gJobIdFilePath = qf::platform::path_join(temp, ".qfvsa_jobid_" + id);
    if (SapcarExtInit()) QFTrcLog(QF_TRC_DEBUG, "VsaInit(): External SAPCAR initialized");
    gStartErrorFilePath = qf::platform::path_join(temp, qf::names::kStartErrorFilePrefix + id);
  }

  // An updated installation restarts the control service before the master test.
  bool freshInstallation() {
    const std::string marker = qf::platform::path_join(gBaseDir, "IsFresh");
    if (!HlpFileExists(marker.c_str(), 0)) return true;
    QFTrcLog(QF_TRC_DEBUG, "VsaInit(): Installation was updated");
    if (VsaCheckControlProcess(0) == 0) {
      QFTrcLog(QF_TRC_DEBUG, "VsaInit(): Shutting down the current CTL/SEA");
      VsaStopControlProcess();
      std::this_thread::sleep_for(std::chrono::seconds(2));
    }
    QFTrcLog(QF_TRC_DEBUG, "VsaInit(): Deleting IsFresh");
    unlink(marker.c_str());
    QFTrcLog(QF_TRC_DEBUG, "VsaInit(): Starting Control");
    // The service opens the job-id and worker-ready semaphores (it never creates them) and the
    // start waits on the one and feeds heartbeats under another; at this point of a first
    // initialisation none of them is open yet, so they are created here, as a master would.
    const std::string id = gConfigId;
    if (!gJobIdMutex) gJobIdMutex = QFsem_open(("qf_jobid_" + id).c_str(), QF_O_CREAT, QF_SEM_MODE, 1, 1);
    if (!gSEAmutex) gSEAmutex = QFsem_open(("qf_SEA_" + id).c_str(), QF_O_CREAT, QF_SEM_MODE, 0, 1);
    if (!gHeartbeatMutex) {
      gHeartbeatMutex = QFsem_open(("qf_heartbeat_" + id).c_str(), QF_O_CREAT, QF_SEM_MODE, 0, 1);
    }
    if (VsaStartControlProcess() != 0) {
      QFTrcLog(QF_TRC_CRIT, "VsaInit(): Failed to start Control Process");
      return fail(startFailureText(), 9);
    }
    startedService_ = true;
    return true;
  }

  // The host's error text for a failed start: with the service's own first error line when known.
  static std::string startFailureText() {
    const std::string& cause = VsaControlStartError();
    return cause.empty() ? std::string("Failed to start Control Process")
                         : "Failed to start Control Process: " + cause;
  }

  // The process that finds no control service running becomes its master and starts it.
  void electMaster() {
    if (VsaCheckControlProcess(0) == -1) {
      QFTrcLog(QF_TRC_DEBUG, "VsaInit(): CTLPID file not locked");
      QFTrcLog(QF_TRC_INFO, "VsaInit(): This VSA instance is MASTER");
      gMaster = true;
    } else {
      QFTrcLog(QF_TRC_DEBUG, "VsaInit(): CTLPid file is locked");
      QFTrcLog(QF_TRC_DEBUG, "VsaInit(): This VSA instance is not master");
      gMaster = false;
    }
  }

  // The job-id file, shared by every client of the control service.
  bool openJobIdFile() {
    VsaCloseJobIdFile();
    if (VsaOpenJobIdFile(gJobIdFilePath.c_str()) != 0) {
      char text[1024];
      std::snprintf(text, sizeof text, "Could not access job ID sync mutex %s: %s", gJobIdFilePath.c_str(),
                    LastErrorText());
      QFTrcLog(QF_TRC_ERROR, "VsaInit(): %s", text);
      return fail(text, 3);
    }
    QFTrcLog(QF_TRC_DEBUG, "VsaInit(): Opened JobID file %s, filedes: %d", gJobIdFilePath.c_str(), gJobIdFd);
    // The process that started the service begins the job ids, master or not (after an update
    // the starter is no master, and nobody else would ever write the first id).
    if (gMaster || startedService_) VsaResetJobIdFile();
    return true;
  }

  // libmagic and the MIME tables, loaded once per process. Scans of other slots read the tables
  // without a lock at any time, so tables that are loaded are never replaced: they live, read
  // only, until the last end of the process frees them.
  bool loadMimeSupport() {
    std::lock_guard lock(gMagicCS);
    QFTrcLog(QF_TRC_DEBUG, "VsaInit(): SUCCESS locking gMagicCS: 0x%lx", addr(&gMagicCS));
    if (!VsaMagicLoaded()) {
      std::string error;
      if (VsaLoadLib_libmagic(&error) != 0) {
        QFTrcLog(QF_TRC_CRIT, "VsaInit(): Cannot load library libmagic: %s. VSA initialization failed", error.c_str());
        return fail("Cannot load library libmagic", 7);
      }
    }
    if (!gMimeExtMap) {
      const std::string map = qf::platform::path_join(gBaseDir, "mime_ext_map");
      if (load_mime_mapping(map.c_str(), &gMimeExtMap) != 0) {
        QFTrcLog(QF_TRC_CRIT, "VsaInit(): Failed to load MIME-to-extension map from %s", map.c_str());
        free_mime_list(&gMimeExtMap);  // a map loaded in part is no map
        return fail("Unable to open MIME-to-extension map", 7);
      }
    }
    QFTrcLog(QF_TRC_DEBUG, "VsaInit(): MIME-to-extension map loaded successfully to 0x%lx", addr(gMimeExtMap));
    if (!gMimeTranslation) {
      const std::string table = qf::platform::path_join(gBaseDir, "mime-translation.tbl");
      load_mime_translation(table.c_str(), &gMimeTranslation);
      if (!gMimeTranslation) {
        return fail(std::string("Failed to load MIME translation table. ") + LastErrorText(), 7);
      }
    }
    QFTrcLog(QF_TRC_DEBUG, "VsaInit(): SUCCESS unlocking gMagicCS");
    return true;
  }

  // The semaphore that serialises the scan log among the processes of one configuration. The
  // DUMMY engine needs it too: its scans have a scan-log line of their own.
  bool openScanLogSemaphore() {
    const std::string scanLogName = std::string("qf_ScanLogMutex_") + gConfigId;
    QFTrcLog(QF_TRC_DEBUG, "VsaInit(): Opening ScanLogmutex %s", scanLogName.c_str());
    QFSem scanLog = QFsem_open(scanLogName.c_str(), QF_O_CREAT, QF_SEM_MODE, 1, 1);
    if (!scanLog) {
      QFTrcLog(QF_TRC_ERROR, "VsaInit(): Failed to access ScanLogMutex. %s", LastErrorText());
      return fail(std::string("Failed to access ScanLogMutex. ") + LastErrorText(), 7);
    }
    replace_handle(&gScanLogMutex, scanLog);
    QFTrcLog(QF_TRC_DEBUG, "VsaInit(): ScanLogMutex %s successfully opened at 0x%lx", scanLogName.c_str(),
             addr(scanLog));
    return true;
  }

  // The semaphores shared with the control service.
  bool openSemaphores() {
    const std::string id = gConfigId;
    const std::string jobIdName = "qf_jobid_" + id;
    const std::string seaName = "qf_SEA_" + id;
    const std::string heartbeatName = "qf_heartbeat_" + id;

    const bool createJobId = !process_mode() || gMaster;
    QFSem jobId = open_with_retries(jobIdName.c_str(), createJobId, 1, "JobID");
    if (!jobId) {
      return fail(std::string("Failed to access JobID Semaphore. ") + LastErrorText(), 7);
    }
    replace_handle(&gJobIdMutex, jobId);
    QFTrcLog(QF_TRC_DEBUG, "VsaInit(): JobID Semaphore (%s) successfully opened at 0x%lx", jobIdName.c_str(),
             addr(jobId));

    if (process_mode()) {
      QFTrcLog(QF_TRC_ERROR, "VsaInit(): Trying to %s the SEAmutex %s", gMaster ? "create" : "access", seaName.c_str());
      QFSem sea = open_with_retries(seaName.c_str(), gMaster, 0, "SEA");
      if (!sea) {
        QFTrcLog(QF_TRC_ERROR, "VsaInit(): Failed to access SEAmutex. %s %s", seaName.c_str(), LastErrorText());
        return fail(std::string("Failed to access SEAmutex. ") + LastErrorText(), 7);
      }
      replace_handle(&gSEAmutex, sea);
      QFTrcLog(QF_TRC_DEBUG, "VsaInit(): Opening heartbeat semaphore %s", heartbeatName.c_str());
      QFSem heartbeat = QFsem_open(heartbeatName.c_str(), QF_O_CREAT, QF_SEM_MODE, 0, 1);
      if (!heartbeat) {
        QFTrcLog(QF_TRC_ERROR, "VsaInit(): Failed to access heartbeat semaphore. %s", LastErrorText());
        return fail(std::string("Failed to access heartbeat semaphore. ") + LastErrorText(), 7);
      }
      // The heartbeat thread may be running with the handle of a previous life; it is the same
      // object by name, so the open handle is kept.
      if (gHeartbeatMutex) {
        QFsem_close(heartbeat);
      } else {
        gHeartbeatMutex = heartbeat;
      }
      QFTrcLog(QF_TRC_DEBUG, "VsaInit(): heartbeat semaphore %s successfully opened at 0x%lx", heartbeatName.c_str(),
               addr(gHeartbeatMutex));
    }

    if (!openScanLogSemaphore()) return false;

    if (VsaEpoLogOn()) {
      QFSem epo = QFsem_open(EPO_LOG_SEMAPHORE, QF_O_CREAT, QF_SEM_MODE, 1, 1);
      if (!epo) {
        const std::string reason = LastErrorText();
        QFTrcLog(QF_TRC_ERROR, "VsaInit(): Failed to access EPOLogMutex %s: %s", EPO_LOG_SEMAPHORE, reason.c_str());
        return fail(std::string("Failed to access EPOLogMutex ") + EPO_LOG_SEMAPHORE + ": " + reason, 7);
      }
      replace_handle(&gEPOmutex, epo);
      QFTrcLog(QF_TRC_DEBUG, "VsaInit(): EPOLogMutex %s successfully opened", EPO_LOG_SEMAPHORE);
    }

    if (process_mode() && !gMaster && gSharedControl == 1) {
      QFTrcLog(QF_TRC_DEBUG, "%s(): Waiting fot SEA mutex (%s - 0x%lx)", "QFVsaInit", seaName.c_str(), addr(gSEAmutex));
      std::string cause;
      const int ready = VsaWaitForFirstWorker(gStartupTimeout, &cause);
      if (ready == 9) {
        QFTrcLog(QF_TRC_ERROR, "VsaInit(): The control service failed while waiting for the first SEA: %s",
                 cause.c_str());
        return fail("Failed to start Control Process: " + cause, 9);
      }
      if (ready != 0) {
        QFTrcLog(QF_TRC_ERROR, "VsaInit(): Timeout while waiting for the first SEA to start: %s was not unlocked: %s",
                 seaName.c_str(), LastErrorText());
        return fail("Timeout while waiting for the first SEA to start", 7);
      }
      QFsem_post(gSEAmutex);
      QFTrcLog(QF_TRC_DEBUG, "VsaInit(): SEAmutex is unlocked");
    }
    return true;
  }

  // What the engine reports about itself, asked once and kept for later initialisations.
  bool engineInformation() {
    if (gEngine == VSA_ENGINE_DUMMY) {
      SeaInitReply reply{};
      std::snprintf(reply.EngineName, sizeof reply.EngineName, "%s", "quillfern dummy engine");
      std::snprintf(reply.EngineVersion, sizeof reply.EngineVersion, "%d.%d.%d B%d", 3, 1, 13, 873);
      if (VsaSaveInit(reply) != 0) return endWith(1);
      gbInit = 1;
      return true;
    }
    if (gMaster) {
      gRestartCounter = VSA_RESTART_BUDGET;
      if (VsaCheckControlProcess(0) != 0 && VsaStartControlProcess() != 0) {
        QFTrcLog(QF_TRC_CRIT, "VsaInit(): Failed to start Control Process");
        return fail(startFailureText(), 9);
      }
    } else {
      if (process_mode()) {
        const int pid = HlpReadIntValue(gPidFilePath.c_str(), 2);
        if (pid < 0) {
          QFTrcLog(QF_TRC_WARNING, "VsaInit(): Failed to read PID of shared Control Process from %s",
                   gPidFilePath.c_str());
        } else {
          QFTrcLog(QF_TRC_DEBUG, "VsaInit(): PID of shared Control Process is: %d", pid);
        }
      }
      // A service that is not running is never started from here in service mode: it is the
      // service manager's to start, not the SAP host's.
      VsaCheckControlProcess(process_mode() ? 1 : 0);
    }
    // The service lives as long as any client appends heartbeats, so every client process feeds
    // them, not only the one that started it: otherwise the service ends a few seconds after its
    // starter while other processes still scan.
    if (process_mode() && !VsaHeartbeatRunning()) {
      QFTrcLog(QF_TRC_DEBUG, "VsaInit(): Creating heartbeat thread");
      if (VsaStartHeartbeat(gHeartbeatFilePath) != 0) {
        QFTrcLog(QF_TRC_ERROR, "VsaInit(): Failed to start heartbeat thread");
        return fail("Failed to start heartbeat thread", 9);
      }
      QFTrcLog(QF_TRC_INFO, "%s(): Heartbeat thread created: 0x%lx", "VsaInit", VsaHeartbeatHandle());
    }
    SeaInitReply reply{};
    std::string error;
    if (const int rc = VsaSendInitRequest(&reply, &error); rc != 0) return fail(error, rc);
    if (VsaSaveInit(reply) != 0) return endWith(1);

    const VsaSettings& s = gSettings;
    const int64_t pattern = read_install_time("pattern_update.timestamp");
    set_limits(pattern, s.patternWarnAge, s.patternBlockAge, &gPatternWarnLimit, &gPatternBlockLimit);
    const int64_t engine = read_install_time("engine_update.timestamp");
    if (engine >= 0) {
      QFTrcLog(QF_TRC_WARNING, "VsaInit(): Engine update was installed on %s (%lld)",
               qf::platform::ctime_text(static_cast<time_t>(engine)).c_str(), static_cast<long long>(engine));
    }
    set_limits(engine, s.engineWarnAge, s.engineBlockAge, &gEngineWarnLimit, &gEngineBlockLimit);
    if (engine >= 0) {
      QFTrcLog(QF_TRC_WARNING, "VsaInit(): Engine update warnings after %lld",
               static_cast<long long>(gEngineWarnLimit));
      QFTrcLog(QF_TRC_WARNING, "VsaInit(): Engine update block after %lld", static_cast<long long>(gEngineBlockLimit));
    }
    gbInit = 1;
    if (gEngine == VSA_ENGINE_SOPHOS || gEngine == VSA_ENGINE_MCAFEE) check_ages();
    return true;
  }

  // The new slot's magic databases and the caller's record.
  void slotStep() {
    slot_ = VsaReserveSlot();
    if (slot_ == 0) {
      // Slots are the scan locks of live initialisations; the 1001st has none to get.
      QFTrcLog(QF_TRC_ERROR, "VsaInit(): No free engine slot (%d in use)", VSA_MAX_SLOTS);
      fail("No free engine slot", 16);
      return;
    }
    if (!openSlotMagic()) return;
    driverLinked_ = true;  // linked by the copy even when a text of it fails
    if (VsaCopyInit(init_, static_cast<uint64_t>(slot_), driver_) != 0) {
      endWith(1);
      return;
    }
    QFTrcLog(QF_TRC_DEBUG, "VsaInit(): %s %d.%d, %s", driver_->pszDriverText ? driver_->pszDriverText : "",
             driver_->usDriverMajor, driver_->usDriverMinor, init_->pszEngineName ? init_->pszEngineName : "");
    QFTrcLog(QF_TRC_DEBUG, "VsaInit(): iErrorRC = %d, pszErrorText = %s", init_->iErrorRC,
             init_->pszErrorText ? init_->pszErrorText : "");
  }

  bool openSlotMagic() {
    VsaSlot* slot = VsaSlotAt(static_cast<uint64_t>(slot_));
    const int index = slot_ - 1;
    std::lock_guard lock(gMagicCS);
    QFTrcLog(QF_TRC_DEBUG, "VsaInit(): SUCCESS locking gMagicCS: 0x%lx", addr(&gMagicCS));
    if (VsaMagicLoaded() && !gNeverFailActive) {
      const std::string database = qf::platform::path_join(gBaseDir, "magic.mgc");
      std::string reason;
      switch (VsaOpenSlotMagic(slot, index, database.c_str(), &reason)) {
        case 0:
          break;
        case 1:
          QFTrcLog(QF_TRC_CRIT,
                   "VsaInit(): Failed to load magic for MIME from %s: Reason: %s. VSA initialization failed:",
                   database.c_str(), reason.c_str());
          VsaCloseSlotMagic(slot);
          return fail("Failed to load magic for MIME", 7);
        case 2:
          QFTrcLog(QF_TRC_CRIT,
                   "VsaInit(): Failed to load magic for filetype from %s. Reason: %s.  VSA initialization failed",
                   database.c_str(), reason.c_str());
          VsaCloseSlotMagic(slot);
          return fail("Failed to load magic for filetype", 7);
        default:
          QFTrcLog(QF_TRC_CRIT,
                   "VsaInit(): Failed to load magic for encoding from %s. Reason: %s.  VSA initialization failed",
                   database.c_str(), reason.c_str());
          VsaCloseSlotMagic(slot);
          return fail("Failed to load magic for encoding", 7);
      }
    } else {
      QFTrcLog(QF_TRC_DEBUG, "VsaInit(): libmagic not loaded - skipping databases");
    }
    QFTrcLog(QF_TRC_DEBUG, "VsaInit(): Attempt unlocking gMagicCS: 0x%lx", addr(&gMagicCS));
    QFTrcLog(QF_TRC_DEBUG, "VsaInit(): SUCCESS unlocking gMagicCS");
    return true;
  }

  // Releases the start-up semaphore and hands the result back. Reporting (ePO records, alerts)
  // is best effort: it changes neither the result nor what is given back.
  int finish() {
    if (process_mode() && tookStartup_) {
      QFTrcLog(QF_TRC_DEBUG, "VsaInit(): releasing the StartupMutex semaphore");
      QFsem_post(gStartupMutex);
    }
    if (rc_ != 0) qf::RunBestEffort("VsaInit(): Reporting the failure", [this] { reportFailure(); });
    if (rc_ != 0 && gSettings.neverFail && ppInit_) neverFail();
    if (rc_ == 0 && init_) {
      if (!startedBefore_ && gRefCounter == 0) {
        qf::RunBestEffort("VsaInit(): Announcing the start", [this] { announceStart(); });
      }
      QFTrcLog(QF_TRC_DEBUG, "VsaInit(): Creating ScanMutex for slot %d", static_cast<int>(gRefCounter));
      VsaCommitSlot(slot_);
    } else if (slot_ != 0) {
      VsaSlot* slot = VsaSlotAt(static_cast<uint64_t>(slot_));
      {
        std::lock_guard lock(gMagicCS);
        VsaCloseSlotMagic(slot);
      }
      VsaReleaseReservedSlot(slot_);
    }
    if (!driverLinked_) std::free(driver_);
    QFTrcLog(QF_TRC_DEBUG, "VsaInit() returns %d, gRefCounter = %d", rc_, static_cast<int>(gRefCounter));
    return rc_;
  }

  void reportFailure() {
    // A failure before the paths were settled still has a base directory to report into.
    if (gEpoLogPath.empty() && gBaseDir[0]) {
      gEpoLogPath =
          qf::platform::path_join(qf::platform::path_join(gBaseDir, qf::names::kMcAfeeDir), qf::names::kEpoLogFile);
    }
    write_epo(202951, process_text("VSA initialization failed"), "ops.service.error", " ", ".",
              "VsaInit(): Failed to write EPO log");
    const char* script = gSettings.onStartupError ? gSettings.onStartupError->c_str() : nullptr;
    if (!init_) return;
    if (init_->iErrorRC == 0) {
      releaseRecord();
      if (ppInit_) *ppInit_ = nullptr;
      if (gMaster) {
        VsaRunAlert("ON_STARTUP_ERROR", script, VsaAlertForm::kStartupError,
                    {"Internal Error. Activate and check debug-trace"});
      }
      return;
    }
    QFTrcLog(QF_TRC_DEBUG, "VsaInit(): error %d, %s", init_->iErrorRC, init_->pszErrorText ? init_->pszErrorText : "");
    if (gMaster) VsaRunAlert("ON_STARTUP_ERROR", script, VsaAlertForm::kStartupError, {init_->pszErrorText});
  }

  // Frees the record with whatever it links; a driver entry not yet linked stays ours.
  void releaseRecord() {
    if (!init_) return;
    VsaFreeVSA_INIT(&init_);
    if (driverLinked_) driver_ = nullptr;
    driverLinked_ = false;
  }

  void neverFail() {
    QFTrcLog(QF_TRC_DEBUG, "VsaInit(): **** NEVERFAIL MODE Creating Dummy Engine/Driver ****");
    SeaInitReply reply{};
    std::snprintf(reply.EngineName, sizeof reply.EngineName, "%s", "*** NEVERFAIL-MODE ***");
    std::snprintf(reply.EngineVersion, sizeof reply.EngineVersion, "%s", "1.0");
    std::snprintf(reply.DATVersion, sizeof reply.DATVersion, "%s", "0.0");
    reply.day = 1;
    reply.month = 1;
    reply.year = 2018;
    gNeverFailActive = true;
    if (VsaSaveInit(reply) != 0) return;
    // The record is filled afresh from the stand-in's templates; whatever the failed call left
    // in it (error text, a linked driver entry) goes.
    releaseRecord();
    *ppInit_ = init_ = static_cast<VSA_INIT*>(VsaCalloc(1, sizeof(VSA_INIT)));
    if (!init_) return;
    if (!driver_) driver_ = static_cast<VSA_DRIVERINFO*>(VsaCalloc(1, sizeof(VSA_DRIVERINFO)));
    if (!driver_) return;
    if (slot_ == 0) slot_ = VsaReserveSlot();
    if (slot_ == 0) return;
    driverLinked_ = true;
    if (VsaCopyInit(init_, static_cast<uint64_t>(slot_), driver_) != 0) return;
    gbInit = 1;
    startedBefore_ = true;  // no start alert and no start record for the stand-in engine
    rc_ = 0;
  }

  void announceStart() {
    char text[1024];
    std::snprintf(text, sizeof text, "%s, Version %d.%d", init_->pszEngineName ? init_->pszEngineName : "",
                  init_->usEngineMajor, init_->usEngineMinor);
    const auto& script = gSettings.onStartup;
    QFTrcLog(QF_TRC_DEBUG, "VsaInit(): Calling custom alert %s ", script ? script->c_str() : "not configured");
    VsaRunAlert("ON_STARTUP", script ? script->c_str() : nullptr, VsaAlertForm::kOneText, {text});
    char version[32];
    std::snprintf(version, sizeof version, "%d.%d", init_->usEngineMajor, init_->usEngineMinor);
    write_epo(202950, process_text("VSA started"), "ops.service.start", version, gDatVersion,
              "VsaInit(): Failed to write EPO log");
  }

  VSA_INITPARAMS* params_;
  VSA_INIT** ppInit_;
  VSA_INIT* init_ = nullptr;
  VSA_DRIVERINFO* driver_ = nullptr;
  bool driverLinked_ = false;
  bool tookStartup_ = false;
  bool startedService_ = false;
  bool startedBefore_ = false;
  int slot_ = 0;
  int rc_ = 0;
};

}  // namespace

QF_VSA_EXPORT int QFVsaInit(VSA_CALLBACK* /*p_callback*/, VSA_INITPARAMS* p_initparams, VSA_INIT** pp_init,
                            VsaGlobals* p_globals) {
  return qf::GuardExport("QFVsaInit", VSA_E_LOAD_FAILED, [=] {
    // CZMQ must never take over the host's signals; this precedes every other CZMQ call.
    zsys_handler_set(nullptr);
    std::lock_guard lock(gInitCS);
    VsaStateBlockScope state(p_globals);
    return InitCall(p_initparams, pp_init).run();
  });
}
