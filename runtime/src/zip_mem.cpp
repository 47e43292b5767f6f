// Memory file functions for minizip: a block of memory opened under a pseudo file name that
// carries its address and size, so that the content checks read a scanned ZIP object in place.
// The name is the only channel minizip offers from the caller to the open function.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "runtime/log.h"
#include "runtime/zip.h"

namespace {

constexpr uint64_t kLow32 = 0xFFFFFFFFu;

MemFile* mem(voidpf stream) { return static_cast<MemFile*>(stream); }

unsigned char* at(const MemFile* f, uint64_t offset) {
  return reinterpret_cast<unsigned char*>(static_cast<uintptr_t>(f->base + offset));
}

}  // namespace

int MemZipName(char* out, size_t outSize, const void* block, size_t size) {
  // The record keeps 32-bit sizes: a larger block would be read as size mod 2^32.
  if (static_cast<uint64_t>(size) > QF_MEMZIP_MAX_SIZE) return -1;
  auto address = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(block));
  int n = snprintf(out, outSize, "%p_%p_%lx", reinterpret_cast<void*>(static_cast<uintptr_t>(address >> 32)),
                   reinterpret_cast<void*>(static_cast<uintptr_t>(address & kLow32)),
                   static_cast<unsigned long>(size));
  return (n < 0 || static_cast<size_t>(n) >= outSize) ? -1 : 0;
}

void fill_memory_filefunc(zlib_filefunc_def* table) {
  table->zopen_file = fopen_mem_func;
  table->zread_file = fread_mem_func;
  table->zwrite_file = fwrite_mem_func;
  table->ztell_file = ftell_mem_func;
  table->zseek_file = fseek_mem_func;
  table->zclose_file = fclose_mem_func;
  table->zerror_file = ferror_mem_func;
  table->opaque = nullptr;
}

voidpf fopen_mem_func(voidpf, const char* name, int mode) {
  auto* f = static_cast<MemFile*>(malloc(sizeof(MemFile)));
  if (f == nullptr) {
    QFTrcLog(QF_TRC_ERROR, "fopen_mem_func(): malloc error");
    return nullptr;
  }
  void* high = nullptr;
  void* low = nullptr;
  unsigned long size = 0;
  if (name == nullptr || sscanf(name, "%p_%p_%lx", &high, &low, &size) != 3) {
    QFTrcLog(QF_TRC_ERROR, "fopen_mem_func(): sscanf error");
    free(f);
    return nullptr;
  }
  auto hi = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(high));
  auto lo = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(low));
  // Halves or a size outside 32 bits come from a name that no writer built; refuse them rather
  // than point somewhere unintended.
  if (hi > kLow32 || lo > kLow32 || size > QF_MEMZIP_MAX_SIZE || (hi == 0 && lo == 0 && size != 0)) {
    QFTrcLog(QF_TRC_ERROR, "fopen_mem_func(): pseudo file name %s out of range", name);
    free(f);
    return nullptr;
  }
  f->base = (hi << 32) + lo;
  f->size = static_cast<uint32_t>(size);
  f->limit = (mode & ZLIB_FILEFUNC_MODE_CREATE) ? 0 : f->size;
  f->cur_offset = 0;
  return f;
}

uLong fread_mem_func(voidpf, voidpf stream, void* buffer, uLong n) {
  MemFile* f = mem(stream);
  uint64_t available = f->size - f->cur_offset;
  uint64_t count = n < available ? n : available;
  if (count > 0) memcpy(buffer, at(f, f->cur_offset), count);
  f->cur_offset += static_cast<uint32_t>(count);
  return count;
}

uLong fwrite_mem_func(voidpf, voidpf stream, const void* buffer, uLong n) {
  MemFile* f = mem(stream);
  uint64_t available = f->size - f->cur_offset;
  uint64_t count = n < available ? n : available;
  if (count > 0) memcpy(at(f, f->cur_offset), buffer, count);
  f->cur_offset += static_cast<uint32_t>(count);
  if (f->cur_offset > f->limit) f->limit = f->cur_offset;
  return count;
}

long ftell_mem_func(voidpf, voidpf stream) { return static_cast<long>(mem(stream)->cur_offset); }

// Offsets arrive unsigned; a move backwards from the current position or the end is its two's
// complement, so the sum is taken modulo 2^64 and anything outside the block is refused.
long fseek_mem_func(voidpf, voidpf stream, uLong offset, int origin) {
  MemFile* f = mem(stream);
  uint64_t position;
  switch (origin) {
    case ZLIB_FILEFUNC_SEEK_SET:
      position = offset;
      break;
    case ZLIB_FILEFUNC_SEEK_CUR:
      position = static_cast<uint64_t>(f->cur_offset) + offset;
      break;
    case ZLIB_FILEFUNC_SEEK_END:
      position = static_cast<uint64_t>(f->limit) + offset;
      break;
    default:
      return -1;
  }
  if (position > f->size) return 1;
  if (position > f->limit) memset(at(f, f->limit), 0, position - f->limit);
  f->cur_offset = static_cast<uint32_t>(position);
  return 0;
}

int fclose_mem_func(voidpf, voidpf stream) {
  free(stream);
  return 0;
}

int ferror_mem_func(voidpf, voidpf) { return 0; }
