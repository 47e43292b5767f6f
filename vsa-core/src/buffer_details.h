// MIME detection of one object: its MIME type, encoding and free-text description from libmagic
// (or the sniffer in secure mode), corrected by the exception rules and the translation table,
// and the extension of its name.
#pragma once

#include <cstddef>
#include <cstdint>

#include "vsa/nwvsi.h"

// Size of the MIME type, description, encoding and text buffers (at most 1023 characters).
inline constexpr size_t VSA_DETAILS_SIZE = 1024;

// Fills the caller's buffers (extension VSA_EXTENSION_SIZE bytes, the others VSA_DETAILS_SIZE)
// for the object in the 1-based engine slot. 0, or 13 when no MIME type could be determined
// (the MIME type stays empty). All libmagic calls run under gMagicCS. The extension comes from
// `extensionName` when one is given, else from the object name.
int GetBufferDetails(int slot, const uint8_t* data, uint64_t length, const char* objectName, char* extension,
                     char* description, char* mimeType, char* encoding, char* text, VSA_SCANINFO* scanInfo,
                     const char* extensionName = nullptr);

// The extension of the name: from its last "." to the end, the dot included, at most 126
// characters, lower case, a closing double quote dropped. 0, or -1 (extension left empty) when
// the name has no "." or only a leading one.
int VsaGetFileExtension(const char* objectName, char* extension);
