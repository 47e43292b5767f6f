// The base64 codec of RFC 4648 (standard alphabet, "=" padding) over caller-owned buffers. Kept
// for the recognisers' family; the payload scanner has a decoder of its own.
#pragma once

#include <cstddef>
#include <cstdint>

// Encodes the first `count` (1 to 3) bytes of `in` as four characters, "=" padded.
void Base64EncodeBlock(const uint8_t* in, size_t count, char out[4]);
// Encodes `length` bytes into `out` (capacity `capacity`, which must be at least
// 4 * ceil(length / 3) + 1), terminated. 1 done, 0 when the capacity is too small.
int Base64Encode(const uint8_t* in, size_t length, char* out, size_t capacity);
// The value (0 to 63) of an alphabet character, -1 for any other byte.
int Base64CharValue(uint8_t c);
// Decodes four characters into up to three bytes: the number of bytes (each trailing "=" removes
// one), 0 when a character is neither of the alphabet nor trailing padding.
int Base64DecodeBlock(const char in[4], uint8_t out[3]);
// Decodes text (bytes that are neither alphabet nor "=" are skipped) block by block until a block
// yields fewer than three bytes. The number of bytes written, or -1 when `capacity` is too small.
int64_t Base64Decode(const char* in, size_t length, uint8_t* out, size_t capacity);
