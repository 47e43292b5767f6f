// Fuzz target: ZIP archives inspected in place through their central directory (the bomb ratios,
// the member-name and encryption searches) and Office packages read through their map (content
// types and relationships) and searched for DDE parts through that map, their XML read as it
// inflates in UTF-8 or UTF-16. The input is the archive; the first byte picks the search pattern,
// the first path component looked for and the tag limit.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "content/office_check.h"
#include "content/opc_package.h"
#include "content/zip_inspect.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const char* const kPatterns[] = {"", "vbaProject.bin", "../", "dummy"};
  if (size < 1) return 0;
  const char* pattern = kPatterns[data[0] % 4];
  // An exactly sized copy, so a read past the end is caught.
  std::vector<uint8_t> archive(data + 1, data + size);
  uint64_t entries = 0;
  CheckForZIPbomb(archive.data(), archive.size(), &entries);
  ZpsSearchZipBufferForPattern(archive.data(), static_cast<uint32_t>(archive.size()), pattern);
  static const char* const kComponents[] = {"word", "docProps", "xl", ""};
  ZpsSearchZipBufferForFirstComponent(archive.data(), static_cast<uint32_t>(archive.size()),
                                      kComponents[(data[0] >> 2) % 4]);
  ZpsSearchZipBufferForEncrypted(archive.data(), static_cast<uint32_t>(archive.size()));
  // A small tag limit, so that parts are also left unread for an overlong tag.
  const size_t tagLimit = (data[0] & 0x80) ? 4096 : 1 << 20;
  const OpcPackage map = OpcPackage::Read(archive.data(), archive.size(), tagLimit);
  map.roles("word/vbaProject.bin");
  map.any(kOpcVbaProject | kOpcOleObject);
  if (map.overlongTag() && !map.isPackage()) __builtin_trap();
  const int dde = hasDDE(archive.data(), archive.size(), tagLimit, &map);
  if (dde < -1 || dde > VSA_DDE_UNREAD) __builtin_trap();
  if (dde == VSA_DDE_UNREAD && !map.isPackage()) __builtin_trap();
  return 0;
}
