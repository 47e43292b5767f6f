// ZIP archives looked at in place: the compression-ratio test against ZIP bombs, whose member
// count also lengthens the engine time-out.
#pragma once

#include <cstdint>

// 1 bomb, 0 no bomb, -1 not a ZIP archive. `entryCount` receives the number of members when the
// archive's global information can be read (and is left alone otherwise).
int CheckForZIPbomb(const uint8_t* data, uint64_t length, uint64_t* entryCount);

// 1 when a member name contains `text` (without regard to case), 0 when none does, -1 when the
// data is no ZIP archive.
int ZpsSearchZipBufferForPattern(const uint8_t* data, uint64_t length, const char* text);
// > 0 when a member is encrypted, 0 when none is, -1 when the data is no ZIP archive.
int ZpsSearchZipBufferForEncrypted(const uint8_t* data, uint64_t length);
