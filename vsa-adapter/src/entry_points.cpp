// The seven NW-VSI exports. VsaStartup, VsaGetConfig and VsaCleanup are answered here; VsaInit,
// VsaScan, VsaReleaseScan and VsaEnd are forwarded to vsa-core together with the state block,
// which is filled from the adapter's fields before each call and read back after it.
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <shared_mutex>
#include <string>

#include "adapter_state.h"
#include "config_file.h"
#include "config_record.h"
#include "core_loader.h"
#include "runtime/export_guard.h"
#include "runtime/environment.h"
#include "runtime/log.h"
#include "runtime/semaphore.h"
#include "vsa/adapter.h"

using namespace qf::adapter;

namespace {

const char* EngineLine(int engine) {
  switch (engine) {
    case VSA_ENGINE_DUMMY: return "VsaStartup(): Running in DUMMY mode";
    case VSA_ENGINE_ICAP: return "VsaStartup(): Default engine is ICAP";
    case VSA_ENGINE_SOPHOS: return "VsaStartup(): Default engine is SOPHOS";
    case VSA_ENGINE_MCAFEE: return "VsaStartup(): Default engine is MCAFEE";
    case VSA_ENGINE_CLAMAV: return "VsaStartup(): Default engine is CLAMAV";
    default: return nullptr;
  }
}

std::string Trim(std::string text) {
  size_t begin = 0;
  while (begin < text.size() && isspace(static_cast<unsigned char>(text[begin]))) {
    ++begin;
  }
  size_t end = text.size();
  while (end > begin && isspace(static_cast<unsigned char>(text[end - 1]))) {
    --end;
  }
  return text.substr(begin, end - begin);
}

// The base directory named by the host's INITDIRECTORY parameters. Every such parameter is
// checked before any is taken, so a refused one leaves the base directory as it was (a blank
// one must not clear it: the adapter loads vsa-core from there, and an empty value is never
// copied back from the state block). 0, or 3 for a value of another type, a blank one, or one
// longer than the field.
int TakeInitDirectory(const VSA_INITPARAMS* params) {
  if (!params->p_params) {
    return VSA_OK;
  }
  std::string chosen;
  for (uint16_t i = 0; i < params->usParams; ++i) {
    const VSA_PARAM& param = params->p_params[i];
    if (param.iParamCode != VS_IP_INITDIRECTORY || param.uiValue == 0) {
      continue;
    }
    if (param.iValueType != VSA_TYPE_STRING) {
      QFTrcLog(QF_TRC_ERROR, "VsaInit(): INITDIRECTORY has value type %d instead of %d", param.iValueType,
               VSA_TYPE_STRING);
      return VSA_E_INVALID_PARAM;
    }
    if (param.uiLength == 0) {
      continue;
    }
    const std::string raw(param.pszValue, strnlen(param.pszValue, param.uiLength));
    std::string dir = Trim(raw);
    if (dir.empty()) {
      QFTrcLog(QF_TRC_ERROR, "VsaInit(): Empty Base Directory in INITDIRECTORY: %s", raw.c_str());
      return VSA_E_INVALID_PARAM;
    }
    if (dir.size() > VSA_BASEDIR_MAX) {
      QFTrcLog(QF_TRC_ERROR, "VsaInit(): Base Directory in INITDIRECTORY longer than %d characters",
               static_cast<int>(VSA_BASEDIR_MAX));
      return VSA_E_INVALID_PARAM;
    }
    chosen = std::move(dir);
  }
  if (!chosen.empty()) {
    SetBaseDir(chosen);
    QFTrcLog(QF_TRC_INFO, "VsaInit(): Got Base Directory from INITDIRECTORY from API: %s", chosen.c_str());
  }
  return VSA_OK;
}

// Holds vsa-core loaded for one forwarded call: shared ownership of its lifetime, loading it
// first when `load` is set. False when it is not (or could not be) loaded.
bool HoldCore(std::shared_lock<std::shared_mutex>& hold, bool load) {
  AdapterState& s = State();
  hold = std::shared_lock(s.coreLifetime);
  while (!s.core.loaded()) {
    if (!load) {
      return false;
    }
    hold.unlock();
    {
      std::unique_lock exclusive(s.coreLifetime);
      if (!s.core.loaded() && VsaLoadLibSGQ() != 0) {
        return false;
      }
    }
    hold.lock();
  }
  return true;
}

// Unloads vsa-core after a call when `stillWanted` says so once no other call is inside it.
template <typename Predicate>
void UnloadCoreIf(std::shared_lock<std::shared_mutex>& hold, Predicate stillWanted) {
  AdapterState& s = State();
  hold.unlock();
  std::unique_lock exclusive(s.coreLifetime);
  if (s.core.loaded() && stillWanted()) {
    VsaUnloadLibSGQ();
  }
}

int Startup() {
  AdapterState& s = State();
  // The file-creation mask of the host process is left alone: it would change the modes of
  // every file the SAP host creates; files shared between users get their modes where created.

  // A repeated start reuses the block: it may be in use by a loaded vsa-core.
  if (!s.block) {
    s.block = static_cast<VsaGlobals*>(calloc(1, sizeof(VsaGlobals)));
    if (!s.block) {
      fprintf(stderr, "VsaStartup(): Failed to allocate globals struct\n");
      return VSA_E_NO_MEMORY;
    }
  }
  {
    std::unique_lock exclusive(s.coreLifetime);
    if (!s.core.loaded()) {
      s.core.clear();
    }
  }

  char errorText[1024] = {};
  HlpGetVsaLibDir(errorText);
  SetBaseDir(std::string(gBaseDir, strnlen(gBaseDir, sizeof(gBaseDir))));

  VsaTraceInit();
  QFTrcLog(QF_TRC_NOTICE, "******************************************");
  QFTrcLog(QF_TRC_INFO, "VsaStartup() called, version %d.%d.%d.%d with PID %d", kVersion[0], kVersion[1],
           kVersion[2], kVersion[3], static_cast<int>(getpid()));
  if (const char* line = EngineLine(s.globals.gEngine)) {
    QFTrcLog(QF_TRC_INFO, "%s", line);
  }

  if (s.globals.gbStarted) {
    QFTrcLog(QF_TRC_DEBUG, "VsaFreeConfigFileParams(): freeing memory allocated for config file parameters");
  }
  VsaFreeConfigFileParams();
  VsaReadConfigFile();

  s.globals.gbStarted = 1;
  return VSA_OK;
}

int Init(VSA_CALLBACK* p_callback, VSA_INITPARAMS* p_initparams, VSA_INIT** pp_init) {
  AdapterState& s = State();
  QFTrcLog(QF_TRC_DEBUG, "VsaInit(): Entering");
  // Without VsaStartup there is no state block to hand to vsa-core.
  if (!s.globals.gbStarted || !s.block) {
    QFTrcLog(QF_TRC_ERROR, "VsaInit(): VsaStartup() has not been called");
    return VSA_E_NOT_INITIALISED;
  }
  if (p_initparams) {
    QFTrcLog(QF_TRC_DEBUG, "VsaInit(): Got %d parameters", p_initparams->usParams);
    if (int rc = TakeInitDirectory(p_initparams); rc != VSA_OK) {
      return rc;
    }
  }

  std::shared_lock<std::shared_mutex> hold;
  if (!HoldCore(hold, true)) {
    const std::string cause = VsaLoadFailure();
    QFTrcLog(QF_TRC_ERROR, "VsaInit(): Loading the VSA library failed: %s", cause.c_str());
    if (pp_init) {
      *pp_init = VsaFailureRecord(cause);
    }
    return VSA_E_LOAD_FAILED;
  }
  StoreGlobals();
  QFTrcLog(QF_TRC_DEBUG, "VsaInit(): Stored globals");
  int rc = s.core.init(p_callback, p_initparams, pp_init, s.block);
  ReadGlobals();
  QFTrcLog(QF_TRC_DEBUG, "VsaInit(): Read globals");

  if (rc == VSA_E_HANA_DB) {
    QFTrcLog(QF_TRC_INFO, "VsaInit(): Running in HANA-DB - aparently");
    UnloadCoreIf(hold, [] { return true; });
  }
  QFTrcLog(QF_TRC_INFO, "VsaInit() returns %d, gRefCounter = %d", rc, static_cast<int>(s.globals.gRefCounter));
  return rc;
}

int Scan(VSA_INIT* p_init, VSA_CALLBACK* p_callback, VSA_SCANPARAM* p_scanparam, VSA_OPTPARAMS* p_optparams,
         VSA_SCANINFO** pp_scinfo) {
  AdapterState& s = State();
  std::shared_lock<std::shared_mutex> hold;
  if (!HoldCore(hold, false)) {
    return VSA_E_NOT_INITIALISED;
  }
  StoreGlobals();
  int rc = s.core.scan(p_init, p_callback, p_scanparam, p_optparams, pp_scinfo, s.block);
  ReadGlobals();
  return rc;
}

int ReleaseScan(VSA_SCANINFO** pp_scinfo) {
  AdapterState& s = State();
  QFTrcLog(QF_TRC_DEBUG, "VsaReleaseScan() called");
  int rc = VSA_E_NOT_INITIALISED;
  std::shared_lock<std::shared_mutex> hold;
  if (HoldCore(hold, false)) {
    StoreGlobals();
    rc = s.core.releaseScan(pp_scinfo, s.block);
    ReadGlobals();
  }
  QFTrcLog(QF_TRC_DEBUG, "VsaReleaseScan() returning %d", rc);
  return rc;
}

int End(VSA_INIT** pp_init, VSA_CONFIG** pp_config) {
  AdapterState& s = State();
  QFTrcLog(QF_TRC_DEBUG, "VsaEnd(): called: pp_init: %p, pp_config: %p", pp_init ? static_cast<void*>(*pp_init) : nullptr,
           pp_config ? static_cast<void*>(*pp_config) : nullptr);
  StoreGlobals();
  // The record of an initialisation that never reached vsa-core is the adapter's own.
  VsaReleaseFailureRecord(pp_init);

  std::shared_lock<std::shared_mutex> hold;
  if (!HoldCore(hold, false)) {
    QFTrcLog(QF_TRC_ERROR, "VsaEnd(): Called after libqfvsa has been unloaded. Returning OK. Potential Memory Leak");
    if (pp_config && *pp_config) {
      QFTrcLog(QF_TRC_DEBUG, "VsaEnd(): Releasing VSA Configuration struct after unloading of libqfvsa");
      VsaFreeVSA_CONFIG(pp_config);
    }
    return VSA_OK;
  }
  int rc = s.core.end(pp_init, pp_config, s.block);
  ReadGlobals();
  if (!s.globals.gbInit) {
    UnloadCoreIf(hold, [&s] {
      if (s.globals.gbInit) {
        return false;  // another thread initialised in the meantime
      }
      QFTrcLog(QF_TRC_DEBUG, "VsaEnd(): Unloading libqfvsa");
      return true;
    });
  }
  return rc;
}

int Cleanup() {
  AdapterState& s = State();
  int rc = VSA_OK;
  if (!s.globals.gbStarted) {
    rc = VSA_E_NOT_INITIALISED;
  } else if (s.globals.gRefCounter != 0) {
    rc = VSA_E_IN_USE;
  }
  QFTrcLog(QF_TRC_INFO, "VsaCleanup() called, returning %d", rc);
  if (rc != VSA_OK) {
    return rc;
  }

  // A vsa-core left loaded by a failed initialisation is not kept past the end of the adapter.
  {
    std::unique_lock exclusive(s.coreLifetime);
    if (s.core.handle) {
      VsaUnloadLibSGQ();
    }
  }
  QFTrcCloseTrace();
  s.globals.gbStarted = 0;
  if (s.block && s.block->gEPOmutex) {
    QFsem_close(s.block->gEPOmutex);
  }
  {
    // The handle is gone; a later start must not hand it to vsa-core again.
    std::lock_guard lock(s.copyLock);
    if (s.block && s.globals.gEPOmutex == s.block->gEPOmutex) {
      s.globals.gEPOmutex = nullptr;
    }
    free(s.block);
    s.block = nullptr;
  }
  return VSA_OK;
}

}  // namespace

// The exports. No exception reaches the host: each call runs under the net of GuardExport, which
// answers 1 when memory ran out and the call's own failure code for anything else.
int VsaStartup(void) { return qf::GuardExport("VsaStartup", VSA_E_NOT_INITIALISED, [] { return Startup(); }); }

int VsaGetConfig(VSA_CONFIG** pp_config) {
  return qf::GuardExport("VsaGetConfig", VSA_E_INVALID_PARAM, [=] { return qf::adapter::VsaGetConfig(pp_config); });
}

int VsaInit(VSA_CALLBACK* p_callback, VSA_INITPARAMS* p_initparams, VSA_INIT** pp_init) {
  return qf::GuardExport("VsaInit", VSA_E_LOAD_FAILED, [=] { return Init(p_callback, p_initparams, pp_init); });
}

int VsaScan(VSA_INIT* p_init, VSA_CALLBACK* p_callback, VSA_SCANPARAM* p_scanparam, VSA_OPTPARAMS* p_optparams,
            VSA_SCANINFO** pp_scinfo) {
  return qf::GuardExport("VsaScan", VSA_E_SCAN_FAILED,
                         [=] { return Scan(p_init, p_callback, p_scanparam, p_optparams, pp_scinfo); });
}

int VsaReleaseScan(VSA_SCANINFO** pp_scinfo) {
  return qf::GuardExport("VsaReleaseScan", VSA_E_NOT_INITIALISED, [=] { return ReleaseScan(pp_scinfo); });
}

// A failed end keeps the host's records (16, as for a slot in use), so it can end them again.
int VsaEnd(VSA_INIT** pp_init, VSA_CONFIG** pp_config) {
  return qf::GuardExport("VsaEnd", VSA_E_IN_USE, [=] { return End(pp_init, pp_config); });
}

int VsaCleanup(void) { return qf::GuardExport("VsaCleanup", VSA_E_IN_USE, [] { return Cleanup(); }); }
