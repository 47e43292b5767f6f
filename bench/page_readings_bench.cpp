// Cost of reading a page in every encoding a browser may decide on: the markup checks (the tag
// probe, the data-URL walk, the script and handler checks) over the page as its bytes stand, one
// reading, against the same checks with the other readings made and read (VsaOtherPageReadings),
// for 20 MB pages without a declaration: ASCII text (which every encoding reads alike), native
// Japanese text in Shift_JIS, the same in UTF-8, and the Shift_JIS page with a late <meta>. The
// ratio of the two is what the other readings cost a page (at most three times one reading).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "content/active_content.h"
#include "content/embedded.h"
#include "content/html_detect.h"
#include "content/text_encoding.h"
#include "content_bench.h"
#include "records.h"
#include "settings.h"

namespace {

constexpr size_t kPageSize = 20u << 20;

struct Input {
  std::string name;
  std::string data;
};

// Paragraphs of `line` up to the page size, with no declaration; `tail` just before the end.
std::string pageOf(const std::string& line, const std::string& tail = "") {
  std::string page = "<!DOCTYPE html>\n<html><head><title>Report</title></head><body>\n";
  page.reserve(kPageSize + 256);
  for (int i = 0; page.size() < kPageSize; ++i) {
    page += "<p class=\"row\">" + std::to_string(i) + " " + line + "</p>\n";
  }
  return page + tail + "</body></html>\n";
}

std::vector<Input>& inputs() {
  static std::vector<Input> all = [] {
    // "Quarterly figures of the northern region were revised after the audit." in Japanese.
    const std::string sjis =
        "\x96\x6b\x95\x94\x92\x6e\x88\xe6\x82\xcc\x8e\x6c\x94\xbc\x8a\xfa\x82\xcc\x90\x94\x8e\x9a\x82\xcd\x81\x41"
        "\x8a\xc4\x8d\xb8\x82\xcc\x8c\xe3\x82\xc9\x8f\x43\x90\xb3\x82\xb3\x82\xea\x82\xdc\x82\xb5\x82\xbd\x81\x42";
    const std::string utf8 =
        "\xe5\x8c\x97\xe9\x83\xa8\xe5\x9c\xb0\xe5\x9f\x9f\xe3\x81\xae\xe5\x9b\x9b\xe5\x8d\x8a\xe6\x9c\x9f\xe3\x81"
        "\xae\xe6\x95\xb0\xe5\xad\x97\xe3\x81\xaf\xe3\x80\x81\xe7\x9b\xa3\xe6\x9f\xbb\xe3\x81\xae\xe5\xbe\x8c\xe3"
        "\x81\xab\xe4\xbf\xae\xe6\xad\xa3\xe3\x81\x95\xe3\x82\x8c\xe3\x81\xbe\xe3\x81\x97\xe3\x81\x9f\xe3\x80\x82";
    return std::vector<Input>{
        {"ascii_20mb", pageOf("Quarterly figures of the northern region were revised after the audit.")},
        {"sjis_native_20mb", pageOf(sjis)},
        {"utf8_native_20mb", pageOf(utf8)},
        {"sjis_late_meta_20mb", pageOf(sjis, "<meta charset=\"shift_jis\">")},
    };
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

// The markup checks of the buffer scan over the page and `others`.
int markupChecks(const std::string& page, std::span<const VsaMarkupText> others) {
  VsaScanOptions options = Options();
  const auto* data = reinterpret_cast<const uint8_t*>(page.data());
  int found = DetectHTML(data, page.size(), 1);
  for (const VsaMarkupText& text : others) found += DetectHTML(text.data, text.length, 1);
  if (findDataURL(1, data, page.size(), &options, VsaMarkupReading::kHtml, others) != 0) return -1;
  VSA_SCANINFO* info = static_cast<VSA_SCANINFO*>(std::calloc(1, sizeof(VSA_SCANINFO)));
  info->StructSize = VSA_SCANINFO_SIZE;
  const int r = VsaCheckActiveContent(1, data, page.size(), "bench", info, 0, &options, ".html", "text/html",
                                      "HTML document", nullptr, others);
  VsaFreeScanInfo(&info);
  return r != 0 ? -1 : found;
}

void BM_OneReading(benchmark::State& state, const Input* in) {
  for (auto _ : state) {
    const int r = markupChecks(in->data, {});
    if (r < 0) state.SkipWithError("the page was found active");
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * in->data.size()));
}

void BM_EveryReading(benchmark::State& state, const Input* in) {
  size_t readings = 0;
  for (auto _ : state) {
    const std::vector<VsaPageReading> other = VsaOtherPageReadings(in->data);
    std::vector<VsaMarkupText> texts;
    for (const VsaPageReading& r : other) {
      texts.push_back(r.asWritten ? VsaMarkupText{reinterpret_cast<const uint8_t*>(in->data.data()), in->data.size()}
                                  : VsaMarkupText{reinterpret_cast<const uint8_t*>(r.text.data()), r.text.size()});
    }
    readings = texts.size();
    const int r = markupChecks(in->data, texts);
    if (r < 0) state.SkipWithError("the page was found active");
    benchmark::DoNotOptimize(r);
  }
  state.counters["other_readings"] = static_cast<double>(readings);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * in->data.size()));
}

}  // namespace

// The nested scan a data URL would get: none of these pages has one.
int VsaScanBuffer(int, VSA_SCANPARAM* sp, VSA_SCANINFO*, VsaScanOptions*, char*, std::string*, SeaRequest*, SeaReply*,
                  bool, const char*, bool, const char*) {
  benchmark::DoNotOptimize(sp->p_data);
  return 0;
}
static_assert(sizeof(&VsaScanBuffer) != 0);

int main(int argc, char** argv) {
  gSettings.htmlDetection = 1;
  gSettings.htmlScript = 1;
  gSettings.htmlEventHandler = 1;
  for (const Input& in : inputs()) {
    benchmark::RegisterBenchmark(("one/" + in.name).c_str(), BM_OneReading, &in)
        ->Unit(benchmark::kMillisecond)
        ->MinTime(1.0);
    benchmark::RegisterBenchmark(("every/" + in.name).c_str(), BM_EveryReading, &in)
        ->Unit(benchmark::kMillisecond)
        ->MinTime(1.0);
  }
  benchmark::Initialize(&argc, argv);
  qf::bench::Keeper keeper;
  benchmark::RunSpecifiedBenchmarks(&keeper);
  std::printf("\nEvery reading against one reading of the same page (time ratio; at most 3.0):\n");
  for (const Input& in : inputs()) {
    const double one = keeper.SecondsOf("one/" + in.name);
    const double every = keeper.SecondsOf("every/" + in.name);
    if (one <= 0 || every <= 0) continue;
    std::printf("  %-22s %9zu bytes  ratio %5.2fx\n", in.name.c_str(), in.data.size(), every / one);
  }
  benchmark::Shutdown();
  return 0;
}
