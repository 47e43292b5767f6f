// Central-directory walks over ZIP archives held in memory. The archive is opened through file
// functions over the caller's bytes with 64-bit positions, so objects of any size and ZIP64
// archives are read as they are; nothing is copied and only the directory is read.
#include "content/zip_members.h"

#include <minizip/ioapi.h>
#include <minizip/unzip.h>

#include <algorithm>
#include <cstring>
#include <new>
#include <vector>

#include "runtime/zip.h"

namespace {

struct MemSource {
  const uint8_t* data;
  uint64_t length;
};

struct MemStream {
  const MemSource* source;
  uint64_t position;
};

voidpf mem_open(voidpf, const void* name, int mode) {
  if (!name || (mode & ZLIB_FILEFUNC_MODE_WRITE)) return nullptr;
  return new (std::nothrow) MemStream{static_cast<const MemSource*>(name), 0};
}

uLong mem_read(voidpf, voidpf stream, void* buffer, uLong size) {
  auto* s = static_cast<MemStream*>(stream);
  if (s->position >= s->source->length) return 0;
  const uint64_t n = std::min<uint64_t>(size, s->source->length - s->position);
  std::memcpy(buffer, s->source->data + s->position, n);
  s->position += n;
  return static_cast<uLong>(n);
}

uLong mem_write(voidpf, voidpf, const void*, uLong) { return 0; }

ZPOS64_T mem_tell(voidpf, voidpf stream) { return static_cast<MemStream*>(stream)->position; }

long mem_seek(voidpf, voidpf stream, ZPOS64_T offset, int origin) {
  auto* s = static_cast<MemStream*>(stream);
  uint64_t base = 0;
  switch (origin) {
    case ZLIB_FILEFUNC_SEEK_SET: base = 0; break;
    case ZLIB_FILEFUNC_SEEK_CUR: base = s->position; break;
    case ZLIB_FILEFUNC_SEEK_END: base = s->source->length; break;
    default: return -1;
  }
  if (offset > s->source->length || base > s->source->length - offset) return -1;
  s->position = base + offset;
  return 0;
}

int mem_close(voidpf, voidpf stream) {
  delete static_cast<MemStream*>(stream);
  return 0;
}

int mem_error(voidpf, voidpf) { return 0; }

// An open archive over memory, closed with its owner, read up to the end of the record the shared
// end search finds. An archive without members is only that record: nothing is opened for it.
class MemZip {
 public:
  MemZip(const uint8_t* data, uint64_t length) : source_{data, length} {
    ZipEnd found;
    if (!HlpZipFindEnd(data, length, &found)) return;
    empty_ = found.entries == 0;
    if (empty_) return;
    source_.length = found.end();
    zlib_filefunc64_def table{};
    table.zopen64_file = mem_open;
    table.zread_file = mem_read;
    table.zwrite_file = mem_write;
    table.ztell64_file = mem_tell;
    table.zseek64_file = mem_seek;
    table.zclose_file = mem_close;
    table.zerror_file = mem_error;
    handle_ = unzOpen2_64(&source_, &table);
    if (handle_ != nullptr && !HlpZipAgrees(handle_, found)) {
      unzClose(handle_);
      handle_ = nullptr;
    }
  }
  ~MemZip() {
    if (handle_) unzClose(handle_);
  }
  MemZip(const MemZip&) = delete;
  MemZip& operator=(const MemZip&) = delete;
  unzFile get() const { return handle_; }
  bool empty() const { return empty_; }

 private:
  MemSource source_;
  unzFile handle_ = nullptr;
  bool empty_ = false;
};

// The current member's information with its whole name.
bool CurrentMember(unzFile zip, ZipMemberInfo* member) {
  unz_file_info64 info{};
  if (unzGetCurrentFileInfo64(zip, &info, nullptr, 0, nullptr, 0, nullptr, 0) != UNZ_OK) return false;
  std::vector<char> name(info.size_filename + 1, '\0');
  if (unzGetCurrentFileInfo64(zip, &info, name.data(), name.size(), nullptr, 0, nullptr, 0) != UNZ_OK) return false;
  member->name.assign(name.data(), info.size_filename);
  member->compressedSize = info.compressed_size;
  member->uncompressedSize = info.uncompressed_size;
  member->flags = static_cast<uint32_t>(info.flag);
  member->method = static_cast<uint32_t>(info.compression_method);
  return true;
}

}  // namespace

int ZipWalkMembers(const uint8_t* data, uint64_t length, const std::function<ZipWalk(const ZipMemberInfo&)>& visit) {
  return ZipWalkReadingMembers(data, length,
                               [&](const ZipMemberInfo& member, const ZipMemberReader&) { return visit(member); });
}

int ZipWalkReadingMembers(const uint8_t* data, uint64_t length,
                          const std::function<ZipWalk(const ZipMemberInfo&, const ZipMemberReader&)>& visit) {
  MemZip zip(data, length);
  if (zip.empty()) return 0;
  if (!zip.get()) return -1;
  unz_global_info64 global{};
  if (unzGetGlobalInfo64(zip.get(), &global) != UNZ_OK) return -1;
  if (global.number_entry == 0) return 0;
  if (unzGoToFirstFile(zip.get()) != UNZ_OK) return -1;
  ZipMemberInfo member;
  const ZipMemberReader reader(zip.get());
  for (;;) {
    if (!CurrentMember(zip.get(), &member)) return -1;
    if (visit(member, reader) == ZipWalk::kStop) return 1;
    const int next = unzGoToNextFile(zip.get());
    if (next == UNZ_END_OF_LIST_OF_FILE) return 0;
    if (next != UNZ_OK) return -1;
  }
}

int ZipMemberReader::read(uint64_t maxSize, std::string* out) const {
  out->clear();
  return stream(maxSize, [out](std::string_view piece) {
    out->append(piece);
    return true;
  });
}

int ZipMemberReader::stream(uint64_t maxSize, const std::function<bool(std::string_view)>& sink) const {
  unzFile zip = static_cast<unzFile>(zip_);
  ZipMemberInfo member;
  if (!CurrentMember(zip, &member) || member.uncompressedSize > maxSize) return -1;
  if (member.flags & 1u) return -1;  // encrypted: nothing to read without the password
  if (unzOpenCurrentFile(zip) != UNZ_OK) return -1;
  char chunk[65536];
  int rc = 0;
  uint64_t total = 0;
  bool stopped = false;
  // The declared size bounds what is handed over even when the stream inflates to more.
  while ((rc = unzReadCurrentFile(zip, chunk, sizeof chunk)) > 0) {
    total += static_cast<uint64_t>(rc);
    if (total > maxSize) {
      rc = -1;
      break;
    }
    if (!sink(std::string_view(chunk, static_cast<size_t>(rc)))) {
      stopped = true;
      rc = 0;
      break;
    }
  }
  const int closed = unzCloseCurrentFile(zip);
  if (stopped) return 0;
  return rc == 0 && closed == UNZ_OK ? 0 : -1;
}

int ZipReadMember(const uint8_t* data, uint64_t length, const std::string& name, uint64_t maxSize, std::string* out) {
  MemZip zip(data, length);
  if (!zip.get() || unzLocateFile(zip.get(), name.c_str(), 1) != UNZ_OK) return -1;
  return ZipMemberReader(zip.get()).read(maxSize, out);
}

namespace {

struct NestedSum {
  uint64_t total = 0;
  uint64_t stopAbove;
  uint64_t maxInnerSize;
  uint64_t inflateBudget;  // bytes of inner archives that may still be inflated in this walk
  bool innerArchives = false;

  // Until an inner archive is seen, the walk goes on: the caller needs to know whether there is one.
  bool done() const { return total > stopAbove && innerArchives; }

  void add(uint64_t size) { total = size > UINT64_MAX - total ? UINT64_MAX : total + size; }

  void walk(const uint8_t* data, uint64_t length, int depthLeft) {
    MemZip zip(data, length);
    if (!zip.get() || unzGoToFirstFile(zip.get()) != UNZ_OK) return;
    ZipMemberInfo member;
    do {
      if (!CurrentMember(zip.get(), &member)) return;
      // As in the ratio test, a member without compressed bytes adds nothing.
      if (member.compressedSize != 0) add(member.uncompressedSize);
      if (done()) return;
      if (depthLeft > 0 && member.uncompressedSize >= 4 && !(member.flags & 1u)) {
        std::string inner;
        if (member.uncompressedSize > maxInnerSize || member.uncompressedSize > inflateBudget) {
          // Too large to look into: its first bytes still tell whether it is an archive.
          if (!innerArchives && beginsAsZip(zip.get())) innerArchives = true;
        } else {
          bool isZip = false;
          const bool whole = readIfZip(zip.get(), member.uncompressedSize, &inner, &isZip);
          if (isZip) innerArchives = true;
          if (whole) {
            inflateBudget -= inner.size();
            walk(reinterpret_cast<const uint8_t*>(inner.data()), inner.size(), depthLeft - 1);
          }
        }
        if (done()) return;
      }
    } while (unzGoToNextFile(zip.get()) == UNZ_OK);
  }

  // Opens the current member and reads its first bytes: true, with the member left open, when
  // they begin a ZIP archive.
  static bool openIfZip(unzFile zip) {
    if (unzOpenCurrentFile(zip) != UNZ_OK) return false;
    char head[4];
    if (unzReadCurrentFile(zip, head, 4) == 4 && std::memcmp(head, "PK\x03\x04", 4) == 0) return true;
    unzCloseCurrentFile(zip);
    return false;
  }

  static bool beginsAsZip(unzFile zip) {
    if (!openIfZip(zip)) return false;
    unzCloseCurrentFile(zip);
    return true;
  }

  // The current member when it begins like a ZIP archive (*isZip), read whole: false when it is
  // none, or when it inflates to more than its declared size or cannot be inflated.
  static bool readIfZip(unzFile zip, uint64_t declared, std::string* out, bool* isZip) {
    *isZip = openIfZip(zip);
    if (!*isZip) return false;
    out->assign("PK\x03\x04", 4);
    char chunk[65536];
    int n = 0;
    bool ok = true;
    while ((n = unzReadCurrentFile(zip, chunk, sizeof chunk)) > 0) {
      if (out->size() + static_cast<uint64_t>(n) > declared) {
        ok = false;
        break;
      }
      out->append(chunk, static_cast<size_t>(n));
    }
    if (n < 0) ok = false;
    unzCloseCurrentFile(zip);
    return ok;
  }
};

}  // namespace

uint64_t ZipNestedDeclaredSize(const uint8_t* data, uint64_t length, int maxDepth, uint64_t maxInnerSize,
                               uint64_t stopAbove, bool* innerArchives) {
  NestedSum sum;
  sum.stopAbove = stopAbove;
  sum.maxInnerSize = maxInnerSize;
  // Inflating inner archives costs time: the walk inflates at most four times the inner limit.
  sum.inflateBudget = maxInnerSize > UINT64_MAX / 4 ? UINT64_MAX : maxInnerSize * 4;
  sum.walk(data, length, maxDepth < 0 ? 0 : maxDepth);
  if (innerArchives != nullptr) *innerArchives = sum.innerArchives;
  return sum.total;
}

