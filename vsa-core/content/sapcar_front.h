// SAPCAR archives: unpacked by our own reader, each member scanned through the buffer scan as an
// object of its own. The archive itself is never sent to the engine.
#pragma once

#include <string>

#include "runtime/wire.h"
#include "vsa/nwvsi.h"
#include "vsa/scan_buffer.h"

// Takes the buffer scan's arguments for the archive (its bytes, length and name from the scan
// parameters) and returns the archive's NW-VSI result; the extension buffer and the recursive
// flag are not used, the rest is handed on to the members' scans.
int HandleSAPCAR(int slot, VSA_SCANPARAM* scanParam, VSA_SCANINFO* scanInfo, VsaScanOptions* options, char* extension,
                 std::string* message, SeaRequest* request, SeaReply* reply, bool recursive);
