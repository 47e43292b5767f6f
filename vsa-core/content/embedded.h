// Objects carried inside others in encoded form (a base64 file, a uuencoded block, data URLs in
// markup): decoded and scanned as objects of their own through the buffer scan. A nested block
// leaves its reason in the scan options' blocking reason.
#pragma once

#include <cstdint>

#include "vsa/scan_buffer.h"

// The nested scan's result: 0 clean, -6, -3 or -2 blocked, or an error code; 14 when decoding
// yields no byte; 1 when memory runs out.
int scan_base64(int slot, const uint8_t* data, uint64_t length, VsaScanOptions* options, const char* mimeType,
                const char* description);
// The same for a uuencoded block; 14 when it cannot be decoded.
int scan_uuencoded(int slot, const uint8_t* data, uint64_t length, VsaScanOptions* options, const char* mimeType,
                   const char* description);
// 0 nothing blocked; the first nested result that is neither 0 nor 14; 1 on a scanner error; -1
// when the tag buffer cannot be allocated.
int findDataURL(int slot, const uint8_t* data, uint64_t length, VsaScanOptions* options);
