// The nesting of buffer scans on the host's thread and the limit that bounds it.
#include "scan_depth.h"

namespace {

// Nested scans run on the host's thread, each level one more frame of the buffer scan and of the
// check that found the inner object. Whatever SCANEXTRACT_DEPTH (or the host's option) says,
// hostile input must not be able to nest deeper than this.
constexpr int kNestingHardLimit = 32;

thread_local int tScanDepth = 0;

}  // namespace

VsaScanDepthGuard::VsaScanDepthGuard() { ++tScanDepth; }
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
