// The marker by which HandleSAPCAR has an archive it could not list completely scanned by the
// engine as a whole. Kept apart from HandleSAPCAR so the buffer scan can ask about it without
// linking the SAPCAR front.
#include <cstdint>

#include "content/sapcar_front.h"
#include "content/sapcar_whole.h"

namespace {
thread_local const uint8_t* tWholeData = nullptr;
thread_local uint64_t tWholeLength = 0;
}  // namespace

bool SapcarScanningWhole(const uint8_t* data, uint64_t length) {
  return tWholeData != nullptr && data == tWholeData && length == tWholeLength;
}

SapcarWholeScan::SapcarWholeScan(const uint8_t* data, uint64_t length)
    : previousData_(tWholeData), previousLength_(tWholeLength) {
  tWholeData = data;
  tWholeLength = length;
}

SapcarWholeScan::~SapcarWholeScan() {
  tWholeData = previousData_;
  tWholeLength = previousLength_;
}
