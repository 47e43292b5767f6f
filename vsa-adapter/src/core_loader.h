// Loading vsa-core from the base directory and resolving its four exports; unloading it again.
// Callers hold the state's coreLifetime lock exclusively.
#pragma once

namespace qf::adapter {

// Opens "<base>/vsa-core.so" and resolves QFVsaInit, QFVsaScan, QFVsaReleaseScan and QFVsaEnd.
// 0 on success; -1 with the loader's text in the trace, the library closed and nothing kept.
int VsaLoadLibSGQ();

// Closes vsa-core and clears the handle and the entry points. Always 0.
int VsaUnloadLibSGQ();

}  // namespace qf::adapter
