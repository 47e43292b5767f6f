// Fuzzes the reader of the engine details file that mcafee-service takes its start record's
// versions from: arbitrary file content, both labels.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "engine_details.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  for (const char* label : {kCtlEngineDetailsLabel, kCtlDatDetailsLabel}) {
    std::vector<char> copy(data, data + size);
    FILE* stream = fmemopen(copy.data(), copy.size(), "r");
    if (stream == nullptr) return 0;
    std::string value;
    int rc = CtlParseEngineDetails(stream, label, &value);
    fclose(stream);
    // A value is a piece of one line of the input.
    if ((rc != 0 && rc != -1) || value.size() > size || value.find_first_of("\r\n") != std::string::npos) {
      __builtin_trap();
    }
  }
  return 0;
}
