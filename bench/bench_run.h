// Timed runs of the chain benchmarks: a number of threads each calling scan(thread) until the
// measured time has passed, after two calls of warm-up each.
#pragma once

#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace qf::bench {

using Clock = std::chrono::steady_clock;

struct Measure {
  double per_second = 0;
  double p50_ms = 0;
  double cpu_ms_per_scan = 0;  // this process's CPU time (user + system) per scan
  bool ok = true;
};

inline double CpuMs() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return (u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1e3 + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e3;
}

// Scans per second over all threads, the median time of one call and the CPU time per scan; not
// ok when a call failed or none was made in the time.
template <typename Scan>
Measure Run(int threads, double seconds, Scan scan) {
  std::vector<std::vector<double>> times(static_cast<size_t>(threads));
  std::atomic<bool> ok{true};
  std::atomic<int> warm{0};
  std::atomic<bool> go{false};
  Clock::time_point start, end;
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t) {
    pool.emplace_back([&, t] {
      for (int i = 0; i < 2; ++i) ok = scan(t) && ok;
      ++warm;
      while (!go) std::this_thread::yield();
      while (Clock::now() < end) {
        Clock::time_point a = Clock::now();
        if (!scan(t)) ok = false;
        times[static_cast<size_t>(t)].push_back(std::chrono::duration<double, std::milli>(Clock::now() - a).count());
      }
    });
  }
  while (warm < threads) std::this_thread::yield();
  const double cpu0 = CpuMs();
  start = Clock::now();
  end = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  go = true;
  for (std::thread& t : pool) t.join();
  const double cpu = CpuMs() - cpu0;
  std::vector<double> all;
  for (const auto& v : times) all.insert(all.end(), v.begin(), v.end());
  Measure m;
  m.ok = ok && !all.empty();
  if (all.empty()) return m;
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  m.per_second = static_cast<double>(all.size()) / elapsed;
  m.cpu_ms_per_scan = cpu / static_cast<double>(all.size());
  std::nth_element(all.begin(), all.begin() + static_cast<long>(all.size() / 2), all.end());
  m.p50_ms = all[all.size() / 2];
  return m;
}

}  // namespace qf::bench
