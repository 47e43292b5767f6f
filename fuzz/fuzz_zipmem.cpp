// Fuzzes the reader of ZIP archives held in memory: the input's end record is looked for, the
// archive opened in place up to it through the pseudo file name and the memory file functions,
// and every member is listed and read. Reading is bounded per input, so a small archive that
// inflates to gigabytes only costs its bound.
#include <cstddef>
#include <cstdint>

#include "runtime/zip.h"

namespace {
constexpr int kMaxMembers = 256;
constexpr size_t kMaxBytesPerInput = 4u << 20;
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The archive is opened as the content checks open it: up to the end record the shared search
  // finds, and only when minizip reads the directory found there.
  ZipEnd found;
  if (!HlpZipFindEnd(data, size, &found)) return 0;
  if (found.end() > size || found.entries > size) __builtin_trap();
  char name[QF_MEMZIPNAME_SIZE];
  if (MemZipName(name, sizeof name, data, found.end()) != 0) return 0;
  zlib_filefunc_def table;
  fill_memory_filefunc(&table);
  unzFile archive = unzOpen2(name, &table);
  if (archive == nullptr) return 0;
  if (!HlpZipAgrees(archive, found)) {
    unzClose(archive);
    return 0;
  }
  unz_global_info global{};
  unzGetGlobalInfo(archive, &global);
  size_t budget = kMaxBytesPerInput;
  int members = 0;
  for (int rc = unzGoToFirstFile(archive); rc == UNZ_OK && members < kMaxMembers && budget > 0;
       rc = unzGoToNextFile(archive), ++members) {
    unz_file_info info{};
    char memberName[512];
    char extra[256];
    char comment[256];
    if (unzGetCurrentFileInfo(archive, &info, memberName, sizeof memberName, extra, sizeof extra, comment,
                              sizeof comment) != UNZ_OK)
      break;
    if (unzOpenCurrentFile(archive) != UNZ_OK) continue;
    char buffer[8192];
    int n;
    while (budget > 0 && (n = unzReadCurrentFile(archive, buffer, sizeof buffer)) > 0)
      budget -= static_cast<size_t>(n) < budget ? static_cast<size_t>(n) : budget;
    unzCloseCurrentFile(archive);
  }
  unzClose(archive);
  return 0;
}
