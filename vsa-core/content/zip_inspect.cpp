// ZIP archives inspected as every common reader opens them (see zip_inspect.h and zip_members.h).
// Member sizes are the 64-bit values the archives declare (ZIP64 included), member names are read
// whole, however long they are.
#include "content/zip_inspect.h"

#include <algorithm>
#include <cinttypes>
#include <cstring>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>

#include "content/zip_members.h"
#include "runtime/log.h"
#include "runtime/strings.h"
#include "runtime/zip.h"
#include "settings.h"

namespace {

// The pseudo name a memory archive is traced under, empty when the block cannot be one.
std::string MemoryName(const void* data, uint64_t length) {
  char name[QF_MEMZIPNAME_SIZE];
  if (MemZipName(name, sizeof name, data, static_cast<size_t>(length)) != 0) return {};
  return name;
}

void TraceBlock(const char* function, const void* data, uint64_t length) {
  const auto address = reinterpret_cast<uintptr_t>(data);
  QFTrcLog(QF_TRC_DEBUG, "%s(): ptr: %p upperPart: 0x%x, lowerPart 0x%x, size: 0x%" PRIx64, function, data,
           static_cast<unsigned>(static_cast<uint64_t>(address) >> 32), static_cast<unsigned>(address & 0xFFFFFFFFu),
           length);
}

void TraceNoZip(const char* function, const void* data, uint64_t length) {
  const std::string name = MemoryName(data, length);
  QFTrcLog(QF_TRC_DEBUG, "%s(): Data at %s is not a ZIP file", function, name.empty() ? "(none)" : name.c_str());
}

// What one member tells a search: found or not.
using MemberTest = bool (*)(const ZipMemberInfo& member, const char* pattern);

// 1 at the first member of any archive the test accepts, 0 when none does, -1 for no archive.
int SearchArchives(const ZipArchives& archives, MemberTest test, const char* pattern) {
  return archives.walkAll(
      [&](const ZipMemberInfo& member) { return test(member, pattern) ? ZipWalk::kStop : ZipWalk::kGoOn; });
}

bool NameContains(const ZipMemberInfo& member, const char* pattern) {
  return qf::strcasestr(member.name.c_str(), pattern) != nullptr;
}

bool FirstComponentIs(const ZipMemberInfo& member, const char* component) {
  const std::string& name = member.name;
  const size_t slash = name.find('/');
  const size_t end = slash == std::string::npos ? name.size() : slash;
  return end == std::strlen(component) && qf::strncasecmp(name.c_str(), component, end) == 0;
}

bool IsEncrypted(const ZipMemberInfo& member, const char*) { return (member.flags & 1u) != 0; }

uint64_t Plus(uint64_t a, uint64_t b) { return b > UINT64_MAX - a ? UINT64_MAX : a + b; }

}  // namespace

int _IsRatioExceeded(const ZipArchives& archives, size_t index, uint64_t containerLength, uint64_t* entries) {
  static const char kFn[] = "_IsRatioExceeded";
  // Declared sizes are the archive's word, not the truth: the sums saturate instead of wrapping.
  uint64_t totalCompressed = 0;
  uint64_t totalUncompressed = 0;
  double totalRatio = 0.0;
  double containerRatio = 0.0;
  uint64_t members = 0;
  const int r = archives.walk(index, [&](const ZipMemberInfo& member) {
    // A member seen again under its local header's name is not counted twice.
    if (member.alias) return ZipWalk::kGoOn;
    ++members;
    const double ownRatio = member.compressedSize == 0
                                ? -1.0
                                : static_cast<double>(member.uncompressedSize / member.compressedSize);
    QFTrcLog(QF_TRC_DEBUG, "%s(): Current file: %s, compressed size: %" PRIu64 ", uncompressed size: %" PRIu64
             ", ratio: %f", kFn, member.name.c_str(), member.compressedSize, member.uncompressedSize, ownRatio);
    if (member.compressedSize != 0) {
      totalCompressed = Plus(totalCompressed, member.compressedSize);
      totalUncompressed = Plus(totalUncompressed, member.uncompressedSize);
      totalRatio = static_cast<double>(totalUncompressed / totalCompressed);
      containerRatio = containerLength == 0 ? 0.0 : static_cast<double>(totalUncompressed / containerLength);
    }
    QFTrcLog(QF_TRC_DEBUG, "%s(): Total Ratio: %f  (ratio vs container: %f)", kFn, totalRatio, containerRatio);
    if (totalRatio > QF_ZIP_BOMB_RATIO || containerRatio > QF_ZIP_BOMB_RATIO) {
      QFTrcLog(QF_TRC_DEBUG, "%s(): Plausible ZIP compression ratio exceeded - likely a ZIP Bomb!", kFn);
      return ZipWalk::kStop;
    }
    return ZipWalk::kGoOn;
  });
  if (entries != nullptr) *entries = members;
  return r == 1 ? 1 : 0;
}

// Archives inside the archive, each layer deflated again, keep the ratio of every single layer
// low while the whole unpacks to petabytes. When members are archives, the declared sizes of the
// members of inner archives are therefore summed too, down to the extraction depth, and the sum is
// judged by the ratio against the object's own size. It is a bomb test, not a size limit: how
// large the object may be is MAXSIZE_KB's to judge, on the object itself. An archive without inner
// archives has had its judgement from the ratio test.
static int NestedArchivesExceed(const uint8_t* data, uint64_t length) {
  static const char kFn[] = "CheckForZIPbomb";
  constexpr int kDepthHardLimit = 32;
  constexpr uint64_t kInnerArchiveMax = 64ull << 20;
  const int configured = gSettings.scanExtractDepth;
  const int depth = configured < 0 || configured > kDepthHardLimit ? kDepthHardLimit : configured;
  // The ratio is an integer division: above 1032 means at least 1033 times the length.
  const auto ratio = static_cast<uint64_t>(QF_ZIP_BOMB_RATIO) + 1;
  const uint64_t ratioLimit = length > (UINT64_MAX - 1) / ratio ? UINT64_MAX - 1 : ratio * length - 1;
  bool innerArchives = false;
  const uint64_t innerMax = std::min(kInnerArchiveMax, ratioLimit);
  const uint64_t total = ZipNestedDeclaredSize(data, length, depth, innerMax, ratioLimit, &innerArchives);
  QFTrcLog(QF_TRC_DEBUG, "%s(): Declared sizes with nested archives (depth %d): %" PRIu64 " bytes%s", kFn, depth,
           total, innerArchives ? "" : " - no inner archives");
  if (!innerArchives || total <= ratioLimit) return 0;
  QFTrcLog(QF_TRC_DEBUG, "%s(): Nested archives exceed %" PRIu64 " bytes - likely a ZIP Bomb!", kFn, ratioLimit);
  return 1;
}

int CheckForZIPbomb(const uint8_t* data, uint64_t length, uint64_t* entryCount) {
  static const char kFn[] = "CheckForZIPbomb";
  QFTrcLog(QF_TRC_DEBUG, "%s(): Checking for ZIP-bomb", kFn);
  TraceBlock(kFn, data, length);
  const ZipArchives archives(data, length);
  if (!archives.any()) {
    TraceNoZip(kFn, data, length);
    return -1;
  }
  if (archives.beyondLimits()) {
    QFTrcLog(QF_TRC_WARNING, "%s(): More than %zu archives, or overlapping headers - beyond the reading limits", kFn,
             VSA_ZIP_ARCHIVE_LIMIT);
    return VSA_ZIP_BEYOND_LIMITS;
  }
  uint64_t most = 0;
  bool bomb = false;
  for (size_t i = 0; i < archives.count() && !bomb; ++i) {
    uint64_t entries = 0;
    bomb = _IsRatioExceeded(archives, i, length, &entries) == 1;
    most = std::max(most, entries);
  }
  if (entryCount != nullptr) *entryCount = most;
  QFTrcLog(QF_TRC_DEBUG, "%s(): Valid ZIP archive with %" PRIu64 " entries", kFn, most);
  return bomb ? 1 : NestedArchivesExceed(data, length);
}

namespace {

// A member search of a ZIP archive held in memory, traced under `fn` as a search for the `what`
// `arg` ("pattern", "first path component", "encrypted file").
int SearchZipBuffer(const char* fn, const char* what, const uint8_t* data, uint32_t length, MemberTest test,
                    const char* arg) {
  if (arg == nullptr) arg = "";
  TraceBlock(fn, data, length);
  const std::string name = MemoryName(data, length);
  if (test == IsEncrypted) {
    QFTrcLog(QF_TRC_DEBUG, "%s(): searching zip buffer for encrypted file, pseudofilename = %s", fn, name.c_str());
  } else {
    QFTrcLog(QF_TRC_DEBUG, "%s(): searching zip buffer for %s \"%s\", pseudofilename = %s", fn, what, arg,
             name.c_str());
  }
  const ZipArchives archives(data, length);
  if (!archives.any()) {
    TraceNoZip(fn, data, length);
    return -1;
  }
  return SearchArchives(archives, test, arg);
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
  return SearchZipBuffer("ZpsSearchZipBufferForEncrypted", "encrypted file", data, length, IsEncrypted, nullptr);
}

int ZpsSearchZipFileForPattern(const char* path, const char* pattern) {
  if (path == nullptr) return -1;
  if (pattern == nullptr) pattern = "";
  std::ifstream file(path, std::ios::binary);
  if (!file) return -1;
  const std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  if (file.bad()) return -1;
  const ZipArchives archives(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
  return SearchArchives(archives, NameContains, pattern);
}
