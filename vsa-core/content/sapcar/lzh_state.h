// State of one LZH stream inside SapDecompressState: the bit reader, the 16 KiB window with the part
// of it still owed to the caller, where decoding stopped inside a block, and the pool that the
// decoding tables of the current block are built in. Everything a stream needs lives here, so the
// decoder never allocates and a call can stop at any bit and resume in the next call.
#pragma once

#include <cstdint>

// Window size; match distances are taken modulo this size.
constexpr uint32_t kSapLzhWindowSize = 16384;
// Decoding-table entries per block; a build that would use the last one fails, so 4095 are usable.
constexpr uint32_t kSapLzhPoolSize = 4096;
// 286 literal/length plus 30 distance code lengths of a dynamic block (the 19 code-length code
// lengths are kept in the same array before the others are read).
constexpr uint32_t kSapLzhMaxLengths = 286 + 30;

// One decoding-table entry. A table of width w is indexed by the next w bits of the input; an entry
// tells what the code found there means and how many of those bits it takes. Codes longer than the
// first-level width continue in a sub-table that the link entry names.
struct SapLzhCode {
  uint8_t op;      // kind of entry (see lzh.cpp), with the extra-bit count or sub-table width
  uint8_t bits;    // bits this entry takes at its level
  uint16_t value;  // literal or symbol, base value, or pool index of the sub-table
};

struct SapLzhState {
  // The current call: input and output with their positions.
  const uint8_t* input;
  uint32_t inputLength;
  uint32_t inputPosition;
  uint8_t* output;
  uint32_t outputCapacity;
  uint32_t outputProduced;

  // The stream.
  uint64_t totalProduced;   // bytes delivered to the caller over the stream
  uint64_t windowBase;      // stream position of window[0] in the current pass over the window
  uint32_t declaredLength;  // uncompressed length from the header
  int32_t failure;          // the negative result the stream ended with
  uint64_t bitBuffer;       // bits not yet used, least significant first
  uint32_t bitCount;

  // Window: windowFill bytes written in this pass; [flushStart, windowFill) not yet delivered.
  uint32_t windowFill;
  uint32_t flushStart;

  // Resume point and the values read so far.
  uint8_t mode;
  uint8_t padCount;
  uint8_t lastBlock;
  uint8_t outputWasFull;  // the previous call stopped with window bytes still owed
  uint32_t length;        // match length, or the remaining length of a copy in progress
  uint32_t distance;
  uint32_t extraBits;     // extra-bit count of the length or distance being read

  // Tables of the current block, as pool indices with their first-level widths.
  uint16_t lengthTable;
  uint16_t distanceTable;
  uint8_t lengthBits;
  uint8_t distanceBits;
  uint32_t poolUsed;

  // Dynamic block header: code counts, the lengths read so far.
  uint16_t lengthCount;
  uint16_t distanceCount;
  uint16_t codeLengthCount;
  uint16_t lengthsRead;
  uint8_t lengths[kSapLzhMaxLengths];

  SapLzhCode pool[kSapLzhPoolSize];
  uint8_t window[kSapLzhWindowSize];
};
