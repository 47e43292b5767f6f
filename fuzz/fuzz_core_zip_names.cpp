// Fuzz target: ZIP archives read through their central directory in place (member walk, names of
// any length, 64-bit sizes) and the traversal check over ZIP and SAPCAR member names. The input is
// copied into a buffer of exactly its size, so a read past the end is caught.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#include "content/traversal.h"
#include "content/zip_members.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::unique_ptr<uint8_t[]> copy(new uint8_t[size ? size : 1]);
  if (size) std::memcpy(copy.get(), data, size);
  uint64_t members = 0;
  ZipWalkMembers(copy.get(), size, [&](const ZipMemberInfo& m) {
    ++members;
    return m.name.size() > 100000 ? ZipWalk::kStop : ZipWalk::kGoOn;
  });
  char text[1024];
  CheckBufferForDirectoryTraversal(copy.get(), size, "fuzz", "SAPCAR archive data", text);
  return 0;
}
