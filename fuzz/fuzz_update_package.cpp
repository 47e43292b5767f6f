// Fuzzes the unpacking of update packages: the input is opened in place as a ZIP archive and
// extracted into a fresh folder under a private work directory, with small caps so that one input
// stays cheap. Whatever the archive holds, nothing may appear in the work directory beside the
// target folder (an escape aborts), and the folder is removed again after each input.
#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>

#include "runtime/zip.h"
#include "updater.h"

namespace {

const std::string& WorkDir() {
  static const std::string dir = [] {
    char pattern[] = "/tmp/qf_fuzz_pkgXXXXXX";
    if (mkdtemp(pattern) == nullptr) abort();
    std::filesystem::create_directories(std::string(pattern) + "/version");
    return std::string(pattern);
  }();
  return dir;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  char name[QF_MEMZIPNAME_SIZE];
  if (MemZipName(name, sizeof name, data, size) != 0) return 0;
  zlib_filefunc_def table;
  fill_memory_filefunc(&table);
  unzFile archive = unzOpen2(name, &table);
  if (archive == nullptr) return 0;
  const std::string version = WorkDir() + "/version";
  const std::string target = version + "/.package";
  UpdPackageLimits limits;
  limits.max_members = 64;
  limits.max_total_bytes = 1u << 20;
  UpdExtractOpenArchive(archive, target.c_str(), limits);
  unzClose(archive);
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(version, ec)) {
    if (entry.path().filename() != ".package") abort();  // a member escaped its folder
  }
  for (const auto& entry : std::filesystem::directory_iterator(WorkDir(), ec)) {
    if (entry.path().filename() != "version") abort();
  }
  std::filesystem::remove_all(target, ec);
  return 0;
}
