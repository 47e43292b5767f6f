// What every scan reports on its way out, in the order the host and the operators see it: the
// error record of a failed scan with its alert, the summary trace line, the scan-log line with
// its ePO record and the quarantine of a blocked or failed object, and the blocked-file alert.
#pragma once

#include <cstdint>
#include <string>

#include "vsa/nwvsi.h"
#include "vsa/scan_buffer.h"

struct VsaScanOutcome {
  const char* objectName;  // "empty_filename" when the host gave none
  uint32_t callerTag;
  int result;  // the NW-VSI result
  const std::string* errorText;
  VSA_SCANINFO* scanInfo;  // NULL when the scan ended before it existed
  uint64_t slot;
  bool failedOpen;
  const VsaScanOptions* options;  // scan-log path and size limit; NULL before they were filled
  const VSA_SCANPARAM* object;    // the host's record of the object (quarantine); may be NULL
  // A file object's bytes as the scan read them (a quarantine writes these instead of reading the
  // file again); NULL when the file was not read.
  const uint8_t* fileBytes = nullptr;
  uint64_t fileLength = 0;
  bool fileTooLarge = false;  // the file was larger than a file object may be, and not read
};

void VsaReportScan(const VsaScanOutcome& outcome);
