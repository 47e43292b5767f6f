// The nesting of buffer scans on the host's thread and the limit that bounds it.
#include "scan_depth.h"

namespace {

// Nested scans run on the host's thread, each level one more frame of the buffer scan and of the
// check that found the inner object. Whatever SCANEXTRACT_DEPTH (or the host's option) says,
// hostile input must not be able to nest deeper than this.
constexpr int kNestingHardLimit = 32;

thread_local int tScanDepth = 0;
// The objects found inside others that the scan running on this thread has looked into, and
// whether one more was met.
thread_local int tNestedObjects = 0;
thread_local bool tNestedLimitReached = false;

}  // namespace

VsaScanDepthGuard::VsaScanDepthGuard() {
  if (tScanDepth++ == 0) {
    tNestedObjects = 0;
    tNestedLimitReached = false;
  }
}
VsaScanDepthGuard::~VsaScanDepthGuard() { --tScanDepth; }

int VsaScanDepth() { return tScanDepth; }

int VsaExtractionDepth(const VsaScanOptions* options) {
  const int configured = options->extractDepth;
  return configured < 0 || configured > kNestingHardLimit ? kNestingHardLimit : configured;
}

bool VsaNestedScanWithinDepth(const VsaScanOptions* options) {
  // An object found now would be scanned one level below the scans running on this thread.
  return VsaScanDepth() <= VsaExtractionDepth(options);
}

bool VsaCountNestedObject() {
  if (tScanDepth == 0) return true;
  if (tNestedLimitReached || tNestedObjects >= VSA_NESTED_OBJECT_LIMIT) {
    tNestedLimitReached = true;
    return false;
  }
  ++tNestedObjects;
  return true;
}

bool VsaNestedObjectLimitReached() { return tScanDepth > 0 && tNestedLimitReached; }
