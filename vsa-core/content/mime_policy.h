// The table-driven content policy on MIME type and extension: the allow and block lists of the
// scan options, the content code that every content and virus entry carries, and the archive
// MIME types that lengthen the engine time-out. The buffer scan calls all of them.
#pragma once

#include <cstdint>

#include "vsa/nwvsi.h"
#include "vsa/scan_buffer.h"

// Size of the text buffer MimeFilter writes its reason into.
inline constexpr size_t MIME_FILTER_TEXT_SIZE = 1024;

// Applies the extension and MIME lists of the scan options. 0 pass, -6 block (the reason is in
// `text`, MIME_FILTER_TEXT_SIZE bytes), 13 list error: the lists could not be applied, and the
// buffer scan fails the object ("Failed to apply the MIME and extension lists", FAIL_OPEN
// decides) rather than letting it pass unfiltered.
int MimeFilter(VSA_SCANINFO* scanInfo, VsaScanOptions* options, uint64_t length, const char* extension,
               const char* mimeType, char* text);

// 1 when `value` matches an item of the list (its first `length` bytes; items separated by blanks
// and ";", wildcards "*" and "?", case folded), 0 when none does, -1 when no working copy fits.
int VsaFindWildInList(const char* list, int length, const char* value);

// The content code of a MIME type (exact comparison); 500 for a type the table does not hold.
int32_t VsaMimeResultCode(const char* mimeType);

// Content code of a SAPCAR archive; set by the buffer scan, not in the table.
inline constexpr int32_t VSA_CONTENT_SAPCAR = 601;

// True when the MIME type contains one of the archive MIME types (case folded).
bool VsaIsArchiveMimeType(const char* mimeType);
