// An engine library that lacks one of its three functions (chosen at build time): what the
// worker finds when a damaged or foreign library sits in the engine folder.
#include "mscan64a/av_engine.h"

#define EXPORT extern "C" __attribute__((visibility("default")))

#ifndef WITHOUT_AVInitialise
EXPORT uint16_t AVInitialise(const AV_PARAMLIST*, AV_INITRESULT*) { return AV_STATUS_ENGINE; }
#endif
#ifndef WITHOUT_AVScanObject
EXPORT uint16_t AVScanObject(uint64_t, const AV_PARAMLIST*, uint64_t) { return AV_STATUS_ENGINE; }
#endif
#ifndef WITHOUT_AVClose
EXPORT uint16_t AVClose(uint64_t) { return AV_OK; }
#endif
