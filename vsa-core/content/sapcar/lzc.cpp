// LZC decoder of SAP compressed streams: the LZW code stream of the Unix compress format behind
// the 8-byte SAP compression header. Resumable at any byte of input and output: a call stops when
// its input or output runs out and the next call without the start flag carries on, so the bytes
// produced never depend on how the caller splits either side.
#include <cstring>

#include "sapcar/sap_decompress.h"

namespace {

constexpr int kInitialWidth = 9;
constexpr int kInitialMaxCode = (1 << kInitialWidth) - 1;
constexpr int kClearCode = 256;
constexpr int kFirstFreeBlock = 257;
constexpr int kFirstFreePlain = 256;
constexpr uint8_t kBlockModeBit = 0x80;
constexpr uint8_t kMaxBitsMask = 0x1F;
constexpr uint32_t kLengthLimit = 0x80000000u;

// Life of a state object. A failed stream stays failed until the next start call, so a caller
// that goes on after a negative result gets that result again instead of decoding from a
// half-set-up dictionary. The odd values make a state that was never started unlikely to pass.
constexpr int32_t kPhaseDecoding = 0x4C5A4331;
constexpr int32_t kPhaseFailed = 0x4C5A4346;

// Input and output of one call.
struct Call {
  const uint8_t* in;
  int inPos;
  int inLen;
  uint8_t* out;
  int outPos;
  int outLen;
};

// Moves input bytes into the group until it is complete or the input is used up.
void TopUpGroup(SapLzcState& s, Call& c) {
  int take = c.inLen - c.inPos;
  if (take > s.groupMissing) take = s.groupMissing;
  if (take <= 0) return;
  std::memcpy(s.group + s.groupBytes, c.in + c.inPos, static_cast<size_t>(take));
  s.groupBytes += take;
  s.groupMissing -= take;
  c.inPos += take;
}

// Makes the next code available in the group: tops the group up, or starts the next one when the
// current group is complete and used up, or when a clear or a wider code requires it. A group is
// dropped only once all of its bytes have arrived (the rest is skipped), so a split of the input
// never moves a group boundary. A group that is still short is decoded only when it began before
// the stream's first code, or when the caller signals the end of the input with an empty
// continuation call; otherwise the call waits for the rest of the group. Returns whether the next
// code lies wholly inside the bytes present.
bool PrepareGroup(SapLzcState& s, Call& c) {
  TopUpGroup(s, c);
  const bool wider = s.nextFree > s.maxCode;
  const bool usedUp = s.bitOffset + s.width > s.groupBytes * 8;
  if (s.clearFlag || wider || (usedUp && s.groupMissing == 0)) {
    if (s.groupMissing > 0) return false;
    // The width grows at most to maxWidth, or to 10 when maxWidth is 9, where maxCode passes the
    // limit of entries: a group never exceeds SAP_LZC_MAX_WIDTH bytes.
    if (wider) {
      ++s.width;
      s.maxCode = s.width == s.maxWidth ? s.codeLimit : (1 << s.width) - 1;
    }
    if (s.clearFlag) {
      s.width = kInitialWidth;
      s.maxCode = kInitialMaxCode;
      s.clearFlag = 0;
    }
    s.groupBytes = 0;
    s.groupMissing = s.width;
    s.bitOffset = 0;
    s.shortGroupOk = s.firstCodePending;
    TopUpGroup(s, c);
  }
  if (s.groupMissing > 0 && !s.shortGroupOk && c.inLen > 0) return false;
  return s.bitOffset + s.width <= s.groupBytes * 8;
}

// Reads the next code, least significant bit first; false when it has not arrived yet.
bool ReadCode(SapLzcState& s, Call& c, int* code) {
  if (!PrepareGroup(s, c)) return false;
  const uint8_t* p = s.group + (s.bitOffset >> 3);
  const uint32_t bits = static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
                        static_cast<uint32_t>(p[2]) << 16;
  *code = static_cast<int>((bits >> (s.bitOffset & 7)) & ((1u << s.width) - 1));
  s.bitOffset += s.width;
  return true;
}

// Writes as much of the stacked string as the output and the remaining count allow.
void Flush(SapLzcState& s, Call& c) {
  int n = SAP_LZC_STACK_SIZE - s.stackPos;
  if (n > c.outLen - c.outPos) n = c.outLen - c.outPos;
  if (static_cast<uint32_t>(n) > s.remaining) n = static_cast<int>(s.remaining);
  std::memcpy(c.out + c.outPos, s.stack + s.stackPos, static_cast<size_t>(n));
  c.outPos += n;
  s.stackPos += n;
  s.remaining -= static_cast<uint32_t>(n);
}

// Expands one code onto the stack and defines the next dictionary entry. A code must name data
// the stream has produced: one above the next free code, or the next free code when no entry
// can be defined for it any more, would reach entries this stream never wrote.
int Expand(SapLzcState& s, int code) {
  const int incoming = code;
  int sp = s.stackPos;
  if (code >= s.nextFree) {
    if (code > s.nextFree || s.nextFree >= s.codeLimit) return SAP_DECOMP_BAD_CODE;
    s.stack[--sp] = static_cast<uint8_t>(s.finalChar);
    code = s.oldCode;
  }
  // Chains always end below 256 in a valid stream; a corrupt one can loop through entries left
  // from before a clear, which the stack bound stops.
  while (code >= 256) {
    if (sp == 0) return SAP_DECOMP_STACK_OVERFLOW;
    s.stack[--sp] = s.suffix[code];
    code = s.prefix[code];
  }
  if (sp == 0) return SAP_DECOMP_STACK_OVERFLOW;
  s.finalChar = code;
  s.stack[--sp] = static_cast<uint8_t>(code);
  s.stackPos = sp;

  if (s.nextFree < s.codeLimit) {
    s.prefix[s.nextFree] = static_cast<uint16_t>(s.oldCode);
    s.suffix[s.nextFree] = static_cast<uint8_t>(s.finalChar);
    ++s.nextFree;
  }
  s.oldCode = incoming;
  return 0;
}

// Sets up a stream from its header. Returns 0 to go on decoding, or the call's result.
int Start(SapLzcState& s, Call& c) {
  s.firstCodePending = 1;
  s.groupBytes = 0;
  s.groupMissing = 0;
  s.bitOffset = 0;
  s.shortGroupOk = 0;
  s.stackPos = SAP_LZC_STACK_SIZE;
  if (c.inLen < SAP_HEADER_SIZE) return SAP_DECOMP_INPUT_SHORT;

  const uint8_t* h = c.in;
  const uint32_t length = static_cast<uint32_t>(h[0]) | static_cast<uint32_t>(h[1]) << 8 |
                          static_cast<uint32_t>(h[2]) << 16 | static_cast<uint32_t>(h[3]) << 24;
  if (h[5] != SAP_MAGIC_0 || h[6] != SAP_MAGIC_1 || length >= kLengthLimit) return SAP_DECOMP_BAD_HEADER;
  const int maxWidth = h[7] & kMaxBitsMask;
  if (maxWidth > SAP_LZC_MAX_WIDTH) return SAP_DECOMP_BAD_MAXBITS;

  s.blockMode = (h[7] & kBlockModeBit) != 0;
  s.maxWidth = maxWidth;
  s.width = kInitialWidth;
  s.maxCode = kInitialMaxCode;
  s.codeLimit = 1 << maxWidth;
  s.clearFlag = 0;
  s.afterClear = 0;
  for (int i = 0; i < 256; ++i) {
    s.prefix[i] = 0;
    s.suffix[i] = static_cast<uint8_t>(i);
  }
  s.nextFree = s.blockMode ? kFirstFreeBlock : kFirstFreePlain;
  s.oldCode = 0;
  s.finalChar = 0;
  s.remaining = length;
  s.phase = kPhaseDecoding;
  c.inPos = SAP_HEADER_SIZE;

  if (c.outLen == 0) return SAP_DECOMP_OUTPUT_FULL;
  if (c.inLen == SAP_HEADER_SIZE) return SAP_DECOMP_NEED_INPUT;
  return 0;
}

// Decodes until the stream ends, the output is full or the input is used up.
int Decode(SapLzcState& s, Call& c) {
  if (s.remaining == 0) return SAP_DECOMP_END;
  if (s.firstCodePending) {
    int code = 0;
    if (!ReadCode(s, c, &code)) return SAP_DECOMP_NEED_INPUT;
    // The first code has nothing before it to extend, so only a single byte makes sense.
    if (code >= 256) return SAP_DECOMP_BAD_CODE;
    s.firstCodePending = 0;
    s.oldCode = code;
    s.finalChar = code;
    s.stack[--s.stackPos] = static_cast<uint8_t>(code);
  }
  for (;;) {
    Flush(s, c);
    if (s.remaining == 0) return SAP_DECOMP_END;
    if (s.stackPos < SAP_LZC_STACK_SIZE) return SAP_DECOMP_OUTPUT_FULL;

    int code = 0;
    if (!ReadCode(s, c, &code)) return SAP_DECOMP_NEED_INPUT;
    if (code == kClearCode && s.blockMode && !s.afterClear) {
      // Entries stay as they are: nextFree going back to 256 makes them unreachable until they
      // are defined again.
      for (int i = 0; i < 256; ++i) s.prefix[i] = 0;
      s.clearFlag = 1;
      s.afterClear = 1;
      s.nextFree = kFirstFreePlain;
      continue;
    }
    s.afterClear = 0;
    const int rc = Expand(s, code);
    if (rc != 0) return rc;
  }
}

}  // namespace

int SapLzcDecompress(SapDecompressState* state, const uint8_t* input, int inputLength, uint8_t* output,
                     int outputLength, int flags, int* consumed, int* produced) {
  if (consumed) *consumed = 0;
  if (produced) *produced = 0;
  if (inputLength < 0) return SAP_DECOMP_INPUT_SHORT;
  if (!state || !input || !output || !consumed || !produced) return SAP_DECOMP_MISSING_BUFFER;
  if (input == output) return SAP_DECOMP_SAME_MEMORY;
  // A negative length is refused rather than taken as a huge buffer.
  if (outputLength < 0) return SAP_DECOMP_OUTPUT_SHORT;

  SapLzcState& s = state->lzc;
  Call c{input, 0, inputLength, output, 0, outputLength};
  int rc = 0;
  if (flags & SAP_DECOMP_START) {
    rc = Start(s, c);
  } else if (s.phase == kPhaseFailed) {
    return s.failure;
  } else if (s.phase != kPhaseDecoding) {
    return SAP_DECOMP_BAD_HEADER;  // no stream was ever started in this state
  } else if (outputLength < 1) {
    return SAP_DECOMP_OUTPUT_SHORT;
  }
  if (rc == 0) rc = Decode(s, c);
  if (rc < 0) {
    s.phase = kPhaseFailed;
    s.failure = rc;
  }
  *consumed = c.inPos;
  *produced = c.outPos;
  return rc;
}
