// The state block that vsa-adapter owns and passes as the last argument of every vsa-core export,
// and the types of those exports. vsa-core copies the block into its own globals on entry and
// back on every way out, so it can be unloaded and loaded again without losing the process's
// state; everything in the block is therefore plain data that outlives an unload of vsa-core.
#pragma once

#include <cstddef>
#include <cstdint>

#include "runtime/semaphore.h"
#include "vsa/nwvsi.h"

// Engine numbers held in gEngine and carried by the configuration hash.
enum VsaEngineId : int32_t {
  VSA_ENGINE_NONE = 0,
  VSA_ENGINE_DUMMY = 1,
  VSA_ENGINE_ICAP = 2,
  VSA_ENGINE_SOPHOS = 3,
  VSA_ENGINE_MCAFEE = 4,
  VSA_ENGINE_CLAMAV = 5,
};

// Longest base directory (and path built from it) either library accepts, without the NUL.
inline constexpr size_t VSA_BASEDIR_MAX = 259;

struct VsaGlobals {
  int32_t gbInit;                // vsa-core has a live initialisation (0 or 1)
  int32_t gbStarted;             // VsaStartup has run (0 or 1)
  int64_t gRefCounter;           // live initialisations (engine slots) in this process
  char gBaseDir[272];            // base directory
  int32_t gEngine;               // VsaEngineId
  int32_t gLegacyMode;           // 1 on
  char gStartupMutexName[264];   // name of the start-up semaphore
  QFSem gSEAmutex;               // worker-ready semaphore
  QFSem gScanLogMutex;           // scan-log semaphore
  QFSem gEPOmutex;               // ePO-log semaphore
  char gSID[260];                // SAP system id (or host name)
};

static_assert(offsetof(VsaGlobals, gbStarted) == 4);
static_assert(offsetof(VsaGlobals, gRefCounter) == 8);
static_assert(offsetof(VsaGlobals, gBaseDir) == 16);
static_assert(offsetof(VsaGlobals, gEngine) == 288);
static_assert(offsetof(VsaGlobals, gLegacyMode) == 292);
static_assert(offsetof(VsaGlobals, gStartupMutexName) == 296);
static_assert(offsetof(VsaGlobals, gSEAmutex) == 560);
static_assert(offsetof(VsaGlobals, gScanLogMutex) == 568);
static_assert(offsetof(VsaGlobals, gEPOmutex) == 576);
static_assert(offsetof(VsaGlobals, gSID) == 584);
static_assert(sizeof(VsaGlobals) == 848);
static_assert(sizeof(QFSem) == sizeof(void*), "semaphore handles must be plain pointers");

// The four exports of vsa-core, resolved by name by the adapter.
typedef int (*QFVsaInitFn)(VSA_CALLBACK* p_callback, VSA_INITPARAMS* p_initparams, VSA_INIT** pp_init,
                           VsaGlobals* p_globals);
typedef int (*QFVsaScanFn)(VSA_INIT* p_init, VSA_CALLBACK* p_callback, VSA_SCANPARAM* p_scanparam,
                           VSA_OPTPARAMS* p_optparams, VSA_SCANINFO** pp_scinfo, VsaGlobals* p_globals);
typedef int (*QFVsaReleaseScanFn)(VSA_SCANINFO** pp_scinfo, VsaGlobals* p_globals);
typedef int (*QFVsaEndFn)(VSA_INIT** pp_init, VSA_CONFIG** pp_config, VsaGlobals* p_globals);

inline constexpr char QFVSA_INIT_SYMBOL[] = "QFVsaInit";
inline constexpr char QFVSA_SCAN_SYMBOL[] = "QFVsaScan";
inline constexpr char QFVSA_RELEASESCAN_SYMBOL[] = "QFVsaReleaseScan";
inline constexpr char QFVSA_END_SYMBOL[] = "QFVsaEnd";

// Declarations for the library that defines the exports (vsa-core): the definitions are checked
// against these, and the attribute keeps them visible in a library built with hidden visibility.
#define QF_VSA_EXPORT extern "C" __attribute__((visibility("default")))

QF_VSA_EXPORT int QFVsaInit(VSA_CALLBACK* p_callback, VSA_INITPARAMS* p_initparams, VSA_INIT** pp_init,
                            VsaGlobals* p_globals);
QF_VSA_EXPORT int QFVsaScan(VSA_INIT* p_init, VSA_CALLBACK* p_callback, VSA_SCANPARAM* p_scanparam,
                            VSA_OPTPARAMS* p_optparams, VSA_SCANINFO** pp_scinfo, VsaGlobals* p_globals);
QF_VSA_EXPORT int QFVsaReleaseScan(VSA_SCANINFO** pp_scinfo, VsaGlobals* p_globals);
QF_VSA_EXPORT int QFVsaEnd(VSA_INIT** pp_init, VSA_CONFIG** pp_config, VsaGlobals* p_globals);
