// Loading vsa-core from the base directory and resolving its four exports; unloading it again.
// Callers hold the state's coreLifetime lock exclusively.
#pragma once

#include <string>

#include "vsa/nwvsi.h"

namespace qf::adapter {

// Opens "<base>/vsa-core.so" and resolves QFVsaInit, QFVsaScan, QFVsaReleaseScan and QFVsaEnd.
// 0 on success; -1 with the loader's text in the trace, the library closed and nothing kept.
int VsaLoadLibSGQ();

// Why the last VsaLoadLibSGQ failed, for the host: "Base directory \"/x\" does not exist",
// "Cannot load /x/vsa-core.so: <loader's text>".
std::string VsaLoadFailure();

// A VSA_INIT that carries `text` as its error (iErrorRC 1) for a VsaInit that could not reach
// vsa-core, or nullptr without memory. The adapter keeps track of it: VsaReleaseFailureRecord
// frees it.
VSA_INIT* VsaFailureRecord(const std::string& text);
// Frees *pp_init and sets it to nullptr when it is a record of VsaFailureRecord; false otherwise.
bool VsaReleaseFailureRecord(VSA_INIT** pp_init);

// Closes vsa-core and clears the handle and the entry points. Always 0.
int VsaUnloadLibSGQ();

}  // namespace qf::adapter
