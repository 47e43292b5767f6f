// Fuzz target: SAVI.so's virus-data file reader (files arrive in update packages). A file that
// parses must write back to a text that parses to the same content.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "savi/sav_format.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  savi::SavFile file;
  std::string error;
  if (!savi::ParseSav(text, &file, &error)) return 0;
  savi::SavFile again;
  if (!savi::ParseSav(savi::WriteSav(file), &again, &error)) std::abort();
  if (again.version != file.version || again.kind != file.kind || again.viruses.size() != file.viruses.size() ||
      again.signatures.size() != file.signatures.size() || again.minute != file.minute) {
    std::abort();
  }
  for (size_t i = 0; i < file.viruses.size(); ++i) {
    const savi::SavVirus& a = file.viruses[i];
    const savi::SavVirus& b = again.viruses[i];
    if (a.id != b.id || a.name != b.name || a.type != b.type || a.cure_bytes != b.cure_bytes ||
        a.cure_fill != b.cure_fill) {
      std::abort();
    }
  }
  return 0;
}
