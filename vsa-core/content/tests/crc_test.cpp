// The entry checksum against known values and against zlib, whose CRC-32 differs from it only by
// the inversions before and after.
#include <gtest/gtest.h>
#include <zlib.h>

#include <random>
#include <vector>

#include "sapcar/sapcar.h"

TEST(SapcarCrc, KnownValueAndZlibEquivalence) {
  SapcarInitCrcTable();
  uint32_t crc = 0;
  const uint8_t abc[] = {0x61, 0x62, 0x63};
  SapcarCrcUpdate(&crc, abc, 3);
  EXPECT_EQ(crc, 0xCA6598D0u);

  std::mt19937 rng(7);
  std::vector<uint8_t> data(100000);
  for (auto& b : data) b = static_cast<uint8_t>(rng());
  uint32_t split = 0;
  SapcarCrcUpdate(&split, data.data(), 12345);
  SapcarCrcUpdate(&split, data.data() + 12345, data.size() - 12345);
  const uint32_t zlibCrc = ~static_cast<uint32_t>(crc32(0xFFFFFFFFu, data.data(), static_cast<uInt>(data.size())));
  EXPECT_EQ(split, zlibCrc);

  // Every length and start offset around the eight-byte steps.
  for (size_t offset = 0; offset < 9; ++offset) {
    for (size_t length = 0; length < 40; ++length) {
      uint32_t c = 0;
      SapcarCrcUpdate(&c, data.data() + offset, length);
      EXPECT_EQ(c, ~static_cast<uint32_t>(crc32(0xFFFFFFFFu, data.data() + offset, static_cast<uInt>(length))))
          << offset << "+" << length;
    }
  }
}
