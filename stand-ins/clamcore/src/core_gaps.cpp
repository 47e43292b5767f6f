// Unpacking what the scanning core skips: ZIP64 archives through minizip (reading the object in
// place) and .Z data through an LZW decoder of our own. Every size a container declares is checked
// against the limits before anything is allocated for it.
#include "core_gaps.h"

#include <minizip/ioapi.h>
#include <minizip/unzip.h>

#include <algorithm>
#include <cstring>
#include <new>
#include <vector>

namespace mscan {

namespace {

uint32_t Le32(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24; }
uint16_t Le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }

// True when any record of the archive carries ZIP64 sizes: a local or central header with a size
// field of 0xFFFFFFFF or a ZIP64 extra field, or a ZIP64 end-of-directory record.
bool UsesZip64(const uint8_t* d, size_t n) {
  for (size_t i = 0; i + 4 <= n; ++i) {
    if (d[i] != 'P' || d[i + 1] != 'K') continue;
    const uint8_t a = d[i + 2], b = d[i + 3];
    if ((a == 6 && b == 6) || (a == 6 && b == 7)) return true;
    size_t sizes = 0, nameLen = 0, extraLen = 0, header = 0;
    if (a == 3 && b == 4 && i + 30 <= n) {
      sizes = i + 18;
      nameLen = Le16(d + i + 26);
      extraLen = Le16(d + i + 28);
      header = 30;
    } else if (a == 1 && b == 2 && i + 46 <= n) {
      sizes = i + 20;
      nameLen = Le16(d + i + 28);
      extraLen = Le16(d + i + 30);
      header = 46;
    } else {
      continue;
    }
    if (Le32(d + sizes) == 0xFFFFFFFFu || Le32(d + sizes + 4) == 0xFFFFFFFFu) return true;
    size_t at = i + header + nameLen;
    const size_t end = std::min(n, at + extraLen);
    while (at + 4 <= end) {
      if (Le16(d + at) == 0x0001) return true;
      at += 4 + Le16(d + at + 2);
    }
  }
  return false;
}

struct MemSource {
  const uint8_t* data;
  uint64_t size;
};
struct MemStream {
  const MemSource* source;
  uint64_t position;
};

voidpf MemOpen(voidpf, const void* name, int mode) {
  if (!name || (mode & ZLIB_FILEFUNC_MODE_WRITE)) return nullptr;
  return new (std::nothrow) MemStream{static_cast<const MemSource*>(name), 0};
}
uLong MemRead(voidpf, voidpf stream, void* buffer, uLong size) {
  auto* s = static_cast<MemStream*>(stream);
  if (s->position >= s->source->size) return 0;
  const uint64_t n = std::min<uint64_t>(size, s->source->size - s->position);
  std::memcpy(buffer, s->source->data + s->position, n);
  s->position += n;
  return static_cast<uLong>(n);
}
uLong MemWrite(voidpf, voidpf, const void*, uLong) { return 0; }
ZPOS64_T MemTell(voidpf, voidpf stream) { return static_cast<MemStream*>(stream)->position; }
long MemSeek(voidpf, voidpf stream, ZPOS64_T offset, int origin) {
  auto* s = static_cast<MemStream*>(stream);
  uint64_t base = origin == ZLIB_FILEFUNC_SEEK_SET ? 0
                  : origin == ZLIB_FILEFUNC_SEEK_CUR ? s->position
                  : origin == ZLIB_FILEFUNC_SEEK_END ? s->source->size
                                                     : UINT64_MAX;
  if (base == UINT64_MAX || offset > s->source->size || base > s->source->size - offset) return -1;
  s->position = base + offset;
  return 0;
}
int MemClose(voidpf, voidpf stream) {
  delete static_cast<MemStream*>(stream);
  return 0;
}
int MemError(voidpf, voidpf) { return 0; }

UnpackResult UnpackZip(const uint8_t* data, size_t size, const CoreLimits& limits, uint64_t* budget, uint32_t* files,
                       const std::function<bool(const std::string&, const std::string&)>& member) {
  MemSource source{data, size};
  zlib_filefunc64_def table{};
  table.zopen64_file = MemOpen;
  table.zread_file = MemRead;
  table.zwrite_file = MemWrite;
  table.ztell64_file = MemTell;
  table.zseek64_file = MemSeek;
  table.zclose_file = MemClose;
  table.zerror_file = MemError;
  unzFile zip = unzOpen2_64(&source, &table);
  if (!zip) return UnpackResult::kUnreadable;
  struct Closer {
    unzFile z;
    ~Closer() { unzClose(z); }
  } closer{zip};
  UnpackResult result = UnpackResult::kDone;
  int rc = unzGoToFirstFile(zip);
  if (rc == UNZ_END_OF_LIST_OF_FILE) return result;
  for (; rc == UNZ_OK; rc = unzGoToNextFile(zip)) {
    unz_file_info64 info{};
    if (unzGetCurrentFileInfo64(zip, &info, nullptr, 0, nullptr, 0, nullptr, 0) != UNZ_OK) {
      return UnpackResult::kUnreadable;
    }
    std::string name(info.size_filename, '\0');
    unzGetCurrentFileInfo64(zip, &info, name.data(), static_cast<uLong>(name.size() + 1), nullptr, 0, nullptr, 0);
    if (name.empty() || name.back() == '/') continue;  // folders hold nothing
    if (info.flag & 1u) {
      result = UnpackResult::kUnreadable;  // encrypted
      continue;
    }
    if (++*files > limits.max_files || info.uncompressed_size > limits.max_file_size ||
        info.uncompressed_size > *budget) {
      return UnpackResult::kOverLimits;
    }
    if (unzOpenCurrentFile(zip) != UNZ_OK) {
      result = UnpackResult::kUnreadable;
      continue;
    }
    // The declared size bounds the buffer; a stream that inflates to more is over the limits.
    std::string bytes;
    bytes.reserve(static_cast<size_t>(info.uncompressed_size));
    char chunk[65536];
    int n = 0;
    bool over = false;
    while ((n = unzReadCurrentFile(zip, chunk, sizeof chunk)) > 0) {
      if (bytes.size() + static_cast<size_t>(n) > info.uncompressed_size) {
        over = true;
        break;
      }
      bytes.append(chunk, static_cast<size_t>(n));
    }
    const int closed = unzCloseCurrentFile(zip);
    if (over) return UnpackResult::kOverLimits;
    if (n < 0 || closed != UNZ_OK) result = UnpackResult::kUnreadable;
    *budget -= bytes.size();
    if (!member(name, bytes)) return UnpackResult::kStopped;
  }
  if (rc != UNZ_END_OF_LIST_OF_FILE) return UnpackResult::kUnreadable;
  return result;
}

}  // namespace

GapKind CoreGap(const uint8_t* data, size_t size) {
  if (!data || size < 4) return GapKind::kNone;
  if (data[0] == 0x1F && data[1] == 0x9D) return GapKind::kCompress;
  if (data[0] == 'P' && data[1] == 'K' && data[2] == 3 && data[3] == 4 && UsesZip64(data, size)) {
    return GapKind::kZip64;
  }
  return GapKind::kNone;
}

bool UncompressDotZ(const uint8_t* in, size_t size, uint64_t limit, std::string* out, bool* overLimit) {
  constexpr int kInitBits = 9, kMaxBits = 16;
  *overLimit = false;
  out->clear();
  if (size < 3 || in[0] != 0x1F || in[1] != 0x9D) return false;
  const int maxBits = in[2] & 0x1F;
  const bool blockMode = (in[2] & 0x80) != 0;
  if (maxBits > kMaxBits) return false;
  const uint32_t maxMaxCode = 1u << maxBits;
  std::vector<uint16_t> prefix(1u << kMaxBits, 0);
  std::vector<uint8_t> suffix(1u << kMaxBits, 0);
  for (int i = 0; i < 256; ++i) suffix[static_cast<size_t>(i)] = static_cast<uint8_t>(i);
  std::vector<uint8_t> stack(1u << kMaxBits);
  int bits = kInitBits;
  uint32_t maxCode = (1u << bits) - 1;
  uint32_t freeEnt = blockMode ? 257 : 256;
  int64_t oldCode = -1;
  uint8_t finChar = 0;
  const uint64_t total = static_cast<uint64_t>(size) * 8;
  uint64_t pos = 24, groupStart = 24;
  auto align = [&] {
    const uint64_t group = static_cast<uint64_t>(bits) * 8;
    pos = groupStart + (pos - groupStart + group - 1) / group * group;
    groupStart = pos;
  };
  auto emit = [&](uint8_t byte) {
    if (out->size() >= limit) {
      *overLimit = true;
      return false;
    }
    out->push_back(static_cast<char>(byte));
    return true;
  };
  while (pos + static_cast<uint64_t>(bits) <= total) {
    if (freeEnt > maxCode && bits < kMaxBits) {
      align();
      ++bits;
      maxCode = bits == maxBits ? maxMaxCode : (1u << bits) - 1;
      continue;
    }
    uint32_t code = 0;
    for (int b = 0; b < bits; ++b) {
      const uint64_t at = pos + static_cast<uint64_t>(b);
      code |= static_cast<uint32_t>((in[at >> 3] >> (at & 7)) & 1u) << b;
    }
    pos += static_cast<uint64_t>(bits);
    if (oldCode == -1) {
      if (code >= 256) return false;
      finChar = static_cast<uint8_t>(code);
      oldCode = code;
      if (!emit(finChar)) return false;
      continue;
    }
    if (code == 256 && blockMode) {
      std::fill(prefix.begin(), prefix.end(), 0);
      freeEnt = 256;
      align();
      bits = kInitBits;
      maxCode = (1u << bits) - 1;
      continue;
    }
    const uint32_t inCode = code;
    size_t top = stack.size();
    if (code >= freeEnt) {
      if (code > freeEnt) return false;
      stack[--top] = finChar;
      code = static_cast<uint32_t>(oldCode);
    }
    while (code >= 256) {
      if (top == 0) return false;
      stack[--top] = suffix[code];
      code = prefix[code];
    }
    if (top == 0) return false;
    finChar = suffix[code];
    stack[--top] = finChar;
    for (size_t i = top; i < stack.size(); ++i) {
      if (!emit(stack[i])) return false;
    }
    if (freeEnt < maxMaxCode) {
      prefix[freeEnt] = static_cast<uint16_t>(oldCode);
      suffix[freeEnt] = finChar;
      ++freeEnt;
    }
    oldCode = inCode;
  }
  return true;
}

UnpackResult UnpackGap(GapKind kind, const uint8_t* data, size_t size, const CoreLimits& limits, uint64_t* budget,
                       uint32_t* files, const std::function<bool(const std::string&, const std::string&)>& member) {
  switch (kind) {
    case GapKind::kZip64:
      return UnpackZip(data, size, limits, budget, files, member);
    case GapKind::kCompress: {
      std::string bytes;
      bool over = false;
      const bool ok = UncompressDotZ(data, size, std::min(limits.max_file_size, *budget), &bytes, &over);
      if (over || ++*files > limits.max_files) return UnpackResult::kOverLimits;
      *budget -= bytes.size();
      // A damaged stream still gives what it held before the damage.
      if (!member("(uncompressed)", bytes)) return UnpackResult::kStopped;
      return ok ? UnpackResult::kDone : UnpackResult::kUnreadable;
    }
    case GapKind::kNone:
      break;
  }
  return UnpackResult::kDone;
}

}  // namespace mscan
