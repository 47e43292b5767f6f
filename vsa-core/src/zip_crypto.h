// Traditional PKWARE encryption of a ZIP member ("ZipCrypto"), the form quarantine archives use.
// minizip 1.1 as shipped reads zlib's 32-bit CRC table through a pointer to 64-bit values on
// LP64 systems, so the members it encrypts itself cannot be opened by any other program; the
// member is therefore deflated and encrypted here and handed to minizip as raw data.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

class VsaZipCrypto {
 public:
  explicit VsaZipCrypto(const char* password);
  // Encrypts (or, with `decrypt`, decrypts) the bytes in place.
  void apply(uint8_t* bytes, size_t n, bool decrypt = false);
  // The 12-byte encryption header that starts the member's stored data: ten random bytes and the
  // two high bytes of the data's CRC-32, encrypted (the reader checks the last one).
  std::string header(uint32_t crc);

 private:
  void update(uint8_t plain);
  uint8_t stream() const;
  uint32_t keys_[3];
};
