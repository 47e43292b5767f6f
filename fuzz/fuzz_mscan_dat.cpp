// Fuzz target: the engine's virus-data file reader (files arrive in update packages). A file
// that parses must write back to a text that parses to the same content.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "mscan64a/dat_format.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  mscan::DatFile file;
  std::string error;
  if (!mscan::ParseDat(text, &file, &error)) return 0;
  mscan::DatFile again;
  if (!mscan::ParseDat(mscan::WriteDat(file), &again, &error)) std::abort();
  if (again.names.size() != file.names.size() || again.clean != file.clean ||
      again.signatures.size() != file.signatures.size() || again.major != file.major || again.minor != file.minor) {
    std::abort();
  }
  return 0;
}
