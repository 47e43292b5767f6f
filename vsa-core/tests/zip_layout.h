// Test support: ZIP archives laid out byte by byte, for the layouts that ordinary writers never
// make but some readers open all the same: a member named one way in its local header and another
// in the directory, an end record that counts fewer members than its directory holds, records
// behind or inside another's comment, data descriptors with and without their signature, a
// directory between the members or away from its record, members only a streaming reader sees.
// Members are stored, or deflated where the caller gives their deflated bytes, with their real
// checksums.
#pragma once

#include <zlib.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace qf::ziptest {

inline void put16(std::string* out, uint32_t v) {
  out->push_back(static_cast<char>(v & 0xFF));
  out->push_back(static_cast<char>((v >> 8) & 0xFF));
}
inline void put32(std::string* out, uint32_t v) {
  put16(out, v & 0xFFFF);
  put16(out, v >> 16);
}

// How a member's sizes reach a reader: in its local header, or (flag bit 3) in a data descriptor
// after its data, with the descriptor's signature or without.
enum class Sizes { kInHeader, kDescriptor, kBareDescriptor };

struct RawMember {
  std::string name;       // as the directory names it
  std::string data;       // stored as it is
  std::string localName;  // as the local header names it; empty: the same
  Sizes sizes = Sizes::kInHeader;
  uint16_t flags = 0;
  std::string extra;      // extra fields, in the local header and the directory alike
  std::string packed;     // when not empty: the data deflated (method 8), written instead of `data`
  bool listed = true;     // named by the directory too, or only by its local header
};

struct RawLayout {
  int count = -1;           // members the end record counts; -1: all
  std::string comment;      // after the end record
  uint32_t offsetBase = 0;  // added to every offset written (an archive behind a stub whose
                            // offsets were adjusted), or 0 (offsets from the archive's start)
  int directoryAfter = -1;  // the directory stands after this many members (-1: after all)
  std::string gap;          // bytes between the directory and the end record
};

// Local headers (each followed by its data and, when asked, its descriptor), the directory and the
// end record.
inline std::string raw_zip(const std::vector<RawMember>& members, const RawLayout& layout = {}) {
  std::vector<std::string> locals;
  std::string directory;
  // The directory's size, to place the members after it.
  size_t directorySize = 0;
  size_t listed = 0;
  for (const RawMember& m : members) {
    if (!m.listed) continue;
    directorySize += 46 + m.name.size() + m.extra.size();
    ++listed;
  }
  const size_t directoryAfter =
      layout.directoryAfter < 0 ? members.size() : static_cast<size_t>(layout.directoryAfter);
  size_t position = 0;
  uint32_t directoryAt = 0;
  for (size_t i = 0; i < members.size(); ++i) {
    const RawMember& m = members[i];
    if (i == directoryAfter) {
      directoryAt = static_cast<uint32_t>(position) + layout.offsetBase;
      position += directorySize;
    }
    const auto crc = static_cast<uint32_t>(
        crc32(0L, reinterpret_cast<const Bytef*>(m.data.data()), static_cast<uInt>(m.data.size())));
    const bool deflated = !m.packed.empty();
    const std::string& written = deflated ? m.packed : m.data;
    const auto size = static_cast<uint32_t>(m.data.size());
    const auto packedSize = static_cast<uint32_t>(written.size());
    const std::string& local = m.localName.empty() ? m.name : m.localName;
    const uint16_t flags = static_cast<uint16_t>(m.flags | (m.sizes == Sizes::kInHeader ? 0 : 8));
    const bool inHeader = m.sizes == Sizes::kInHeader;
    const uint32_t at = static_cast<uint32_t>(position) + layout.offsetBase;
    std::string out;
    put32(&out, 0x04034b50);
    put16(&out, 20);
    put16(&out, flags);
    put16(&out, deflated ? 8 : 0);
    put16(&out, 0);
    put16(&out, 0x21);
    put32(&out, inHeader ? crc : 0);
    put32(&out, inHeader ? packedSize : 0);
    put32(&out, inHeader ? size : 0);
    put16(&out, static_cast<uint32_t>(local.size()));
    put16(&out, static_cast<uint32_t>(m.extra.size()));
    out += local;
    out += m.extra;
    out += written;
    if (m.sizes == Sizes::kDescriptor) put32(&out, 0x08074b50);
    if (!inHeader) {
      put32(&out, crc);
      put32(&out, packedSize);
      put32(&out, size);
    }
    position += out.size();
    locals.push_back(std::move(out));
    if (!m.listed) continue;
    put32(&directory, 0x02014b50);
    put16(&directory, 20);
    put16(&directory, 20);
    put16(&directory, flags);
    put16(&directory, deflated ? 8 : 0);
    put16(&directory, 0);
    put16(&directory, 0x21);
    put32(&directory, crc);
    put32(&directory, packedSize);
    put32(&directory, size);
    put16(&directory, static_cast<uint32_t>(m.name.size()));
    put16(&directory, static_cast<uint32_t>(m.extra.size()));
    put16(&directory, 0);
    put16(&directory, 0);
    put16(&directory, 0);
    put32(&directory, 0);
    put32(&directory, at);
    directory += m.name;
    directory += m.extra;
  }
  if (directoryAfter >= members.size()) directoryAt = static_cast<uint32_t>(position) + layout.offsetBase;
  std::string out;
  for (size_t i = 0; i < locals.size(); ++i) {
    if (i == directoryAfter) out += directory;
    out += locals[i];
  }
  if (directoryAfter >= members.size()) out += directory;
  out += layout.gap;
  const uint32_t count = layout.count < 0 ? static_cast<uint32_t>(listed) : static_cast<uint32_t>(layout.count);
  put32(&out, 0x06054b50);
  put16(&out, 0);
  put16(&out, 0);
  put16(&out, count);
  put16(&out, count);
  put32(&out, static_cast<uint32_t>(directory.size()));
  put32(&out, directoryAt);
  put16(&out, static_cast<uint32_t>(layout.comment.size()));
  return out + layout.comment;
}

// The archive with its end record's comment length set to cover `comment`, which follows it: one
// archive whose record is followed by the bytes of another.
inline std::string with_comment(std::string zip, const std::string& comment) {
  zip[zip.size() - 2] = static_cast<char>(comment.size() & 0xFF);
  zip[zip.size() - 1] = static_cast<char>((comment.size() >> 8) & 0xFF);
  return zip + comment;
}

inline RawMember raw_member(const std::string& name, const std::string& data, Sizes sizes = Sizes::kInHeader) {
  RawMember m;
  m.name = name;
  m.data = data;
  m.sizes = sizes;
  return m;
}

// A layout whose record counts `count` members (-1: all), after which `comment` follows, with
// `offsetBase` added to its offsets.
inline RawLayout raw_layout(int count, const std::string& comment = "", uint32_t offsetBase = 0) {
  RawLayout layout;
  layout.count = count;
  layout.comment = comment;
  layout.offsetBase = offsetBase;
  return layout;
}

// The member list as RawMembers, stored.
inline std::vector<RawMember> raw_members(const std::vector<std::pair<std::string, std::string>>& members) {
  std::vector<RawMember> raw;
  for (const auto& [name, data] : members) raw.push_back(raw_member(name, data));
  return raw;
}

}  // namespace qf::ziptest
