// A deflate stream (RFC 1951) walked code by code: block headers, the code-length codes of dynamic
// blocks, literal/length and distance codes with their extra bits, stored blocks skipped by their
// length. Matches are only counted, never copied, so the walk costs the input's bits. It refuses
// what zlib refuses (incomplete or over-subscribed codes, invalid symbols, a distance beyond the
// bytes produced so far, a stored length without its complement), so a stream zlib inflates ends
// here where it ends there.
#include "content/deflate_end.h"

#include <cstring>
#include <memory>

namespace {

constexpr int kMaxBits = 15;
constexpr int kMaxLengthCodes = 286;
constexpr int kMaxDistanceCodes = 30;
constexpr int kFixedLengthCodes = 288;

struct Huffman {
  int count[kMaxBits + 1];  // codes of each length
  int symbol[kFixedLengthCodes];  // symbols ordered by code
};

// The input, bits taken from the low end of each byte first.
struct Bits {
  const uint8_t* data;
  uint64_t length;
  uint64_t next = 0;  // the next byte to load
  uint64_t buffer = 0;
  int count = 0;

  // Loads whole bytes while they fit. Eight bytes are read at once where they stand: the bits
  // above `count` are then the stream's next bits, so loading them again later changes nothing.
  void fill() {
    if (length - next >= 8) {
      uint64_t word = 0;
      std::memcpy(&word, data + next, 8);
      buffer |= word << count;
      const int bytes = (63 - count) >> 3;
      next += static_cast<uint64_t>(bytes);
      count += bytes * 8;
      return;
    }
    while (count <= 56 && next < length) {
      buffer |= static_cast<uint64_t>(data[next++]) << count;
      count += 8;
    }
  }
  // `n` bits (at most 16); false when the input ends first.
  bool take(int n, unsigned* value) {
    if (count < n) fill();
    if (count < n) return false;
    *value = static_cast<unsigned>(buffer & ((uint64_t{1} << n) - 1));
    buffer >>= n;
    count -= n;
    return true;
  }
  // Drops the rest of the current byte; bytes loaded ahead are given back.
  void align() {
    next -= static_cast<uint64_t>(count / 8);
    buffer = 0;
    count = 0;
  }
  // Bytes read up to here, the last partly read byte counted whole.
  uint64_t consumed() const { return next - static_cast<uint64_t>(count / 8); }
};

// The canonical code of `lengths`: 0 when complete, above 0 when incomplete, below 0 when
// over-subscribed (a code of no symbols at all counts as complete; decoding it fails).
int construct(Huffman* h, const uint8_t* lengths, int n) {
  std::memset(h->count, 0, sizeof h->count);
  for (int s = 0; s < n; ++s) ++h->count[lengths[s]];
  if (h->count[0] == n) return 0;
  int left = 1;
  for (int len = 1; len <= kMaxBits; ++len) {
    left <<= 1;
    left -= h->count[len];
    if (left < 0) return left;
  }
  int offsets[kMaxBits + 1];
  offsets[1] = 0;
  for (int len = 1; len < kMaxBits; ++len) offsets[len + 1] = offsets[len] + h->count[len];
  for (int s = 0; s < n; ++s) {
    if (lengths[s] != 0) h->symbol[offsets[lengths[s]]++] = s;
  }
  return left;
}

// The next symbol, or -1 when no code matches or the input ends.
int decode(Bits* in, const Huffman& h) {
  if (in->count < kMaxBits) in->fill();
  uint64_t bits = in->buffer;
  int code = 0;
  int first = 0;
  int index = 0;
  for (int len = 1; len <= kMaxBits && len <= in->count; ++len) {
    code |= static_cast<int>(bits & 1);
    bits >>= 1;
    const int count = h.count[len];
    if (code - count < first) {
      in->buffer >>= len;
      in->count -= len;
      return h.symbol[index + (code - first)];
    }
    index += count;
    first += count;
    first <<= 1;
    code <<= 1;
  }
  return -1;
}

constexpr unsigned kLengthBase[29] = {3,  4,  5,  6,  7,  8,  9,  10, 11,  13,  15,  17,  19,  23, 27,
                                      31, 35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 258};
constexpr int kLengthExtra[29] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2, 2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
constexpr unsigned kDistanceBase[30] = {1,   2,   3,   4,   5,   7,    9,    13,   17,   25,   33,   49,    65,    97,    129,
                                        193, 257, 385, 513, 769, 1025, 1537, 2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577};
constexpr int kDistanceExtra[30] = {0, 0, 0, 0, 1, 1, 2, 2, 3, 3, 4, 4, 5, 5, 6, 6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13};

// A table of what the next kFastBits bits of a block hold: the whole literals and matches (with
// their extra bits) that fit in them, the bits they take and the bytes they stand for. Built for a
// block once it has shown many symbols, and kept for the blocks after it that use the same codes,
// so that a long run of short codes is walked several symbols at a time.
constexpr int kFastBits = 12;
constexpr uint64_t kFastAfter = 512;  // symbols of a block walked one by one before a table pays
constexpr uint64_t kWindow = 32768;    // from here on every distance a code can give is valid

struct FastEntry {
  uint8_t bits = 0;       // 0: the next symbol is walked on its own
  bool end = false;       // the bits end with the end-of-block code
  uint16_t produced = 0;
};

struct FastTable {
  bool ready = false;
  size_t keyLength = 0;
  uint8_t key[2 + kMaxLengthCodes + kMaxDistanceCodes];  // the codes' lengths it was built for
  FastEntry entry[1u << kFastBits];
};

// The tables of the last few codes: writers often take turns between a few sets of codes.
struct FastTables {
  static constexpr int kKept = 4;
  FastTable table[kKept];
  int next = 0;

  // The table for a block of these codes: one built for them, or a fresh one in place of the
  // oldest.
  FastTable* of(const uint8_t* key, size_t n) {
    for (FastTable& t : table) {
      if (t.keyLength == n && std::memcmp(t.key, key, n) == 0) return &t;
    }
    FastTable* t = &table[next];
    next = (next + 1) % kKept;
    t->ready = false;
    t->keyLength = n;
    std::memcpy(t->key, key, n);
    return t;
  }
};

// One literal, match or end-of-block code: 1 a literal or match, 0 the end of the block, -1 a
// code zlib refuses or the end of the input.
int walkSymbol(Bits* in, const Huffman& lengths, const Huffman& distances, uint64_t* produced, bool checkDistance) {
  int symbol = decode(in, lengths);
  if (symbol < 0) return -1;
  if (symbol < 256) {
    ++*produced;
    return 1;
  }
  if (symbol == 256) return 0;
  symbol -= 257;
  if (symbol >= 29) return -1;
  unsigned extra = 0;
  if (!in->take(kLengthExtra[symbol], &extra)) return -1;
  const uint64_t length = kLengthBase[symbol] + extra;
  symbol = decode(in, distances);
  if (symbol < 0 || symbol >= kMaxDistanceCodes) return -1;
  if (!in->take(kDistanceExtra[symbol], &extra)) return -1;
  const uint64_t distance = kDistanceBase[symbol] + extra;
  if (checkDistance && distance > *produced) return -1;  // before the first byte of the stream
  *produced += length;
  return 1;
}

// The codes of a table no longer than kFastBits, each with its bits in stream order.
struct ShortCode {
  int symbol;
  uint32_t bits;
  int length;
};

int shortCodes(const Huffman& h, ShortCode* out) {
  int n = 0;
  int code = 0;
  int index = 0;
  for (int len = 1; len <= kFastBits; ++len) {
    for (int k = 0; k < h.count[len]; ++k, ++code) {
      uint32_t reversed = 0;
      for (int i = 0; i < len; ++i) reversed |= static_cast<uint32_t>((code >> i) & 1) << (len - 1 - i);
      out[n++] = {h.symbol[index++], reversed, len};
    }
    code <<= 1;
  }
  return n;
}

struct FastBuild {
  FastTable* fast;
  ShortCode lengths[kFixedLengthCodes];
  int lengthCount;
  ShortCode distances[kMaxDistanceCodes];
  int distanceCount;

  void set(uint32_t prefix, int depth, uint32_t produced, bool end) {
    const FastEntry e{static_cast<uint8_t>(depth), end, static_cast<uint16_t>(produced)};
    for (uint32_t x = 0; x < (1u << (kFastBits - depth)); ++x) fast->entry[prefix | x << depth] = e;
  }
  // The entries whose first `depth` bits are `prefix`, whole symbols standing for `produced` bytes.
  void node(uint32_t prefix, int depth, uint32_t produced) {
    set(prefix, depth, produced, false);
    for (int i = 0; i < lengthCount; ++i) {
      const ShortCode& c = lengths[i];
      if (c.length > kFastBits - depth) break;
      const uint32_t p1 = prefix | c.bits << depth;
      const int d1 = depth + c.length;
      if (c.symbol < 256) {
        node(p1, d1, produced + 1);
        continue;
      }
      if (c.symbol == 256) {
        set(p1, d1, produced, true);
        continue;
      }
      const int ls = c.symbol - 257;
      if (ls >= 29 || d1 + kLengthExtra[ls] > kFastBits) continue;
      for (uint32_t v = 0; v < (1u << kLengthExtra[ls]); ++v) {
        const uint32_t p2 = p1 | v << d1;
        const int d2 = d1 + kLengthExtra[ls];
        for (int j = 0; j < distanceCount; ++j) {
          const ShortCode& d = distances[j];
          if (d.length > kFastBits - d2) break;
          if (d.symbol >= kMaxDistanceCodes || d2 + d.length + kDistanceExtra[d.symbol] > kFastBits) continue;
          const uint32_t p3 = p2 | d.bits << d2;
          const int d3 = d2 + d.length;
          for (uint32_t w = 0; w < (1u << kDistanceExtra[d.symbol]); ++w) {
            node(p3 | w << d3, d3 + kDistanceExtra[d.symbol], produced + kLengthBase[ls] + v);
          }
        }
      }
    }
  }
};

// Fills the table from the codes, walking every sequence of whole symbols that fits in
// kFastBits bits once.
void buildFast(FastTable* fast, const Huffman& lengths, const Huffman& distances) {
  std::unique_ptr<FastBuild> build(new FastBuild);
  build->fast = fast;
  build->lengthCount = shortCodes(lengths, build->lengths);
  build->distanceCount = shortCodes(distances, build->distances);
  build->node(0, 0, 0);
  fast->ready = true;
}

// A point between two symbols of a block: its bit in the input and the bytes produced before it.
struct Mark {
  uint64_t bit = UINT64_MAX;
  uint64_t produced = 0;
};
constexpr uint64_t kRepeatCheck = 64;  // lookups between two marks

// Between two symbols, what follows depends only on the bits that follow, once every distance is
// valid: when the bytes since the last mark (at the same bit of a byte) come again right after,
// they stand for the same symbols again, and are stepped over whole. A run that compresses
// without end is then walked at the speed of comparing its bytes.
void skipRepeats(Bits* in, Mark* mark, uint64_t* produced) {
  const uint64_t bit = in->next * 8 - static_cast<uint64_t>(in->count);
  if (mark->bit != UINT64_MAX && bit > mark->bit && (bit - mark->bit) % 8 == 0) {
    const uint64_t period = (bit - mark->bit) / 8;
    const uint64_t gain = *produced - mark->produced;
    uint64_t from = mark->bit / 8;  // the bytes of the last period, the partly used ones whole
    uint64_t at = bit / 8;
    uint64_t skipped = 0;
    while (in->length - at > period && std::memcmp(in->data + from, in->data + at, period + 1) == 0 &&
           *produced <= UINT64_MAX - gain) {
      from = at;
      at += period;
      *produced += gain;
      ++skipped;
    }
    if (skipped > 0) {
      const uint64_t to = bit + skipped * period * 8;
      in->next = to / 8;
      in->buffer = 0;
      in->count = 0;
      unsigned dropped = 0;
      in->take(static_cast<int>(to % 8), &dropped);
      mark->bit = to;
      mark->produced = *produced;
      return;
    }
  }
  mark->bit = bit;
  mark->produced = *produced;
}

// The symbols of one block up to its end-of-block code, counting the bytes they stand for.
bool walkCodes(Bits* in, const Huffman& lengths, const Huffman& distances, uint64_t* produced, FastTable* fast) {
  uint64_t symbols = 0;
  uint64_t lookups = 0;
  Mark mark;
  for (;;) {
    if (fast->ready && *produced >= kWindow) {
      // Kept in locals, so that the run of lookups stays in registers.
      uint64_t buffer = in->buffer;
      int count = in->count;
      uint64_t out = *produced;
      bool end = false;
      for (;;) {
        if (count < kFastBits) {
          in->buffer = buffer;
          in->count = count;
          in->fill();
          buffer = in->buffer;
          count = in->count;
          if (count < kFastBits) break;
        }
        const FastEntry e = fast->entry[buffer & ((1u << kFastBits) - 1)];
        if (e.bits == 0) break;
        buffer >>= e.bits;
        count -= e.bits;
        out += e.produced;
        if (e.end) {
          end = true;
          break;
        }
        if (++lookups % kRepeatCheck == 0) {
          in->buffer = buffer;
          in->count = count;
          skipRepeats(in, &mark, &out);
          buffer = in->buffer;
          count = in->count;
        }
      }
      in->buffer = buffer;
      in->count = count;
      *produced = out;
      if (end) return true;
    }
    const int r = walkSymbol(in, lengths, distances, produced, true);
    if (r <= 0) return r == 0;
    if (++symbols == kFastAfter && !fast->ready) buildFast(fast, lengths, distances);
  }
}

struct FixedCodes {
  Huffman lengths;
  Huffman distances;
  FixedCodes() {
    uint8_t l[kFixedLengthCodes];
    int s = 0;
    for (; s < 144; ++s) l[s] = 8;
    for (; s < 256; ++s) l[s] = 9;
    for (; s < 280; ++s) l[s] = 7;
    for (; s < kFixedLengthCodes; ++s) l[s] = 8;
    construct(&lengths, l, kFixedLengthCodes);
    for (s = 0; s < kMaxDistanceCodes; ++s) l[s] = 5;
    construct(&distances, l, kMaxDistanceCodes);
  }
};

bool dynamicBlock(Bits* in, uint64_t* produced, FastTables* fast) {
  static constexpr int kOrder[19] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};
  unsigned nlen = 0;
  unsigned ndist = 0;
  unsigned ncode = 0;
  if (!in->take(5, &nlen) || !in->take(5, &ndist) || !in->take(4, &ncode)) return false;
  nlen += 257;
  ndist += 1;
  ncode += 4;
  if (nlen > kMaxLengthCodes || ndist > kMaxDistanceCodes) return false;
  uint8_t lengths[kMaxLengthCodes + kMaxDistanceCodes] = {};
  for (unsigned i = 0; i < ncode; ++i) {
    unsigned v = 0;
    if (!in->take(3, &v)) return false;
    lengths[kOrder[i]] = static_cast<uint8_t>(v);
  }
  Huffman lengthCode;
  Huffman distanceCode;
  if (construct(&lengthCode, lengths, 19) != 0) return false;  // the code-length code must be complete
  unsigned index = 0;
  while (index < nlen + ndist) {
    int symbol = decode(in, lengthCode);
    if (symbol < 0) return false;
    if (symbol < 16) {
      lengths[index++] = static_cast<uint8_t>(symbol);
      continue;
    }
    uint8_t repeated = 0;
    unsigned times = 0;
    if (symbol == 16) {
      if (index == 0) return false;
      repeated = lengths[index - 1];
      if (!in->take(2, &times)) return false;
      times += 3;
    } else if (symbol == 17) {
      if (!in->take(3, &times)) return false;
      times += 3;
    } else {
      if (!in->take(7, &times)) return false;
      times += 11;
    }
    if (index + times > nlen + ndist) return false;
    while (times-- > 0) lengths[index++] = repeated;
  }
  if (lengths[256] == 0) return false;  // no end-of-block code
  // An incomplete code is taken only when it has a single code of one bit, as zlib takes it.
  int err = construct(&lengthCode, lengths, static_cast<int>(nlen));
  if (err != 0 && (err < 0 || static_cast<int>(nlen) != lengthCode.count[0] + lengthCode.count[1])) return false;
  err = construct(&distanceCode, lengths + nlen, static_cast<int>(ndist));
  if (err != 0 && (err < 0 || static_cast<int>(ndist) != distanceCode.count[0] + distanceCode.count[1])) return false;
  uint8_t key[2 + kMaxLengthCodes + kMaxDistanceCodes];
  key[0] = static_cast<uint8_t>(nlen - 257);
  key[1] = static_cast<uint8_t>(ndist);
  std::memcpy(key + 2, lengths, nlen + ndist);
  return walkCodes(in, lengthCode, distanceCode, produced, fast->of(key, 2 + nlen + ndist));
}

bool storedBlock(Bits* in, uint64_t* produced) {
  in->align();
  if (in->length - in->next < 4) return false;
  const uint8_t* p = in->data + in->next;
  const unsigned length = p[0] | static_cast<unsigned>(p[1]) << 8;
  const unsigned complement = p[2] | static_cast<unsigned>(p[3]) << 8;
  if (length != (~complement & 0xFFFFu)) return false;
  in->next += 4;
  if (in->length - in->next < length) return false;
  in->next += length;
  *produced += length;
  return true;
}

}  // namespace

bool DeflateFindEnd(const uint8_t* data, uint64_t length, DeflateEnd* end) {
  static const FixedCodes fixed;
  static constexpr uint8_t kFixedKey[1] = {0xFF};  // no dynamic block has a key this short
  Bits in{data, length};
  std::unique_ptr<FastTables> fast(new FastTables);
  uint64_t produced = 0;
  unsigned last = 0;
  do {
    unsigned type = 0;
    if (!in.take(1, &last) || !in.take(2, &type)) {
      end->consumed = in.next;
      return false;
    }
    bool ok = false;
    switch (type) {
      case 0:
        ok = storedBlock(&in, &produced);
        break;
      case 1:
        ok = walkCodes(&in, fixed.lengths, fixed.distances, &produced, fast->of(kFixedKey, sizeof kFixedKey));
        break;
      case 2:
        ok = dynamicBlock(&in, &produced, fast.get());
        break;
      default:
        break;
    }
    if (!ok) {
      end->consumed = in.next;
      return false;
    }
  } while (last == 0);
  end->consumed = in.consumed();
  end->produced = produced;
  return true;
}
