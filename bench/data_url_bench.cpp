// Cost of the data-URL walk and the markup checks over pages of many small image data URLs (the
// icons a page inlines), each against one memchr pass over the same bytes, at 50,000 and 200,000
// URLs (about 5 and 20 MB): the ratio shows what a byte of such a page costs, the growth from the
// smaller page to the larger whether the walk stays linear, and the count of nested scans the
// walk asks for: one per data URL, images included (the nested scan itself is stubbed here; its
// own cost is the buffer scan's and the engine's).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <utility>
#include <string>
#include <vector>

#include "content/active_content.h"
#include "content_bench.h"
#include "content/embedded.h"
#include "records.h"
#include "settings.h"

namespace {

uint64_t gNestedScans = 0;

struct Input {
  std::string name;
  std::string data;
};

// A 1x1 PNG as image editors write it, and the bare signature of the pages.
constexpr char kPng[] =
    "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==";
constexpr char kSignature[] = "iVBORw0KGgo=";

std::string iconsOf(int count, const char* base64) {
  std::string page = "<!DOCTYPE html>\n<html><head><title>Icons</title></head><body>\n";
  for (int i = 0; i < count; ++i) {
    page += "<p>Icon " + std::to_string(i) + "</p><img src=\"data:image/png;base64,";
    page += base64;
    page += "\" alt=\"icon " + std::to_string(i) + "\">\n";
  }
  return page + "</body></html>\n";
}

std::vector<Input>& inputs() {
  static std::vector<Input> all = [] {
    std::vector<Input> v;
    for (int count : {50000, 200000}) {
      const std::string size = count == 50000 ? "_50k" : "_200k";
      v.push_back({"signatures" + size, iconsOf(count, kSignature)});
      v.push_back({"png_1x1" + size, iconsOf(count, kPng)});
    }
    return v;
  }();
  return all;
}

VsaScanOptions Options() {
  VsaScanOptions options{};
  options.maxSizeKb = -1;
  options.extractDepth = 20;
  options.actionFlags = VSA_ACTION_SCAN | VSA_ACTION_BLOCKACTIVE;
  return options;
}

void BM_DataUrls(benchmark::State& state, const Input* in) {
  VsaScanOptions options = Options();
  for (auto _ : state) {
    const int r = findDataURL(1, reinterpret_cast<const uint8_t*>(in->data.data()), in->data.size(), &options);
    if (r != 0) state.SkipWithError("a data URL was blocked");
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * in->data.size()));
}

void BM_Markup(benchmark::State& state, const Input* in) {
  VsaScanOptions options = Options();
  for (auto _ : state) {
    VSA_SCANINFO* info = static_cast<VSA_SCANINFO*>(std::calloc(1, sizeof(VSA_SCANINFO)));
    info->StructSize = VSA_SCANINFO_SIZE;
    const int r = VsaCheckActiveContent(1, reinterpret_cast<const uint8_t*>(in->data.data()), in->data.size(), "bench",
                                        info, 0, &options, ".html", "text/html", "HTML document");
    if (r != 0) state.SkipWithError("the page was found active");
    benchmark::DoNotOptimize(r);
    VsaFreeScanInfo(&info);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * in->data.size()));
}

void BM_Memchr(benchmark::State& state, const Input* in) {
  qf::bench::MemchrPass(state, in->data, '<');
}


}  // namespace

// The nested scan every data URL gets: counted, and the bytes accepted.
int VsaScanBuffer(int, VSA_SCANPARAM* sp, VSA_SCANINFO*, VsaScanOptions*, char*, std::string*, SeaRequest*, SeaReply*,
                  bool, const char*, bool, const char*) {
  benchmark::DoNotOptimize(sp->p_data);
  ++gNestedScans;
  return 0;
}

// The definition above replaces the library's only while it has the declared signature; with
// another one it would be a second overload, and taking the address below would not compile.
static_assert(sizeof(&VsaScanBuffer) != 0);

int main(int argc, char** argv) {
  gSettings.htmlDetection = 1;
  gSettings.htmlScript = 1;
  gSettings.htmlEventHandler = 1;
  gSettings.scanBase64 = 1;
  for (const Input& in : inputs()) {
    using Run = void (*)(benchmark::State&, const Input*);
    const std::pair<std::string, Run> runs[] = {{"dataurls/", BM_DataUrls}, {"markup/", BM_Markup}, {"memchr/", BM_Memchr}};
    for (const auto& [what, run] : runs) {
      benchmark::RegisterBenchmark((what + in.name).c_str(), run, &in)->Unit(benchmark::kMillisecond)->MinTime(1.0);
    }
  }
  benchmark::Initialize(&argc, argv);
  qf::bench::Keeper keeper;
  benchmark::RunSpecifiedBenchmarks(&keeper);
  std::printf("\nAgainst one memchr pass over the same bytes (time ratio, lower is better):\n");
  for (const Input& in : inputs()) {
    const double base = keeper.SecondsOf("memchr/" + in.name);
    if (base <= 0) continue;
    for (const char* what : {"dataurls", "markup"}) {
      const double ours = keeper.SecondsOf(std::string(what) + "/" + in.name);
      if (ours <= 0) continue;
      std::printf("  %-8s %-18s %9zu bytes  %8.1f MB/s  ratio %7.1fx\n", what, in.name.c_str(), in.data.size(),
                  static_cast<double>(in.data.size()) / ours / 1e6, ours / base);
    }
  }
  std::printf("\nGrowth from 50,000 to 200,000 data URLs (time ratio; 4.0 is linear):\n");
  for (const char* what : {"dataurls", "markup"}) {
    for (const char* page : {"signatures", "png_1x1"}) {
      const double small = keeper.SecondsOf(std::string(what) + "/" + page + "_50k");
      const double large = keeper.SecondsOf(std::string(what) + "/" + page + "_200k");
      if (small > 0 && large > 0) std::printf("  %-8s %-12s %6.2f\n", what, page, large / small);
    }
  }
  std::printf("\nNested scans the walks asked for (one per data URL and walk): %llu\n",
              static_cast<unsigned long long>(gNestedScans));
  benchmark::Shutdown();
  return 0;
}
