// The LZH decoder against zlib's deflate (an independent encoder) and against hand-made streams:
// every data kind and block kind decodes to the original in one call and in random splits of input
// and output down to one byte, corrupt blocks give their results, distances wrap at the window
// size, and no match reaches bytes the stream did not produce.
#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <iterator>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "sapcar/sap_decompress.h"
#include "support/lzh_stream.h"

namespace {

using namespace lzh_stream;
using Bytes = std::vector<uint8_t>;

// A state object as a caller might hand it over: never initialised, full of stale bytes.
std::unique_ptr<SapDecompressState> StaleState() {
  std::unique_ptr<SapDecompressState> state(new SapDecompressState);
  std::memset(static_cast<void*>(state.get()), 0xA5, sizeof(SapDecompressState));
  return state;
}

struct Outcome {
  int result = 0;
  Bytes bytes;
  int consumed = 0;
  int calls = 0;
};

// One start call with the whole stream and `capacity` bytes of output space.
Outcome DecodeWhole(const Bytes& stream, size_t capacity, SapDecompressState* state = nullptr) {
  std::unique_ptr<SapDecompressState> own;
  if (state == nullptr) {
    own = StaleState();
    state = own.get();
  }
  Outcome o;
  o.bytes.resize(capacity);
  int produced = -1;
  o.result = SapLzhDecompress(state, stream.data(), static_cast<int>(stream.size()), o.bytes.data(),
                              static_cast<int>(capacity), SAP_DECOMP_START, &o.consumed, &produced);
  o.bytes.resize(static_cast<size_t>(std::max(produced, 0)));
  o.calls = 1;
  return o;
}

// Chunk sizes that are often one byte, often small, sometimes large.
struct ChunkSizes {
  std::mt19937 rng;
  explicit ChunkSizes(uint32_t seed) : rng(seed) {}
  size_t operator()() {
    switch (rng() % 10) {
      case 0: case 1: case 2: return 1;
      case 3: case 4: case 5: return 1 + rng() % 16;
      case 6: case 7: case 8: return 1 + rng() % 4096;
      default: return 1 + rng() % 70000;
    }
  }
};

// Decodes in many calls, each given the next input from where the last one stopped (at least the
// header on the start call) and fresh output space, with sizes from `inSize` and `outSize`. Checks
// the contract of every call: 2 only with the output space filled, 3 only with the input used up.
template <typename InSize, typename OutSize>
Outcome DecodeInPieces(const Bytes& stream, InSize inSize, OutSize outSize) {
  std::unique_ptr<SapDecompressState> state = StaleState();
  Outcome o;
  size_t at = 0;
  for (;;) {
    const size_t least = o.calls == 0 ? std::min<size_t>(SAP_HEADER_SIZE, stream.size()) : 0;
    const size_t inLength = std::min(std::max(inSize(), least), stream.size() - at);
    const size_t outLength = outSize();
    Bytes out(outLength);
    int consumed = -1, produced = -1;
    o.result = SapLzhDecompress(state.get(), stream.data() + at, static_cast<int>(inLength), out.data(),
                                static_cast<int>(outLength), o.calls == 0 ? SAP_DECOMP_START : 0, &consumed, &produced);
    ++o.calls;
    EXPECT_GE(consumed, 0);
    EXPECT_LE(static_cast<size_t>(consumed), inLength);
    EXPECT_GE(produced, 0);
    EXPECT_LE(static_cast<size_t>(produced), outLength);
    o.bytes.insert(o.bytes.end(), out.begin(), out.begin() + std::max(produced, 0));
    at += static_cast<size_t>(std::max(consumed, 0));
    o.consumed += consumed;
    if (o.result == SAP_DECOMP_OUTPUT_FULL) {
      EXPECT_EQ(static_cast<size_t>(produced), outLength) << "call " << o.calls;
      continue;
    }
    if (o.result == SAP_DECOMP_NEED_INPUT) {
      EXPECT_EQ(static_cast<size_t>(consumed), inLength) << "call " << o.calls;
      if (at < stream.size()) continue;
    }
    return o;
  }
}

Bytes Text(size_t size, uint32_t seed) {
  static const char* const kWords[] = {"scan", "archive", "member", "virus", "clean", "block", "window",
                                       "SAPCAR", "content", "policy", "the", "a", "of", "and", "0x1F9D",
                                       "quarantine", "engine", "worker", "\n", ", ", ". "};
  std::mt19937 rng(seed);
  Bytes out;
  while (out.size() < size) {
    const std::string word = kWords[rng() % std::size(kWords)];
    out.insert(out.end(), word.begin(), word.end());
    if (rng() % 5 == 0) {
      const std::string number = std::to_string(rng() % 100000);
      out.insert(out.end(), number.begin(), number.end());
    }
    out.push_back(' ');
  }
  out.resize(size);
  return out;
}

Bytes Runs(size_t size, uint32_t seed) {
  std::mt19937 rng(seed);
  Bytes out;
  while (out.size() < size) out.insert(out.end(), 1 + rng() % 600, static_cast<uint8_t>(rng() % 48));
  out.resize(size);
  return out;
}

// Random bytes (of 64 values, so that even Huffman-only coding beats storing them) with most of the
// data copied from up to 16000 bytes back: long distances.
Bytes FarRepeats(size_t size, uint32_t seed) {
  std::mt19937 rng(seed);
  Bytes out;
  while (out.size() < size) {
    if (out.size() < 64 || rng() % 4 == 0) {
      for (uint32_t n = 1 + rng() % 12; n > 0; --n) out.push_back(static_cast<uint8_t>(0x40 + rng() % 64));
    } else {
      const size_t back = 1 + rng() % std::min<size_t>(out.size(), 16000);
      for (uint32_t n = 4 + rng() % 300; n > 0; --n) out.push_back(out[out.size() - back]);
    }
  }
  out.resize(size);
  return out;
}

// Fixed-size records with counters, flags and padding.
Bytes Records(size_t size, uint32_t seed) {
  std::mt19937 rng(seed);
  Bytes out;
  for (uint32_t i = 0; out.size() < size; ++i) {
    const uint32_t fields[4] = {i, i * 7919u, static_cast<uint32_t>(rng() % 4), 0};
    for (uint32_t f : fields)
      for (int b = 0; b < 4; ++b) out.push_back(static_cast<uint8_t>(f >> (8 * b)));
  }
  out.resize(size);
  return out;
}

struct Strategy {
  int level;
  int strategy;
  const char* name;
};

TEST(SapLzh, DecodesZlibStreamsOfEveryKindInOneCallAndInPieces) {
  using Maker = Bytes (*)(size_t, uint32_t);
  const struct {
    const char* name;
    Maker make;
  } kinds[] = {{"text", Text}, {"runs", Runs}, {"far repeats", FarRepeats}, {"records", Records}};
  const size_t sizes[] = {0, 1, 300, 20000, 150000};
  const Strategy strategies[] = {{6, Z_DEFAULT_STRATEGY, "default"}, {1, Z_DEFAULT_STRATEGY, "level 1"},
                                 {9, Z_DEFAULT_STRATEGY, "level 9"}, {6, Z_FIXED, "fixed"},
                                 {6, Z_FILTERED, "filtered"},        {6, Z_RLE, "rle"},
                                 {6, Z_HUFFMAN_ONLY, "huffman only"}};
  bool sawFixed = false, sawDynamic = false, sawMultiBlock = false;
  int pad = 0;
  uint32_t seed = 1;
  for (const auto& kind : kinds) {
    for (size_t size : sizes) {
      const Bytes plain = kind.make(size, seed++);
      for (const Strategy& st : strategies) {
        pad = (pad + 1) % 4;
        SCOPED_TRACE(std::string(kind.name) + ", " + std::to_string(size) + " bytes, " + st.name + ", pad " +
                     std::to_string(pad));
        const std::optional<Bytes> raw = DeflateForLzh(plain, st.level, st.strategy);
        ASSERT_TRUE(raw.has_value()) << "zlib chose a stored block";
        const std::vector<int> types = DeflateBlockTypes(*raw);
        sawFixed |= std::count(types.begin(), types.end(), 1) > 0;
        sawDynamic |= std::count(types.begin(), types.end(), 2) > 0;
        sawMultiBlock |= types.size() > 1;
        const Bytes stream = WrapRaw(static_cast<uint32_t>(size), *raw, pad);

        const Outcome whole = DecodeWhole(stream, size);
        EXPECT_EQ(whole.result, SAP_DECOMP_END);
        EXPECT_EQ(whole.consumed, static_cast<int>(stream.size()));
        EXPECT_TRUE(whole.bytes == plain);

        for (uint32_t split = 0; split < 2; ++split) {
          const Outcome pieces = DecodeInPieces(stream, ChunkSizes(seed * 31 + split), ChunkSizes(seed * 77 + split));
          EXPECT_EQ(pieces.result, SAP_DECOMP_END);
          EXPECT_TRUE(pieces.bytes == plain) << "after " << pieces.calls << " calls";
        }
      }
    }
  }
  EXPECT_TRUE(sawFixed && sawDynamic && sawMultiBlock) << "the table must cover fixed, dynamic and multi-block streams";
}

// Every place a call can stop, for one stream with fixed and one with dynamic blocks: one byte of
// input or output per call, and every two-call split of the input.
TEST(SapLzh, AnyStopPointGivesTheSameBytes) {
  const Bytes plain = Text(700, 99);
  for (int strategy : {Z_FIXED, Z_DEFAULT_STRATEGY}) {
    const std::optional<Bytes> raw = DeflateForLzh(plain, 9, strategy);
    ASSERT_TRUE(raw.has_value());
    const Bytes stream = WrapRaw(static_cast<uint32_t>(plain.size()), *raw, 1);
    SCOPED_TRACE(strategy == Z_FIXED ? "fixed" : "dynamic");
    const auto one = [] { return size_t{1}; };
    const auto all = [] { return size_t{4096}; };

    Outcome o = DecodeInPieces(stream, one, one);
    EXPECT_EQ(o.result, SAP_DECOMP_END);
    EXPECT_TRUE(o.bytes == plain);
    o = DecodeInPieces(stream, one, all);
    EXPECT_EQ(o.result, SAP_DECOMP_END);
    EXPECT_TRUE(o.bytes == plain);

    for (size_t cut = SAP_HEADER_SIZE; cut < stream.size(); ++cut) {
      bool firstCall = true;
      const auto twoPieces = [&] {
        const size_t n = firstCall ? cut : stream.size();
        firstCall = false;
        return n;
      };
      o = DecodeInPieces(stream, twoPieces, all);
      ASSERT_EQ(o.result, SAP_DECOMP_END) << "cut at " << cut;
      ASSERT_TRUE(o.bytes == plain) << "cut at " << cut;
    }
  }
}

TEST(SapLzh, HeaderAndArgumentResults) {
  const Bytes plain = Text(300, 5);
  const Bytes stream = MakeLzhStream(plain);
  auto withHeader = [&](const Bytes& header) {
    Bytes s = stream;
    std::copy(header.begin(), header.end(), s.begin());
    return s;
  };
  const Bytes headerOnly(stream.begin(), stream.begin() + SAP_HEADER_SIZE);
  const Bytes largest = withHeader(SapHeader(0x7FFFFFFF));
  const struct {
    const char* name;
    Bytes input;
    int inputLength;  // -1: the input's size
    int outputLength;
    int result;
    int consumed;
  } cases[] = {
      {"header only", headerOnly, -1, 1000, SAP_DECOMP_NEED_INPUT, SAP_HEADER_SIZE},
      {"header only, no output space", headerOnly, -1, 0, SAP_DECOMP_NEED_INPUT, SAP_HEADER_SIZE},
      {"gzip magic 1F 8B", withHeader(SapHeader(300, 2, 0x1F, 0x8B)), -1, 1000, SAP_DECOMP_BAD_HEADER, 0},
      {"length 2^31", withHeader(SapHeader(0x80000000u)), -1, 1000, SAP_DECOMP_BAD_HEADER, 0},
      {"length 2^32-1", withHeader(SapHeader(0xFFFFFFFFu)), -1, 1000, SAP_DECOMP_BAD_HEADER, 0},
      {"length 2^31-1 is accepted", Bytes(largest.begin(), largest.begin() + 8), -1, 10, SAP_DECOMP_NEED_INPUT, 8},
      {"seven bytes", stream, 7, 1000, SAP_DECOMP_INPUT_SHORT, 0},
      {"no input and no output", stream, 0, 0, SAP_DECOMP_NOTHING_TO_DO, 0},
      {"negative input length", stream, -1000, 1000, SAP_DECOMP_INPUT_SHORT, 0},
      {"negative output length", stream, -1, -1, SAP_DECOMP_NOTHING_TO_DO, 0},
      {"most negative output length", stream, -1, INT32_MIN, SAP_DECOMP_NOTHING_TO_DO, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<SapDecompressState> state = StaleState();
    Bytes out(static_cast<size_t>(std::max(c.outputLength, 0)));
    int consumed = -1, produced = -1;
    const int length = c.inputLength == -1 ? static_cast<int>(c.input.size()) : c.inputLength;
    EXPECT_EQ(SapLzhDecompress(state.get(), c.input.data(), length, out.data(), c.outputLength, SAP_DECOMP_START,
                               &consumed, &produced),
              c.result);
    EXPECT_EQ(consumed, c.consumed);
    EXPECT_EQ(produced, 0);
  }

  // A missing buffer with a length is refused, not read.
  std::unique_ptr<SapDecompressState> state = StaleState();
  Bytes out(100);
  int consumed = -1, produced = -1;
  EXPECT_EQ(SapLzhDecompress(state.get(), nullptr, 50, out.data(), 100, SAP_DECOMP_START, &consumed, &produced),
            SAP_DECOMP_MISSING_BUFFER);
  EXPECT_EQ(SapLzhDecompress(state.get(), stream.data(), static_cast<int>(stream.size()), nullptr, 100,
                             SAP_DECOMP_START, &consumed, &produced),
            SAP_DECOMP_MISSING_BUFFER);

  // The algorithm nibble's upper neighbours and the LZC flags byte are not LZH's business.
  Bytes loose = stream;
  loose[4] = 0xF2;
  loose[7] = 0x55;
  const Outcome o = DecodeWhole(loose, plain.size());
  EXPECT_EQ(o.result, SAP_DECOMP_END);
  EXPECT_TRUE(o.bytes == plain);
}

TEST(SapLzh, HeaderOnlyStartCallThenTheData) {
  const Bytes plain = Text(5000, 8);
  const Bytes stream = MakeLzhStream(plain, 6, Z_DEFAULT_STRATEGY, 2);
  std::unique_ptr<SapDecompressState> state = StaleState();
  Bytes out(plain.size());
  int consumed = -1, produced = -1;
  ASSERT_EQ(SapLzhDecompress(state.get(), stream.data(), SAP_HEADER_SIZE, out.data(), static_cast<int>(out.size()),
                             SAP_DECOMP_START, &consumed, &produced),
            SAP_DECOMP_NEED_INPUT);
  EXPECT_EQ(consumed, SAP_HEADER_SIZE);
  EXPECT_EQ(produced, 0);
  const int rest = static_cast<int>(stream.size()) - SAP_HEADER_SIZE;
  EXPECT_EQ(SapLzhDecompress(state.get(), stream.data() + SAP_HEADER_SIZE, rest, out.data(),
                             static_cast<int>(out.size()), 0, &consumed, &produced),
            SAP_DECOMP_END);
  EXPECT_EQ(consumed, rest);
  EXPECT_EQ(produced, static_cast<int>(plain.size()));
  EXPECT_TRUE(out == plain);
}

// 300 bytes into 100-byte pieces: 2, 2, then 1 once the last piece is out.
TEST(SapLzh, SmallOutputSpaceTakesTheStreamInPieces) {
  const Bytes plain = Text(300, 3);
  const Bytes stream = MakeLzhStream(plain);
  std::unique_ptr<SapDecompressState> state = StaleState();
  Bytes all;
  size_t at = 0;
  const int expected[] = {SAP_DECOMP_OUTPUT_FULL, SAP_DECOMP_OUTPUT_FULL, SAP_DECOMP_END};
  for (int call = 0; call < 3; ++call) {
    Bytes out(100);
    int consumed = -1, produced = -1;
    EXPECT_EQ(SapLzhDecompress(state.get(), stream.data() + at, static_cast<int>(stream.size() - at), out.data(), 100,
                               call == 0 ? SAP_DECOMP_START : 0, &consumed, &produced),
              expected[call])
        << "call " << call;
    EXPECT_EQ(produced, 100);
    at += static_cast<size_t>(consumed);
    all.insert(all.end(), out.begin(), out.end());
  }
  EXPECT_EQ(at, stream.size());
  EXPECT_TRUE(all == plain);
}

// Pad bits that were not skipped would read as a last block of type 3.
TEST(SapLzh, PadBitsBeforeTheFirstBlockAreSkipped) {
  for (int pad = 0; pad <= 3; ++pad) {
    SCOPED_TRACE(pad);
    BitWriter w;
    PutPad(w, pad);
    PutBlockHeader(w, true, 1);
    for (char c : std::string("pad")) PutFixedSymbol(w, c);
    PutFixedEnd(w);
    const Outcome o = DecodeWhole(WithHeader(3, w.Bytes()), 3);
    EXPECT_EQ(o.result, SAP_DECOMP_END);
    EXPECT_EQ(std::string(o.bytes.begin(), o.bytes.end()), "pad");
  }
}

// Literal/length code lengths (at least 257 of them) with the given symbols coded.
std::vector<int> LiteralLengths(const std::vector<std::pair<int, int>>& coded) {
  std::vector<int> lengths(257, 0);
  for (auto [symbol, length] : coded) {
    if (static_cast<size_t>(symbol) >= lengths.size()) lengths.resize(static_cast<size_t>(symbol) + 1, 0);
    lengths[static_cast<size_t>(symbol)] = length;
  }
  return lengths;
}

// Hand-made streams with one fault each (or one accepted oddity), after a fixed block of "ok" that
// is not the last block.
TEST(SapLzh, CorruptBlocksGiveTheirResults) {
  using Writer = void (*)(BitWriter&);
  const struct {
    const char* name;
    Writer write;
    int result;
  } cases[] = {
      {"stored block", [](BitWriter& w) { PutBlockHeader(w, true, 0); w.Put(0, 5); w.Put(0xFFFF0000u, 32); },
       SAP_DECOMP_BAD_BLOCK_TYPE},
      {"block type 3", [](BitWriter& w) { PutBlockHeader(w, true, 3); }, SAP_DECOMP_BAD_BLOCK_TYPE},
      {"fixed symbol 286", [](BitWriter& w) { PutBlockHeader(w, true, 1); PutFixedSymbol(w, 286); },
       SAP_DECOMP_BAD_CODE},
      {"fixed symbol 287", [](BitWriter& w) { PutBlockHeader(w, true, 1); PutFixedSymbol(w, 287); },
       SAP_DECOMP_BAD_CODE},
      {"fixed distance code 30",
       [](BitWriter& w) { PutBlockHeader(w, true, 1); PutFixedSymbol(w, 257); w.PutCode(30, 5); },
       SAP_DECOMP_BAD_CODE},
      {"fixed distance code 31",
       [](BitWriter& w) { PutBlockHeader(w, true, 1); PutFixedSymbol(w, 257); w.PutCode(31, 5); },
       SAP_DECOMP_BAD_CODE},
      {"287 literal/length codes",
       [](BitWriter& w) { PutBlockHeader(w, true, 2); PutDynamicHeader(w, 287, 1, PlainCodeLengthLengths(), {}); },
       SAP_DECOMP_TOO_MANY_CODES},
      {"288 literal/length codes",
       [](BitWriter& w) { PutBlockHeader(w, true, 2); PutDynamicHeader(w, 288, 1, PlainCodeLengthLengths(), {}); },
       SAP_DECOMP_TOO_MANY_CODES},
      {"31 distance codes",
       [](BitWriter& w) { PutBlockHeader(w, true, 2); PutDynamicHeader(w, 257, 31, PlainCodeLengthLengths(), {}); },
       SAP_DECOMP_TOO_MANY_CODES},
      {"all distance lengths zero",
       [](BitWriter& w) {
         PutBlockHeader(w, true, 2);
         PutDynamicLengths(w, LiteralLengths({{'a', 1}, {256, 1}}), {0, 0, 0});
       },
       SAP_DECOMP_BAD_LENGTHS},
      {"all literal/length lengths zero",
       [](BitWriter& w) {
         PutBlockHeader(w, true, 2);
         PutDynamicLengths(w, std::vector<int>(257, 0), {1, 1});
       },
       SAP_DECOMP_BAD_LENGTHS},
      {"over-subscribed literal/length set",
       [](BitWriter& w) {
         PutBlockHeader(w, true, 2);
         PutDynamicLengths(w, LiteralLengths({{'a', 1}, {'b', 1}, {256, 1}}), {1, 1});
       },
       SAP_DECOMP_BAD_LENGTHS},
      {"over-subscribed distance set",
       [](BitWriter& w) {
         PutBlockHeader(w, true, 2);
         PutDynamicLengths(w, LiteralLengths({{'a', 1}, {256, 1}}), {2, 2, 2, 2, 2});
       },
       SAP_DECOMP_BAD_LENGTHS},
      {"all code-length code lengths zero",
       [](BitWriter& w) { PutBlockHeader(w, true, 2); PutDynamicHeader(w, 257, 1, std::vector<int>(19, 0), {}); },
       SAP_DECOMP_BAD_LENGTHS},
      {"over-subscribed code-length code",
       [](BitWriter& w) {
         PutBlockHeader(w, true, 2);
         std::vector<int> cl(19, 0);
         cl[0] = cl[1] = cl[2] = 1;
         PutDynamicHeader(w, 257, 1, cl, {});
       },
       SAP_DECOMP_BAD_LENGTHS},
      {"zero run past the count",
       [](BitWriter& w) {
         PutBlockHeader(w, true, 2);
         PutDynamicHeader(w, 257, 1, PlainCodeLengthLengths(), {{18, 127}, {18, 127}, {18, 0}});
       },
       SAP_DECOMP_BAD_CODE},
      {"repeat of the previous length past the count",
       [](BitWriter& w) {
         PutBlockHeader(w, true, 2);
         std::vector<LengthOp> ops{{18, 127}, {18, 107}, {1}, {16, 3}};  // 138 + 118 + 1 + 6 > 258
         PutDynamicHeader(w, 257, 1, PlainCodeLengthLengths(), ops);
       },
       SAP_DECOMP_BAD_CODE},
      {"missing code of a one-symbol code-length code",
       [](BitWriter& w) {
         PutBlockHeader(w, true, 2);
         std::vector<int> cl(19, 0);
         cl[18] = 1;
         PutDynamicHeader(w, 257, 1, cl, {});
         w.Put(1, 1);  // the unused code
       },
       SAP_DECOMP_BAD_CODE},
      {"missing code of a one-symbol literal/length set",
       [](BitWriter& w) {
         PutBlockHeader(w, true, 2);
         PutDynamicLengths(w, LiteralLengths({{256, 1}}), {1, 1});
         w.Put(1, 1);
       },
       SAP_DECOMP_BAD_CODE},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BitWriter w;
    PutPad(w, 0);
    PutBlockHeader(w, false, 1);
    PutFixedSymbol(w, 'o');
    PutFixedSymbol(w, 'k');
    PutFixedEnd(w);
    c.write(w);
    // Input to spare (enough for the fast loop): the fault, not the end of input, must stop it.
    for (int i = 0; i < 3; ++i) w.Put(0, 32);
    const Bytes stream = WithHeader(2, w.Bytes());
    EXPECT_EQ(DecodeWhole(stream, 100).result, c.result);
    EXPECT_EQ(DecodeInPieces(stream, ChunkSizes(1), ChunkSizes(2)).result, c.result);
  }
}

// Code-length symbols for a list of lengths, with runs coded by 16, 17 and 18.
std::vector<LengthOp> RunLengthOps(const std::vector<int>& lengths) {
  std::vector<LengthOp> ops;
  for (size_t i = 0; i < lengths.size();) {
    size_t run = 1;
    while (i + run < lengths.size() && lengths[i + run] == lengths[i]) ++run;
    if (lengths[i] == 0 && run >= 11) {
      const size_t n = std::min<size_t>(run, 138);
      ops.push_back({18, static_cast<int>(n - 11)});
      i += n;
    } else if (lengths[i] == 0 && run >= 3) {
      const size_t n = std::min<size_t>(run, 10);
      ops.push_back({17, static_cast<int>(n - 3)});
      i += n;
    } else if (run >= 4) {
      ops.push_back({lengths[i]});
      const size_t n = std::min<size_t>(run - 1, 6);
      ops.push_back({16, static_cast<int>(n - 3)});
      i += 1 + n;
    } else {
      ops.push_back({lengths[i]});
      ++i;
    }
  }
  return ops;
}

// Oddities the decoder accepts: a distance code set of one symbol (of any length), and a repeat of
// the previous length as the first code-length symbol (it repeats length 0).
TEST(SapLzh, AcceptedOddCodeSets) {
  const std::vector<int> lit = LiteralLengths({{'a', 1}, {256, 2}, {257, 2}});
  const struct {
    const char* name;
    std::vector<int> dist;
    int symbol;
    bool leadingRepeat;
  } cases[] = {
      {"one distance code of length 1", {1}, 0, false},
      {"one distance code of length 3", {0, 0, 3}, 2, false},
      {"repeat before any length", {1, 1}, 1, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<int> all = lit;
    all.insert(all.end(), c.dist.begin(), c.dist.end());
    std::vector<LengthOp> ops;
    if (c.leadingRepeat) {
      ops.push_back({16, 0});
      all.erase(all.begin(), all.begin() + 3);  // symbols 0..2 have no code
    }
    for (const LengthOp& op : RunLengthOps(all)) ops.push_back(op);
    BitWriter w;
    PutPad(w, 0);
    PutBlockHeader(w, true, 2);
    PutDynamicHeader(w, static_cast<int>(lit.size()), static_cast<int>(c.dist.size()), PlainCodeLengthLengths(), ops);
    const Code litCode(lit), distCode(c.dist);
    for (int i = 0; i < 4; ++i) litCode.Put(w, 'a');
    litCode.Put(w, 257);  // length 3
    distCode.Put(w, c.symbol);  // distances 1..4 have no extra bits
    litCode.Put(w, 256);
    const int distance = c.symbol + 1;
    Bytes expected(4, 'a');
    for (int i = 0; i < 3; ++i) expected.push_back(expected[expected.size() - static_cast<size_t>(distance)]);
    const Outcome o = DecodeWhole(WithHeader(7, w.Bytes()), 7);
    EXPECT_EQ(o.result, SAP_DECOMP_END);
    EXPECT_TRUE(o.bytes == expected);
  }
}

// An incomplete code set of more than one symbol ends decoding with 1; the bytes decoded before it
// are delivered, in pieces if the output space is small.
TEST(SapLzh, IncompleteCodeSetEndsTheStreamAfterDeliveringWhatWasDecoded) {
  using Writer = void (*)(BitWriter&);
  const struct {
    const char* name;
    Writer write;
  } cases[] = {
      {"literal/length set",
       [](BitWriter& w) { PutDynamicLengths(w, LiteralLengths({{'a', 2}, {256, 2}}), {1, 1}); }},
      {"distance set", [](BitWriter& w) { PutDynamicLengths(w, LiteralLengths({{'a', 1}, {256, 1}}), {2, 2, 2}); }},
      {"code-length code",
       [](BitWriter& w) {
         std::vector<int> cl(19, 0);
         cl[0] = cl[1] = 2;
         PutDynamicHeader(w, 257, 1, cl, {});
       }},
  };
  const std::string text = "decoded before the faulty block";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BitWriter w;
    PutPad(w, 2);
    PutBlockHeader(w, false, 1);
    for (char ch : text) PutFixedSymbol(w, ch);
    PutFixedEnd(w);
    PutBlockHeader(w, true, 2);
    c.write(w);
    w.Put(0xFFFFFFFFu, 32);
    const Bytes stream = WithHeader(1000, w.Bytes());
    const Outcome whole = DecodeWhole(stream, 1000);
    EXPECT_EQ(whole.result, SAP_DECOMP_END);
    EXPECT_EQ(std::string(whole.bytes.begin(), whole.bytes.end()), text);
    const Outcome pieces = DecodeInPieces(stream, [] { return size_t{1}; }, [] { return size_t{4}; });
    EXPECT_EQ(pieces.result, SAP_DECOMP_END);
    EXPECT_EQ(std::string(pieces.bytes.begin(), pieces.bytes.end()), text);
  }
}

// Fixed-code stream of `prefix` followed by matches. Trailing bytes after the last block let the
// decoder's fast loop, which wants 8 bytes of input in hand, decode the final codes too.
Bytes FixedStream(const Bytes& prefix, const std::vector<std::pair<int, int>>& matches, uint32_t declared,
                  size_t trailing = 0) {
  BitWriter w;
  PutPad(w, 0);
  PutBlockHeader(w, true, 1);
  for (uint8_t b : prefix) PutFixedSymbol(w, b);
  for (auto [length, distance] : matches) PutFixedMatch(w, length, distance);
  PutFixedEnd(w);
  Bytes coded = w.Bytes();
  coded.resize(coded.size() + trailing, 0);
  return WithHeader(declared, coded);
}

Bytes RandomBytes(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  Bytes b(n);
  for (auto& x : b) x = static_cast<uint8_t>(rng());
  return b;
}

// Distances reach back modulo 16384: beyond one window they land on recent bytes, not on the bytes
// that far back.
TEST(SapLzh, DistancesAreTakenModuloTheWindowSize) {
  const Bytes prefix = RandomBytes(33000, 12);
  const struct {
    int distance;
    int length;
    size_t back;  // where the copy really comes from
  } cases[] = {{1, 258, 1},          {3616, 258, 3616},      {16384, 258, 16384}, {16385, 10, 1},
               {16385, 258, 1},      {20000, 258, 3616},     {20000, 3, 3616},    {24577, 100, 8193},
               {32768, 258, 16384},  {16383, 258, 16383}};
  for (const auto& c : cases) {
    SCOPED_TRACE("distance " + std::to_string(c.distance) + ", length " + std::to_string(c.length));
    Bytes expected = prefix;
    for (int i = 0; i < c.length; ++i) expected.push_back(expected[expected.size() - c.back]);
    // The case must tell the two readings apart.
    if (static_cast<size_t>(c.distance) != c.back) {
      ASSERT_NE(prefix[prefix.size() - c.back], prefix[prefix.size() - static_cast<size_t>(c.distance)]);
    }
    for (size_t trailing : {0, 16}) {
      const Bytes stream =
          FixedStream(prefix, {{c.length, c.distance}}, static_cast<uint32_t>(expected.size()), trailing);
      const Outcome whole = DecodeWhole(stream, expected.size());
      EXPECT_EQ(whole.result, SAP_DECOMP_END);
      EXPECT_TRUE(whole.bytes == expected);
      const Outcome pieces = DecodeInPieces(stream, ChunkSizes(c.distance), ChunkSizes(c.length));
      EXPECT_EQ(pieces.result, SAP_DECOMP_END);
      EXPECT_TRUE(pieces.bytes == expected);
    }
  }
}

// A match that reaches before the first byte of the stream is corrupt, even where the window slot
// it would land on modulo 16384 holds data.
TEST(SapLzh, MatchBeforeTheStreamStartIsRejected) {
  const struct {
    size_t produced;
    int distance;
    bool valid;
  } cases[] = {{0, 1, false},          {5, 6, false},         {5, 5, true},          {10000, 20000, false},
               {16384, 16385, false},  {16385, 16385, true},  {20000, 20000, true},  {30000, 32768, false},
               {32768, 32768, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.produced) + " bytes, distance " + std::to_string(c.distance));
    const Bytes prefix = RandomBytes(c.produced, 4);
    for (size_t trailing : {0, 16}) {
      const Bytes stream = FixedStream(prefix, {{3, c.distance}}, static_cast<uint32_t>(c.produced + 3), trailing);
      const Outcome whole = DecodeWhole(stream, c.produced + 3);
      EXPECT_EQ(whole.result, c.valid ? SAP_DECOMP_END : SAP_DECOMP_BAD_CODE) << trailing << " trailing bytes";
      const Outcome pieces = DecodeInPieces(stream, ChunkSizes(7), ChunkSizes(9));
      EXPECT_EQ(pieces.result, whole.result);
      if (!c.valid) {
        // Whole windows decoded before the fault were delivered and stay valid.
        const size_t delivered = c.produced / kSapLzhWindowSize * kSapLzhWindowSize;
        EXPECT_TRUE(whole.bytes == Bytes(prefix.begin(), prefix.begin() + static_cast<long>(delivered)));
        EXPECT_TRUE(pieces.bytes == whole.bytes);
      }
    }
  }

  // The window of an earlier stream in the same state object is out of reach of the next one.
  std::unique_ptr<SapDecompressState> state = StaleState();
  const Bytes first = RandomBytes(1000, 6);
  ASSERT_EQ(DecodeWhole(FixedStream(first, {}, 1000), 1000, state.get()).result, SAP_DECOMP_END);
  const Outcome second = DecodeWhole(FixedStream({}, {{10, 5}}, 10, 16), 10, state.get());
  EXPECT_EQ(second.result, SAP_DECOMP_BAD_CODE);
  EXPECT_EQ(second.bytes.size(), 0u);
}

// A stream ends with 1 or a negative result and stays there; a start call begins afresh.
TEST(SapLzh, EndedStreamStaysEndedUntilTheNextStartCall) {
  const Bytes plain = Text(2000, 21);
  const Bytes good = MakeLzhStream(plain);
  Bytes bad = FixedStream({'x'}, {{3, 2}}, 4);
  std::unique_ptr<SapDecompressState> state = StaleState();
  Bytes out(plain.size());
  int consumed = -1, produced = -1;
  const uint8_t more[4] = {1, 2, 3, 4};

  ASSERT_EQ(SapLzhDecompress(state.get(), bad.data(), static_cast<int>(bad.size()), out.data(), 10, SAP_DECOMP_START,
                             &consumed, &produced),
            SAP_DECOMP_BAD_CODE);
  EXPECT_EQ(SapLzhDecompress(state.get(), more, 4, out.data(), 10, 0, &consumed, &produced), SAP_DECOMP_BAD_CODE);
  EXPECT_EQ(consumed, 0);
  EXPECT_EQ(produced, 0);

  ASSERT_EQ(SapLzhDecompress(state.get(), good.data(), static_cast<int>(good.size()), out.data(),
                             static_cast<int>(out.size()), SAP_DECOMP_START, &consumed, &produced),
            SAP_DECOMP_END);
  EXPECT_TRUE(out == plain);
  EXPECT_EQ(SapLzhDecompress(state.get(), more, 4, out.data(), 10, 0, &consumed, &produced), SAP_DECOMP_END);
  EXPECT_EQ(consumed, 0);
  EXPECT_EQ(produced, 0);
}

// Once a continuation call has delivered the declared length, the stream is complete even if its
// blocks would go on: after a window has been owed, the header's length is where it stops.
TEST(SapLzh, DeclaredLengthEndsTheStreamWhenOwedBytesReachIt) {
  const Bytes plain = Text(40000, 17);
  const std::optional<Bytes> raw = DeflateForLzh(plain);
  ASSERT_TRUE(raw.has_value());
  const Bytes stream = WrapRaw(20000, *raw);

  // One call with room for everything decodes all blocks.
  const Outcome whole = DecodeWhole(stream, plain.size());
  EXPECT_EQ(whole.result, SAP_DECOMP_END);
  EXPECT_TRUE(whole.bytes == plain);

  // One window per call: the second call delivers the owed second window and stops there.
  const Outcome pieces = DecodeInPieces(stream, [] { return size_t{1} << 20; }, [] { return size_t{kSapLzhWindowSize}; });
  EXPECT_EQ(pieces.result, SAP_DECOMP_END);
  EXPECT_EQ(pieces.calls, 2);
  EXPECT_TRUE(pieces.bytes == Bytes(plain.begin(), plain.begin() + 2 * kSapLzhWindowSize));
}

// --- Code sets of random shapes --------------------------------------------------------------

// A complete code of `n` lengths of at most 15 bits, grown by splitting random leaves.
std::vector<int> RandomCompleteLengths(size_t n, std::mt19937& rng) {
  std::vector<int> leaves{1, 1};
  while (leaves.size() < n) {
    const size_t at = rng() % leaves.size();
    if (leaves[at] >= 15) continue;
    // Prefer splitting deep leaves now and then, to reach long codes.
    ++leaves[at];
    leaves.push_back(leaves[at]);
  }
  std::shuffle(leaves.begin(), leaves.end(), rng);
  return leaves;
}

// Dynamic blocks whose code sets have random shapes, with codes up to 15 bits (sub-tables below
// both first-level widths) and lengths written plainly or run-length coded. Every coded symbol is
// used, so every table entry that holds a code is read.
TEST(SapLzh, DynamicCodeSetsOfRandomShapes) {
  std::mt19937 rng(2024);
  // Symbol of each length and distance, for picking values of a coded symbol.
  std::vector<std::vector<int>> lengthsOf(29), distancesOf(30);
  for (int l = 3; l <= 258; ++l) lengthsOf[static_cast<size_t>(LengthSymbol(l).symbol)].push_back(l);
  for (int d = 1; d <= 32768; ++d) distancesOf[static_cast<size_t>(DistanceSymbol(d).symbol)].push_back(d);

  for (int round = 0; round < 150; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    // Coded literal/length symbols: 256 and a random selection of the others.
    std::vector<int> symbols(286);
    for (int i = 0; i < 286; ++i) symbols[static_cast<size_t>(i)] = i;
    std::shuffle(symbols.begin(), symbols.end(), rng);
    const size_t literalCount = 2 + rng() % 285;
    symbols.resize(literalCount);
    if (std::find(symbols.begin(), symbols.end(), 256) == symbols.end()) symbols[0] = 256;
    if (std::none_of(symbols.begin(), symbols.end(), [](int s) { return s < 256; })) symbols[1] = 'L';
    std::vector<int> litLengths(257, 0);
    const std::vector<int> shape = RandomCompleteLengths(symbols.size(), rng);
    for (size_t i = 0; i < symbols.size(); ++i) {
      if (static_cast<size_t>(symbols[i]) >= litLengths.size()) litLengths.resize(static_cast<size_t>(symbols[i]) + 1, 0);
      litLengths[static_cast<size_t>(symbols[i])] = shape[i];
    }
    std::vector<int> distSymbols(30);
    for (int i = 0; i < 30; ++i) distSymbols[static_cast<size_t>(i)] = i;
    std::shuffle(distSymbols.begin(), distSymbols.end(), rng);
    distSymbols.resize(2 + rng() % 29);
    std::vector<int> distLengths(1, 0);
    const std::vector<int> distShape = RandomCompleteLengths(distSymbols.size(), rng);
    for (size_t i = 0; i < distSymbols.size(); ++i) {
      if (static_cast<size_t>(distSymbols[i]) >= distLengths.size())
        distLengths.resize(static_cast<size_t>(distSymbols[i]) + 1, 0);
      distLengths[static_cast<size_t>(distSymbols[i])] = distShape[i];
    }

    BitWriter w;
    PutPad(w, static_cast<int>(rng() % 4));
    PutBlockHeader(w, true, 2);
    if (rng() % 2 == 0) {
      PutDynamicLengths(w, litLengths, distLengths);
    } else {
      std::vector<int> all = litLengths;
      all.insert(all.end(), distLengths.begin(), distLengths.end());
      PutDynamicHeader(w, static_cast<int>(litLengths.size()), static_cast<int>(distLengths.size()),
                       PlainCodeLengthLengths(), RunLengthOps(all));
    }
    const Code lit(litLengths), dist(distLengths);

    // Use every coded symbol at least once: the literals first, so that matches have something to
    // reach.
    std::vector<int> literals, matches;
    for (int s : symbols)
      if (s != 256) (s < 256 ? literals : matches).push_back(s);
    std::shuffle(matches.begin(), matches.end(), rng);
    // Every distance symbol goes with some match; a match whose distance symbol cannot reach far
    // enough yet waits until literals have made 32 KiB.
    std::vector<std::pair<int, int>> pairs;  // length symbol, distance symbol
    for (size_t i = 0, n = std::max(matches.size(), distSymbols.size()); i < n && !matches.empty(); ++i)
      pairs.push_back({matches[i % matches.size()], distSymbols[i % distSymbols.size()]});
    Bytes expected;
    auto putMatch = [&](int s, int ds) {
      const std::vector<int>& ls = lengthsOf[static_cast<size_t>(s - 257)];
      const int length = ls[rng() % ls.size()];
      const std::vector<int>& choices = distancesOf[static_cast<size_t>(ds)];
      const int distance = choices[rng() % choices.size()];
      lit.Put(w, s);
      const SymbolBits lb = LengthSymbol(length);
      w.Put(static_cast<uint32_t>(lb.extraValue), lb.extraBits);
      dist.Put(w, ds);
      const SymbolBits db = DistanceSymbol(distance);
      w.Put(static_cast<uint32_t>(db.extraValue), db.extraBits);
      // Distances beyond the window land modulo its size.
      const size_t back = distance % kSapLzhWindowSize == 0 ? kSapLzhWindowSize : distance % kSapLzhWindowSize;
      for (int i = 0; i < length; ++i) expected.push_back(expected[expected.size() - back]);
    };
    for (int s : literals) {
      lit.Put(w, s);
      expected.push_back(static_cast<uint8_t>(s));
    }
    std::vector<std::pair<int, int>> waiting;
    for (auto [s, ds] : pairs) {
      if (distancesOf[static_cast<size_t>(ds)].back() <= static_cast<int>(expected.size()))
        putMatch(s, ds);
      else
        waiting.push_back({s, ds});
    }
    while (!waiting.empty() && expected.size() < 32768) {
      const int s = literals[rng() % literals.size()];
      lit.Put(w, s);
      expected.push_back(static_cast<uint8_t>(s));
    }
    for (auto [s, ds] : waiting) putMatch(s, ds);
    for (int extra = 0; extra < 200; ++extra) {
      const int s = symbols[rng() % symbols.size()];
      if (s < 256) {
        lit.Put(w, s);
        expected.push_back(static_cast<uint8_t>(s));
      } else if (s > 256 && expected.size() >= 32768) {
        putMatch(s, distSymbols[rng() % distSymbols.size()]);
      }
    }
    lit.Put(w, 256);
    const Bytes stream = WithHeader(static_cast<uint32_t>(expected.size()), w.Bytes());

    const Outcome whole = DecodeWhole(stream, expected.size());
    ASSERT_EQ(whole.result, SAP_DECOMP_END);
    ASSERT_TRUE(whole.bytes == expected);
    const Outcome pieces = DecodeInPieces(stream, ChunkSizes(static_cast<uint32_t>(round)), ChunkSizes(round + 500u));
    ASSERT_EQ(pieces.result, SAP_DECOMP_END);
    ASSERT_TRUE(pieces.bytes == expected);
  }
}

// The test-side encoder falls back to fixed-code literals where zlib would store the data.
TEST(SapLzhStream, IncompressibleDataStillMakesAStream) {
  const Bytes noise = RandomBytes(50000, 33);
  EXPECT_FALSE(DeflateForLzh(noise).has_value()) << "zlib is expected to store random bytes";
  const Outcome o = DecodeWhole(MakeLzhStream(noise, 6, Z_DEFAULT_STRATEGY, 3), noise.size());
  EXPECT_EQ(o.result, SAP_DECOMP_END);
  EXPECT_TRUE(o.bytes == noise);
}

}  // namespace
