// How deep buffer scans nest on the calling thread: every object found inside another is scanned by
// a nested call of the buffer scan on the host's thread, and the extraction depth bounds how deep.
#pragma once

#include "vsa/scan_buffer.h"

// Counts one more buffer scan on this thread for as long as it lives.
class VsaScanDepthGuard {
 public:
  VsaScanDepthGuard();
  ~VsaScanDepthGuard();
  VsaScanDepthGuard(const VsaScanDepthGuard&) = delete;
  VsaScanDepthGuard& operator=(const VsaScanDepthGuard&) = delete;
};

// The buffer scans running on this thread now: 1 inside a top-level scan, 0 outside any.
int VsaScanDepth();

// The extraction depth that holds for the scan options: SCANEXTRACT_DEPTH or the host's option,
// never beyond the hard limit that protects the host's stack.
int VsaExtractionDepth(const VsaScanOptions* options);
