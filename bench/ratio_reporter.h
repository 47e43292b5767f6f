// Console output as usual, and the throughput of each benchmark kept, so that a bench program can
// print the ratio of ours against the baseline measured in the same run.
#pragma once

#include <benchmark/benchmark.h>

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <vector>

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  // Every benchmark of the program processes `bytesPerIteration` bytes an iteration.
  explicit RatioReporter(size_t bytesPerIteration) : bytesPerIteration_(bytesPerIteration) {}

  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      if (run.run_type != Run::RT_Iteration || run.error_occurred || run.real_accumulated_time <= 0) continue;
      bytesPerSecond_[run.run_name.function_name] =
          static_cast<double>(run.iterations) * static_cast<double>(bytesPerIteration_) / run.real_accumulated_time;
    }
  }

  // Bytes per second of the benchmark function `name`, when it ran.
  std::optional<double> BytesPerSecond(const std::string& name) const {
    const auto it = bytesPerSecond_.find(name);
    if (it == bytesPerSecond_.end() || it->second <= 0) return std::nullopt;
    return it->second;
  }

 private:
  size_t bytesPerIteration_;
  std::map<std::string, double> bytesPerSecond_;
};
