// The standard security handler of PDF, opened with the empty user password as every reader does
// without asking: RC4 of 40 to 128 bits (revisions 2 and 3), AES-128 (revision 4 with crypt
// filters) and AES-256 (revisions 5 and 6). Only what reading the object streams needs: the file
// key, checked against /U, and the decryption of one stream.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "content/pdf_objects.h"

namespace qf::pdf {

enum class CryptMethod { kIdentity, kRc4, kAesV2, kAesV3 };

struct Security {
  bool readable = false;  // the empty user password opened the document
  std::string why;        // why not, for the trace
  CryptMethod streams = CryptMethod::kIdentity;                      // the method of streams (/StmF)
  std::vector<std::pair<std::string, CryptMethod>> filters;          // the crypt filters of /CF
  std::string key;                                                   // the file key
};

// Opens the encryption dictionary with the empty user password; `firstId` is the first string of
// the trailer's /ID (empty when there is none).
Security openSecurity(const Object& encrypt, std::string_view firstId);

// Decrypts the data of the stream of object (number, generation) with `method` into *out, at
// most `limit` bytes. false when nothing could be decrypted (AES data shorter than its IV).
bool decryptStream(const Security& security, CryptMethod method, int64_t number, int64_t generation,
                   std::string_view data, uint64_t limit, std::string* out);

}  // namespace qf::pdf
