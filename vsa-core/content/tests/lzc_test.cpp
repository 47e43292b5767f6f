// The LZC decoder of SAP compressed streams: streams from the compress program at every code
// width, streams without block mode from a test encoder checked by gzip's own .Z reader, and
// hand-packed code streams for the header checks, group boundaries and corrupt codes. Every
// stream is also decoded with random splits of input and output down to single bytes, which must
// give exactly the bytes of one call.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "sapcar/sap_decompress.h"
#include "support/lzc_stream.h"

namespace {

using Bytes = std::vector<uint8_t>;
using qf::testing::EncodeLzw;
using qf::testing::LzcCodeWriter;
using qf::testing::LzwOptions;
using qf::testing::MakeLzcStream;
using qf::testing::MakeLzwStream;
using qf::testing::MaximalLzwCodes;
using qf::testing::SapHeader;

struct Decoded {
  Bytes out;
  int result = 0;
  int calls = 0;
};

// Decodes a whole stream the way a caller with limited buffers does: input in chunks of
// nextIn() bytes (the start call gets at least the header; a chunk of 0 is an empty call in the
// middle of the stream), output in fresh buffers of nextOut() bytes, and an empty continuation
// call once the input is used up and the decoder still asks for more. Checks what every call
// reports against what it was given.
Decoded DecodeSplit(SapDecompressState* st, const Bytes& stream, const std::function<int()>& nextIn,
                    const std::function<int()>& nextOut) {
  Decoded d;
  size_t pos = 0;
  auto chunk = [&](size_t atLeast) {
    size_t n = static_cast<size_t>(nextIn());
    if (n < atLeast) n = atLeast;
    return std::min(n, stream.size() - pos);
  };
  size_t inLen = chunk(SAP_HEADER_SIZE);
  bool emptyCallDone = false;
  int flags = SAP_DECOMP_START;
  // Every call takes input or gives output, but for the start call and the empty ones (which the
  // chunk sizes make rare).
  size_t declared = 0;
  for (size_t i = 0; i < 4 && i < stream.size(); ++i) declared |= static_cast<size_t>(stream[i]) << (8 * i);
  const size_t maxCalls = 2 * (stream.size() + declared) + 16;
  for (;;) {
    const int outCap = std::max(1, nextOut());
    // A buffer of its own for every call, so a write past the capacity is caught by ASan.
    std::unique_ptr<uint8_t[]> buf(new uint8_t[static_cast<size_t>(outCap) + 1]);
    int consumed = -1, produced = -1;
    const uint8_t* in = stream.data() + pos;
    const int rc = SapLzcDecompress(st, in, static_cast<int>(inLen), buf.get(), outCap, flags, &consumed,
                                    &produced);
    ++d.calls;
    flags = 0;
    EXPECT_GE(consumed, 0);
    EXPECT_LE(consumed, static_cast<int>(inLen));
    EXPECT_GE(produced, 0);
    EXPECT_LE(produced, outCap);
    if (consumed < 0 || produced < 0 || consumed > static_cast<int>(inLen) || produced > outCap) {
      d.result = -1000;
      return d;
    }
    d.out.insert(d.out.end(), buf.get(), buf.get() + produced);
    pos += static_cast<size_t>(consumed);
    inLen -= static_cast<size_t>(consumed);
    d.result = rc;
    if (rc == SAP_DECOMP_END || rc < 0) return d;
    if (static_cast<size_t>(d.calls) > maxCalls) {
      ADD_FAILURE() << "decoder makes no progress";
      return d;
    }
    if (rc == SAP_DECOMP_NEED_INPUT) {
      // Asking for more input while input is left would lose those bytes.
      EXPECT_EQ(inLen, 0u) << "result 3 with unconsumed input at " << pos;
      if (pos == stream.size()) {
        if (emptyCallDone) return d;
        emptyCallDone = true;
        inLen = 0;
      } else {
        inLen = chunk(0);
      }
    } else if (rc == SAP_DECOMP_OUTPUT_FULL) {
      if (inLen == 0 && pos < stream.size()) inLen = chunk(0);
    } else {
      ADD_FAILURE() << "unexpected result " << rc;
      return d;
    }
  }
}

std::unique_ptr<SapDecompressState> NewState() { return std::make_unique<SapDecompressState>(); }

// One call with all input and enough output, then the empty continuation if it asks for input.
Decoded DecodeWhole(const Bytes& stream, size_t outSize) {
  auto st = NewState();
  const int out = static_cast<int>(outSize < 1 ? 1 : outSize);
  return DecodeSplit(st.get(), stream, [&] { return static_cast<int>(stream.size()); }, [&] { return out; });
}

// Random chunk sizes in one of three regimes: single bytes, small pieces (sometimes none), or
// anything up to a few kilobytes.
std::function<int()> RandomSizes(std::mt19937& rng, int regime) {
  return [&rng, regime]() {
    switch (regime) {
      case 0:
        return 1;
      case 1:
        return static_cast<int>(rng() % 17);
      default:
        return static_cast<int>(rng() % 5000) + 1;
    }
  };
}

// Decodes with several random splits and checks each against `expected` and the result of one
// whole call.
void ExpectSplitInvariant(const Bytes& stream, const Bytes& expected, int expectedResult, unsigned seed,
                          int rounds = 4) {
  std::mt19937 rng(seed);
  auto st = NewState();
  for (int round = 0; round < rounds; ++round) {
    const int inRegime = round % 3;
    const int outRegime = (round / 3 + round) % 3;
    const Decoded d = DecodeSplit(st.get(), stream, RandomSizes(rng, inRegime), RandomSizes(rng, outRegime));
    EXPECT_EQ(d.result, expectedResult) << "round " << round;
    EXPECT_TRUE(d.out == expected) << "round " << round << ": " << d.out.size() << " bytes, expected "
                                   << expected.size();
  }
}

// ---- Test data --------------------------------------------------------------------------------

Bytes Text(size_t n, unsigned seed) {
  static const char* const kWords[] = {"scan ", "guard ", "archive ", "member ", "block ", "the ", "of ",
                                        "virus ", "data\n", "SAP ", "content ", "policy ", "0x1F9D "};
  std::mt19937 rng(seed);
  Bytes b;
  while (b.size() < n) {
    const char* w = kWords[rng() % (sizeof kWords / sizeof kWords[0])];
    b.insert(b.end(), w, w + std::strlen(w));
  }
  b.resize(n);
  return b;
}

Bytes Random(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  Bytes b(n);
  for (auto& x : b) x = static_cast<uint8_t>(rng());
  return b;
}

// Long runs of one byte: strings grow by one byte per code, the case where a code names the entry
// being defined, and strings long enough to be cut by small output buffers.
Bytes Runs(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  Bytes b;
  while (b.size() < n) b.insert(b.end(), rng() % 3000 + 1, static_cast<uint8_t>(rng() % 4));
  b.resize(n);
  return b;
}

Bytes TwoSymbols(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  Bytes b(n);
  for (auto& x : b) x = (rng() & 1) ? 'a' : 'b';
  return b;
}

// Text, then noise, then text again: the compression ratio falls after the dictionary is full,
// which is what makes compress emit clear codes.
Bytes Mixed(size_t n, unsigned seed) {
  Bytes b = Text(n / 3, seed);
  const Bytes r = Random(n / 3, seed + 1);
  b.insert(b.end(), r.begin(), r.end());
  const Bytes t = Text(n - b.size(), seed + 2);
  b.insert(b.end(), t.begin(), t.end());
  return b;
}

struct DataKind {
  const char* name;
  Bytes (*make)(size_t, unsigned);
};
const DataKind kKinds[] = {{"text", Text}, {"random", Random}, {"runs", Runs}, {"two-symbols", TwoSymbols},
                           {"mixed", Mixed}};

// Walks the code groups of an LZC stream the way a reader does and counts its clear codes, so a
// test can show that its data really exercises them. Stops at the first code it cannot follow.
int CountClearCodes(const Bytes& stream) {
  const int maxBits = stream[7] & 0x1F;
  const bool blockMode = stream[7] & 0x80;
  const int limit = 1 << maxBits;
  size_t groupStart = SAP_HEADER_SIZE * 8, bit = groupStart;
  int width = 9, maxCode = 511, next = blockMode ? 257 : 256, clears = 0;
  bool first = true, clear = false;
  const size_t total = stream.size() * 8;
  for (;;) {
    if (clear || next > maxCode) {
      const size_t g = static_cast<size_t>(width) * 8;
      bit = groupStart + (bit - groupStart + g - 1) / g * g;
      groupStart = bit;
      if (next > maxCode) {
        ++width;
        maxCode = width == maxBits ? limit : (1 << width) - 1;
      }
      if (clear) width = 9, maxCode = 511;
    }
    if (bit + static_cast<size_t>(width) > total) return clears;
    int code = 0;
    for (int i = 0; i < width; ++i) code |= ((stream[(bit + i) / 8] >> ((bit + i) % 8)) & 1) << i;
    bit += static_cast<size_t>(width);
    const bool wasClear = clear;
    clear = false;
    if (blockMode && code == 256 && !wasClear && !first) {
      ++clears;
      clear = true;
      next = 256;
      continue;
    }
    if (!first && next < limit) ++next;
    first = false;
  }
}

// ---- Streams from the compress program -------------------------------------------------------

class CompressWidth : public ::testing::TestWithParam<int> {};

TEST_P(CompressWidth, DecodesEveryKindAndSizeWholeAndSplit) {
  const int bits = GetParam();
  // compress cannot write 9-bit streams that fill the dictionary (its own reader and gzip's
  // reject them); the test encoder covers that ground below.
  const std::vector<size_t> sizes =
      bits == 9 ? std::vector<size_t>{0, 1, 2, 97, 250} : std::vector<size_t>{0, 1, 2, 97, 6000, 150000};
  unsigned seed = static_cast<unsigned>(bits) * 100;
  for (const DataKind& kind : kKinds) {
    for (size_t size : sizes) {
      SCOPED_TRACE(std::string(kind.name) + " " + std::to_string(size) + " bytes, " + std::to_string(bits) +
                   " bits");
      const Bytes plain = kind.make(size, ++seed);
      const Bytes stream = MakeLzcStream(plain, bits);
      ASSERT_EQ(stream[7], 0x80 | bits);
      const Decoded whole = DecodeWhole(stream, plain.size());
      EXPECT_EQ(whole.result, SAP_DECOMP_END);
      ASSERT_TRUE(whole.out == plain) << whole.out.size() << " bytes decoded";
      ExpectSplitInvariant(stream, plain, SAP_DECOMP_END, seed, size > 10000 ? 3 : 6);
    }
  }
}

// Long inputs fill the dictionary at every width, and at the smaller widths compress also clears
// it; the test insists on the clear codes so that it cannot pass without them.
// (9 bits: see the test encoder's streams.)
class CompressFullDictionary : public ::testing::TestWithParam<int> {};

TEST_P(CompressFullDictionary, FillsDictionaryAndFollowsClearCodes) {
  const int bits = GetParam();
  const Bytes plain = Mixed(bits <= 12 ? 400000 : 1500000, 77u + static_cast<unsigned>(bits));
  const Bytes stream = MakeLzcStream(plain, bits);
  const int clears = CountClearCodes(stream);
  if (bits <= 12) {
    EXPECT_GT(clears, 0) << "the data did not make compress clear its dictionary";
  }
  const Decoded whole = DecodeWhole(stream, plain.size());
  EXPECT_EQ(whole.result, SAP_DECOMP_END);
  ASSERT_TRUE(whole.out == plain);
  ExpectSplitInvariant(stream, plain, SAP_DECOMP_END, 5u + static_cast<unsigned>(bits), 3);
}

INSTANTIATE_TEST_SUITE_P(Bits, CompressWidth, ::testing::Range(9, 15));
INSTANTIATE_TEST_SUITE_P(Bits, CompressFullDictionary, ::testing::Range(10, 15));

// ---- Streams of the test encoder, checked by an independent reader ------------------------------

// gzip reads .Z files too: the same codes behind a 1F 9D flags header.
Bytes GunzipZ(const Bytes& sapStream) {
  return qf::testing::RunFilter({"/usr/bin/gzip", "-dc"}, qf::testing::ZFileOf(sapStream));
}

TEST(LzcEncoderStreams, WithoutBlockModeAndWithClearsAnywhere) {
  struct Case {
    int bits;
    bool blockMode;
    size_t clearEvery;
    size_t size;
  };
  // A clear after every code costs gzip a table reset each time: that case stays small.
  const Case cases[] = {{9, false, 0, 120000},   {10, false, 0, 120000}, {11, false, 0, 120000},
                        {12, false, 0, 120000},  {13, false, 0, 120000}, {14, false, 0, 120000},
                        {9, true, 0, 120000},    {9, true, 37, 120000},  {9, true, 1000, 120000},
                        {12, true, 300, 120000}, {14, true, 500, 120000}, {10, true, 1, 3000}};
  unsigned seed = 900;
  for (const Case& c : cases) {
    for (const DataKind& kind : kKinds) {
      SCOPED_TRACE(std::string(kind.name) + ", " + std::to_string(c.bits) + " bits, block mode " +
                   std::to_string(c.blockMode) + ", clear every " + std::to_string(c.clearEvery));
      const Bytes plain = kind.make(kind.make == Random ? c.size / 6 : c.size, ++seed);
      const Bytes stream = MakeLzwStream(plain, LzwOptions{c.bits, c.blockMode, c.clearEvery});
      ASSERT_TRUE(GunzipZ(stream) == plain) << "the test encoder is wrong";
      if (c.clearEvery) {
        EXPECT_GT(CountClearCodes(stream), 0);
      }
      const Decoded whole = DecodeWhole(stream, plain.size());
      EXPECT_EQ(whole.result, SAP_DECOMP_END);
      ASSERT_TRUE(whole.out == plain);
      ExpectSplitInvariant(stream, plain, SAP_DECOMP_END, seed, 3);
    }
  }
}

// ---- Hand-packed code streams ----------------------------------------------------------------

// A stream of 9-bit codes with a SAP header. A code of -1 ends the group there (after a clear).
Bytes Pack(uint32_t length, uint8_t flags, const std::vector<int>& codes) {
  LzcCodeWriter w;
  for (int code : codes) {
    if (code < 0) {
      w.EndGroup(9);
    } else {
      w.Put(code, 9);
    }
  }
  Bytes s = SapHeader(length, flags);
  s.insert(s.end(), w.bytes().begin(), w.bytes().end());
  return s;
}

std::string Str(const Bytes& b) { return std::string(b.begin(), b.end()); }

TEST(LzcCodes, BlockModeDecidesWhatTheFirstDictionaryCodeIs) {
  // With block mode 257 is the first entry ("AB"); without it 256 is, and 257 is the entry being
  // defined by that very code: the previous string plus its own first byte.
  const Decoded block = DecodeWhole(Pack(4, 0x8E, {65, 66, 257}), 4);
  EXPECT_EQ(block.result, SAP_DECOMP_END);
  EXPECT_EQ(Str(block.out), "ABAB");
  const Decoded plain = DecodeWhole(Pack(4, 0x0E, {65, 66, 257}), 4);
  EXPECT_EQ(plain.result, SAP_DECOMP_END);
  EXPECT_EQ(Str(plain.out), "ABBB");
  // Bits 5 and 6 of the flags byte mean nothing.
  EXPECT_EQ(Str(DecodeWhole(Pack(4, 0xEE, {65, 66, 257}), 4).out), "ABAB");
}

TEST(LzcCodes, HeaderChecks) {
  struct Case {
    const char* name;
    Bytes stream;
    int result;
  };
  Bytes badMagic = Pack(4, 0x8E, {65, 66, 257});
  badMagic[6] = 0x8B;
  Bytes badMagic0 = Pack(4, 0x8E, {65, 66, 257});
  badMagic0[5] = 0x1E;
  const Case cases[] = {
      {"width 15", Pack(4, 0x8F, {65, 66, 257}), SAP_DECOMP_BAD_MAXBITS},
      {"width 31", Pack(4, 0x9F, {65, 66, 257}), SAP_DECOMP_BAD_MAXBITS},
      {"width 14", Pack(4, 0x8E, {65, 66, 257}), SAP_DECOMP_END},
      {"magic 1F 8B", badMagic, SAP_DECOMP_BAD_HEADER},
      {"magic 1E 9D", badMagic0, SAP_DECOMP_BAD_HEADER},
      {"length 2^31", Pack(0x80000000u, 0x8E, {65, 66, 257}), SAP_DECOMP_BAD_HEADER},
      {"length 2^31-1", Pack(0x7FFFFFFFu, 0x8E, {65, 66, 257}), SAP_DECOMP_NEED_INPUT},
      // The algorithm nibble is the caller's business.
      {"algorithm 2", [] { Bytes s = Pack(4, 0x8E, {65, 66, 257}); s[4] = 2; return s; }(), SAP_DECOMP_END},
  };
  for (const Case& c : cases) {
    auto st = NewState();
    uint8_t out[16];
    int consumed = -1, produced = -1;
    const int rc = SapLzcDecompress(st.get(), c.stream.data(), static_cast<int>(c.stream.size()), out,
                                    sizeof out, SAP_DECOMP_START, &consumed, &produced);
    EXPECT_EQ(rc, c.result) << c.name;
    if (rc < 0) {
      EXPECT_EQ(consumed, 0) << c.name;
      EXPECT_EQ(produced, 0) << c.name;
    }
  }
}

TEST(LzcCalls, ArgumentChecks) {
  auto st = NewState();
  const Bytes s = Pack(4, 0x8E, {65, 66, 257});
  const int n = static_cast<int>(s.size());
  uint8_t out[8];
  int consumed = 5, produced = 5;
  auto call = [&](const uint8_t* in, int inLen, uint8_t* o, int outLen, int flags) {
    consumed = produced = 5;
    const int rc = SapLzcDecompress(st.get(), in, inLen, o, outLen, flags, &consumed, &produced);
    if (rc < 0) {
      EXPECT_EQ(consumed, 0);
      EXPECT_EQ(produced, 0);
    }
    return rc;
  };
  struct Case {
    const char* name;
    int rc;
    int expected;
  };
  Bytes shared = s;
  const Case cases[] = {
      {"negative input length", call(s.data(), -1, out, 8, SAP_DECOMP_START), SAP_DECOMP_INPUT_SHORT},
      {"negative input length, no input", call(nullptr, -1, out, 8, SAP_DECOMP_START), SAP_DECOMP_INPUT_SHORT},
      {"7 bytes", call(s.data(), 7, out, 8, SAP_DECOMP_START), SAP_DECOMP_INPUT_SHORT},
      {"no input", call(nullptr, n, out, 8, SAP_DECOMP_START), SAP_DECOMP_MISSING_BUFFER},
      {"no output", call(s.data(), n, nullptr, 8, SAP_DECOMP_START), SAP_DECOMP_MISSING_BUFFER},
      {"same memory", call(shared.data(), n, shared.data(), n, SAP_DECOMP_START), SAP_DECOMP_SAME_MEMORY},
      {"negative output length", call(s.data(), n, out, -1, SAP_DECOMP_START), SAP_DECOMP_OUTPUT_SHORT},
      {"negative output length, large", call(s.data(), n, out, -2147483647 - 1, SAP_DECOMP_START),
       SAP_DECOMP_OUTPUT_SHORT},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.rc, c.expected) << c.name;
  }
  EXPECT_TRUE(shared == s) << "a refused call wrote into its buffers";

  // Continuation calls need at least one byte of output space.
  ASSERT_EQ(call(s.data(), SAP_HEADER_SIZE, out, 8, SAP_DECOMP_START), SAP_DECOMP_NEED_INPUT);
  EXPECT_EQ(call(s.data() + 8, n - 8, out, 0, 0), SAP_DECOMP_OUTPUT_SHORT);
  EXPECT_EQ(call(s.data() + 8, n - 8, out, -5, 0), SAP_DECOMP_OUTPUT_SHORT);
  EXPECT_EQ(call(s.data() + 8, n - 8, out, 8, 0), SAP_DECOMP_END);
  EXPECT_EQ(Str(Bytes(out, out + produced)), "ABAB");
  // The stream is complete: a further call has nothing to do.
  EXPECT_EQ(call(s.data(), 0, out, 8, 0), SAP_DECOMP_END);
  EXPECT_EQ(produced, 0);
}

TEST(LzcCalls, StartCallWithoutOutputSpaceOrData) {
  const Bytes s = Pack(4, 0x8E, {65, 66, 257});
  uint8_t out[8];
  int consumed = -1, produced = -1;
  auto st = NewState();
  // No output space: nothing is decoded, the header is taken, and the stream goes on.
  ASSERT_EQ(SapLzcDecompress(st.get(), s.data(), static_cast<int>(s.size()), out, 0, SAP_DECOMP_START, &consumed,
                             &produced),
            SAP_DECOMP_OUTPUT_FULL);
  EXPECT_EQ(produced, 0);
  EXPECT_EQ(consumed, SAP_HEADER_SIZE);
  ASSERT_EQ(SapLzcDecompress(st.get(), s.data() + consumed, static_cast<int>(s.size()) - consumed, out, 8, 0,
                             &consumed, &produced),
            SAP_DECOMP_END);
  EXPECT_EQ(Str(Bytes(out, out + produced)), "ABAB");

  // Header only: more input is needed, nothing is produced.
  ASSERT_EQ(SapLzcDecompress(st.get(), s.data(), SAP_HEADER_SIZE, out, 8, SAP_DECOMP_START, &consumed, &produced),
            SAP_DECOMP_NEED_INPUT);
  EXPECT_EQ(produced, 0);
  EXPECT_EQ(consumed, SAP_HEADER_SIZE);
}

TEST(LzcCalls, StopsAtTheDeclaredLength) {
  struct Case {
    uint32_t length;
    const char* expected;
  };
  // More codes follow in every case, the last of them corrupt: none of them may be decoded.
  const std::vector<int> codes = {65, 66, 257, 258, 67, 511};
  const Case cases[] = {{1, "A"}, {3, "ABA"}, {4, "ABAB"}, {5, "ABABB"}, {6, "ABABBA"}, {7, "ABABBAC"}};
  for (const Case& c : cases) {
    const Bytes s = Pack(c.length, 0x8E, codes);
    const Decoded whole = DecodeWhole(s, 64);
    EXPECT_EQ(whole.result, SAP_DECOMP_END) << c.length;
    EXPECT_EQ(Str(whole.out), c.expected);
    ExpectSplitInvariant(s, whole.out, SAP_DECOMP_END, c.length);
  }
  // A length of 0 produces nothing even though codes follow.
  const Bytes empty = Pack(0, 0x8E, codes);
  uint8_t out[4] = {0xEE, 0xEE, 0xEE, 0xEE};
  int consumed = -1, produced = -1;
  auto st = NewState();
  EXPECT_EQ(SapLzcDecompress(st.get(), empty.data(), static_cast<int>(empty.size()), out, 4, SAP_DECOMP_START,
                             &consumed, &produced),
            SAP_DECOMP_END);
  EXPECT_EQ(produced, 0);
  EXPECT_EQ(out[0], 0xEE);
}

TEST(LzcCalls, ShortLastGroupWaitsForTheEndOfInput) {
  // Eight codes fill the first group (9 bytes); two more make a last group of 3 bytes, shorter
  // than the 9 a group of 9-bit codes has.
  const std::vector<int> codes = {65, 66, 67, 68, 69, 70, 71, 72, 257, 259};
  const Bytes s = Pack(12, 0x8E, codes);
  ASSERT_EQ(s.size(), 8u + 9u + 3u);
  auto st = NewState();
  uint8_t out[32];
  int consumed = -1, produced = -1;
  ASSERT_EQ(SapLzcDecompress(st.get(), s.data(), static_cast<int>(s.size()), out, sizeof out, SAP_DECOMP_START,
                             &consumed, &produced),
            SAP_DECOMP_NEED_INPUT);
  EXPECT_EQ(consumed, static_cast<int>(s.size()));
  EXPECT_EQ(Str(Bytes(out, out + produced)), "ABCDEFGH");
  const uint8_t none = 0;
  ASSERT_EQ(SapLzcDecompress(st.get(), &none, 0, out, sizeof out, 0, &consumed, &produced), SAP_DECOMP_END);
  EXPECT_EQ(consumed, 0);
  EXPECT_EQ(Str(Bytes(out, out + produced)), "ABCD");

  // The same codes with the last group's bytes arriving one by one: they wait until the end.
  const Decoded bytewise = DecodeSplit(st.get(), s, [] { return 1; }, [] { return 3; });
  EXPECT_EQ(bytewise.result, SAP_DECOMP_END);
  EXPECT_EQ(Str(bytewise.out), "ABCDEFGHABCD");
}

TEST(LzcCalls, OnlyGroupShortIsDecodedByTheStartCall) {
  const Bytes s = Pack(4, 0x8E, {65, 66, 257});
  ASSERT_EQ(s.size(), 8u + 4u);
  auto st = NewState();
  uint8_t out[8];
  int consumed = -1, produced = -1;
  ASSERT_EQ(SapLzcDecompress(st.get(), s.data(), static_cast<int>(s.size()), out, sizeof out, SAP_DECOMP_START,
                             &consumed, &produced),
            SAP_DECOMP_END);
  EXPECT_EQ(Str(Bytes(out, out + produced)), "ABAB");
  // Split byte by byte, the first group fills up across calls and still decodes the same.
  ExpectSplitInvariant(s, Bytes{'A', 'B', 'A', 'B'}, SAP_DECOMP_END, 3, 6);
}

TEST(LzcCalls, ContinuationAfterAFailureOrWithoutAStart) {
  auto st = NewState();
  std::memset(st.get(), 0, sizeof *st);
  uint8_t in[4] = {1, 2, 3, 4};
  uint8_t out[8];
  int consumed = -1, produced = -1;
  EXPECT_EQ(SapLzcDecompress(st.get(), in, 4, out, 8, 0, &consumed, &produced), SAP_DECOMP_BAD_HEADER);

  const Bytes s = Pack(100, 0x8E, {65, 300, 66});
  EXPECT_EQ(SapLzcDecompress(st.get(), s.data(), static_cast<int>(s.size()), out, 8, SAP_DECOMP_START, &consumed,
                             &produced),
            SAP_DECOMP_BAD_CODE);
  // The failed stream stays failed; a new start call begins afresh.
  EXPECT_EQ(SapLzcDecompress(st.get(), in, 4, out, 8, 0, &consumed, &produced), SAP_DECOMP_BAD_CODE);
  EXPECT_EQ(produced, 0);
  const Bytes good = Pack(4, 0x8E, {65, 66, 257});
  EXPECT_EQ(SapLzcDecompress(st.get(), good.data(), static_cast<int>(good.size()), out, 8, SAP_DECOMP_START,
                             &consumed, &produced),
            SAP_DECOMP_END);
  EXPECT_EQ(Str(Bytes(out, out + produced)), "ABAB");
}

// Codes that name data the stream never produced are corrupt; so is a chain of entries that loops.
TEST(LzcCodes, CorruptCodes) {
  struct Case {
    const char* name;
    uint8_t flags;
    std::vector<int> codes;
    int result;
    const char* produced;
  };
  const Case cases[] = {
      {"code above the next free code", 0x8E, {65, 66, 259}, SAP_DECOMP_BAD_CODE, "AB"},
      {"largest 9-bit code", 0x8E, {65, 511}, SAP_DECOMP_BAD_CODE, "A"},
      {"first code is the next free code", 0x8E, {257, 65}, SAP_DECOMP_BAD_CODE, ""},
      {"first code is the next free code, no block mode", 0x0E, {256, 65}, SAP_DECOMP_BAD_CODE, ""},
      {"first code is a clear", 0x8E, {256, 65}, SAP_DECOMP_BAD_CODE, ""},
      {"first code beyond the dictionary", 0x0E, {300}, SAP_DECOMP_BAD_CODE, ""},
      {"code above the next free code after a clear", 0x8E, {65, 66, 256, -1, 67, 258}, SAP_DECOMP_BAD_CODE, "ABC"},
      // Widths below 9 leave no room for entries: a code that would need one is corrupt.
      {"no entries with width 8", 0x88, {65, 257}, SAP_DECOMP_BAD_CODE, "A"},
      {"no entries with width 8, no block mode", 0x08, {65, 256}, SAP_DECOMP_BAD_CODE, "A"},
      {"literals with width 8", 0x88, {65, 66, 67}, SAP_DECOMP_END, "ABC"},
      // Entry 256 defined after one clear and entry 257 from it; after a second clear, entry 256
      // is defined again from 257, so 256 and 257 name each other.
      {"chain that loops", 0x89, {65, 256, -1, 256, 65, 257, 256, -1, 256, 257}, SAP_DECOMP_STACK_OVERFLOW,
       "AAAAAAAAAAA"},
  };
  for (const Case& c : cases) {
    const Bytes s = Pack(c.result == SAP_DECOMP_END ? 3 : 1000, c.flags, c.codes);
    const Decoded whole = DecodeWhole(s, 100000);
    EXPECT_EQ(whole.result, c.result) << c.name;
    EXPECT_EQ(Str(whole.out), c.produced) << c.name;
    ExpectSplitInvariant(s, whole.out, c.result, 11);
  }
}

// After a clear, the next code is never itself a clear: a 256 there is the next free code, the
// previous string plus its first byte.
TEST(LzcCodes, CodeAfterAClear) {
  const Bytes s = Pack(5, 0x8E, {65, 66, 256, -1, 256, 65});
  const Decoded whole = DecodeWhole(s, 16);
  EXPECT_EQ(whole.result, SAP_DECOMP_END);
  EXPECT_EQ(Str(whole.out), "ABBBA");
  ExpectSplitInvariant(s, whole.out, SAP_DECOMP_END, 5, 6);
}

// A stream cut anywhere decodes to a prefix of its plain bytes and asks for more input.
TEST(LzcCalls, TruncatedStreamsGiveAPrefix) {
  const Bytes plain = Mixed(60000, 3);
  const Bytes stream = MakeLzcStream(plain, 12);
  std::mt19937 rng(17);
  for (int i = 0; i < 12; ++i) {
    const size_t cut = SAP_HEADER_SIZE + rng() % (stream.size() - SAP_HEADER_SIZE);
    const Bytes part(stream.begin(), stream.begin() + static_cast<std::ptrdiff_t>(cut));
    const Decoded d = DecodeWhole(part, plain.size());
    EXPECT_EQ(d.result, SAP_DECOMP_NEED_INPUT) << cut;
    ASSERT_LE(d.out.size(), plain.size());
    EXPECT_TRUE(std::equal(d.out.begin(), d.out.end(), plain.begin())) << cut;
    ExpectSplitInvariant(part, d.out, SAP_DECOMP_NEED_INPUT, static_cast<unsigned>(cut), 3);
  }
}

// The bytes a stream decodes to, counted through a small output buffer that is used again and
// again; false when a byte other than zero comes out or the stream does not end.
bool CountZeros(const Bytes& stream, uint64_t* count) {
  auto state = std::make_unique<SapDecompressState>();
  std::vector<uint8_t> out(1 << 20);
  *count = 0;
  size_t used = 0;
  int flags = SAP_DECOMP_START;
  for (;;) {
    int consumed = 0, produced = 0;
    const int r = SapLzcDecompress(state.get(), stream.data() + used, static_cast<int>(stream.size() - used),
                                   out.data(), static_cast<int>(out.size()), flags, &consumed, &produced);
    flags = 0;
    used += static_cast<size_t>(consumed);
    *count += static_cast<uint64_t>(produced);
    if (std::any_of(out.begin(), out.begin() + produced, [](uint8_t b) { return b != 0; })) return false;
    if (r == SAP_DECOMP_END) return true;
    if (r != SAP_DECOMP_OUTPUT_FULL && !(r == SAP_DECOMP_NEED_INPUT && consumed + produced > 0)) return false;
  }
}

// The SAPCAR front bounds LZC members by SapLzcLargestExpansion. The longest codes of a width
// each stand for 2^width - 255 bytes, eight of them to a group of `width` bytes: that is what
// the factor says, and the codes before them, shorter and narrower, make less.
TEST(LzcLargestExpansion, IsWhatTheLongestCodesMake) {
  for (const int bits : {10, 12, 14}) {
    SCOPED_TRACE(bits);
    uint64_t fillLength = 0, longLength = 0;
    Bytes fill = SapHeader(0, static_cast<uint8_t>(bits));
    const Bytes fillCodes = MaximalLzwCodes(bits, 0, &fillLength);
    fill.insert(fill.end(), fillCodes.begin(), fillCodes.end());
    Bytes longer = SapHeader(0, static_cast<uint8_t>(bits));
    const Bytes longCodes = MaximalLzwCodes(bits, 800, &longLength);
    longer.insert(longer.end(), longCodes.begin(), longCodes.end());
    for (Bytes* s : {&fill, &longer}) {
      const uint64_t n = s == &fill ? fillLength : longLength;
      for (int i = 0; i < 4; ++i) (*s)[i] = static_cast<uint8_t>(n >> (8 * i));
    }
    uint64_t fillOut = 0, longOut = 0;
    ASSERT_TRUE(CountZeros(fill, &fillOut));
    ASSERT_TRUE(CountZeros(longer, &longOut));
    EXPECT_EQ(fillOut, fillLength);
    EXPECT_EQ(longOut, longLength);
    // 800 codes of `bits` bits are 100 whole groups.
    const uint64_t extra = longer.size() - fill.size();
    ASSERT_EQ(extra, 100u * static_cast<unsigned>(bits));
    EXPECT_EQ((longOut - fillOut) / extra, SapLzcLargestExpansion(bits));
    EXPECT_LT(fillOut / fill.size(), SapLzcLargestExpansion(bits));
    EXPECT_LE(longOut / longer.size(), SapLzcLargestExpansion(bits));
  }
  EXPECT_EQ(SapLzcLargestExpansion(SAP_LZC_MAX_WIDTH), SAP_LZC_LARGEST_EXPANSION);
}

}  // namespace
