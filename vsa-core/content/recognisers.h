// Format recognisers that decide whether a deeper look is worth it: the base64 test that lets the
// buffer scan decode a whole object, and the bank-statement (BAI, French CFONB, SWIFT MT940) and
// KEYENCE marking-file tests that the MIME exception rules use to name formats libmagic does not
// know.
#pragma once

#include <cstdint>

// 1 when the object may be base64 text, 0 when it is not.
int is_base64(const uint8_t* data, uint64_t length);

// 1 when at least five lines start with a BAI record code ("01," "02," "03," "98," "99,") and end
// with "/", 0 otherwise (a zero byte ends the text). -1 is kept for a failure to look, which this
// implementation does not have.
int IsBAI(const uint8_t* data, uint64_t length);
// 1 when every pattern of the format occurs in the object, 0 otherwise. With `utf16` set the
// patterns are compared against every second byte (16-bit text, either byte order).
int IsCFONB(const uint8_t* data, uint64_t length, int utf16);
int IsMT940(const uint8_t* data, uint64_t length, int utf16);
// 1 when the object is a KEYENCE Marking Builder file (.MHL or .MHA); the MIME type and
// description (1024-byte buffers) are then rewritten. 0 otherwise, buffers unchanged.
int IsKeyenceFile(const uint8_t* data, uint64_t length, char* mimeType, char* description);
