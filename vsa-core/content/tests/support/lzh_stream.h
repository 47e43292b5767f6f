// Test-side encoder of SAP LZH streams. MakeLzhStream turns plain bytes into a complete stream with
// zlib's raw deflate (16 KiB window) behind the pad-count bits and the 8-byte compression header;
// BitWriter and the fixed/dynamic code helpers build hand-made streams bit by bit. Header-only, used
// by the decoder's tests and by the SAPCAR reader's test archives.
#pragma once

#include <zlib.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <utility>
#include <vector>

namespace lzh_stream {

// Appends bits to a byte vector, least significant bit of each byte first, as the decoder reads.
class BitWriter {
 public:
  // Appends the low `count` bits of `value`, least significant first (header fields, extra bits).
  void Put(uint32_t value, int count) {
    for (int i = 0; i < count; ++i) PutBit((value >> i) & 1);
  }
  // Appends a Huffman code of `length` bits, most significant bit of the code first.
  void PutCode(uint32_t code, int length) {
    for (int i = length - 1; i >= 0; --i) PutBit((code >> i) & 1);
  }
  void PutBit(uint32_t bit) {
    if (bits_ % 8 == 0) bytes_.push_back(0);
    if (bit != 0) bytes_.back() = static_cast<uint8_t>(bytes_.back() | (1u << (bits_ % 8)));
    ++bits_;
  }
  size_t BitCount() const { return bits_; }
  // The bits written so far; the last byte is padded with zero bits.
  const std::vector<uint8_t>& Bytes() const { return bytes_; }

 private:
  std::vector<uint8_t> bytes_;
  size_t bits_ = 0;
};

// The 8-byte compression header: u32 LE uncompressed length, algorithm 2 (LZH), magic 1F 9D.
inline std::vector<uint8_t> SapHeader(uint32_t length, uint8_t algorithm = 2, uint8_t magic0 = 0x1F,
                                      uint8_t magic1 = 0x9D) {
  return {static_cast<uint8_t>(length), static_cast<uint8_t>(length >> 8), static_cast<uint8_t>(length >> 16),
          static_cast<uint8_t>(length >> 24), algorithm, magic0, magic1, 0};
}

// Header followed by coded bytes.
inline std::vector<uint8_t> WithHeader(uint32_t length, const std::vector<uint8_t>& coded) {
  const std::vector<uint8_t> header = SapHeader(length);
  std::vector<uint8_t> stream(header.size() + coded.size());
  std::copy(header.begin(), header.end(), stream.begin());
  std::copy(coded.begin(), coded.end(), stream.begin() + static_cast<std::ptrdiff_t>(header.size()));
  return stream;
}

// Starts the coded data: the 2-bit pad count and that many pad bits. The pad bits are ones, so a
// decoder that failed to skip them would read them as a block header of type 3.
inline void PutPad(BitWriter& w, int padBits) {
  w.Put(static_cast<uint32_t>(padBits), 2);
  w.Put(0x7, padBits);
}

inline void PutBlockHeader(BitWriter& w, bool last, int type) {
  w.Put(last ? 1 : 0, 1);
  w.Put(static_cast<uint32_t>(type), 2);
}

// A length or distance as its symbol and extra bits.
struct SymbolBits {
  int symbol;
  int extraBits;
  int extraValue;
};

// Length 3..258 as a literal/length symbol offset from 257 (0..28).
inline SymbolBits LengthSymbol(int length) {
  static constexpr int kBase[29] = {3,  4,  5,  6,  7,  8,  9,  10, 11,  13,  15,  17,  19,  23, 27,
                                    31, 35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 258};
  static constexpr int kExtra[29] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2, 2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
  if (length < 3 || length > 258) throw std::invalid_argument("match length out of range");
  int symbol = length == 258 ? 28 : 27;
  while (kBase[symbol] > length) --symbol;
  return {symbol, kExtra[symbol], length - kBase[symbol]};
}

// Distance 1..32768 as a distance symbol (0..29).
inline SymbolBits DistanceSymbol(int distance) {
  if (distance < 1 || distance > 32768) throw std::invalid_argument("distance out of range");
  // Symbols come in pairs sharing an extra-bit count: 0..3 have none, then 2k and 2k+1 have k-1.
  int symbol = 0;
  int base = 1;
  for (; symbol < 29; ++symbol) {
    const int extra = symbol < 4 ? 0 : symbol / 2 - 1;
    if (distance < base + (1 << extra)) break;
    base += 1 << extra;
  }
  const int extra = symbol < 4 ? 0 : symbol / 2 - 1;
  return {symbol, extra, distance - base};
}

// A literal/length symbol (0..287) in the fixed code.
inline void PutFixedSymbol(BitWriter& w, int symbol) {
  if (symbol < 144)
    w.PutCode(static_cast<uint32_t>(0x30 + symbol), 8);
  else if (symbol < 256)
    w.PutCode(static_cast<uint32_t>(0x190 + symbol - 144), 9);
  else if (symbol < 280)
    w.PutCode(static_cast<uint32_t>(symbol - 256), 7);
  else
    w.PutCode(static_cast<uint32_t>(0xC0 + symbol - 280), 8);
}

inline void PutFixedEnd(BitWriter& w) { PutFixedSymbol(w, 256); }

// A match in the fixed code: length symbol and extra bits, 5-bit distance code and extra bits.
inline void PutFixedMatch(BitWriter& w, int length, int distance) {
  const SymbolBits l = LengthSymbol(length);
  PutFixedSymbol(w, 257 + l.symbol);
  w.Put(static_cast<uint32_t>(l.extraValue), l.extraBits);
  const SymbolBits d = DistanceSymbol(distance);
  w.PutCode(static_cast<uint32_t>(d.symbol), 5);
  w.Put(static_cast<uint32_t>(d.extraValue), d.extraBits);
}

// Canonical Huffman codes of a code set given by its lengths (0 = symbol unused).
inline std::vector<uint32_t> CanonicalCodes(const std::vector<int>& lengths) {
  int count[17] = {};
  for (int length : lengths) ++count[length];
  count[0] = 0;
  uint32_t next[17] = {};
  uint32_t code = 0;
  for (int bits = 1; bits <= 16; ++bits) {
    code = (code + static_cast<uint32_t>(count[bits - 1])) << 1;
    next[bits] = code;
  }
  std::vector<uint32_t> codes(lengths.size(), 0);
  for (size_t i = 0; i < lengths.size(); ++i)
    if (lengths[i] != 0) codes[i] = next[lengths[i]]++;
  return codes;
}

// A code set ready to write symbols with.
struct Code {
  std::vector<int> lengths;
  std::vector<uint32_t> codes;
  explicit Code(std::vector<int> l) : lengths(std::move(l)), codes(CanonicalCodes(lengths)) {}
  void Put(BitWriter& w, int symbol) const {
    if (lengths.at(static_cast<size_t>(symbol)) == 0) throw std::invalid_argument("symbol has no code");
    w.PutCode(codes[static_cast<size_t>(symbol)], lengths[static_cast<size_t>(symbol)]);
  }
};

// One code-length symbol (0..18) with its repeat extra value for 16, 17 and 18.
struct LengthOp {
  int symbol;
  int extra = 0;
};

// The header of a dynamic block after the block header: the counts as given (so that out-of-range
// counts can be written), the code-length code lengths (indexed by code-length symbol), and the
// code-length symbols. Writes as many code-length code lengths as the order needs, at least 4.
inline void PutDynamicHeader(BitWriter& w, int literalCount, int distanceCount,
                             const std::vector<int>& codeLengthLengths, const std::vector<LengthOp>& ops) {
  static constexpr int kOrder[19] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};
  int written = 4;
  for (int i = 0; i < 19; ++i)
    if (codeLengthLengths.at(static_cast<size_t>(kOrder[i])) != 0 && i + 1 > written) written = i + 1;
  w.Put(static_cast<uint32_t>(literalCount - 257), 5);
  w.Put(static_cast<uint32_t>(distanceCount - 1), 5);
  w.Put(static_cast<uint32_t>(written - 4), 4);
  for (int i = 0; i < written; ++i) w.Put(static_cast<uint32_t>(codeLengthLengths[static_cast<size_t>(kOrder[i])]), 3);
  const Code code(codeLengthLengths);
  for (const LengthOp& op : ops) {
    code.Put(w, op.symbol);
    if (op.symbol == 16) w.Put(static_cast<uint32_t>(op.extra), 2);
    if (op.symbol == 17) w.Put(static_cast<uint32_t>(op.extra), 3);
    if (op.symbol == 18) w.Put(static_cast<uint32_t>(op.extra), 7);
  }
}

// A complete code-length code: symbols 0..12 get 4 bits, 13..18 get 5 (13/16 + 6/32 = 1).
inline std::vector<int> PlainCodeLengthLengths() {
  std::vector<int> lengths(19, 4);
  for (int s = 13; s < 19; ++s) lengths[static_cast<size_t>(s)] = 5;
  return lengths;
}

// The header of a dynamic block whose literal/length and distance code lengths are written one
// symbol each (no repeats).
inline void PutDynamicLengths(BitWriter& w, const std::vector<int>& literalLengths,
                              const std::vector<int>& distanceLengths) {
  std::vector<LengthOp> ops;
  for (int l : literalLengths) ops.push_back({l});
  for (int l : distanceLengths) ops.push_back({l});
  PutDynamicHeader(w, static_cast<int>(literalLengths.size()), static_cast<int>(distanceLengths.size()),
                   PlainCodeLengthLengths(), ops);
}

// Raw deflate with a 16 KiB window, so that no distance exceeds what the LZH window holds.
inline std::vector<uint8_t> DeflateRaw(const std::vector<uint8_t>& plain, int level, int strategy) {
  z_stream z{};
  if (deflateInit2(&z, level, Z_DEFLATED, -14, 8, strategy) != Z_OK) throw std::runtime_error("deflateInit2");
  std::vector<uint8_t> raw(deflateBound(&z, static_cast<uLong>(plain.size())) + 16);
  z.next_in = const_cast<Bytef*>(plain.data());
  z.avail_in = static_cast<uInt>(plain.size());
  z.next_out = raw.data();
  z.avail_out = static_cast<uInt>(raw.size());
  const int rc = deflate(&z, Z_FINISH);
  raw.resize(z.total_out);
  deflateEnd(&z);
  if (rc != Z_STREAM_END) throw std::runtime_error("deflate did not finish");
  return raw;
}

// Block types (0 stored, 1 fixed, 2 dynamic) of a raw deflate stream, in order, found by letting
// zlib inflate it one block at a time: each stop at a block boundary tells the bit position of the
// next block header. Throws when zlib cannot inflate the stream.
inline std::vector<int> DeflateBlockTypes(const std::vector<uint8_t>& raw) {
  auto typeAt = [&raw](size_t bit) {
    uint32_t v = 0;
    for (int i = 0; i < 3; ++i, ++bit)
      if (bit / 8 < raw.size()) v |= ((raw[bit / 8] >> (bit % 8)) & 1u) << i;
    return static_cast<int>(v >> 1);
  };
  std::vector<int> types{typeAt(0)};
  z_stream z{};
  if (inflateInit2(&z, -15) != Z_OK) throw std::runtime_error("inflateInit2");
  std::vector<uint8_t> out(1 << 16);
  z.next_in = const_cast<Bytef*>(raw.data());
  z.avail_in = static_cast<uInt>(raw.size());
  for (;;) {
    z.next_out = out.data();
    z.avail_out = static_cast<uInt>(out.size());
    const int rc = inflate(&z, Z_BLOCK);
    if (rc == Z_STREAM_END) break;
    if (rc != Z_OK) {
      inflateEnd(&z);
      throw std::runtime_error("raw stream does not inflate");
    }
    // 128: stopped right after a block's end; 64: the last block has begun.
    if ((z.data_type & 128) != 0 && (z.data_type & 64) == 0)
      types.push_back(typeAt(static_cast<size_t>(z.next_in - raw.data()) * 8 - (z.data_type & 7)));
  }
  inflateEnd(&z);
  return types;
}

// zlib's raw deflate of `plain`, or nothing when zlib put any of it in a stored block (it does so
// for data that does not compress), which LZH cannot carry.
inline std::optional<std::vector<uint8_t>> DeflateForLzh(const std::vector<uint8_t>& plain, int level = 6,
                                                         int strategy = Z_DEFAULT_STRATEGY) {
  std::vector<uint8_t> raw = DeflateRaw(plain, level, strategy);
  for (int type : DeflateBlockTypes(raw))
    if (type != 1 && type != 2) return std::nullopt;
  return raw;
}

// Fixed-code blocks of literals only: any bytes, no zlib, at 8 or 9 bits a byte.
inline std::vector<uint8_t> FixedLiterals(const std::vector<uint8_t>& plain) {
  BitWriter w;
  PutBlockHeader(w, true, 1);
  for (uint8_t b : plain) PutFixedSymbol(w, b);
  PutFixedEnd(w);
  return w.Bytes();
}

// A complete LZH stream: header, then the pad count and `padBits` pad bits (0..3) shifted in front
// of the raw deflate bits.
inline std::vector<uint8_t> WrapRaw(uint32_t declaredLength, const std::vector<uint8_t>& raw, int padBits = 0) {
  if (padBits < 0 || padBits > 3) throw std::invalid_argument("pad bits must be 0..3");
  BitWriter w;
  PutPad(w, padBits);
  for (uint8_t byte : raw) w.Put(byte, 8);
  return WithHeader(declaredLength, w.Bytes());
}

// A complete LZH stream that decodes to `plain`: zlib's raw deflate with the given level and
// strategy; if zlib chooses a stored block (incompressible data), the fixed-code literal form.
inline std::vector<uint8_t> MakeLzhStream(const std::vector<uint8_t>& plain, int level = 6,
                                          int strategy = Z_DEFAULT_STRATEGY, int padBits = 0) {
  std::optional<std::vector<uint8_t>> raw = DeflateForLzh(plain, level, strategy);
  return WrapRaw(static_cast<uint32_t>(plain.size()), raw ? *raw : FixedLiterals(plain), padBits);
}

}  // namespace lzh_stream
