// Small facts about the running system: clocks, thread ids, time texts, error texts.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>

namespace qf::platform {

// Milliseconds of a monotonic clock (never jumps with the wall clock).
int64_t monotonic_ms();
// Kernel thread id of the calling thread.
unsigned long thread_id();
// The C library's ctime text of `t` without its line end ("Sat Dec 12 05:55:00 2026").
std::string ctime_text(time_t t);
// strerror text of an errno value, thread-safe.
std::string error_text(int err);
// Host name ("" when unknown).
std::string host_name();
// Percentage of physical memory in use.
int memory_load_percent();

}  // namespace qf::platform
