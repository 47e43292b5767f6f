// How deep buffer scans nest on the calling thread: every object found inside another is scanned by
// a nested call of the buffer scan on the host's thread, and the extraction depth bounds how deep;
// how many objects found inside others one scan has looked into, which VSA_NESTED_OBJECT_LIMIT bounds.
#pragma once

#include "vsa/scan_buffer.h"

// Counts one more buffer scan on this thread for as long as it lives. The first on a thread begins
// a scan of its own: no nested object counted yet.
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

// The most objects found inside others (decoded payloads, data URLs, srcdoc documents) that one scan
// looks into, the member limit the engine applies to one object: the next one ends the scan's walks
// at once, and the object is refused as beyond the reading limits.
inline constexpr int VSA_NESTED_OBJECT_LIMIT = 10000;

// Counts one more nested object of the scan running on this thread: true while the scan holds no
// more than VSA_NESTED_OBJECT_LIMIT, false from the one after (the scan has then reached the limit).
// Outside any buffer scan nothing is counted.
bool VsaCountNestedObject();

// Whether the scan running on this thread has met a nested object beyond VSA_NESTED_OBJECT_LIMIT.
bool VsaNestedObjectLimitReached();
