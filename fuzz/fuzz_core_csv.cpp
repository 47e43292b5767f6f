// Fuzz target: delimited text from outside through the CSV validation, the line and cell walk and
// the formula pattern, with and without skip tokens.
#include <cstddef>
#include <cstdint>
#include <initializer_list>

#include "content/csv_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  for (bool known : {false, true}) {
    for (const char* skip : {static_cast<const char*>(nullptr), "SKIP;;x"}) {
      const int r = CommandInCSV(data, size, skip, known);
      if (r < -1 || r > 1) __builtin_trap();
    }
  }
  const int v = _ValidateCSV(data, size);
  if (v != 0 && v != 1) __builtin_trap();
  return 0;
}
