// Mapping of the worker's scan reply (a record from another process) to the buffer scan's result.
#pragma once

#include <cstdint>
#include <string>

#include "runtime/wire.h"
#include "vsa/nwvsi.h"

// Returns 0, -2 (a finding: virus entry added, outcome 1), or the positive NW-VSI code of a worker
// error (message: the reply's text); 1 when the virus entry cannot be allocated. reply->rc is left
// as the outcome code.
int VsaMapScanReply(const VSA_SCANPARAM* scanParam, VSA_SCANINFO* scanInfo, const char* objectName, int32_t contentCode,
                    SeaReply* reply, std::string* message);
