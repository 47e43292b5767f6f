// Fuzzes the SAPCAR reader: lists the archive and extracts every entry into a heap buffer of exactly
// the capacity granted, so a write past the capacity is caught by the address sanitizer. The first
// two input bytes choose the capacity (fine-grained up to 32 KiB, coarse up to 1 MiB), the rest is
// the archive. Seeds: small archives from the test-side writer behind such a prefix.
#include <cstddef>
#include <cstdint>
#include <memory>

#include "sapcar/sapcar.h"

namespace {

// Extracting entry n walks the archive again from its start; a bound on the entries keeps an input
// of many tiny entries from costing quadratic time.
constexpr int kMaxEntries = 64;

uint64_t CapacityOf(const uint8_t* prefix) {
  const uint64_t v = prefix[0] | (static_cast<uint64_t>(prefix[1]) << 8);
  return v < 0x8000 ? v : (v - 0x8000) * 32;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const uint64_t capacity = CapacityOf(data);
  const uint8_t* archive = data + 2;
  const uint64_t length = size - 2;
  (void)SapcarIsArchive(archive, length);

  SapcarEntry* list = SapcarOpenBuffer(archive, length);
  int index = 0;
  for (const SapcarEntry* e = list; e && index < kMaxEntries; e = e->next, ++index) {
    auto output = std::make_unique<uint8_t[]>(capacity);
    SapcarExtractReport report;
    const uint64_t n = SapcarExtractBufferEntryReport(archive, length, index, output.get(), capacity, &report);
    if (n > capacity || n != report.produced) __builtin_trap();
  }
  // An index past the list extracts nothing.
  uint8_t spare[16];
  if (index < kMaxEntries && SapcarExtractBufferEntry(archive, length, index, spare, sizeof spare) != 0)
    __builtin_trap();
  SapcarFreeEntries(list);
  return 0;
}
