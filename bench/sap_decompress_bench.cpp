// Decoding speed of the SAP compressed streams against zlib's inflate of the same bytes, measured in
// this process and printed as ratios. Two shapes: one long stream per algorithm, and a SAPCAR member
// of 64 KiB compressed blocks extracted through the reader (each block a stream of its own, as
// archives carry them) against inflating the same blocks one by one. The LZH streams carry exactly
// the deflate data the baseline inflates.
#include <benchmark/benchmark.h>
#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "ratio_reporter.h"
#include "sapcar/sapcar.h"
#include "support/lzc_stream.h"
#include "support/lzh_stream.h"
#include "support/sapcar_writer.h"

namespace {

using Bytes = std::vector<uint8_t>;

constexpr size_t kPlainSize = 8u << 20;
constexpr size_t kBlockSize = 64u << 10;

// Text with the redundancy of business data: words of a fixed vocabulary drawn with a skewed
// distribution, numbers and line ends. Deflate shrinks it to about two fifths.
Bytes MakePlain() {
  std::vector<std::string> words;
  uint64_t x = 0x9E3779B97F4A7C15ull;
  auto next = [&x] {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    return x;
  };
  for (int i = 0; i < 2000; ++i) {
    std::string w;
    const int length = 3 + static_cast<int>(next() % 9);
    for (int j = 0; j < length; ++j) w.push_back(static_cast<char>('a' + next() % 26));
    words.push_back(w);
  }
  Bytes plain;
  plain.reserve(kPlainSize);
  while (plain.size() < kPlainSize) {
    const uint64_t r = next();
    // Squaring a uniform draw favours the front of the vocabulary.
    const uint64_t u = r % 2000;
    const std::string& w = words[(u * u) / 2000];
    plain.insert(plain.end(), w.begin(), w.end());
    if (r % 11 == 0) {
      const std::string n = std::to_string(next() % 100000);
      plain.push_back(' ');
      plain.insert(plain.end(), n.begin(), n.end());
    }
    plain.push_back(r % 13 == 0 ? '\n' : ' ');
  }
  plain.resize(kPlainSize);
  return plain;
}

// Raw deflate with a 16 KiB window (the most the LZH window can follow): the baseline's input, and
// behind the SAP header and pad-count bits, the LZH stream's coded data.
Bytes RawDeflate(const Bytes& plain) { return lzh_stream::DeflateRaw(plain, 6, Z_DEFAULT_STRATEGY); }
Bytes LzhStream(const Bytes& deflated, size_t size) {
  return lzh_stream::WrapRaw(static_cast<uint32_t>(size), deflated);
}

struct Inputs {
  Bytes plain;
  Bytes lzh;        // one LZH stream of all of plain
  Bytes lzc;        // one LZC stream of all of plain, made by the compress program
  Bytes deflated;   // raw deflate of all of plain
  Bytes archive;    // one member of 64 KiB LZH blocks
  std::vector<Bytes> deflatedBlocks;
};

const Inputs& inputs() {
  static const Inputs in = [] {
    Inputs i;
    i.plain = MakePlain();
    i.deflated = RawDeflate(i.plain);
    i.lzh = LzhStream(i.deflated, i.plain.size());
    i.lzc = qf::testing::MakeLzcStream(i.plain, 14);
    sapcar_test::Entry member;
    member.name = "member";
    for (size_t at = 0; at < i.plain.size(); at += kBlockSize) {
      const size_t n = std::min(kBlockSize, i.plain.size() - at);
      const Bytes piece(i.plain.begin() + static_cast<long>(at), i.plain.begin() + static_cast<long>(at + n));
      i.deflatedBlocks.push_back(RawDeflate(piece));
      member.blocks.push_back(
          sapcar_test::Compressed(LzhStream(i.deflatedBlocks.back(), n), piece, at + n == i.plain.size()));
    }
    i.archive = sapcar_test::WriteArchive({member});
    return i;
  }();
  return in;
}

// Decodes one SAP stream with a single start call into `out`; the bytes produced.
int DecodeStream(SapDecompressState* state, const Bytes& stream, Bytes& out) {
  int consumed = 0;
  int produced = 0;
  SapcarDecompress(state, stream.data(), static_cast<int>(stream.size()), out.data(), static_cast<int>(out.size()),
                   SAP_DECOMP_START, &consumed, &produced);
  // An LZC stream ends in a short code group, which a continuation without input finishes.
  int more = 0;
  if (produced < static_cast<int>(out.size())) {
    SapcarDecompress(state, stream.data() + consumed, static_cast<int>(stream.size()) - consumed,
                     out.data() + produced, static_cast<int>(out.size()) - produced, 0, &consumed, &more);
  }
  return produced + more;
}

size_t Inflate(z_stream* z, const Bytes& deflated, uint8_t* out, size_t capacity) {
  inflateReset(z);
  z->next_in = const_cast<uint8_t*>(deflated.data());
  z->avail_in = static_cast<uInt>(deflated.size());
  z->next_out = out;
  z->avail_out = static_cast<uInt>(capacity);
  inflate(z, Z_FINISH);
  return capacity - z->avail_out;
}

struct Inflater {
  z_stream z{};
  Inflater() { inflateInit2(&z, -15); }
  ~Inflater() { inflateEnd(&z); }
};

void Decode(benchmark::State& state, const Bytes& stream) {
  const Inputs& in = inputs();
  auto sap = std::make_unique<SapDecompressState>();
  Bytes out(in.plain.size());
  for (auto _ : state) {
    if (DecodeStream(sap.get(), stream, out) != static_cast<int>(out.size())) state.SkipWithError("short decode");
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(out.size()));
}

void BM_LzhDecode(benchmark::State& state) { Decode(state, inputs().lzh); }
void BM_LzcDecode(benchmark::State& state) { Decode(state, inputs().lzc); }

void BM_ZlibInflate(benchmark::State& state) {
  const Inputs& in = inputs();
  Inflater inflater;
  Bytes out(in.plain.size());
  for (auto _ : state) {
    if (Inflate(&inflater.z, in.deflated, out.data(), out.size()) != out.size()) state.SkipWithError("short inflate");
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(out.size()));
}

void BM_SapcarExtractLzhBlocks(benchmark::State& state) {
  const Inputs& in = inputs();
  Bytes out(in.plain.size());
  for (auto _ : state) {
    if (SapcarExtractBufferEntry(in.archive.data(), in.archive.size(), 0, out.data(), out.size()) != out.size())
      state.SkipWithError("short extraction");
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(out.size()));
}

void BM_ZlibInflateBlocks(benchmark::State& state) {
  const Inputs& in = inputs();
  Inflater inflater;
  Bytes out(in.plain.size());
  for (auto _ : state) {
    size_t at = 0;
    for (const Bytes& block : in.deflatedBlocks) at += Inflate(&inflater.z, block, out.data() + at, out.size() - at);
    if (at != out.size()) state.SkipWithError("short inflate");
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(out.size()));
}

BENCHMARK(BM_LzhDecode)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_LzcDecode)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_ZlibInflate)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_SapcarExtractLzhBlocks)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_ZlibInflateBlocks)->Unit(benchmark::kMillisecond)->MinTime(1.0);

// Timing decoders that produce different bytes would compare different work.
bool InputsDecodeToPlain() {
  const Inputs& in = inputs();
  auto sap = std::make_unique<SapDecompressState>();
  Bytes out(in.plain.size());
  for (const auto* stream : {&in.lzh, &in.lzc}) {
    std::fill(out.begin(), out.end(), 0);
    if (DecodeStream(sap.get(), *stream, out) != static_cast<int>(out.size()) || out != in.plain) return false;
  }
  std::fill(out.begin(), out.end(), 0);
  if (SapcarExtractBufferEntry(in.archive.data(), in.archive.size(), 0, out.data(), out.size()) != out.size() ||
      out != in.plain)
    return false;
  Inflater inflater;
  std::fill(out.begin(), out.end(), 0);
  return Inflate(&inflater.z, in.deflated, out.data(), out.size()) == out.size() && out == in.plain;
}

void PrintRatio(const RatioReporter& reporter, const char* ours, const char* baseline, const char* label) {
  const auto o = reporter.BytesPerSecond(ours);
  const auto b = reporter.BytesPerSecond(baseline);
  if (!o || !b) {
    printf("sap_decompress_bench: %s: ratio not available (run both benchmarks together)\n", label);
    return;
  }
  printf("sap_decompress_bench: %s %.1f MB/s, zlib inflate %.1f MB/s, ratio %.3f\n", label, *o / 1e6, *b / 1e6,
         *o / *b);
}

}  // namespace

int main(int argc, char** argv) {
  if (!InputsDecodeToPlain()) {
    fprintf(stderr, "sap_decompress_bench: a benchmark input does not decode to the plain data\n");
    return 1;
  }
  const Inputs& in = inputs();
  printf("sap_decompress_bench: %zu MiB of text; LZH %zu bytes, LZC %zu bytes, deflate %zu bytes, archive %zu bytes\n",
         in.plain.size() >> 20, in.lzh.size(), in.lzc.size(), in.deflated.size(), in.archive.size());

  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter(kPlainSize);
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();

  PrintRatio(reporter, "BM_LzhDecode", "BM_ZlibInflate", "LZH stream");
  PrintRatio(reporter, "BM_LzcDecode", "BM_ZlibInflate", "LZC stream");
  // The reader also runs the entry checksum over every byte it produces; inflate alone does not.
  PrintRatio(reporter, "BM_SapcarExtractLzhBlocks", "BM_ZlibInflateBlocks",
             "SAPCAR member of 64 KiB LZH blocks (with checksum)");
  return 0;
}
