// The traditional PKWARE stream cipher: three 32-bit keys updated with the CRC-32 table after
// every plain byte.
#include "zip_crypto.h"

#include <zlib.h>

#include <random>

namespace {

// One table-driven CRC-32 step on a single byte, with no pre- or post-inversion; the keys carry
// the running register themselves.
uint32_t crc_step(uint32_t crc, uint8_t byte) {
  static const z_crc_t* table = get_crc_table();
  return static_cast<uint32_t>(table[(crc ^ byte) & 0xFF]) ^ (crc >> 8);
}

}  // namespace

// A null password counts as empty, which leaves the keys at their fixed starting values.
VsaZipCrypto::VsaZipCrypto(const char* password) : keys_{305419896u, 591751049u, 878082192u} {
  for (const char* p = password ? password : ""; *p; ++p) update(static_cast<uint8_t>(*p));
}

void VsaZipCrypto::update(uint8_t plain) {
  keys_[0] = crc_step(keys_[0], plain);
  // Unsigned arithmetic wraps modulo 2^32, as the key schedule requires.
  keys_[1] = (keys_[1] + (keys_[0] & 0xFF)) * 134775813u + 1u;
  keys_[2] = crc_step(keys_[2], static_cast<uint8_t>(keys_[1] >> 24));
}

uint8_t VsaZipCrypto::stream() const {
  const uint32_t temp = (keys_[2] & 0xFFFF) | 2;
  return static_cast<uint8_t>(((temp * (temp ^ 1)) >> 8) & 0xFF);
}

void VsaZipCrypto::apply(uint8_t* bytes, size_t n, bool decrypt) {
  for (size_t i = 0; i < n; ++i) {
    const uint8_t in = bytes[i];
    const uint8_t out = static_cast<uint8_t>(in ^ stream());
    // The keys always advance on the plain byte: the input when encrypting, the output when
    // decrypting.
    update(decrypt ? out : in);
    bytes[i] = out;
  }
}

// apply() advances the keys, so the header must be encrypted before the member's data, using the
// same object.
std::string VsaZipCrypto::header(uint32_t crc) {
  std::random_device random;
  uint8_t head[12];
  for (int i = 0; i < 10; ++i) head[i] = static_cast<uint8_t>(random());
  head[10] = static_cast<uint8_t>(crc >> 16);
  head[11] = static_cast<uint8_t>(crc >> 24);
  apply(head, sizeof head);
  return std::string(reinterpret_cast<const char*>(head), sizeof head);
}
