// Exception rules that correct what libmagic detected, for formats it names wrongly or too
// vaguely.
#pragma once

#include <cstdint>

#include "vsa/nwvsi.h"

// -1 when the MIME type (and perhaps the description) was corrected in place (1024-byte buffers),
// 0 when not. The scan information is not used.
int MimeExBuffer(const char* objectName, const uint8_t* data, uint64_t length, const char* extension, char* mimeType,
                 char* description, VSA_SCANINFO* scanInfo, int longMimeTypes);
