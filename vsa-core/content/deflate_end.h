// Where a raw deflate stream ends, found by reading its block headers and Huffman codes without
// producing its output: no window, no copy of matches. It costs about the compressed bytes, however
// far the data would inflate.
#pragma once

#include <cstdint>

struct DeflateEnd {
  uint64_t consumed = 0;  // bytes of input up to the stream's end (its last byte counted whole)
  uint64_t produced = 0;  // bytes the stream inflates to
};

// Reads the deflate stream that begins at `data`. True with where it ends when it ends within
// `length` bytes; false when it breaks off or is not a stream zlib inflates (a code, a distance
// or a stored block zlib refuses); `consumed` then tells how many bytes the walk read.
bool DeflateFindEnd(const uint8_t* data, uint64_t length, DeflateEnd* end);
