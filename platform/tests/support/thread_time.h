// Test support: the processor time this thread has used, for tests that compare the cost of one
// input with that of another. Unlike the wall clock it counts only what the call itself did,
// however many other programs share the machine meanwhile.
#pragma once

#include <time.h>

namespace qf::testing {

// Processor time of the calling thread, in seconds.
inline double ThreadSeconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

}  // namespace qf::testing
