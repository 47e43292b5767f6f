// The net under every function a host calls (the NW-VSI exports of vsa-adapter and vsa-core): a
// C++ exception that reached the SAP work process would end it, and with it every user it serves.
// What gets this far is traced at level 3 with the call's name and becomes a result: 1
// (VSA_E_NO_MEMORY) when an allocation failed, the call's own failure code otherwise.
#pragma once

#include <exception>
#include <new>

#include "runtime/log.h"

namespace qf {

// The result of a call that ran out of memory (VSA_E_NO_MEMORY).
inline constexpr int kNoMemoryResult = 1;

// The result of the exception being handled, called inside a catch block: std::bad_alloc gives
// 1, any other exception `failure`; either is traced at level 3 with `call` ("VsaScan").
inline int ResultOfCaught(const char* call, int failure) noexcept {
  try {
    throw;
  } catch (const std::bad_alloc& e) {
    QFTrcLog(QF_TRC_ERROR, "%s(): Out of memory (%s) - returning %d", call, e.what(), kNoMemoryResult);
    return kNoMemoryResult;
  } catch (const std::exception& e) {
    QFTrcLog(QF_TRC_ERROR, "%s(): Unexpected exception (%s) - returning %d", call, e.what(), failure);
  } catch (...) {
    QFTrcLog(QF_TRC_ERROR, "%s(): Unexpected exception of unknown type - returning %d", call, failure);
  }
  return failure;
}

// Runs `body`, which returns the call's result; no exception leaves it (ResultOfCaught).
template <typename Body>
int GuardExport(const char* call, int failure, Body&& body) noexcept {
  try {
    return body();
  } catch (...) {
    return ResultOfCaught(call, failure);
  }
}

// Runs `step`, a part of a call whose failure must not change the call's result (a trace line,
// the scan log, a quarantine copy, an alert): an exception is traced at level 3 with `what` and
// goes no further. True when the step ran to its end.
template <typename Step>
bool RunBestEffort(const char* what, Step&& step) noexcept {
  try {
    step();
    return true;
  } catch (const std::exception& e) {
    QFTrcLog(QF_TRC_ERROR, "%s: failed (%s); the result stands", what, e.what());
  } catch (...) {
    QFTrcLog(QF_TRC_ERROR, "%s: failed (unknown exception); the result stands", what);
  }
  return false;
}

}  // namespace qf
