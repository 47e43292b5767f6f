// Cost of reading a page in every encoding a browser may decide on, as the buffer scan reads it:
// the first reading decided (VsaDecodeMarkupText), the other readings made (VsaOtherPageReadings)
// and the markup checks over each (the tag probe until one text shows markup, the data-URL walk,
// the script and handler checks). A 20 MB page without a declaration against the same page
// declaring its encoding at the top, which is read once: native Japanese text in Shift_JIS (the
// guesses read it again), the same in UTF-8, ASCII text (which every encoding reads alike), and
// the Shift_JIS page with a late <meta> instead, and the page that asks for the most readings
// (metas only the lenient and only the strict prescan take, a late meta, bytes that each guess
// groups its own way), those bytes in the paragraphs' text and in their tags' values too. The
// ratio is what the other readings cost a page; the cost of making the other readings and of the
// first reading alone are printed beside it.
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
  std::string data;      // no declaration in its first KiB
  std::string declared;  // the same page declaring its encoding at the top
};

// Paragraphs of `line` up to the page size after `head`; `tail` just before the end. With
// `titled`, each paragraph's tag holds the line in a title attribute too.
std::string pageOf(const std::string& head, const std::string& line, const std::string& tail = "",
                   bool titled = false) {
  std::string page = "<!DOCTYPE html>\n<html><head>" + head + "<title>Report</title></head><body>\n";
  page.reserve(kPageSize + 256);
  const std::string open = titled ? "<p class=\"row\" title=\"" + line + "\">" : "<p class=\"row\">";
  for (int i = 0; page.size() < kPageSize; ++i) {
    page += open + std::to_string(i) + " " + line + "</p>\n";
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
    const std::string ascii = "Quarterly figures of the northern region were revised after the audit.";
    const std::string sjisMeta = "<meta charset=\"shift_jis\">";
    // The most readings a page can ask for: in a title (text to the parser), a meta only the
    // lenient prescan takes and one the strict prescan takes; native text mixed with bytes that
    // each guess groups its own way; a late meta the parser meets.
    const std::string hidden =
        "<title><meta http-equiv=\"Content-Type\" content=\"text/html; charset=euc-jp'x\">"
        "<meta charset=\"utf-8\"></title>";
    const std::string mixed = sjis + " \x81]\xa1] \x81\x30\x81\x30 \xa4\x40";
    return std::vector<Input>{
        {"most_readings_20mb", pageOf(hidden, mixed, "<meta charset=\"euc-kr\">"), pageOf(sjisMeta + hidden, mixed)},
        {"most_readings_in_values_20mb", pageOf(hidden, mixed, "<meta charset=\"euc-kr\">", true),
         pageOf(sjisMeta + hidden, mixed, "", true)},
        {"ascii_20mb", pageOf("", ascii), pageOf("<meta charset=\"windows-1252\">", ascii)},
        {"sjis_native_20mb", pageOf("", sjis), pageOf(sjisMeta, sjis)},
        {"utf8_native_20mb", pageOf("", utf8), pageOf("<meta charset=\"utf-8\">", utf8)},
        {"sjis_late_meta_20mb", pageOf("", sjis, sjisMeta), pageOf(sjisMeta, sjis)},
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

// The markup reading of the buffer scan: the first reading decided, the other readings made, and
// the markup checks over each. The number of other readings, -1 for a finding.
int readPage(const std::string& page) {
  VsaScanOptions options = Options();
  std::string decoded;
  const bool isDecoded = VsaDecodeMarkupText(page, "", &decoded);
  const std::string& first = isDecoded ? decoded : page;
  const auto* data = reinterpret_cast<const uint8_t*>(first.data());
  const std::vector<VsaPageReading> other = VsaOtherPageReadings(page);
  std::vector<VsaMarkupText> others;
  for (const VsaPageReading& r : other) {
    others.push_back(r.asWritten ? VsaMarkupText{reinterpret_cast<const uint8_t*>(page.data()), page.size()}
                                 : VsaMarkupText{reinterpret_cast<const uint8_t*>(r.text.data()), r.text.size()});
  }
  // The tag probe, as the buffer scan runs it: until a text shows markup.
  int found = DetectHTML(data, first.size(), 1);
  for (const VsaMarkupText& text : others) {
    if (found == 1) break;
    found = DetectHTML(text.data, text.length, 1);
  }
  benchmark::DoNotOptimize(found);
  if (findDataURL(1, data, first.size(), &options, VsaMarkupReading::kHtml, others) != 0) return -1;
  VSA_SCANINFO* info = static_cast<VSA_SCANINFO*>(std::calloc(1, sizeof(VSA_SCANINFO)));
  info->StructSize = VSA_SCANINFO_SIZE;
  const int r = VsaCheckActiveContent(1, reinterpret_cast<const uint8_t*>(page.data()), page.size(), "bench", info, 0,
                                      &options, ".html", "text/html", "HTML document", isDecoded ? &decoded : nullptr,
                                      others);
  VsaFreeScanInfo(&info);
  return r != 0 ? -1 : static_cast<int>(others.size());
}

void readPages(benchmark::State& state, const std::string& page) {
  int readings = 0;
  for (auto _ : state) {
    readings = readPage(page);
    if (readings < 0) state.SkipWithError("the page was found active");
  }
  state.counters["other_readings"] = readings;
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * page.size()));
}
void BM_Declared(benchmark::State& state, const Input* in) { readPages(state, in->declared); }
void BM_Undeclared(benchmark::State& state, const Input* in) { readPages(state, in->data); }

// Making the other readings alone, without reading them.
void BM_MakeReadings(benchmark::State& state, const Input* in) {
  for (auto _ : state) {
    const std::vector<VsaPageReading> other = VsaOtherPageReadings(in->data);
    benchmark::DoNotOptimize(other.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * in->data.size()));
}

// The first reading alone, decided and decoded.
void BM_FirstReading(benchmark::State& state, const Input* in) {
  for (auto _ : state) {
    std::string decoded;
    benchmark::DoNotOptimize(VsaDecodeMarkupText(in->data, "", &decoded));
    benchmark::DoNotOptimize(decoded.data());
  }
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
    using Run = void (*)(benchmark::State&, const Input*);
    const std::pair<std::string, Run> runs[] = {
        {"declared/", BM_Declared}, {"undeclared/", BM_Undeclared}, {"make/", BM_MakeReadings},
        {"first/", BM_FirstReading}};
    for (const auto& [what, run] : runs) {
      benchmark::RegisterBenchmark((what + in.name).c_str(), run, &in)->Unit(benchmark::kMillisecond)->MinTime(1.0);
    }
  }
  benchmark::Initialize(&argc, argv);
  qf::bench::Keeper keeper;
  benchmark::RunSpecifiedBenchmarks(&keeper);
  std::printf("\nThe page without a declaration against the same page declaring its encoding, read once\n"
              "(time ratio):\n");
  for (const Input& in : inputs()) {
    const double one = keeper.SecondsOf("declared/" + in.name);
    const double every = keeper.SecondsOf("undeclared/" + in.name);
    const double make = keeper.SecondsOf("make/" + in.name);
    const double first = keeper.SecondsOf("first/" + in.name);
    if (one <= 0 || every <= 0) continue;
    std::printf("  %-22s %9zu bytes  ratio %5.2fx  (making the other readings alone %4.2fx, the first %4.2fx)\n",
                in.name.c_str(), in.data.size(), every / one, make / one, first / one);
  }
  benchmark::Shutdown();
  return 0;
}
