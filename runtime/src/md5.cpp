// MD5 digests (RFC 1321) and the check of a file against a stored sum. Update packages of several
// hundred megabytes go through here, so the block function is unrolled and reads its words
// straight from the caller's data whenever a whole block is available.
#include "runtime/md5.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "platform/system.h"
#include "runtime/log.h"

namespace {

// Every use in this file passes a shift between 4 and 23; a shift of 0 would make x >> 32, which
// C++ leaves undefined.
constexpr uint32_t rotl(uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }

// Assembles the word byte by byte as little-endian whatever the host's byte order or the pointer's
// alignment, so bytes 01 02 03 04 give 0x04030201 on every machine.
inline uint32_t load_le32(const unsigned char* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
         (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

// Inverse of load_le32: the low byte goes first, which is how MD5 writes both the digest words and
// the bit count.
inline void store_le32(unsigned char* p, uint32_t v) {
  p[0] = static_cast<unsigned char>(v);
  p[1] = static_cast<unsigned char>(v >> 8);
  p[2] = static_cast<unsigned char>(v >> 16);
  p[3] = static_cast<unsigned char>(v >> 24);
}

// The four round functions in forms that need the fewest dependent operations.
#define QF_MD5_F(x, y, z) ((z) ^ ((x) & ((y) ^ (z))))
#define QF_MD5_H(x, y, z) ((x) ^ (y) ^ (z))
#define QF_MD5_I(x, y, z) ((y) ^ ((x) | ~(z)))
#define QF_MD5_STEP(f, a, b, c, d, w, k, s) \
  (a) += f((b), (c), (d)) + (w) + (k);      \
  (a) = rotl((a), (s)) + (b)
// G(b, c, d) = (b & d) | (c & ~d): the two terms never share a bit, so they are added
// separately and the additions need not wait for each other.
#define QF_MD5_GSTEP(a, b, c, d, w, k, s)                \
  (a) += (w) + (k) + ((c) & ~(d));                       \
  (a) += (b) & (d);                                      \
  (a) = rotl((a), (s)) + (b)

// Transforms `blocks` consecutive 64-byte blocks into state.
void MD5Transform(uint32_t state[4], const unsigned char* data, size_t blocks) {
  // The state is kept in locals across all blocks and written back once at the end.
  uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
  for (; blocks > 0; --blocks, data += 64) {
    uint32_t x[16];
    // Each word is read four times, in a different order in each round, so all sixteen are loaded
    // up front.
    for (int i = 0; i < 16; ++i) x[i] = load_le32(data + 4 * i);
    // The block's input state, kept for the feed-forward addition after the 64 steps.
    const uint32_t aa = a, bb = b, cc = c, dd = d;

    // Round 1 takes the words in order 0 to 15 with shifts 7, 12, 17, 22; each step rotates which
    // variable plays the role of a.
    QF_MD5_STEP(QF_MD5_F, a, b, c, d, x[0], 0xd76aa478, 7);
    QF_MD5_STEP(QF_MD5_F, d, a, b, c, x[1], 0xe8c7b756, 12);
    QF_MD5_STEP(QF_MD5_F, c, d, a, b, x[2], 0x242070db, 17);
    QF_MD5_STEP(QF_MD5_F, b, c, d, a, x[3], 0xc1bdceee, 22);
    QF_MD5_STEP(QF_MD5_F, a, b, c, d, x[4], 0xf57c0faf, 7);
    QF_MD5_STEP(QF_MD5_F, d, a, b, c, x[5], 0x4787c62a, 12);
    QF_MD5_STEP(QF_MD5_F, c, d, a, b, x[6], 0xa8304613, 17);
    QF_MD5_STEP(QF_MD5_F, b, c, d, a, x[7], 0xfd469501, 22);
    QF_MD5_STEP(QF_MD5_F, a, b, c, d, x[8], 0x698098d8, 7);
    QF_MD5_STEP(QF_MD5_F, d, a, b, c, x[9], 0x8b44f7af, 12);
    QF_MD5_STEP(QF_MD5_F, c, d, a, b, x[10], 0xffff5bb1, 17);
    QF_MD5_STEP(QF_MD5_F, b, c, d, a, x[11], 0x895cd7be, 22);
    QF_MD5_STEP(QF_MD5_F, a, b, c, d, x[12], 0x6b901122, 7);
    QF_MD5_STEP(QF_MD5_F, d, a, b, c, x[13], 0xfd987193, 12);
    QF_MD5_STEP(QF_MD5_F, c, d, a, b, x[14], 0xa679438e, 17);
    QF_MD5_STEP(QF_MD5_F, b, c, d, a, x[15], 0x49b40821, 22);

    // Round 2 word indices start at 1 and step by 5 modulo 16: 1, 6, 11, 0, 5 and so on.
    QF_MD5_GSTEP(a, b, c, d, x[1], 0xf61e2562, 5);
    QF_MD5_GSTEP(d, a, b, c, x[6], 0xc040b340, 9);
    QF_MD5_GSTEP(c, d, a, b, x[11], 0x265e5a51, 14);
    QF_MD5_GSTEP(b, c, d, a, x[0], 0xe9b6c7aa, 20);
    QF_MD5_GSTEP(a, b, c, d, x[5], 0xd62f105d, 5);
    QF_MD5_GSTEP(d, a, b, c, x[10], 0x02441453, 9);
    QF_MD5_GSTEP(c, d, a, b, x[15], 0xd8a1e681, 14);
    QF_MD5_GSTEP(b, c, d, a, x[4], 0xe7d3fbc8, 20);
    QF_MD5_GSTEP(a, b, c, d, x[9], 0x21e1cde6, 5);
    QF_MD5_GSTEP(d, a, b, c, x[14], 0xc33707d6, 9);
    QF_MD5_GSTEP(c, d, a, b, x[3], 0xf4d50d87, 14);
    QF_MD5_GSTEP(b, c, d, a, x[8], 0x455a14ed, 20);
    QF_MD5_GSTEP(a, b, c, d, x[13], 0xa9e3e905, 5);
    QF_MD5_GSTEP(d, a, b, c, x[2], 0xfcefa3f8, 9);
    QF_MD5_GSTEP(c, d, a, b, x[7], 0x676f02d9, 14);
    QF_MD5_GSTEP(b, c, d, a, x[12], 0x8d2a4c8a, 20);

    // Round 3 word indices start at 5 and step by 3 modulo 16: 5, 8, 11, 14, 1 and so on.
    QF_MD5_STEP(QF_MD5_H, a, b, c, d, x[5], 0xfffa3942, 4);
    QF_MD5_STEP(QF_MD5_H, d, a, b, c, x[8], 0x8771f681, 11);
    QF_MD5_STEP(QF_MD5_H, c, d, a, b, x[11], 0x6d9d6122, 16);
    QF_MD5_STEP(QF_MD5_H, b, c, d, a, x[14], 0xfde5380c, 23);
    QF_MD5_STEP(QF_MD5_H, a, b, c, d, x[1], 0xa4beea44, 4);
    QF_MD5_STEP(QF_MD5_H, d, a, b, c, x[4], 0x4bdecfa9, 11);
    QF_MD5_STEP(QF_MD5_H, c, d, a, b, x[7], 0xf6bb4b60, 16);
    QF_MD5_STEP(QF_MD5_H, b, c, d, a, x[10], 0xbebfbc70, 23);
    QF_MD5_STEP(QF_MD5_H, a, b, c, d, x[13], 0x289b7ec6, 4);
    QF_MD5_STEP(QF_MD5_H, d, a, b, c, x[0], 0xeaa127fa, 11);
    QF_MD5_STEP(QF_MD5_H, c, d, a, b, x[3], 0xd4ef3085, 16);
    QF_MD5_STEP(QF_MD5_H, b, c, d, a, x[6], 0x04881d05, 23);
    QF_MD5_STEP(QF_MD5_H, a, b, c, d, x[9], 0xd9d4d039, 4);
    QF_MD5_STEP(QF_MD5_H, d, a, b, c, x[12], 0xe6db99e5, 11);
    QF_MD5_STEP(QF_MD5_H, c, d, a, b, x[15], 0x1fa27cf8, 16);
    QF_MD5_STEP(QF_MD5_H, b, c, d, a, x[2], 0xc4ac5665, 23);

    // Round 4 word indices start at 0 and step by 7 modulo 16: 0, 7, 14, 5, 12 and so on.
    QF_MD5_STEP(QF_MD5_I, a, b, c, d, x[0], 0xf4292244, 6);
    QF_MD5_STEP(QF_MD5_I, d, a, b, c, x[7], 0x432aff97, 10);
    QF_MD5_STEP(QF_MD5_I, c, d, a, b, x[14], 0xab9423a7, 15);
    QF_MD5_STEP(QF_MD5_I, b, c, d, a, x[5], 0xfc93a039, 21);
    QF_MD5_STEP(QF_MD5_I, a, b, c, d, x[12], 0x655b59c3, 6);
    QF_MD5_STEP(QF_MD5_I, d, a, b, c, x[3], 0x8f0ccc92, 10);
    QF_MD5_STEP(QF_MD5_I, c, d, a, b, x[10], 0xffeff47d, 15);
    QF_MD5_STEP(QF_MD5_I, b, c, d, a, x[1], 0x85845dd1, 21);
    QF_MD5_STEP(QF_MD5_I, a, b, c, d, x[8], 0x6fa87e4f, 6);
    QF_MD5_STEP(QF_MD5_I, d, a, b, c, x[15], 0xfe2ce6e0, 10);
    QF_MD5_STEP(QF_MD5_I, c, d, a, b, x[6], 0xa3014314, 15);
    QF_MD5_STEP(QF_MD5_I, b, c, d, a, x[13], 0x4e0811a1, 21);
    QF_MD5_STEP(QF_MD5_I, a, b, c, d, x[4], 0xf7537e82, 6);
    QF_MD5_STEP(QF_MD5_I, d, a, b, c, x[11], 0xbd3af235, 10);
    QF_MD5_STEP(QF_MD5_I, c, d, a, b, x[2], 0x2ad7d2bb, 15);
    QF_MD5_STEP(QF_MD5_I, b, c, d, a, x[9], 0xeb86d391, 21);

    // Feed-forward: the block's input state is added back, wrapping modulo 2^32.
    a += aa;
    b += bb;
    c += cc;
    d += dd;
  }
  state[0] = a;
  state[1] = b;
  state[2] = c;
  state[3] = d;
}

#undef QF_MD5_F
#undef QF_MD5_H
#undef QF_MD5_I
#undef QF_MD5_STEP
#undef QF_MD5_GSTEP

}  // namespace

// count holds the total message length in bits as two 32-bit halves, low half first; it must be
// zero before the first MD5Update.
void MD5Init(MD5_CTX* ctx) {
  ctx->count[0] = ctx->count[1] = 0;
  ctx->state[0] = 0x67452301;
  ctx->state[1] = 0xefcdab89;
  ctx->state[2] = 0x98badcfe;
  ctx->state[3] = 0x10325476;
}

// A zero or negative length changes nothing.
void MD5Update(MD5_CTX* ctx, const void* data, int length) {
  if (length <= 0) return;
  const auto* in = static_cast<const unsigned char*>(data);
  auto remaining = static_cast<size_t>(length);
  // Bytes already waiting in the buffer, taken from the bit count before it is advanced: after 100
  // bytes count[0] is 800, 800 >> 3 is 100, and 100 & 63 is 36.
  const size_t used = (ctx->count[0] >> 3) & 63;
  // The count is advanced as one 64-bit value so a carry out of the low half reaches the high
  // half.
  const uint64_t bits = (static_cast<uint64_t>(ctx->count[1]) << 32 | ctx->count[0]) +
                        (static_cast<uint64_t>(remaining) << 3);
  ctx->count[0] = static_cast<uint32_t>(bits);
  ctx->count[1] = static_cast<uint32_t>(bits >> 32);

  if (used != 0) {
    const size_t room = 64 - used;
    // Too little to complete the block: the bytes are only buffered, and since the count has
    // already grown, the next call finds them as used.
    if (remaining < room) {
      memcpy(ctx->buffer + used, in, remaining);
      return;
    }
    memcpy(ctx->buffer + used, in, room);
    MD5Transform(ctx->state, ctx->buffer, 1);
    in += room;
    remaining -= room;
  }
  // Whole blocks are transformed straight from the caller's data without copying through the
  // buffer.
  if (remaining >= 64) {
    MD5Transform(ctx->state, in, remaining / 64);
    in += remaining & ~static_cast<size_t>(63);
    remaining &= 63;
  }
  // The buffer is empty here, because used was zero or its block was just completed, so the tail
  // goes to its start.
  if (remaining > 0) memcpy(ctx->buffer, in, remaining);
}

void MD5Final(MD5_CTX* ctx, unsigned char digest[16]) {
  // A 0x80 byte followed by zeros; the padding is at most 64 bytes, so 72 is enough.
  unsigned char trailer[72] = {0x80};
  unsigned char bitCount[8];
  // The bit count is captured before padding, since the MD5Update calls below advance it.
  store_le32(bitCount, ctx->count[0]);
  store_le32(bitCount + 4, ctx->count[1]);
  const size_t used = (ctx->count[0] >> 3) & 63;
  // Brings the buffered length to 56 modulo 64 so the 8-byte count closes a block: with 60 bytes
  // used, pad is 60, 120 is 56 modulo 64, and the count ends the block at 128.
  const size_t pad = used < 56 ? 56 - used : 120 - used;
  MD5Update(ctx, trailer, static_cast<int>(pad));
  MD5Update(ctx, bitCount, 8);
  // The digest is the four state words, each written little-endian.
  for (int i = 0; i < 4; ++i) store_le32(digest + 4 * i, ctx->state[i]);
  // The context is wiped; MD5Init must run again before it is reused.
  memset(ctx, 0, sizeof(*ctx));
}

// Returns -1 when either file cannot be opened or read or the sum file holds fewer than 32 bytes,
// 0 when the sums match and 1 when they differ.
int CheckMD5(const char* file, const char* md5File) {
  FILE* sumFile = fopen(md5File, "rbe");
  if (sumFile == nullptr) {
    QFTrcLog(QF_TRC_ERROR, "CheckMD5(): failed to open md5-file %s: %s", md5File,
             qf::platform::error_text(errno).c_str());
    return -1;
  }
  char expected[33] = {};
  // Only the first 32 characters are read, so anything after them in the sum file is ignored;
  // expected[32] stays zero and ends the string.
  size_t got = fread(expected, 1, 32, sumFile);
  // The reason is taken before fclose, which may change errno.
  std::string why = ferror(sumFile) ? qf::platform::error_text(errno) : "end of file";
  fclose(sumFile);
  if (got != 32) {
    QFTrcLog(QF_TRC_ERROR, "CheckMD5(): failed to read from md5-file %s: %s", md5File, why.c_str());
    return -1;
  }
  QFTrcLog(QF_TRC_DEBUG, "CheckMD5(): Read MD5 value from file: %s", expected);

  FILE* input = fopen(file, "rbe");
  if (input == nullptr) {
    QFTrcLog(QF_TRC_ERROR, "CheckMD5(): failed to open inputfile %s: %s", file,
             qf::platform::error_text(errno).c_str());
    return -1;
  }
  QFTrcLog(QF_TRC_DEBUG, "CheckMD5(): opened %s for reading.", file);
  MD5_CTX ctx;
  MD5Init(&ctx);
  unsigned char chunk[8192];
  size_t n;
  while ((n = fread(chunk, 1, sizeof chunk, input)) > 0) MD5Update(&ctx, chunk, static_cast<int>(n));
  // A read error would otherwise pass as a digest of the first part of the file: a wrong sum
  // reported as "differs" instead of the error it is.
  bool failed = ferror(input) != 0;
  // errno is saved before fclose can overwrite it.
  int err = errno;
  fclose(input);
  if (failed) {
    QFTrcLog(QF_TRC_ERROR, "CheckMD5(): failed to read inputfile %s: %s", file,
             qf::platform::error_text(err).c_str());
    return -1;
  }
  unsigned char digest[16];
  MD5Final(&ctx, digest);
  char actual[33];
  // Each call writes two lowercase hex digits and a terminator, so the last one leaves actual
  // ending at index 32.
  for (int i = 0; i < 16; ++i) snprintf(actual + 2 * i, 3, "%02x", digest[i]);
  QFTrcLog(QF_TRC_DEBUG, "CheckMD5(): MD5 %s  -  %s", actual, file);
  // A byte comparison: a stored sum in uppercase hex differs from the lowercase text here and
  // gives 1.
  if (memcmp(actual, expected, 32) == 0) {
    QFTrcLog(QF_TRC_INFO, "CheckMD5(): MD5-valdation for %s OK", file);
    return 0;
  }
  QFTrcLog(QF_TRC_ERROR, "CheckMD5(): MD5-valdation failed for %s", file);
  return 1;
}
