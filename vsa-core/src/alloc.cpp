// C-heap allocation of host records with an injectable failure.
#include "alloc.h"

#include <atomic>
#include <cstdlib>
#include <cstring>

namespace {

std::atomic<int> gFailCountdown{-1};

// True when this allocation is to fail.
bool inject_failure() {
  int left = gFailCountdown.load();
  while (left >= 0) {
    if (gFailCountdown.compare_exchange_weak(left, left - 1)) return left == 0;
  }
  return false;
}

}  // namespace

void* VsaCalloc(size_t count, size_t size) { return inject_failure() ? nullptr : std::calloc(count, size); }

void* VsaRealloc(void* block, size_t size) { return inject_failure() ? nullptr : std::realloc(block, size); }

char* VsaStrdup(const char* text) {
  if (!text) return nullptr;
  if (inject_failure()) return nullptr;
  return strdup(text);
}

void VsaFailAllocationAfter(int n) { gFailCountdown = n < 0 ? -1 : n; }
