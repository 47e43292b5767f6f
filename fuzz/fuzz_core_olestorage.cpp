// Fuzz target: compound documents and OOXML packages from outside through the storage walk of the
// macro and object-pool searches and the DDE check.
#include <cstddef>
#include <cstdint>
#include <initializer_list>

#include "content/office_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  for (int kind : {VSA_OLE_MACROS, VSA_OLE_OBJECTPOOL}) {
    const int r = VsaSearchOleStorage(data, size, kind);
    if (r < -1 || r > 1) __builtin_trap();
  }
  const int d = hasDDE(data, size, 1 << 20);
  if (d < -1 || d > 1) __builtin_trap();
  return 0;
}
