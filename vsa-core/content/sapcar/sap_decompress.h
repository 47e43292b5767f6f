// SAP compressed streams: an 8-byte compression header followed by LZC or LZH coded data. Both
// decoders are resumable (a call may stop for lack of input or output space and a later call
// without the start flag continues the stream) and keep everything in the caller's state object,
// so they allocate nothing and any number of streams decode in parallel.
#pragma once

#include <cstdint>

#include "sapcar/lzc_state.h"
#include "sapcar/lzh_state.h"

// Results of both decoders and of SapcarDecompress.
enum SapDecompressResult : int {
  SAP_DECOMP_END = 1,          // stream complete (LZH also: stopped at an incomplete code set)
  SAP_DECOMP_OUTPUT_FULL = 2,  // call again without the start flag and with new output space
  SAP_DECOMP_NEED_INPUT = 3,   // input used up before the stream ended
  SAP_DECOMP_OUTPUT_SHORT = -10,   // LZC: continuation call with an output length below 1
  SAP_DECOMP_INPUT_SHORT = -11,    // start call with fewer than 8 bytes; LZC: negative input length
  SAP_DECOMP_SAME_MEMORY = -14,    // LZC: input and output are the same memory
  SAP_DECOMP_MISSING_BUFFER = -15, // LZC: input or output missing
  SAP_DECOMP_NOTHING_TO_DO = -20,  // LZH: input and output lengths both 0
  SAP_DECOMP_BAD_ALGORITHM = -21,  // SapcarDecompress: algorithm nibble neither 1 nor 2
  SAP_DECOMP_BAD_BLOCK_TYPE = -22, // LZH: block type other than 1 or 2
  SAP_DECOMP_BAD_HEADER = -50,     // wrong magic, or uncompressed length of 2^31 or more
  SAP_DECOMP_BAD_MAXBITS = -51,    // LZC: maximum code width above 14
  SAP_DECOMP_BAD_LENGTHS = -52,    // LZH: length above 16, all lengths zero, over-subscribed set
  SAP_DECOMP_TABLE_FULL = -53,     // LZH: decoding-table space exhausted
  SAP_DECOMP_BAD_CODE = -54,       // invalid code, a repeat past the count, or a reference to data
                                   // the stream never produced
  SAP_DECOMP_TOO_MANY_CODES = -55, // LZH: more than 286 literal/length or 30 distance codes
  SAP_DECOMP_STACK_OVERFLOW = -60, // LZC: decode stack overflow
};

// Flag bit 0 of every decoder call: this call starts a new stream.
constexpr int SAP_DECOMP_START = 1;

// Compression header: u32 LE uncompressed length (below 2^31), algorithm in the low 4 bits of
// byte 4, magic 0x1F 0x9D in bytes 5 and 6, LZC flags in byte 7.
constexpr int SAP_HEADER_SIZE = 8;
constexpr uint8_t SAP_MAGIC_0 = 0x1F;
constexpr uint8_t SAP_MAGIC_1 = 0x9D;
constexpr int SAP_ALGORITHM_LZC = 1;
constexpr int SAP_ALGORITHM_LZH = 2;

// One stream of either algorithm. The caller owns it; the start call sets it up, so it needs no
// initialisation and no release. It is large (the LZC dictionary alone is 48 KiB): keep it off
// small stacks.
struct SapDecompressState {
  SapLzhState lzh;
  SapLzcState lzc;
  int algorithm;  // decoder chosen by SapcarDecompress's start call, kept for the continuations
};

// Both decoders take the same arguments: the state, the call's input and output with their
// lengths, the flags (SAP_DECOMP_START on the first call of a stream) and report the bytes this
// call consumed and produced. Bytes produced before a failure stay valid and are counted.
int SapLzhDecompress(SapDecompressState* state, const uint8_t* input, int inputLength, uint8_t* output,
                     int outputLength, int flags, int* consumed, int* produced);
int SapLzcDecompress(SapDecompressState* state, const uint8_t* input, int inputLength, uint8_t* output,
                     int outputLength, int flags, int* consumed, int* produced);
