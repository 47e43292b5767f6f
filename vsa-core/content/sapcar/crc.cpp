// The SAPCAR entry checksum. The table is computed at compile time: it never changes, and a
// constant needs no ordering against the scan threads that read it.
#include <array>

#include "sapcar/sapcar.h"

namespace {

constexpr std::array<uint32_t, 256> MakeTable() {
  std::array<uint32_t, 256> table{};
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t c = i;
    for (int bit = 0; bit < 8; ++bit) c = (c & 1) ? (c >> 1) ^ 0xEDB88320u : c >> 1;
    table[i] = c;
  }
  return table;
}

constexpr std::array<uint32_t, 256> kCrcTable = MakeTable();
static_assert(kCrcTable[1] == 0x77073096u && kCrcTable[128] == 0xEDB88320u && kCrcTable[255] == 0x2D02EF8Du);

}  // namespace

void SapcarInitCrcTable() {}

void SapcarCrcUpdate(uint32_t* crc, const uint8_t* bytes, uint64_t count) {
  uint32_t c = *crc;
  for (uint64_t i = 0; i < count; ++i) c = kCrcTable[(c ^ bytes[i]) & 0xFF] ^ (c >> 8);
  *crc = c;
}
