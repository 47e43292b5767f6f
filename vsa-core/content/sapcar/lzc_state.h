// State of one LZC stream inside SapDecompressState: the LZW dictionary, the decode stack, the
// code group being read and what a call needs to resume where the previous one stopped. Nothing
// here is allocated; the start call sets up every field it relies on.
#pragma once

#include <cstdint>

constexpr int SAP_LZC_MAX_WIDTH = 14;
constexpr int SAP_LZC_TABLE_SIZE = 1 << SAP_LZC_MAX_WIDTH;
// The largest expansion of a well-formed stream with codes of at most `maxWidth` bits (9-14).
// Each dictionary entry beyond the 256 single bytes is one byte longer than an earlier entry, so
// the longest string a code stands for is 2^maxWidth - 255 bytes; codes of the full width come
// eight to a group of maxWidth bytes, and no narrower code stands for more per bit. Out of n
// coded bytes a stream therefore makes at most n * 8 * (2^maxWidth - 255) / maxWidth bytes; the
// result is that factor rounded down (9216 for 14 bits, 9216.57 exactly).
constexpr uint64_t SapLzcLargestExpansion(int maxWidth) {
  return 8 * ((uint64_t{1} << maxWidth) - 255) / static_cast<uint64_t>(maxWidth);
}
constexpr uint64_t SAP_LZC_LARGEST_EXPANSION = SapLzcLargestExpansion(SAP_LZC_MAX_WIDTH);
static_assert(SAP_LZC_LARGEST_EXPANSION == 9216);
constexpr int SAP_LZC_STACK_SIZE = 16384;
// Codes are read with one unaligned 24-bit load; the group keeps two spare bytes behind its
// largest size so that the load at the last code offset stays inside the array.
constexpr int SAP_LZC_GROUP_SIZE = SAP_LZC_MAX_WIDTH + 2;

struct SapLzcState {
  // Dictionary. Entries 0-255 are the single bytes; an entry above is its prefix code's string
  // followed by its suffix byte.
  uint16_t prefix[SAP_LZC_TABLE_SIZE];
  uint8_t suffix[SAP_LZC_TABLE_SIZE];

  // A string is pushed from the end towards the front, so the bytes from stackPos to the end are
  // the string in output order. A non-empty stack between calls is a string whose output was
  // interrupted by a full output buffer.
  uint8_t stack[SAP_LZC_STACK_SIZE];
  int32_t stackPos;

  // Code group: as many bytes as the code width has bits, eight codes in each. groupBytes bytes
  // are present, groupMissing more are still to come from the input; a group is dropped only
  // once it is complete, so a split of the input never shifts the group boundaries.
  uint8_t group[SAP_LZC_GROUP_SIZE];
  int32_t groupBytes;
  int32_t groupMissing;
  int32_t bitOffset;    // next code's first bit inside the group
  uint8_t shortGroupOk; // the group began before the first code: decode it even when it stays short

  int32_t width;        // current code width, 9 up to maxWidth (one more when maxWidth is 9)
  int32_t maxWidth;     // from the header, 0-14
  int32_t maxCode;      // largest code at the current width
  int32_t codeLimit;    // 2^maxWidth: no dictionary entry at or above it
  int32_t nextFree;     // next dictionary entry to define
  uint8_t blockMode;    // code 256 clears the dictionary
  uint8_t clearFlag;    // a clear code was read: the next group starts at width 9
  uint8_t afterClear;   // the code after a clear is never itself a clear
  uint8_t firstCodePending;

  int32_t oldCode;      // previous code
  int32_t finalChar;    // first byte of the previous code's string
  uint32_t remaining;   // bytes still to produce, from the header's uncompressed length

  int32_t phase;        // see lzc.cpp: no stream, decoding, or failed
  int32_t failure;      // result of the failure that ended the stream
};
