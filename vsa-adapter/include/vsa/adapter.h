// The seven NW-VSI functions that vsa-adapter.so exports to the SAP host, and the pointer types
// a host uses after resolving them by name. Everything else in the library is hidden.
#pragma once

#include "vsa/nwvsi.h"

#define QF_NWVSI_EXPORT extern "C" __attribute__((visibility("default")))

QF_NWVSI_EXPORT int VsaStartup(void);
QF_NWVSI_EXPORT int VsaGetConfig(VSA_CONFIG** pp_config);
QF_NWVSI_EXPORT int VsaInit(VSA_CALLBACK* p_callback, VSA_INITPARAMS* p_initparams, VSA_INIT** pp_init);
QF_NWVSI_EXPORT int VsaScan(VSA_INIT* p_init, VSA_CALLBACK* p_callback, VSA_SCANPARAM* p_scanparam,
                            VSA_OPTPARAMS* p_optparams, VSA_SCANINFO** pp_scinfo);
QF_NWVSI_EXPORT int VsaReleaseScan(VSA_SCANINFO** pp_scinfo);
QF_NWVSI_EXPORT int VsaEnd(VSA_INIT** pp_init, VSA_CONFIG** pp_config);
QF_NWVSI_EXPORT int VsaCleanup(void);

typedef int (*VsaStartupFn)(void);
typedef int (*VsaGetConfigFn)(VSA_CONFIG** pp_config);
typedef int (*VsaInitFn)(VSA_CALLBACK* p_callback, VSA_INITPARAMS* p_initparams, VSA_INIT** pp_init);
typedef int (*VsaScanFn)(VSA_INIT* p_init, VSA_CALLBACK* p_callback, VSA_SCANPARAM* p_scanparam,
                         VSA_OPTPARAMS* p_optparams, VSA_SCANINFO** pp_scinfo);
typedef int (*VsaReleaseScanFn)(VSA_SCANINFO** pp_scinfo);
typedef int (*VsaEndFn)(VSA_INIT** pp_init, VSA_CONFIG** pp_config);
typedef int (*VsaCleanupFn)(void);

// The export names, in the order a host calls them.
inline constexpr const char* kNwVsiExports[] = {"VsaStartup", "VsaGetConfig", "VsaInit",   "VsaScan",
                                                "VsaReleaseScan", "VsaEnd",   "VsaCleanup"};
