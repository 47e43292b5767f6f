// What the ZIP checks of one scan cost on a large jar-shaped archive (a manifest, then thousands of
// deflated class-sized members written with data descriptors, as the jar tool writes them), per
// MB, against a plain walk of its central directory, header by header, in the same run: the bomb
// test, the member-name and encryption searches, the traversal check, the package map and the DDE
// check, under one scan's memo as the buffer scan runs them.
#include <benchmark/benchmark.h>
#include <zlib.h>

#include <cstdio>
#include <cstdint>
#include <string>
#include <vector>

#include "content/office_check.h"
#include "content/opc_package.h"
#include "content/traversal.h"
#include "content/zip_inspect.h"
#include "content/zip_members.h"
#include "ratio_reporter.h"
#include "zip_layout.h"

namespace {

constexpr size_t kArchiveAtLeast = 56u << 20;
constexpr size_t kMemberPlain = 24u << 10;

// Bytes shaped like compiled classes: a constant pool of names and short runs of code, varied by
// a fixed xorshift sequence so that they compress about as classes do (2 to 3 times).
std::string classBytes(uint64_t seed) {
  static const char* kNames[] = {"java/lang/Object", "java/lang/String", "com/example/billing/Invoice", "<init>",
                                 "()V", "(Ljava/lang/String;)V", "toString", "getAmount", "Code", "LineNumberTable"};
  std::string out = "\xCA\xFE\xBA\xBE";
  uint64_t x = seed | 1;
  while (out.size() < kMemberPlain) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    if (x % 3 == 0) {
      out += kNames[x % 10];
    } else {
      for (int i = 0; i < 12; ++i) out.push_back(static_cast<char>((x >> (i * 5)) & 0xFF));
    }
  }
  out.resize(kMemberPlain);
  return out;
}

std::string rawDeflate(const std::string& text) {
  z_stream z{};
  deflateInit2(&z, 6, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&z, static_cast<uLong>(text.size())), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  z.avail_in = static_cast<uInt>(text.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

struct Jar {
  std::string bytes;
  size_t members = 0;
  Jar() {
    std::vector<qf::ziptest::RawMember> list;
    qf::ziptest::RawMember manifest =
        qf::ziptest::raw_member("META-INF/MANIFEST.MF", "Manifest-Version: 1.0\r\nCreated-By: 17 (Java)\r\n\r\n");
    list.push_back(manifest);
    size_t packed = 0;
    for (uint64_t i = 0; packed < kArchiveAtLeast; ++i) {
      const std::string plain = classBytes(i + 1);
      qf::ziptest::RawMember m = qf::ziptest::raw_member(
          "com/example/billing/p" + std::to_string(i / 100) + "/Class" + std::to_string(i) + ".class", plain,
          qf::ziptest::Sizes::kDescriptor);
      m.packed = rawDeflate(plain);
      packed += m.packed.size() + 100;
      list.push_back(std::move(m));
    }
    members = list.size();
    bytes = qf::ziptest::raw_zip(list);
  }
  const uint8_t* data() const { return reinterpret_cast<const uint8_t*>(bytes.data()); }
};

const Jar& jar() {
  static const Jar j;
  return j;
}

void BM_ZipInspection(benchmark::State& state) {
  const Jar& j = jar();
  for (auto _ : state) {
    const ZipScanMemo memo(j.data(), j.bytes.size());
    uint64_t entries = 0;
    int found = CheckForZIPbomb(j.data(), j.bytes.size(), &entries);
    const auto length = static_cast<uint32_t>(j.bytes.size());
    found += ZpsSearchZipBufferForEncrypted(j.data(), length);
    found += ZpsSearchZipBufferForPattern(j.data(), length, "vbaProject.bin");
    found += ZpsSearchZipBufferForPattern(j.data(), length, "embeddings");
    char text[1024];
    found += CheckBufferForDirectoryTraversal(j.data(), j.bytes.size(), "app.jar", "Java archive data (JAR)", text);
    const OpcPackage package = OpcPackage::Read(j.data(), j.bytes.size());
    found += hasDDE(j.data(), j.bytes.size(), VSA_XML_TAG_LIMIT, &package);
    if (found != 0 || entries < j.members) state.SkipWithError("the archive did not read as a clean jar");
  }
}

// The central directory walked header by header from the end record: names and sizes, nothing else.
void BM_DirectoryWalk(benchmark::State& state) {
  const Jar& j = jar();
  const uint8_t* d = j.data();
  const size_t record = j.bytes.size() - 22;
  const auto le = [d](size_t at, int n) {
    uint64_t v = 0;
    for (int i = n - 1; i >= 0; --i) v = v << 8 | d[at + i];
    return v;
  };
  for (auto _ : state) {
    size_t at = le(record + 16, 4);
    size_t members = 0;
    uint64_t names = 0;
    while (at + 46 <= record && le(at, 4) == 0x02014b50) {
      const std::string name(reinterpret_cast<const char*>(d + at + 46), le(at + 28, 2));
      names += name.size() + le(at + 20, 4);
      at += 46 + le(at + 28, 2) + le(at + 30, 2) + le(at + 32, 2);
      ++members;
    }
    benchmark::DoNotOptimize(names);
    if (members != j.members) state.SkipWithError("directory walk short");
  }
}

BENCHMARK(BM_ZipInspection)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_DirectoryWalk)->Unit(benchmark::kMillisecond)->MinTime(1.0);

}  // namespace

int main(int argc, char** argv) {
  const Jar& j = jar();
  const double mb = static_cast<double>(j.bytes.size()) / 1e6;
  std::printf("zip_inspect_bench: jar-shaped archive of %zu members, %.1f MB\n", j.members, mb);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter(j.bytes.size());
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  const auto ours = reporter.BytesPerSecond("BM_ZipInspection");
  const auto walk = reporter.BytesPerSecond("BM_DirectoryWalk");
  if (!ours || !walk) {
    std::printf("zip_inspect_bench: ratio not available (run both benchmarks together)\n");
    return 0;
  }
  std::printf("zip_inspect_bench: inspection %.2f ms per MB, directory walk %.3f ms per MB, ratio %.1f\n",
              1e3 / (*ours / 1e6), 1e3 / (*walk / 1e6), *walk / *ours);
  return 0;
}
