// Throughput of our MD5 against the OpenSSL library's on the same 64 MiB buffer, printed as a
// ratio after both ran in this process. Update packages of several hundred megabytes are
// checked with our MD5, so it should not fall far behind.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "ratio_reporter.h"
#include "runtime/md5.h"

namespace {

constexpr size_t kBufferSize = 64u << 20;

const std::vector<unsigned char>& buffer() {
  static const std::vector<unsigned char> data = [] {
    std::vector<unsigned char> d(kBufferSize);
    uint64_t x = 0x9E3779B97F4A7C15ull;
    for (auto& b : d) {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      b = static_cast<unsigned char>(x);
    }
    return d;
  }();
  return data;
}

// MD5Update takes an int length: feed the buffer in 1 MiB pieces, as CheckMD5's callers would.
void ours(const std::vector<unsigned char>& data, unsigned char digest[16]) {
  MD5_CTX ctx;
  MD5Init(&ctx);
  constexpr size_t kPiece = 1u << 20;
  for (size_t at = 0; at < data.size(); at += kPiece)
    MD5Update(&ctx, data.data() + at, static_cast<int>(std::min(kPiece, data.size() - at)));
  MD5Final(&ctx, digest);
}

bool openssl(const std::vector<unsigned char>& data, unsigned char digest[16]) {
  unsigned int length = 0;
  return EVP_Digest(data.data(), data.size(), digest, &length, EVP_md5(), nullptr) == 1 && length == 16;
}

void BM_Md5Ours(benchmark::State& state) {
  const auto& data = buffer();
  unsigned char digest[16];
  for (auto _ : state) {
    ours(data, digest);
    benchmark::DoNotOptimize(digest);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(data.size()));
}

void BM_Md5OpenSSL(benchmark::State& state) {
  const auto& data = buffer();
  unsigned char digest[16];
  for (auto _ : state) {
    if (!openssl(data, digest)) state.SkipWithError("EVP_Digest failed");
    benchmark::DoNotOptimize(digest);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(data.size()));
}

BENCHMARK(BM_Md5Ours)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_Md5OpenSSL)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace

int main(int argc, char** argv) {
  // Timing two digests that disagree would compare different work.
  unsigned char a[16], b[16];
  ours(buffer(), a);
  if (!openssl(buffer(), b) || memcmp(a, b, 16) != 0) {
    fprintf(stderr, "md5_bench: our digest and OpenSSL's differ on the benchmark buffer\n");
    return 1;
  }
  printf("md5_bench: digests agree on %zu MiB\n", kBufferSize >> 20);

  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter(kBufferSize);
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();

  const auto o = reporter.BytesPerSecond("BM_Md5Ours");
  const auto s = reporter.BytesPerSecond("BM_Md5OpenSSL");
  if (!o || !s) {
    printf("md5_bench: ratio not available (run both benchmarks together)\n");
    return 0;
  }
  printf("md5_bench: ours %.1f MB/s, OpenSSL %.1f MB/s, ratio ours/OpenSSL %.3f\n", *o / 1e6, *s / 1e6, *o / *s);
  return 0;
}
