// The test switches of SAVI.so. They exist only in the library the tests build for themselves
// (QF_STANDIN_TEST_SWITCHES, testbin/switchable/SAVI.so, never installed); the library that is
// installed carries none, so nothing in a host's environment can make it answer otherwise.
// Read once from the environment:
//   QF_SAVI_FAULTS  "<call>=<HRESULT>[@<n>],..." makes a call answer the status instead of doing
//                   its work, on every call or only on its n-th call (counted from 1). Calls are
//                   named by their function: DllGetClassObject, CreateInstance, InitializeEngine,
//                   SetConfigValue or SetConfigValue.<option>, GetVirusEngineInfo, IdeReset,
//                   SweepBuffer, DisinfectBuffer, ResultsReset, ResultsNext, IsDisinfectable,
//                   GetVirusType, GetVirusName, GetLocation.
//   QF_SAVI_LOG     a file to which the library appends a line for every setting it is given and
//                   every buffer it sweeps or disinfects.
#pragma once

#include <string>
#include <string_view>

#include "savi/savi.h"

namespace savi {

#ifdef QF_STANDIN_TEST_SWITCHES
// The status forced on this call of `call`, if any; counts the call.
bool ForcedStatus(std::string_view call, SaviHResult* status);

// Appends a line to the QF_SAVI_LOG file when one is named.
void LogCall(const std::string& line);
#else
inline bool ForcedStatus(std::string_view, SaviHResult*) { return false; }
inline void LogCall(const std::string&) {}
#endif

}  // namespace savi
