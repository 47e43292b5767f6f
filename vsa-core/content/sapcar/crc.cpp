// The SAPCAR entry checksum. The tables are computed at compile time: they never change, and a
// constant needs no ordering against the scan threads that read it. Every extracted member is
// checksummed, so eight bytes are folded per step (slicing) rather than one.
#include <array>

#include "sapcar/sapcar.h"

namespace {

using Tables = std::array<std::array<uint32_t, 256>, 8>;

// tables[0] is the classic byte table; tables[k][i] advances the register of byte i over k more
// zero bytes, so eight table look-ups replace eight dependent steps.
constexpr Tables MakeTables() {
  Tables t{};
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t c = i;
    for (int bit = 0; bit < 8; ++bit) c = (c & 1) ? (c >> 1) ^ 0xEDB88320u : c >> 1;
    t[0][i] = c;
  }
  for (int k = 1; k < 8; ++k) {
    for (uint32_t i = 0; i < 256; ++i) t[k][i] = t[0][t[k - 1][i] & 0xFF] ^ (t[k - 1][i] >> 8);
  }
  return t;
}

constexpr Tables kCrc = MakeTables();
static_assert(kCrc[0][1] == 0x77073096u && kCrc[0][128] == 0xEDB88320u && kCrc[0][255] == 0x2D02EF8Du);

}  // namespace

void SapcarInitCrcTable() {}

void SapcarCrcUpdate(uint32_t* crc, const uint8_t* bytes, uint64_t count) {
  uint32_t c = *crc;
  // The words are assembled byte-wise, so neither alignment nor the host's byte order matters.
  for (; count >= 8; bytes += 8, count -= 8) {
    const uint32_t lo = c ^ (bytes[0] | bytes[1] << 8 | bytes[2] << 16 | static_cast<uint32_t>(bytes[3]) << 24);
    c = kCrc[7][lo & 0xFF] ^ kCrc[6][(lo >> 8) & 0xFF] ^ kCrc[5][(lo >> 16) & 0xFF] ^ kCrc[4][lo >> 24] ^
        kCrc[3][bytes[4]] ^ kCrc[2][bytes[5]] ^ kCrc[1][bytes[6]] ^ kCrc[0][bytes[7]];
  }
  for (; count > 0; ++bytes, --count) c = kCrc[0][(c ^ *bytes) & 0xFF] ^ (c >> 8);
  *crc = c;
}
