// LZH decoder of SAP compressed streams: DEFLATE's Huffman-coded LZ77 behind the 8-byte compression
// header, with a 2-bit pad count before the first block, no stored blocks and a 16 KiB window.
// Table-driven like the classic inflate: one first-level lookup table per code set with sub-tables
// for longer codes, a fast loop while input and window space are plentiful, and a resumable slow
// path that can stop at any field and continue in the next call.
#include <algorithm>
#include <bit>
#include <cstring>

#include "sapcar/sap_decompress.h"

namespace {

constexpr uint32_t kWindow = kSapLzhWindowSize;
constexpr uint32_t kWindowMask = kWindow - 1;
constexpr int kMaxCodeBits = 15;  // code-length symbols cannot express more

// Where a call resumes.
enum Mode : uint8_t {
  kPadCount,
  kPadBits,
  kBlockHeader,
  kTableCounts,
  kCodeLengthLengths,
  kCodeLengths,
  kLength,
  kLengthExtra,
  kDistance,
  kDistanceExtra,
  kCopy,
  kFinish,  // no more decoding: deliver what the window still owes, then end with 1
  kDone,
  kFailed,
};

// Table entry kinds (SapLzhCode::op).
constexpr uint8_t kOpLiteral = 0x00;  // value is a literal byte or code-length symbol
constexpr uint8_t kOpBase = 0x10;     // value is a length or distance base; low nibble: extra bits
constexpr uint8_t kOpEnd = 0x20;      // end of block
constexpr uint8_t kOpLink = 0x40;     // value is a sub-table's pool index; low nibble: its width
constexpr uint8_t kOpInvalid = 0x80;  // no code, or a symbol the format does not allow

// Internal answer of the table builder: the set is incomplete and decoding stops there.
constexpr int kIncompleteSet = 100;

enum class SymbolKind { kCodeLength, kLiteralLength, kDistance };

constexpr uint16_t kLengthBases[29] = {3,  4,  5,  6,  7,  8,  9,  10, 11,  13,  15,  17,  19,  23, 27,
                                      31, 35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 258};
constexpr uint8_t kLengthExtras[29] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                      2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
constexpr uint16_t kDistanceBases[30] = {1,    2,    3,    4,    5,    7,     9,     13,    17,  25,
                                        33,   49,   65,   97,   129,  193,   257,   385,   513, 769,
                                        1025, 1537, 2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577};
constexpr uint8_t kDistanceExtras[30] = {0, 0, 0, 0, 1, 1, 2, 2,  3,  3,  4,  4,  5,  5,  6,
                                        6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13};
constexpr uint8_t kCodeLengthOrder[19] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};

constexpr uint64_t Mask(uint32_t bits) { return (uint64_t{1} << bits) - 1; }

SapLzhCode EntryFor(SymbolKind kind, uint32_t symbol) {
  switch (kind) {
    case SymbolKind::kCodeLength:
      return {kOpLiteral, 0, static_cast<uint16_t>(symbol)};
    case SymbolKind::kLiteralLength:
      if (symbol < 256) return {kOpLiteral, 0, static_cast<uint16_t>(symbol)};
      if (symbol == 256) return {kOpEnd, 0, 0};
      if (symbol < 286)
        return {static_cast<uint8_t>(kOpBase | kLengthExtras[symbol - 257]), 0, kLengthBases[symbol - 257]};
      return {kOpInvalid, 0, 0};
    case SymbolKind::kDistance:
      if (symbol < 30) return {static_cast<uint8_t>(kOpBase | kDistanceExtras[symbol]), 0, kDistanceBases[symbol]};
      return {kOpInvalid, 0, 0};
  }
  return {kOpInvalid, 0, 0};
}

uint32_t Reverse(uint32_t code, uint32_t bits) {
  uint32_t reversed = 0;
  for (uint32_t i = 0; i < bits; ++i, code >>= 1) reversed = (reversed << 1) | (code & 1);
  return reversed;
}

// Takes `size` entries from the pool, all marked invalid with the given width so that a lookup
// only trusts them once that many bits are really there. The last pool entry is never handed out.
int TakeTable(SapLzhState& s, uint32_t size, uint8_t width, uint16_t* index) {
  if (s.poolUsed + size >= kSapLzhPoolSize) return SAP_DECOMP_TABLE_FULL;
  *index = static_cast<uint16_t>(s.poolUsed);
  std::fill_n(s.pool + s.poolUsed, size, SapLzhCode{kOpInvalid, width, 0});
  s.poolUsed += size;
  return 0;
}

// Builds the decoding table of a code set from its code lengths into the pool. Returns 0, a
// negative result, or kIncompleteSet for an incomplete set of other than one symbol (unless
// acceptIncomplete). Codes are canonical; the first `root` bits index the first-level table, and
// the codes that share a longer prefix continue in one sub-table sized to hold exactly them.
int BuildTable(SapLzhState& s, const uint8_t* lengths, uint32_t count, SymbolKind kind, uint8_t root,
               bool acceptIncomplete, uint16_t* table) {
  uint16_t perLength[kMaxCodeBits + 1] = {};
  for (uint32_t symbol = 0; symbol < count; ++symbol) {
    if (lengths[symbol] > kMaxCodeBits) return SAP_DECOMP_BAD_LENGTHS;
    ++perLength[lengths[symbol]];
  }
  const uint32_t symbols = count - perLength[0];
  if (symbols == 0) return SAP_DECOMP_BAD_LENGTHS;
  int32_t left = 1;  // code space not yet taken, in units of the current length
  uint32_t maxLength = 0;
  for (uint32_t length = 1; length <= kMaxCodeBits; ++length) {
    left = left * 2 - perLength[length];
    if (left < 0) return SAP_DECOMP_BAD_LENGTHS;
    if (perLength[length] != 0) maxLength = length;
  }
  if (left > 0 && symbols != 1 && !acceptIncomplete) return kIncompleteSet;

  // Symbols in canonical order: by length, then by symbol.
  uint16_t next[kMaxCodeBits + 2] = {};
  for (uint32_t length = 1; length <= kMaxCodeBits; ++length) next[length + 1] = next[length] + perLength[length];
  uint16_t sorted[288];
  for (uint32_t symbol = 0; symbol < count; ++symbol)
    if (lengths[symbol] != 0) sorted[next[lengths[symbol]]++] = static_cast<uint16_t>(symbol);

  if (int rc = TakeTable(s, uint32_t{1} << root, root, table); rc != 0) return rc;
  SapLzhCode* const first = s.pool + *table;

  uint16_t remaining[kMaxCodeBits + 1];
  std::copy(perLength, perLength + kMaxCodeBits + 1, remaining);
  uint32_t code = 0;
  uint32_t codeLength = lengths[sorted[0]];
  uint32_t prefix = UINT32_MAX;  // first-level index of the current sub-table
  SapLzhCode* sub = nullptr;
  uint32_t subBits = 0;
  for (uint32_t i = 0; i < symbols; ++i) {
    const uint32_t length = lengths[sorted[i]];
    if (i != 0) code = (code + 1) << (length - codeLength);
    codeLength = length;
    const uint32_t reversed = Reverse(code, length);
    SapLzhCode entry = EntryFor(kind, sorted[i]);
    if (length <= root) {
      entry.bits = static_cast<uint8_t>(length);
      for (uint32_t at = reversed; at < (uint32_t{1} << root); at += uint32_t{1} << length) first[at] = entry;
    } else {
      if ((reversed & Mask(root)) != prefix) {
        // The codes under this prefix follow in canonical order: widen the sub-table until the
        // codes still to come fill it (or the longest length is reached, for an incomplete set).
        prefix = static_cast<uint32_t>(reversed & Mask(root));
        subBits = length - root;
        int32_t slots = 1 << subBits;
        while (subBits + root < maxLength) {
          slots -= remaining[subBits + root];
          if (slots <= 0) break;
          ++subBits;
          slots <<= 1;
        }
        uint16_t subIndex = 0;
        if (int rc = TakeTable(s, uint32_t{1} << subBits, static_cast<uint8_t>(subBits), &subIndex); rc != 0)
          return rc;
        first[prefix] = {static_cast<uint8_t>(kOpLink | subBits), root, subIndex};
        sub = s.pool + subIndex;
      }
      entry.bits = static_cast<uint8_t>(length - root);
      for (uint32_t at = reversed >> root; at < (uint32_t{1} << subBits); at += uint32_t{1} << (length - root))
        sub[at] = entry;
    }
    --remaining[length];
  }
  return 0;
}

int BuildFixedTables(SapLzhState& s) {
  uint8_t lengths[288];
  std::fill_n(lengths, 144, uint8_t{8});
  std::fill_n(lengths + 144, 112, uint8_t{9});
  std::fill_n(lengths + 256, 24, uint8_t{7});
  std::fill_n(lengths + 280, 8, uint8_t{8});
  s.lengthBits = 7;
  if (int rc = BuildTable(s, lengths, 288, SymbolKind::kLiteralLength, 7, false, &s.lengthTable); rc != 0) return rc;
  // Thirty 5-bit codes leave two unused; this one incomplete set is accepted.
  std::fill_n(lengths, 30, uint8_t{5});
  s.distanceBits = 5;
  return BuildTable(s, lengths, 30, SymbolKind::kDistance, 5, true, &s.distanceTable);
}

// --- Bits -----------------------------------------------------------------------------------

// Makes at least `bits` bits available, taking input a byte at a time; false when the input of
// this call runs out first (the bits taken so far stay in the buffer).
bool Need(SapLzhState& s, uint32_t bits) {
  while (s.bitCount < bits) {
    if (s.inputPosition == s.inputLength) return false;
    s.bitBuffer |= uint64_t{s.input[s.inputPosition++]} << s.bitCount;
    s.bitCount += 8;
  }
  return true;
}

uint32_t Take(SapLzhState& s, uint32_t bits) {
  const auto value = static_cast<uint32_t>(s.bitBuffer & Mask(bits));
  s.bitBuffer >>= bits;
  s.bitCount -= bits;
  return value;
}

// Finds the entry of the next code without using partial codes: an entry is trusted only when all
// the bits it was indexed by are in the buffer, so the answer never depends on where a call's
// input ended. `extraOf` reports how many further bits must be there too before the code is taken.
template <typename ExtraOf>
bool Decode(SapLzhState& s, uint16_t table, uint8_t width, ExtraOf extraOf, SapLzhCode* found) {
  for (;;) {
    SapLzhCode entry = s.pool[table + (s.bitBuffer & Mask(width))];
    uint32_t used = entry.bits;
    if ((entry.op & kOpLink) != 0 && entry.bits <= s.bitCount) {
      const SapLzhCode inner = s.pool[entry.value + ((s.bitBuffer >> entry.bits) & Mask(entry.op & 0x0F))];
      used = entry.bits + inner.bits;
      entry = inner;
    }
    if (used <= s.bitCount && used + extraOf(entry) <= s.bitCount) {
      s.bitBuffer >>= used;
      s.bitCount -= used;
      *found = entry;
      return true;
    }
    if (s.inputPosition == s.inputLength) return false;
    s.bitBuffer |= uint64_t{s.input[s.inputPosition++]} << s.bitCount;
    s.bitCount += 8;
  }
}

uint32_t NoExtra(const SapLzhCode&) { return 0; }

// --- Window ---------------------------------------------------------------------------------

// Delivers the window bytes still owed to the caller, as many as fit. Returns true when all are
// out; a full window then starts its next pass.
bool Deliver(SapLzhState& s) {
  const uint32_t owed = s.windowFill - s.flushStart;
  const uint32_t room = s.outputCapacity - s.outputProduced;
  const uint32_t n = std::min(owed, room);
  if (n != 0) std::memcpy(s.output + s.outputProduced, s.window + s.flushStart, n);
  s.outputProduced += n;
  s.totalProduced += n;
  s.flushStart += n;
  if (n != owed) {
    s.outputWasFull = 1;
    return false;
  }
  if (s.windowFill == kWindow) {
    s.windowBase += kWindow;
    s.windowFill = 0;
    s.flushStart = 0;
  }
  return true;
}

// Copies `length` bytes from `distance` back to window[fill]; the caller guarantees that they fit
// before the window's end and that the distance reaches only bytes the stream produced. Distances
// are taken modulo the window size, so 16384 and 32768 both mean "one window back".
void CopyMatch(uint8_t* window, uint32_t fill, uint32_t distance, uint32_t length) {
  uint32_t back = distance & kWindowMask;
  if (back == 0) back = kWindow;
  const uint32_t from = (fill - back) & kWindowMask;
  uint8_t* to = window + fill;
  if (back >= length) {
    // No byte of the source is written by this copy. Two pieces when the source wraps; memmove
    // because at a distance close to the window size a source slot may be a later target slot.
    const uint32_t head = std::min(length, kWindow - from);
    std::memmove(to, window + from, head);
    std::memmove(to + head, window, length - head);
  } else if (back == 1) {
    std::memset(to, window[from], length);
  } else {
    // Overlapping: each byte may be one this copy has just written.
    for (uint32_t i = 0; i < length; ++i) to[i] = window[(from + i) & kWindowMask];
  }
}

uint64_t Load64(const uint8_t* p) {
  uint64_t value;
  std::memcpy(&value, p, sizeof value);
  if constexpr (std::endian::native == std::endian::big) value = __builtin_bswap64(value);
  return value;
}

// Decodes literal/length and distance codes while at least 8 input bytes remain, so no code field
// needs a resume point: one refill tops the buffer up to 56 bits or more, enough for the longest
// length code, its extra bits, the longest distance code and its extra bits (15 + 5 + 15 + 13).
// Stops when the window is full (a match that runs past its end continues as a resumable copy),
// at the end of a block (setting the mode), or with a negative result.
int DecodeFast(SapLzhState& s) {
  const uint8_t* const in = s.input;
  const uint32_t inEnd = s.inputLength;
  uint32_t pos = s.inputPosition;
  uint64_t hold = s.bitBuffer;
  uint32_t bits = s.bitCount;
  uint8_t* const window = s.window;
  uint32_t fill = s.windowFill;
  const SapLzhCode* const pool = s.pool;
  const SapLzhCode* const lengths = pool + s.lengthTable;
  const SapLzhCode* const distances = pool + s.distanceTable;
  const uint64_t lengthMask = Mask(s.lengthBits);
  const uint64_t distanceMask = Mask(s.distanceBits);
  const uint64_t base = s.windowBase;
  int rc = 0;

  while (inEnd - pos >= 8 && fill < kWindow) {
    // Bytes are loaded eight at a time but only whole ones counted; the uncounted bits above
    // `bits` are the same bits the next load puts there, and are cleared on the way out.
    hold |= Load64(in + pos) << bits;
    pos += (63 - bits) >> 3;
    bits |= 56;

    SapLzhCode entry = lengths[hold & lengthMask];
    if (entry.op & kOpLink) {
      hold >>= entry.bits;
      bits -= entry.bits;
      entry = pool[entry.value + (hold & Mask(entry.op & 0x0F))];
    }
    hold >>= entry.bits;
    bits -= entry.bits;
    if (entry.op == kOpLiteral) {
      window[fill++] = static_cast<uint8_t>(entry.value);
      continue;
    }
    if (entry.op & kOpBase) {
      uint32_t extra = entry.op & 0x0F;
      const uint32_t length = entry.value + static_cast<uint32_t>(hold & Mask(extra));
      hold >>= extra;
      bits -= extra;
      SapLzhCode far = distances[hold & distanceMask];
      if (far.op & kOpLink) {
        hold >>= far.bits;
        bits -= far.bits;
        far = pool[far.value + (hold & Mask(far.op & 0x0F))];
      }
      hold >>= far.bits;
      bits -= far.bits;
      if ((far.op & kOpBase) == 0) {
        rc = SAP_DECOMP_BAD_CODE;
        break;
      }
      extra = far.op & 0x0F;
      const uint32_t distance = far.value + static_cast<uint32_t>(hold & Mask(extra));
      hold >>= extra;
      bits -= extra;
      if (distance > base + fill) {
        rc = SAP_DECOMP_BAD_CODE;
        break;
      }
      if (length > kWindow - fill) {
        const uint32_t n = kWindow - fill;
        CopyMatch(window, fill, distance, n);
        fill += n;
        s.length = length - n;
        s.distance = distance;
        s.mode = kCopy;
        break;
      }
      CopyMatch(window, fill, distance, length);
      fill += length;
      continue;
    }
    if (entry.op == kOpEnd) {
      s.poolUsed = 0;
      s.mode = s.lastBlock ? kFinish : kBlockHeader;
      break;
    }
    rc = SAP_DECOMP_BAD_CODE;
    break;
  }

  s.inputPosition = pos;
  s.bitBuffer = hold & Mask(bits);
  s.bitCount = bits;
  s.windowFill = fill;
  return rc;
}

// --- Block steps (slow path) ----------------------------------------------------------------
// Each returns 0 to go on, or the call's result: SAP_DECOMP_NEED_INPUT with the state left at
// the start of the field that could not be read, or a negative result.

int ReadBlockHeader(SapLzhState& s) {
  if (!Need(s, 3)) return SAP_DECOMP_NEED_INPUT;
  s.lastBlock = static_cast<uint8_t>(Take(s, 1));
  const uint32_t type = Take(s, 2);
  s.poolUsed = 0;
  if (type == 1) {
    if (int rc = BuildFixedTables(s); rc != 0) return rc;
    s.mode = kLength;
    return 0;
  }
  if (type == 2) {
    s.mode = kTableCounts;
    return 0;
  }
  return SAP_DECOMP_BAD_BLOCK_TYPE;
}

int ReadTableCounts(SapLzhState& s) {
  if (!Need(s, 14)) return SAP_DECOMP_NEED_INPUT;
  s.lengthCount = static_cast<uint16_t>(Take(s, 5) + 257);
  s.distanceCount = static_cast<uint16_t>(Take(s, 5) + 1);
  s.codeLengthCount = static_cast<uint16_t>(Take(s, 4) + 4);
  if (s.lengthCount > 286 || s.distanceCount > 30) return SAP_DECOMP_TOO_MANY_CODES;
  s.lengthsRead = 0;
  s.mode = kCodeLengthLengths;
  return 0;
}

// An incomplete set ends decoding: what the window holds is still delivered, then the result is 1.
int Finish(SapLzhState& s) {
  s.mode = kFinish;
  return 0;
}

int ReadCodeLengthLengths(SapLzhState& s) {
  while (s.lengthsRead < s.codeLengthCount) {
    if (!Need(s, 3)) return SAP_DECOMP_NEED_INPUT;
    s.lengths[kCodeLengthOrder[s.lengthsRead++]] = static_cast<uint8_t>(Take(s, 3));
  }
  for (uint32_t i = s.codeLengthCount; i < 19; ++i) s.lengths[kCodeLengthOrder[i]] = 0;
  const int rc = BuildTable(s, s.lengths, 19, SymbolKind::kCodeLength, 7, false, &s.lengthTable);
  if (rc == kIncompleteSet) return Finish(s);
  if (rc != 0) return rc;
  s.lengthBits = 7;
  s.lengthsRead = 0;
  s.mode = kCodeLengths;
  return 0;
}

uint32_t RepeatExtraBits(const SapLzhCode& entry) {
  if (entry.op != kOpLiteral) return 0;
  return entry.value == 16 ? 2 : entry.value == 17 ? 3 : entry.value == 18 ? 7 : 0;
}

int ReadCodeLengths(SapLzhState& s) {
  const uint32_t total = uint32_t{s.lengthCount} + s.distanceCount;
  while (s.lengthsRead < total) {
    // The code and its repeat count are taken together, so a stop between them needs no state.
    SapLzhCode entry;
    if (!Decode(s, s.lengthTable, s.lengthBits, RepeatExtraBits, &entry)) return SAP_DECOMP_NEED_INPUT;
    if (entry.op != kOpLiteral) return SAP_DECOMP_BAD_CODE;
    const uint32_t symbol = entry.value;
    if (symbol < 16) {
      s.lengths[s.lengthsRead++] = static_cast<uint8_t>(symbol);
      continue;
    }
    uint8_t value = 0;
    uint32_t repeat;
    if (symbol == 16) {
      if (s.lengthsRead != 0) value = s.lengths[s.lengthsRead - 1];
      repeat = 3 + Take(s, 2);
    } else if (symbol == 17) {
      repeat = 3 + Take(s, 3);
    } else {
      repeat = 11 + Take(s, 7);
    }
    if (s.lengthsRead + repeat > total) return SAP_DECOMP_BAD_CODE;
    std::fill_n(s.lengths + s.lengthsRead, repeat, value);
    s.lengthsRead = static_cast<uint16_t>(s.lengthsRead + repeat);
  }

  // The code-length table is not needed any more, but its entries stay counted in the pool.
  int rc = BuildTable(s, s.lengths, s.lengthCount, SymbolKind::kLiteralLength, 9, false, &s.lengthTable);
  if (rc == kIncompleteSet) return Finish(s);
  if (rc != 0) return rc;
  s.lengthBits = 9;
  rc = BuildTable(s, s.lengths + s.lengthCount, s.distanceCount, SymbolKind::kDistance, 6, false, &s.distanceTable);
  if (rc == kIncompleteSet) return Finish(s);
  if (rc != 0) return rc;
  s.distanceBits = 6;
  s.mode = kLength;
  return 0;
}

int DecodeLength(SapLzhState& s) {
  SapLzhCode entry;
  if (!Decode(s, s.lengthTable, s.lengthBits, NoExtra, &entry)) return SAP_DECOMP_NEED_INPUT;
  if (entry.op == kOpLiteral) {
    s.window[s.windowFill++] = static_cast<uint8_t>(entry.value);
    return 0;
  }
  if (entry.op & kOpBase) {
    s.length = entry.value;
    s.extraBits = entry.op & 0x0F;
    s.mode = kLengthExtra;
    return 0;
  }
  if (entry.op == kOpEnd) {
    s.poolUsed = 0;
    s.mode = s.lastBlock ? kFinish : kBlockHeader;
    return 0;
  }
  return SAP_DECOMP_BAD_CODE;
}

int DecodeDistance(SapLzhState& s) {
  SapLzhCode entry;
  if (!Decode(s, s.distanceTable, s.distanceBits, NoExtra, &entry)) return SAP_DECOMP_NEED_INPUT;
  if ((entry.op & kOpBase) == 0) return SAP_DECOMP_BAD_CODE;
  s.distance = entry.value;
  s.extraBits = entry.op & 0x0F;
  s.mode = kDistanceExtra;
  return 0;
}

// Runs the stream from its resume point until it ends, fails, or the call's input or output space
// is used up.
int Run(SapLzhState& s) {
  for (;;) {
    if (s.windowFill == kWindow && !Deliver(s)) return SAP_DECOMP_OUTPUT_FULL;
    int rc = 0;
    switch (s.mode) {
      case kPadCount:
        if (!Need(s, 2)) return SAP_DECOMP_NEED_INPUT;
        s.padCount = static_cast<uint8_t>(Take(s, 2));
        s.mode = kPadBits;
        break;
      case kPadBits:
        if (!Need(s, s.padCount)) return SAP_DECOMP_NEED_INPUT;
        Take(s, s.padCount);
        s.mode = kBlockHeader;
        break;
      case kBlockHeader:
        rc = ReadBlockHeader(s);
        break;
      case kTableCounts:
        rc = ReadTableCounts(s);
        break;
      case kCodeLengthLengths:
        rc = ReadCodeLengthLengths(s);
        break;
      case kCodeLengths:
        rc = ReadCodeLengths(s);
        break;
      case kLength:
        if (s.inputLength - s.inputPosition >= 8)
          rc = DecodeFast(s);
        else
          rc = DecodeLength(s);
        break;
      case kLengthExtra:
        if (!Need(s, s.extraBits)) return SAP_DECOMP_NEED_INPUT;
        s.length += Take(s, s.extraBits);
        s.mode = kDistance;
        break;
      case kDistance:
        rc = DecodeDistance(s);
        break;
      case kDistanceExtra:
        if (!Need(s, s.extraBits)) return SAP_DECOMP_NEED_INPUT;
        s.distance += Take(s, s.extraBits);
        // A reference to bytes this stream never produced is corrupt input, never a read of
        // window memory left from another stream.
        if (s.distance > s.windowBase + s.windowFill) return SAP_DECOMP_BAD_CODE;
        s.mode = kCopy;
        break;
      case kCopy: {
        const uint32_t n = std::min(s.length, kWindow - s.windowFill);
        CopyMatch(s.window, s.windowFill, s.distance, n);
        s.windowFill += n;
        s.length -= n;
        if (s.length == 0) s.mode = kLength;
        break;
      }
      case kFinish:
        if (!Deliver(s)) return SAP_DECOMP_OUTPUT_FULL;
        s.mode = kDone;
        return SAP_DECOMP_END;
      case kDone:
        return SAP_DECOMP_END;
      default:
        // Not a resume point this decoder sets: a state that never saw a start call.
        return SAP_DECOMP_BAD_CODE;
    }
    if (rc != 0) return rc;
  }
}

void StartStream(SapLzhState& s) {
  s.totalProduced = 0;
  s.windowBase = 0;
  s.declaredLength = 0;
  s.failure = 0;
  s.bitBuffer = 0;
  s.bitCount = 0;
  s.windowFill = 0;
  s.flushStart = 0;
  s.mode = kPadCount;
  s.padCount = 0;
  s.lastBlock = 0;
  s.outputWasFull = 0;
  s.length = 0;
  s.distance = 0;
  s.extraBits = 0;
  s.lengthTable = 0;
  s.distanceTable = 0;
  s.lengthBits = 0;
  s.distanceBits = 0;
  s.poolUsed = 0;
  s.lengthCount = 0;
  s.distanceCount = 0;
  s.codeLengthCount = 0;
  s.lengthsRead = 0;
  // Matches never reach bytes this stream did not write; clearing the window anyway keeps a
  // stream from ever seeing another's data, for the price of one 16 KiB fill per stream.
  std::memset(s.window, 0, sizeof s.window);
}

int Fail(SapLzhState& s, int rc) {
  s.mode = kFailed;
  s.failure = rc;
  return rc;
}

}  // namespace

int SapLzhDecompress(SapDecompressState* state, const uint8_t* input, int inputLength, uint8_t* output,
                     int outputLength, int flags, int* consumed, int* produced) {
  if (consumed != nullptr) *consumed = 0;
  if (produced != nullptr) *produced = 0;
  // Argument errors leave the state as it was: nothing of the stream has been looked at.
  if (inputLength < 0) return SAP_DECOMP_INPUT_SHORT;
  if (outputLength < 0) return SAP_DECOMP_NOTHING_TO_DO;
  if (inputLength == 0 && outputLength == 0) return SAP_DECOMP_NOTHING_TO_DO;
  if (state == nullptr || (input == nullptr && inputLength > 0) || (output == nullptr && outputLength > 0))
    return SAP_DECOMP_MISSING_BUFFER;

  SapLzhState& s = state->lzh;
  s.input = input;
  s.inputLength = static_cast<uint32_t>(inputLength);
  s.inputPosition = 0;
  s.output = output;
  s.outputCapacity = static_cast<uint32_t>(outputLength);
  s.outputProduced = 0;

  int rc;
  if (flags & SAP_DECOMP_START) {
    StartStream(s);
    if (inputLength < SAP_HEADER_SIZE) return Fail(s, SAP_DECOMP_INPUT_SHORT);
    const uint32_t declared = uint32_t{input[0]} | uint32_t{input[1]} << 8 | uint32_t{input[2]} << 16 |
                              uint32_t{input[3]} << 24;
    if (input[5] != SAP_MAGIC_0 || input[6] != SAP_MAGIC_1 || declared >= 0x80000000u)
      return Fail(s, SAP_DECOMP_BAD_HEADER);
    s.declaredLength = declared;
    s.inputPosition = SAP_HEADER_SIZE;
    rc = inputLength == SAP_HEADER_SIZE ? SAP_DECOMP_NEED_INPUT : Run(s);
  } else if (s.mode == kFailed) {
    return s.failure;
  } else if (s.mode == kDone) {
    return SAP_DECOMP_END;
  } else if (s.outputWasFull) {
    // Bytes owed from the previous call come first; once the stream has delivered its declared
    // length it is complete.
    s.outputWasFull = 0;
    if (!Deliver(s))
      rc = SAP_DECOMP_OUTPUT_FULL;
    else if (s.totalProduced >= s.declaredLength) {
      s.mode = kDone;
      rc = SAP_DECOMP_END;
    } else {
      rc = Run(s);
    }
  } else {
    rc = Run(s);
  }

  if (rc < 0) Fail(s, rc);
  if (consumed != nullptr) *consumed = rc == SAP_DECOMP_END ? inputLength : static_cast<int>(s.inputPosition);
  if (produced != nullptr) *produced = static_cast<int>(s.outputProduced);
  return rc;
}
