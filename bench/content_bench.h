// Google Benchmark pieces the content benchmarks share: a baseline pass of memchr over the input,
// and a reporter that keeps each benchmark's seconds per iteration for the ratios printed last.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace qf::bench {

// One whole pass of memchr for `byte` over data: the search goes on after every hit.
inline void MemchrPass(benchmark::State& state, const std::string& data, char byte) {
  const char* begin = data.data();
  const char* end = begin + data.size();
  for (auto _ : state) {
    size_t hits = 0;
    for (const char* p = begin; (p = static_cast<const char*>(std::memchr(p, byte, static_cast<size_t>(end - p))));
         ++p) {
      ++hits;
    }
    benchmark::DoNotOptimize(hits);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * data.size()));
}

// Keeps seconds per iteration of every benchmark by name.
class Keeper : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      if (run.run_type != Run::RT_Iteration || run.error_occurred || run.iterations == 0) continue;
      seconds[run.run_name.function_name] = run.real_accumulated_time / static_cast<double>(run.iterations);
    }
  }

  // Seconds per iteration of the benchmark called name, 0 when it did not run.
  double SecondsOf(const std::string& name) const {
    const auto it = seconds.find(name);
    return it == seconds.end() ? 0 : it->second;
  }

  std::map<std::string, double> seconds;
};

}  // namespace qf::bench
