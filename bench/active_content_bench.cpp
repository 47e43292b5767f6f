// Throughput of the active-content policy (VsaCheckActiveContent) over HTML, PDF, CSV and OOXML
// objects and over hostile inputs (among them legacy Office streams of many records, bogus comments
// and raw-text elements that never end, and tags full of control bytes), each against one memchr
// pass over the same bytes; the hostile inputs at 1 MiB and 4 MiB show whether the cost grows
// linearly with the size.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "content/active_content.h"
#include "content_bench.h"
#include "office_fixture.h"
#include "records.h"

namespace {

constexpr size_t kMiB = 1 << 20;

// One benchmark object: name labels both of its benchmarks ("ours/" and "memchr/" plus name) and
// keys the tables in main, while mime and extension go to VsaCheckActiveContent with the bytes in
// data.
struct Input {
  std::string name;
  std::string mime;
  std::string extension;
  std::string data;
};

// Appends whole copies of unit until size is reached, then cuts the last copy, so the result is
// exactly size bytes; for unit "&#" and size 5 it is "&#&#&". The reserve covers the one copy that
// can run past size.
std::string repeatTo(const std::string& unit, size_t size) {
  std::string out;
  out.reserve(size + unit.size());
  while (out.size() < size) out += unit;
  out.resize(size);
  return out;
}

// The 80 bytes held back leave room for the fixed head and tail, so the page ends up near size
// rather than exactly at it.
std::string htmlOf(size_t size) {
  return "<!DOCTYPE html><html><head><title>Report</title></head><body>" +
         repeatTo("<div class=\"row\"><p>Quarterly figures for <b>region</b> &amp; unit, see "
                  "<a href=\"https://example.com/r?id=1\">details</a>.</p><img src=\"chart.png\" alt=\"chart\"></div>\n",
                  size - 80) +
         "</body></html>";
}

std::string pdfOf(size_t size) {
  std::string out = "%PDF-1.4\n1 0 obj\n<< /Type /Catalog /Pages 2 0 R >>\nendobj\n";
  // Objects are numbered from 3 and added until the text is within 64 bytes of size; the last
  // object can run past that mark before the trailer is added.
  for (int n = 3; out.size() < size - 64; ++n) {
    out += std::to_string(n) + " 0 obj\n<< /Type /Page /Parent 2 0 R /Resources << /Font << /F1 << /BaseFont "
           "/AAAAAA+Roboto >> >> >> /Length 60 >>\nstream\nBT /F1 12 Tf 72 712 Td (A line of page text here) Tj ET\n"
           "endstream\nendobj\n";
  }
  return out + "trailer\n<< /Root 1 0 R >>\n%%EOF\n";
}

std::string csvOf(size_t size) {
  // The header is exactly 20 bytes, so the object is exactly size bytes, and its last row may be
  // cut short.
  return "id,name,amount,date\n" + repeatTo("1042,Smith & Sons,-1250.75,2024-03-01\n", size - 20);
}

std::string ooxmlOf(size_t size) {
  // Words drawn at random deflate to about a third, so the package comes out near the target size.
  static const char* const kWords[] = {"quarterly", "figures", "region", "unit", "total", "net", "margin", "cost",
                                       "sales", "order", "invoice", "customer", "account", "period", "growth", "plan"};
  std::string body;
  uint32_t seed = 12345;
  while (body.size() < size * 3) {
    body += "<w:p><w:r><w:t>";
    for (int i = 0; i < 12; ++i) {
      // The fixed seed makes the same package on every run. Word and number are taken from the
      // higher bits of this linear congruential generator, whose low bits repeat with short
      // periods.
      seed = seed * 1103515245u + 12345u;
      body += kWords[(seed >> 16) % 16];
      body += std::to_string((seed >> 8) % 1000);
      body += ' ';
    }
    body += "</w:t></w:r></w:p>";
  }
  return qf::officetest::make_zip({{"[Content_Types].xml", "<Types/>"},
                                   {"word/document.xml", "<w:document><w:body>" + body + "</w:body></w:document>"}});
}

// Legacy Office streams of many small records, walked whole: a workbook's globals of CODEPAGE
// records before the EOF, a presentation of atoms in nested containers.
std::string xlsOf(size_t size) {
  using namespace qf::officetest;
  // One record is repeated until the globals are within 64 bytes of size, so the stream is made of
  // many small records walked one by one.
  const std::string record = biff(0x0042, le16(0x04B0));
  std::string globals = biff_bof(0x0005);
  while (globals.size() + record.size() < size - 64) globals += record;
  return make_xls(globals + biff_eof());
}

std::string pptOf(size_t size) {
  using namespace qf::officetest;
  // Each slide is a container that holds an atom and a nested container. Slides are repeated
  // inside one outer container until the body is within 64 bytes of size.
  const std::string slide = ppt_container(0x03EE, ppt_record(0x03EF, std::string(24, '\0')) +
                                                      ppt_container(0x040C, ppt_record(0x0FBA, "Title text")));
  std::string body;
  while (body.size() + slide.size() < size - 64) body += slide;
  return make_cfb_streams({{"PowerPoint Document", ppt_container(0x03E8, body)}});
}

std::vector<Input>& inputs() {
  // Built once on first call and never changed afterwards, so the Input pointers handed to the
  // benchmarks stay valid, and main's report loops see the same objects in the same order.
  static std::vector<Input> all = [] {
    std::vector<Input> v;
    v.push_back({"html_1MiB", "text/html", ".html", htmlOf(kMiB)});
    v.push_back({"pdf_1MiB", "application/pdf", ".pdf", pdfOf(kMiB)});
    v.push_back({"csv_1MiB", "text/csv", ".csv", csvOf(kMiB)});
    v.push_back({"ooxml", "application/vnd.openxmlformats-officedocument.wordprocessingml.document", ".docx",
                 ooxmlOf(kMiB)});
    for (size_t size : {kMiB, 4 * kMiB}) {
      // The suffix must match the names that the growth table in main looks up.
      const std::string tag = size == kMiB ? "_1MiB" : "_4MiB";
      // The three bytes of "<a " make this object exactly size bytes. The same sum holds for the
      // "<svg>" and control_tag objects below.
      v.push_back({"unterminated_tag" + tag, "text/html", ".html", "<a " + std::string(size - 3, 'x')});
      v.push_back({"lt_flood" + tag, "text/html", ".html", std::string(size, '<')});
      v.push_back({"ref_flood" + tag, "text/html", ".html", repeatTo("&#", size)});
      v.push_back({"tags_refs" + tag, "text/html", ".html", repeatTo("<a &#&#&#>", size)});
      v.push_back({"obj_flood" + tag, "application/pdf", ".pdf", repeatTo("obj", size)});
      v.push_back({"xls_records" + tag, "application/vnd.ms-excel", ".xls", xlsOf(size)});
      v.push_back({"ppt_records" + tag, "application/vnd.ms-powerpoint", ".ppt", pptOf(size)});
      v.push_back({"bogus_flood" + tag, "text/html", ".html", repeatTo("<!", size)});
      v.push_back({"style_flood" + tag, "text/html", ".html", repeatTo("<style>", size)});
      v.push_back({"svg_style_flood" + tag, "text/html", ".html", "<svg>" + repeatTo("<style>", size - 5)});
      v.push_back({"raw_text_pairs" + tag, "text/html", ".html", repeatTo("<title>x</title><b>", size)});
      v.push_back({"control_tag" + tag, "text/html", ".html", "<a " + repeatTo("\x01\x7f", size - 4) + ">"});
      v.push_back({"control_tags" + tag, "text/html", ".html", repeatTo("<p class=\"x\x1b\">", size)});
    }
    return v;
  }();
  return all;
}

void BM_Ours(benchmark::State& state, const Input* in) {
  VsaScanOptions options{};
  options.maxSizeKb = -1;
  for (auto _ : state) {
    // A zeroed scan info is allocated, sized and freed inside the timed loop, so its cost counts
    // in every iteration.
    VSA_SCANINFO* info = static_cast<VSA_SCANINFO*>(std::calloc(1, sizeof(VSA_SCANINFO)));
    info->StructSize = VSA_SCANINFO_SIZE;
    const int r = VsaCheckActiveContent(1, reinterpret_cast<const uint8_t*>(in->data.data()), in->data.size(), "bench",
                                        info, 0, &options, in->extension.c_str(), in->mime.c_str(), "");
    benchmark::DoNotOptimize(r);
    VsaFreeScanInfo(&info);
  }
  // Reported as bytes per second, so objects of different sizes can be compared.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * in->data.size()));
}

void BM_Memchr(benchmark::State& state, const Input* in) {
  // One whole pass: binary inputs hold every byte value.
  qf::bench::MemchrPass(state, in->data, '\x01');
}


}  // namespace

int main(int argc, char** argv) {
  for (const Input& in : inputs()) {
    // Each input gets a benchmark of the policy and a memchr benchmark over the same bytes, each
    // run for at least half a second.
    benchmark::RegisterBenchmark(("ours/" + in.name).c_str(), BM_Ours, &in)->Unit(benchmark::kMillisecond)->MinTime(0.5);
    benchmark::RegisterBenchmark(("memchr/" + in.name).c_str(), BM_Memchr, &in)->Unit(benchmark::kMillisecond)->MinTime(0.5);
  }
  benchmark::Initialize(&argc, argv);
  // The seconds map that the two tables below read comes from this reporter, keyed by benchmark
  // name.
  qf::bench::Keeper keeper;
  benchmark::RunSpecifiedBenchmarks(&keeper);
  std::printf("\nVsaCheckActiveContent against one memchr pass over the same bytes (time ratio, lower is better):\n");
  for (const Input& in : inputs()) {
    const auto ours = keeper.seconds.find("ours/" + in.name);
    const auto base = keeper.seconds.find("memchr/" + in.name);
    // A row is skipped when a benchmark did not run, for example when it was filtered out on the
    // command line, or when the baseline time is zero and the ratio would divide by it.
    if (ours == keeper.seconds.end() || base == keeper.seconds.end() || base->second <= 0) continue;
    std::printf("  %-22s %9zu bytes  %8.1f MB/s  ratio %8.1fx\n", in.name.c_str(), in.data.size(),
                static_cast<double>(in.data.size()) / ours->second / 1e6, ours->second / base->second);
  }
  std::printf("\nGrowth from 1 MiB to 4 MiB (time ratio; 4.0 is linear):\n");
  // Only names listed here get a growth row, so a hostile input added to the loop in inputs() must
  // also be added here.
  for (const char* name : {"unterminated_tag", "lt_flood", "ref_flood", "tags_refs", "obj_flood", "xls_records",
                           "ppt_records", "bogus_flood", "style_flood", "svg_style_flood", "raw_text_pairs",
                           "control_tag", "control_tags"}) {
    const auto one = keeper.seconds.find(std::string("ours/") + name + "_1MiB");
    const auto four = keeper.seconds.find(std::string("ours/") + name + "_4MiB");
    if (one == keeper.seconds.end() || four == keeper.seconds.end() || one->second <= 0) continue;
    // If the 1 MiB object takes 2 ms and the 4 MiB one 8 ms, this prints 4.00; a cost that grows
    // with the square of the size would print 16.00.
    std::printf("  %-22s %6.2f\n", name, four->second / one->second);
  }
  benchmark::Shutdown();
  return 0;
}
