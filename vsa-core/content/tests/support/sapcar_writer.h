// Test support: writes SAPCAR archives byte by byte from a description of their entries and blocks,
// so tests can build well-formed archives and, field by field, broken ones (lengths that lie,
// forged checksums, unknown type codes, truncations). Compressed blocks carry streams made by the
// stream builders of the decoder tests; the writer only needs the bytes they stand for.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "sapcar/sapcar.h"

namespace sapcar_test {

using Bytes = std::vector<uint8_t>;

inline Bytes ToBytes(const std::string& text) { return Bytes(text.begin(), text.end()); }

struct Block {
  std::string type;                  // "DA", "ED", "UD", "UE" (written as its first two characters)
  Bytes data;                        // the block's data as stored in the archive
  Bytes plain;                       // the entry bytes the block stands for (its decoded data)
  std::optional<uint32_t> length;    // written instead of data.size() when set
  std::optional<uint32_t> checksum;  // written after an end block instead of the running checksum

  bool IsEnd() const { return type == "ED" || type == "UE"; }
};

// A stored block: its data are the entry's bytes.
inline Block Stored(const Bytes& bytes, bool last) { return Block{last ? "UE" : "UD", bytes, bytes, {}, {}}; }
inline Block Stored(const std::string& text, bool last) { return Stored(ToBytes(text), last); }

// A compressed block holding `stream` (compression header and coded data) that decodes to `plain`.
inline Block Compressed(const Bytes& stream, const Bytes& plain, bool last) {
  return Block{last ? "ED" : "DA", stream, plain, {}, {}};
}

struct Entry {
  std::string type = "RG";
  uint32_t mode = 0100644;
  std::optional<uint64_t> size;      // split into the low and high fields; default: the blocks' plain bytes
  std::optional<uint64_t> sizeLow;   // written as they stand when set, overriding `size`
  std::optional<uint32_t> sizeHigh;
  uint64_t time = 0;
  uint32_t reserved = 0;             // the four bytes readers skip
  Bytes user;                        // user information
  std::string name;
  std::optional<uint16_t> nameLength;  // written instead of name.size() when set
  std::vector<Block> blocks;

  Bytes Plain() const {
    Bytes all;
    for (const auto& b : blocks) all.insert(all.end(), b.plain.begin(), b.plain.end());
    return all;
  }
};

inline void PutLE(Bytes& out, uint64_t value, int width) {
  for (int i = 0; i < width; ++i) out.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

// The running checksum of the entry after each end block, in block order: what the writer stores
// unless a block forges its own.
inline uint32_t RunningChecksum(const Entry& entry, size_t throughBlock) {
  uint32_t crc = 0;
  for (size_t i = 0; i <= throughBlock && i < entry.blocks.size(); ++i) {
    const Bytes& plain = entry.blocks[i].plain;
    SapcarCrcUpdate(&crc, plain.data(), plain.size());
  }
  return crc;
}

inline void WriteEntry(Bytes& out, const Entry& entry) {
  const std::string type = (entry.type + "  ").substr(0, 2);
  out.insert(out.end(), type.begin(), type.end());
  PutLE(out, entry.mode, 4);
  const uint64_t size = entry.size.value_or(entry.Plain().size());
  PutLE(out, entry.sizeLow.value_or(size & 0xFFFFFFFFu), 8);
  PutLE(out, entry.sizeHigh.value_or(static_cast<uint32_t>(size >> 32)), 4);
  PutLE(out, entry.time, 8);
  PutLE(out, entry.reserved, 4);
  PutLE(out, entry.user.size(), 2);
  PutLE(out, entry.nameLength.value_or(static_cast<uint16_t>(entry.name.size())), 2);
  out.insert(out.end(), entry.name.begin(), entry.name.end());
  out.insert(out.end(), entry.user.begin(), entry.user.end());
  for (size_t i = 0; i < entry.blocks.size(); ++i) {
    const Block& block = entry.blocks[i];
    const std::string blockType = (block.type + "  ").substr(0, 2);
    out.insert(out.end(), blockType.begin(), blockType.end());
    PutLE(out, block.length.value_or(static_cast<uint32_t>(block.data.size())), 4);
    out.insert(out.end(), block.data.begin(), block.data.end());
    if (block.IsEnd()) PutLE(out, block.checksum.value_or(RunningChecksum(entry, i)), 4);
  }
}

inline Bytes WriteArchive(const std::vector<Entry>& entries, const std::string& magic = "CAR 2.00") {
  Bytes out(magic.begin(), magic.end());
  for (const auto& entry : entries) WriteEntry(out, entry);
  return out;
}

}  // namespace sapcar_test
