// SAPCAR archives: unpacked by our own reader, each member scanned through the buffer scan as an
// object of its own. The archive itself is never sent to the engine.
#pragma once

#include <string>

#include "runtime/wire.h"
#include "sapcar/lzc_state.h"
#include "vsa/nwvsi.h"
#include "vsa/scan_buffer.h"

// Takes the buffer scan's arguments for the archive (its bytes, length and name from the scan
// parameters) and returns the archive's NW-VSI result; the extension buffer and the recursive
// flag are not used, the rest is handed on to the members' scans.
int HandleSAPCAR(int slot, VSA_SCANPARAM* scanParam, VSA_SCANINFO* scanInfo, VsaScanOptions* options, char* extension,
                 std::string* message, SeaRequest* request, SeaReply* reply, bool recursive);

// True while HandleSAPCAR has the archive at `data` scanned as a whole object (its members could
// not all be listed): the buffer scan then sends those bytes to the engine instead of handing
// them back to HandleSAPCAR. Per thread, like the scans themselves.
bool SapcarScanningWhole(const uint8_t* data, uint64_t length);

// Largest member HandleSAPCAR unpacks into memory whatever MAXSIZE_KB says; a member declared
// larger is refused as the size limit refuses objects.
inline constexpr uint64_t SAPCAR_MEMBER_HARD_LIMIT = 2ull << 30;
// A member whose declared size is more than this many times its packed blocks is refused as a
// bomb: the limit of the ZIP-bomb test, which neither stored blocks nor LZH streams (deflate's
// coding) can honestly exceed.
inline constexpr uint64_t SAPCAR_RATIO_LIMIT = 1032;
// The same limit for a member with LZC blocks: LZC's own largest expansion, far above deflate's
// (a few MiB of one repeated byte already pack above 1032).
inline constexpr uint64_t SAPCAR_LZC_RATIO_LIMIT = SAP_LZC_LARGEST_EXPANSION;
