// Base64 over caller-owned buffers: every write is checked against the capacity the caller gives.
#include <cstring>
#include <vector>

#include "content/base64.h"

namespace {

// Indexed by a 6-bit value, always masked with 0x3F, so only the 64 letters are read;
// Base64CharValue maps each letter back to its index.
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

}  // namespace

void Base64EncodeBlock(const uint8_t* in, size_t count, char out[4]) {
  // The 1 to 3 input bytes form a 24-bit group, missing bytes read as zero: for "Ma" (0x4D 0x61,
  // count 2) bits is 0x4D6100, whose 6-bit fields 19, 22 and 4 give "TWE" and then "=".
  const uint32_t bits = (static_cast<uint32_t>(in[0]) << 16) | (count > 1 ? static_cast<uint32_t>(in[1]) << 8 : 0u) |
                        (count > 2 ? static_cast<uint32_t>(in[2]) : 0u);
  out[0] = kAlphabet[(bits >> 18) & 0x3F];
  out[1] = kAlphabet[(bits >> 12) & 0x3F];
  out[2] = count > 1 ? kAlphabet[(bits >> 6) & 0x3F] : '=';
  out[3] = count > 2 ? kAlphabet[bits & 0x3F] : '=';
}

int Base64Encode(const uint8_t* in, size_t length, char* out, size_t capacity) {
  // Four characters per started group of three bytes, plus the terminator: 4 bytes need 4 * 2 + 1
  // = 9, and an empty input needs 1.
  const size_t needed = 4 * ((length + 2) / 3) + 1;
  if (!out || capacity < needed || (!in && length)) return 0;
  size_t o = 0;
  for (size_t i = 0; i < length; i += 3) {
    // Only the last block can have fewer than three bytes, and the encoder pads it with "=".
    Base64EncodeBlock(in + i, length - i < 3 ? length - i : 3, out + o);
    o += 4;
  }
  out[o] = '\0';
  return 1;
}

int Base64CharValue(uint8_t c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

int Base64DecodeBlock(const char in[4], uint8_t out[3]) {
  int values[4];
  int padding = 0;
  bool inPadding = true;  // still walking the trailing "=" run, from the end
  // Walked from the end so that only a trailing run of "=" counts as padding: in "QU=I" the "="
  // comes after a letter has been seen and the block is rejected.
  for (int i = 3; i >= 0; --i) {
    values[i] = Base64CharValue(static_cast<uint8_t>(in[i]));
    if (values[i] >= 0) {
      inPadding = false;
      continue;
    }
    if (!inPadding || in[i] != '=') return 0;
    ++padding;
    values[i] = 0;
  }
  const int bytes = 3 - padding;
  // Three or four "=" leave no whole byte, and such a block yields 0.
  if (bytes <= 0) return 0;
  const uint32_t bits = (static_cast<uint32_t>(values[0]) << 18) | (static_cast<uint32_t>(values[1]) << 12) |
                        (static_cast<uint32_t>(values[2]) << 6) | static_cast<uint32_t>(values[3]);
  out[0] = static_cast<uint8_t>(bits >> 16);
  if (bytes > 1) out[1] = static_cast<uint8_t>(bits >> 8);
  if (bytes > 2) out[2] = static_cast<uint8_t>(bits);
  return bytes;
}

int64_t Base64Decode(const char* in, size_t length, uint8_t* out, size_t capacity) {
  if (!in && length) return -1;
  // The padding appended to the copy ends the last block even when the text has none.
  std::vector<char> text(in, in + length);
  // "QQ" becomes "QQ====", whose first block "QQ==" gives the one byte 0x41; text that is already
  // padded ends at its own padding, before these extra characters.
  text.insert(text.end(), {'=', '=', '=', '='});
  size_t pos = 0;
  int64_t total = 0;
  for (;;) {
    char block[4];
    int got = 0;
    while (got < 4 && pos < text.size()) {
      const char c = text[pos++];
      if (c == '=' || Base64CharValue(static_cast<uint8_t>(c)) >= 0) block[got++] = c;
    }
    // Fewer than four usable characters remain, so they are dropped.
    if (got < 4) break;
    uint8_t bytes[3];
    const int n = Base64DecodeBlock(block, bytes);
    if (n > 0) {
      // Checked before the copy, so `out` is never written beyond `capacity`.
      if (static_cast<size_t>(total) + static_cast<size_t>(n) > capacity) return -1;
      std::memcpy(out + total, bytes, static_cast<size_t>(n));
      total += n;
    }
    // A block that yields fewer than three bytes (padding, or a rejected block) ends the decoding;
    // any text after it is not read.
    if (n < 3) break;
  }
  return total;
}
