// Format recognisers that decide whether a deeper look is worth it; here the base64 test that
// lets the buffer scan decode a whole object.
#pragma once

#include <cstdint>

// 1 when the object may be base64 text, 0 when it is not.
int is_base64(const uint8_t* data, uint64_t length);
