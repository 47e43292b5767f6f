// What every scan reports on its way out: the error record of a failed scan with its alert, the
// summary trace line, and the blocked-file alert. (Scan log, ePO records and quarantine of one
// scan belong here as well.)
#pragma once

#include <cstdint>
#include <string>

#include "vsa/nwvsi.h"

struct VsaScanOutcome {
  const char* objectName;  // "empty_filename" when the host gave none
  uint32_t callerTag;
  int result;  // the NW-VSI result
  const std::string* errorText;
  VSA_SCANINFO* scanInfo;  // NULL when the scan ended before it existed
  uint64_t slot;
  bool failedOpen;
};

void VsaReportScan(const VsaScanOutcome& outcome);
