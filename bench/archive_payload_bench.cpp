// What looking inside objects costs against the plain decoding it rests on, measured in this
// process and printed as ratios: HandleSAPCAR unpacking a 16 MiB archive of LZH members against
// zlib inflating the same deflate data member by member, and the base64 payload scan of 1 MiB of
// base64 text against libb64 decoding it alone. The buffer scan the members and payloads go to is
// replaced by one that only reads their bytes, so the engine's time is not part of either figure.
#include <benchmark/benchmark.h>
#include <zlib.h>

extern "C" {
#include <b64/cdecode.h>
#include <b64/cencode.h>
}

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "content/embedded.h"
#include "content/sapcar_front.h"
#include "ratio_reporter.h"
#include "records.h"
#include "support/lzh_stream.h"
#include "support/sapcar_writer.h"

using Bytes = std::vector<uint8_t>;

namespace {

constexpr size_t kArchivePlain = 16u << 20;
constexpr size_t kMemberSize = 256u << 10;
constexpr size_t kBase64Size = 1u << 20;

uint64_t gSeen = 0;

Bytes MakeText(size_t size, uint64_t seed) {
  static const char* kWords[] = {"material ", "posting ", "invoice ", "4711 ", "vendor ", "\n", "plant ", "0815 ",
                                 "delivery ", "order "};
  Bytes out;
  out.reserve(size);
  uint64_t x = seed | 1;
  while (out.size() < size) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    const char* w = kWords[x % 10];
    out.insert(out.end(), w, w + std::strlen(w));
    if (x % 17 == 0) out.push_back(static_cast<uint8_t>('A' + x % 26));
  }
  out.resize(size);
  return out;
}

struct Inputs {
  Bytes archive;
  std::vector<Bytes> deflated;  // the deflate data inside each member's LZH stream
  std::string base64;
  Inputs() {
    std::vector<sapcar_test::Entry> entries;
    for (size_t at = 0; at < kArchivePlain; at += kMemberSize) {
      const Bytes plain = MakeText(kMemberSize, at + 1);
      auto raw = lzh_stream::DeflateForLzh(plain);
      if (!raw) raw = lzh_stream::FixedLiterals(plain);
      deflated.push_back(*raw);
      sapcar_test::Entry e;
      e.name = "member" + std::to_string(at / kMemberSize) + ".txt";
      e.blocks.push_back(
          sapcar_test::Compressed(lzh_stream::WrapRaw(static_cast<uint32_t>(plain.size()), *raw), plain, true));
      entries.push_back(e);
    }
    archive = sapcar_test::WriteArchive(entries);
    const Bytes plain = MakeText(kBase64Size * 3 / 4, 99);
    base64_encodestate state;
    base64_init_encodestate(&state);
    base64.resize(plain.size() * 2);
    int n = base64_encode_block(reinterpret_cast<const char*>(plain.data()), static_cast<int>(plain.size()),
                                base64.data(), &state);
    n += base64_encode_blockend(base64.data() + n, &state);
    base64.resize(static_cast<size_t>(n));
  }
};

const Inputs& inputs() {
  static const Inputs in;
  return in;
}

void BM_HandleSapcar(benchmark::State& state) {
  const Inputs& in = inputs();
  Bytes copy = in.archive;
  char name[] = "bench.sar";
  for (auto _ : state) {
    VsaScanOptions options{};
    options.maxSizeKb = -1;
    VSA_SCANPARAM sp{};
    sp.pszObjectName = name;
    sp.p_data = copy.data();
    sp.ObjectLength = copy.size();
    auto* si = static_cast<VSA_SCANINFO*>(std::calloc(1, sizeof(VSA_SCANINFO)));
    SeaRequest request{};
    SeaReply reply{};
    std::string message;
    gSeen = 0;
    if (HandleSAPCAR(1, &sp, si, &options, nullptr, &message, &request, &reply, true) != 0 || gSeen != kArchivePlain)
      state.SkipWithError("archive not unpacked whole");
    VsaFreeScanInfo(&si);
  }
}

void BM_ZlibInflateMembers(benchmark::State& state) {
  const Inputs& in = inputs();
  z_stream z{};
  inflateInit2(&z, -15);
  Bytes out(kMemberSize);
  for (auto _ : state) {
    uint64_t total = 0;
    for (const Bytes& d : in.deflated) {
      inflateReset(&z);
      z.next_in = const_cast<uint8_t*>(d.data());
      z.avail_in = static_cast<uInt>(d.size());
      z.next_out = out.data();
      z.avail_out = static_cast<uInt>(out.size());
      inflate(&z, Z_FINISH);
      total += out.size() - z.avail_out;
      benchmark::DoNotOptimize(out.data());
    }
    if (total != kArchivePlain) state.SkipWithError("short inflate");
  }
  inflateEnd(&z);
}

void BM_ScanBase64(benchmark::State& state) {
  const Inputs& in = inputs();
  for (auto _ : state) {
    VsaScanOptions options{};
    gSeen = 0;
    if (scan_base64(1, reinterpret_cast<const uint8_t*>(in.base64.data()), in.base64.size(), &options, "text/plain",
                    "ASCII text") != 0 ||
        gSeen == 0)
      state.SkipWithError("payload not scanned");
  }
}

void BM_Libb64Decode(benchmark::State& state) {
  const Inputs& in = inputs();
  Bytes out(in.base64.size());
  for (auto _ : state) {
    base64_decodestate s;
    base64_init_decodestate(&s);
    const int n = base64_decode_block(in.base64.data(), static_cast<int>(in.base64.size()),
                                      reinterpret_cast<char*>(out.data()), &s);
    benchmark::DoNotOptimize(n);
    benchmark::DoNotOptimize(out.data());
  }
}

BENCHMARK(BM_HandleSapcar)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_ZlibInflateMembers)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_ScanBase64)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_Libb64Decode)->Unit(benchmark::kMillisecond)->MinTime(1.0);

void PrintRatio(const RatioReporter& r, const char* ours, const char* baseline, size_t bytes, const char* label) {
  const auto o = r.BytesPerSecond(ours);
  const auto b = r.BytesPerSecond(baseline);
  if (!o || !b) {
    std::printf("archive_payload_bench: %s: ratio not available (run both benchmarks together)\n", label);
    return;
  }
  std::printf("archive_payload_bench: %s %.1f MB/s, baseline %.1f MB/s, ratio %.3f\n", label, *o * bytes / 1e6,
              *b * bytes / 1e6, *o / *b);
}

}  // namespace

// The buffer scan each member and payload goes to: it reads the bytes and accepts them.
int VsaScanBuffer(int, VSA_SCANPARAM* sp, VSA_SCANINFO*, VsaScanOptions*, char*, std::string*, SeaRequest*, SeaReply*,
                  bool, const char*, bool, const char*) {
  uint64_t sum = 0;
  for (uint64_t i = 0; i < sp->ObjectLength; i += 64) sum += sp->p_data[i];
  benchmark::DoNotOptimize(sum);
  gSeen += sp->ObjectLength;
  return 0;
}

// The definition above replaces the library's only while it has the declared signature; with
// another one it would be a second overload, and taking the address below would not compile.
static_assert(sizeof(&VsaScanBuffer) != 0);

int main(int argc, char** argv) {
  const Inputs& in = inputs();
  std::printf("archive_payload_bench: archive of %zu LZH members, %zu MiB of text in %zu bytes; base64 text %zu bytes\n",
              in.deflated.size(), kArchivePlain >> 20, in.archive.size(), in.base64.size());
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  // Each pair processes the same bytes, so rates of iterations compare as rates of bytes.
  RatioReporter reporter(1);
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  PrintRatio(reporter, "BM_HandleSapcar", "BM_ZlibInflateMembers", kArchivePlain,
             "HandleSAPCAR on 16 MiB of LZH members vs zlib inflate");
  PrintRatio(reporter, "BM_ScanBase64", "BM_Libb64Decode", in.base64.size(),
             "base64 payload scan of 1 MiB vs libb64 decoding alone");
  return 0;
}
