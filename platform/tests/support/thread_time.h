// Test support: the processor time this thread has used, for tests that compare the cost of one
// input with that of another. Unlike the wall clock it counts only what the call itself did,
// however many other programs share the machine meanwhile.
#pragma once

#include <malloc.h>
#include <time.h>

#include <algorithm>
#include <cstddef>
#include <utility>
#include <vector>

namespace qf::testing {

// Processor time of the calling thread, in seconds.
inline double ThreadSeconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// The processor time that work(quarter) and work(full) took, in seconds, for a test that
// compares the cost of an input with that of one four times its size: linear work costs about
// four times as much, a quadratic walk sixteen. Each runs once untimed first, so that both meet
// memory that the allocator has handed out and the caches have seen before. Then the two run in
// turn, `rounds` times (an odd number), and the pair of the round whose ratio is the median is
// returned. The two runs of a round follow each other closely, so that a phase in which the
// machine is slower for both (a build linking beside the test, another program sharing the
// caches) slows both alike and leaves their ratio; a run that another program interrupted moves
// the ratio of its round only, and the median leaves that round aside. A quadratic walk gives
// about sixteen in every round, so its median stays there.
//
// The inputs should be small enough that memory serves both sizes alike (a few hundred KB stay
// within a core's own cache), yet hold enough items that a quadratic walk's cost shows above the
// linear work at the quarter size.
//
// The allocator is told to keep the memory it has once had, in this process from then on: left
// to itself it maps large blocks afresh and gives the top of its heap back after a run, and the
// page faults of that fall on the larger size only, which then costs more per byte than the
// smaller one without any fault of the work. (The sanitizers' allocator ignores the request; it
// maps fresh memory for both sizes alike.)
template <typename Input, typename Work>
std::pair<double, double> MedianThreadSeconds(const Input& quarter, const Input& full, int rounds, Work&& work) {
  mallopt(M_MMAP_THRESHOLD, 32 << 20);
  mallopt(M_TRIM_THRESHOLD, 1 << 30);
  work(quarter);
  work(full);
  std::vector<std::pair<double, double>> runs;
  for (int round = 0; round < rounds; ++round) {
    double start = ThreadSeconds();
    work(quarter);
    const double quarterSeconds = ThreadSeconds() - start;
    start = ThreadSeconds();
    work(full);
    runs.emplace_back(quarterSeconds, ThreadSeconds() - start);
  }
  const auto byRatio = [](const std::pair<double, double>& a, const std::pair<double, double>& b) {
    return a.second * b.first < b.second * a.first;
  };
  const auto median = runs.begin() + static_cast<std::ptrdiff_t>(runs.size() / 2);
  std::nth_element(runs.begin(), median, runs.end(), byRatio);
  return *median;
}

}  // namespace qf::testing
