// ZIP archives inspected through their central directory only (see zip_inspect.h). Member sizes
// are read as the 64-bit values of the directory (ZIP64 included) and member names whole, however
// long they are.
#include "content/zip_inspect.h"

#include <algorithm>
#include <cinttypes>
#include <cstring>
#include <cstdint>
#include <string>

#include "content/zip_members.h"
#include "runtime/log.h"
#include "runtime/strings.h"
#include "runtime/zip.h"
#include "settings.h"

namespace {

// An archive opened for reading, closed with its scope.
class OpenArchive {
 public:
  explicit OpenArchive(unzFile archive) : archive_(archive) {}
  ~OpenArchive() {
    if (archive_ != nullptr) unzClose(archive_);
  }
  OpenArchive(const OpenArchive&) = delete;
  OpenArchive& operator=(const OpenArchive&) = delete;
  unzFile get() const { return archive_; }
  explicit operator bool() const { return archive_ != nullptr; }

 private:
  unzFile archive_;
};

// The pseudo name of a memory archive, empty when the block cannot be one.
std::string MemoryName(const void* data, uint64_t length) {
  char name[QF_MEMZIPNAME_SIZE];
  if (MemZipName(name, sizeof name, data, static_cast<size_t>(length)) != 0) return {};
  return name;
}

// Opens the archive in `data` up to the end of the record the shared end search finds. NULL when
// the data holds no archive, when minizip would read another directory than the one found, and for
// an archive without members, which is only a record (*empty is set; minizip finds none at offset 0).
unzFile OpenMemoryArchive(const uint8_t* data, uint64_t length, bool* empty) {
  *empty = false;
  ZipEnd found;
  if (!HlpZipFindEnd(data, length, &found)) return nullptr;
  if (found.entries == 0) {
    *empty = true;
    return nullptr;
  }
  const std::string name = MemoryName(data, found.end());
  if (name.empty()) return nullptr;
  zlib_filefunc_def functions;
  fill_memory_filefunc(&functions);
  unzFile archive = unzOpen2(name.c_str(), &functions);
  if (archive != nullptr && !HlpZipAgrees(archive, found)) {
    unzClose(archive);
    return nullptr;
  }
  return archive;
}

void TraceBlock(const char* function, const void* data, uint64_t length) {
  const auto address = reinterpret_cast<uintptr_t>(data);
  QFTrcLog(QF_TRC_DEBUG, "%s(): ptr: %p upperPart: 0x%x, lowerPart 0x%x, size: 0x%" PRIx64, function, data,
           static_cast<unsigned>(static_cast<uint64_t>(address) >> 32), static_cast<unsigned>(address & 0xFFFFFFFFu),
           length);
}

// The current member's directory information and its whole name; false when it cannot be read.
bool CurrentMember(unzFile archive, unz_file_info64* info, std::string* name) {
  if (unzGetCurrentFileInfo64(archive, info, nullptr, 0, nullptr, 0, nullptr, 0) != UNZ_OK) return false;
  if (name == nullptr) return true;
  name->assign(info->size_filename, '\0');
  if (info->size_filename == 0) return true;
  // The name buffer gets one byte more than the name: minizip terminates it when there is room.
  std::string buffer(info->size_filename + 1, '\0');
  if (unzGetCurrentFileInfo64(archive, info, buffer.data(), buffer.size(), nullptr, 0, nullptr, 0) != UNZ_OK) {
    return false;
  }
  name->assign(buffer.data(), info->size_filename);
  return true;
}

// What one member tells a search: 1 found, 0 not.
using MemberTest = bool (*)(const unz_file_info64& info, const std::string& name, const char* pattern);

// Walks every member of an open archive; 1 at the first member the test accepts, 0 when none
// does, -1 when its directory cannot be walked.
int SearchArchive(unzFile archive, MemberTest test, const char* pattern) {
  unz_global_info64 global;
  if (unzGetGlobalInfo64(archive, &global) != UNZ_OK) return -1;
  if (unzGoToFirstFile(archive) != UNZ_OK) return -1;
  for (uint64_t index = 0; index < global.number_entry; ++index) {
    unz_file_info64 info;
    std::string name;
    if (!CurrentMember(archive, &info, &name)) return -1;
    if (test(info, name, pattern)) return 1;
    if (index + 1 < global.number_entry && unzGoToNextFile(archive) != UNZ_OK) return -1;
  }
  return 0;
}

bool NameContains(const unz_file_info64&, const std::string& name, const char* pattern) {
  return qf::strcasestr(name.c_str(), pattern) != nullptr;
}

bool FirstComponentIs(const unz_file_info64&, const std::string& name, const char* component) {
  const size_t slash = name.find('/');
  const size_t end = slash == std::string::npos ? name.size() : slash;
  return end == std::strlen(component) && qf::strncasecmp(name.c_str(), component, end) == 0;
}

bool IsEncrypted(const unz_file_info64& info, const std::string&, const char*) { return (info.flag & 1u) != 0; }

}  // namespace

int _IsRatioExceeded(unzFile archive, uint64_t containerLength, int entries) {
  static const char kFn[] = "_IsRatioExceeded";
  if (entries <= 0) return 0;
  if (unzGoToFirstFile(archive) != UNZ_OK) {
    QFTrcLog(QF_TRC_DEBUG, "%s(): could not go to first file", kFn);
    return -1;
  }
  // Declared sizes are the archive's word, not the truth: the sums saturate instead of wrapping.
  uint64_t totalCompressed = 0;
  uint64_t totalUncompressed = 0;
  double totalRatio = 0.0;
  double containerRatio = 0.0;
  for (int index = 0; index < entries; ++index) {
    unz_file_info64 info;
    std::string name;
    if (!CurrentMember(archive, &info, &name)) {
      QFTrcLog(QF_TRC_DEBUG, "%s(): Failed to get File info for current file", kFn);
      return -1;
    }
    const double ownRatio = info.compressed_size == 0
                                ? -1.0
                                : static_cast<double>(info.uncompressed_size / info.compressed_size);
    QFTrcLog(QF_TRC_DEBUG, "%s(): Current file: %s, compressed size: %" PRIu64 ", uncompressed size: %" PRIu64
             ", ratio: %f", kFn, name.c_str(), static_cast<uint64_t>(info.compressed_size),
             static_cast<uint64_t>(info.uncompressed_size), ownRatio);
    if (info.compressed_size != 0) {
      totalCompressed = totalCompressed > UINT64_MAX - info.compressed_size ? UINT64_MAX
                                                                             : totalCompressed + info.compressed_size;
      totalUncompressed = totalUncompressed > UINT64_MAX - info.uncompressed_size
                              ? UINT64_MAX
                              : totalUncompressed + info.uncompressed_size;
      totalRatio = static_cast<double>(totalUncompressed / totalCompressed);
      containerRatio = containerLength == 0 ? 0.0 : static_cast<double>(totalUncompressed / containerLength);
    }
    QFTrcLog(QF_TRC_DEBUG, "%s(): Total Ratio: %f  (ratio vs container: %f)", kFn, totalRatio, containerRatio);
    if (totalRatio > QF_ZIP_BOMB_RATIO || containerRatio > QF_ZIP_BOMB_RATIO) {
      QFTrcLog(QF_TRC_DEBUG, "%s(): Plausible ZIP compression ratio exceeded - likely a ZIP Bomb!", kFn);
      return 1;
    }
    if (unzGoToNextFile(archive) != UNZ_OK) return -1;
  }
  return -1;
}

// Archives inside the archive, each layer deflated again, keep the ratio of every single layer
// low while the whole unpacks to petabytes. When members are archives, the declared sizes of the
// members of inner archives are therefore summed too, down to the extraction depth: a sum beyond
// the ratio limit against the outer size is a bomb, one beyond MAXSIZE_KB is too large. An archive
// without inner archives has had its judgement from the ratio test.
static int NestedArchivesExceed(const uint8_t* data, uint64_t length) {
  static const char kFn[] = "CheckForZIPbomb";
  constexpr int kDepthHardLimit = 32;
  constexpr uint64_t kInnerArchiveMax = 64ull << 20;
  const int configured = gSettings.scanExtractDepth;
  const int depth = configured < 0 || configured > kDepthHardLimit ? kDepthHardLimit : configured;
  // The ratio is an integer division: above 1032 means at least 1033 times the length.
  const auto ratio = static_cast<uint64_t>(QF_ZIP_BOMB_RATIO) + 1;
  const uint64_t ratioLimit = length > (UINT64_MAX - 1) / ratio ? UINT64_MAX - 1 : ratio * length - 1;
  uint64_t sizeLimit = UINT64_MAX;
  const int64_t maxKb = gSettings.maxSizeKb;
  if (maxKb >= 0 && static_cast<uint64_t>(maxKb) <= UINT64_MAX / 1024) sizeLimit = static_cast<uint64_t>(maxKb) * 1024;
  bool innerArchives = false;
  const uint64_t innerMax = std::min({kInnerArchiveMax, ratioLimit, sizeLimit});
  const uint64_t total = ZipNestedDeclaredSize(data, length, depth, innerMax, ratioLimit, &innerArchives);
  QFTrcLog(QF_TRC_DEBUG, "%s(): Declared sizes with nested archives (depth %d): %" PRIu64 " bytes%s", kFn, depth,
           total, innerArchives ? "" : " - no inner archives");
  if (!innerArchives) return 0;
  if (total > ratioLimit) {
    QFTrcLog(QF_TRC_DEBUG, "%s(): Nested archives exceed %" PRIu64 " bytes - likely a ZIP Bomb!", kFn, ratioLimit);
    return 1;
  }
  if (total > sizeLimit) {
    QFTrcLog(QF_TRC_DEBUG, "%s(): Nested archives exceed %" PRIu64 " bytes - Maximum file size exceeded", kFn,
             sizeLimit);
    return VSA_ZIP_NESTED_TOO_LARGE;
  }
  return 0;
}

int CheckForZIPbomb(const uint8_t* data, uint64_t length, uint64_t* entryCount) {
  static const char kFn[] = "CheckForZIPbomb";
  QFTrcLog(QF_TRC_DEBUG, "%s(): Checking for ZIP-bomb", kFn);
  const std::string name = MemoryName(data, length);
  TraceBlock(kFn, data, length);
  bool empty = false;
  OpenArchive archive(OpenMemoryArchive(data, length, &empty));
  if (empty) {
    if (entryCount != nullptr) *entryCount = 0;
    QFTrcLog(QF_TRC_DEBUG, "%s(): Valid ZIP archive with 0 entries", kFn);
    return 0;
  }
  if (!archive) {
    QFTrcLog(QF_TRC_DEBUG, "%s(): Data at %s is not a ZIP file", kFn, name.empty() ? "(none)" : name.c_str());
    return -1;
  }
  uint64_t entries = 0;
  unz_global_info64 global;
  if (unzGetGlobalInfo64(archive.get(), &global) == UNZ_OK) {
    entries = global.number_entry;
    if (entryCount != nullptr) *entryCount = entries;
    QFTrcLog(QF_TRC_DEBUG, "%s(): Valid ZIP archive with %" PRIu64 " entries", kFn, entries);
  }
  const int walk = entries > INT32_MAX ? INT32_MAX : static_cast<int>(entries);
  if (_IsRatioExceeded(archive.get(), length, walk) == 1) return 1;
  return NestedArchivesExceed(data, length);
}

namespace {

// A member-name search of a ZIP archive held in memory, traced under `fn` as a search for the
// `what` `arg` ("pattern", "first path component").
int SearchZipBuffer(const char* fn, const char* what, const uint8_t* data, uint32_t length, MemberTest test,
                    const char* arg) {
  if (arg == nullptr) arg = "";
  const std::string name = MemoryName(data, length);
  TraceBlock(fn, data, length);
  QFTrcLog(QF_TRC_DEBUG, "%s(): searching zip buffer for %s \"%s\", pseudofilename = %s", fn, what, arg,
           name.c_str());
  bool empty = false;
  OpenArchive archive(OpenMemoryArchive(data, length, &empty));
  if (empty) return 0;
  if (!archive) {
    QFTrcLog(QF_TRC_DEBUG, "%s(): Data at %s is not a ZIP file", fn, name.empty() ? "(none)" : name.c_str());
    return -1;
  }
  return SearchArchive(archive.get(), test, arg);
}

}  // namespace

int ZpsSearchZipBufferForPattern(const uint8_t* data, uint32_t length, const char* pattern) {
  return SearchZipBuffer("ZpsSearchZipBufferForPattern", "pattern", data, length, NameContains, pattern);
}

int ZpsSearchZipBufferForFirstComponent(const uint8_t* data, uint32_t length, const char* component) {
  return SearchZipBuffer("ZpsSearchZipBufferForFirstComponent", "first path component", data, length,
                         FirstComponentIs, component);
}

int ZpsSearchZipBufferForEncrypted(const uint8_t* data, uint32_t length) {
  static const char kFn[] = "ZpsSearchZipBufferForEncrypted";
  const std::string name = MemoryName(data, length);
  TraceBlock(kFn, data, length);
  QFTrcLog(QF_TRC_DEBUG, "%s(): searching zip buffer for encrypted file, pseudofilename = %s", kFn, name.c_str());
  bool empty = false;
  OpenArchive archive(OpenMemoryArchive(data, length, &empty));
  if (empty) return 0;
  if (!archive) {
    QFTrcLog(QF_TRC_DEBUG, "%s(): Data at %s is not a ZIP file", kFn, name.empty() ? "(none)" : name.c_str());
    return -1;
  }
  return SearchArchive(archive.get(), IsEncrypted, nullptr);
}

int ZpsSearchZipFileForPattern(const char* path, const char* pattern) {
  if (path == nullptr) return -1;
  if (pattern == nullptr) pattern = "";
  OpenArchive archive(HlpUnzOpenFile(path));
  if (!archive) return -1;
  return SearchArchive(archive.get(), NameContains, pattern);
}
