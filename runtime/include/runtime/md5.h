// MD5 (RFC 1321): the configuration hash that names every per-configuration object is derived
// from it, and the updaters check downloaded packages against the sum the update server sent.
#pragma once

#include <cstddef>
#include <cstdint>

// Context of one digest computation.
struct MD5_CTX {
  uint32_t count[2];     // message bits processed so far, low word first
  uint32_t state[4];     // chaining words A, B, C, D
  unsigned char buffer[64];  // bytes of an incomplete block
};
static_assert(sizeof(MD5_CTX) == 88);
static_assert(offsetof(MD5_CTX, count) == 0);
static_assert(offsetof(MD5_CTX, state) == 8);
static_assert(offsetof(MD5_CTX, buffer) == 24);

void MD5Init(MD5_CTX* ctx);
// Adds length bytes (any alignment); a length of 0 or less adds nothing. Callers with more than
// 2 GiB feed it in pieces.
void MD5Update(MD5_CTX* ctx, const void* data, int length);
// Appends the trailer and writes the digest; the context must be initialised again for reuse.
void MD5Final(MD5_CTX* ctx, unsigned char digest[16]);

// 0 when the lower-case hexadecimal MD5 of `file` equals the first 32 characters of `md5File`
// (compared case-sensitively), 1 when it differs, -1 when either file cannot be read.
int CheckMD5(const char* file, const char* md5File);
