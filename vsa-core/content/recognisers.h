// Format recognisers that decide whether a deeper look is worth it; here the base64 test that
// lets the buffer scan decode a whole object.
#pragma once

#include <cstdint>

// 1 when the object may be base64 text, 0 when it is not.
int is_base64(const uint8_t* data, uint64_t length);

// 1 when the object is a BAI bank statement (five or more lines that begin with a record code
// and end with "/"), 0 not, -1 no memory.
int IsBAI(const uint8_t* data, uint64_t length);
