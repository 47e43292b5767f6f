// Fuzz target: compound documents and OOXML packages from outside through the storage walk of the
// macro, object and encryption searches and the DDE check; and the same bytes taken as one
// workbook or presentation stream through the BIFF and PowerPoint record walks (the first 64
// bytes also as a "Current User" stream), which a whole document reaches only with valid sectors,
// and as one Word part through the field reader, which a package reaches only through deflate.
#include <cstddef>
#include <cstdint>
#include <initializer_list>

#include "content/office_check.h"
#include "content/office_records.h"
#include "content/word_fields.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const VsaOleStream stream = VsaOleStreamOf(data, size);
  for (int kind : {VSA_OLE_MACROS, VSA_OLE_OBJECTPOOL, VSA_OLE_ENCRYPTED}) {
    const int r = VsaSearchOleStorage(data, size, kind);
    if (r < -1 || r > VSA_OLE_UNREAD) __builtin_trap();
    if (VsaBiffFinds(stream, kind) > 1 || VsaPptFinds(stream, kind) > VSA_OLE_UNREAD) __builtin_trap();
  }
  const VsaOleStream user = VsaOleStreamOf(data, size < 64 ? size : 64);
  if (VsaPptCryptSession(stream, user) > 1) __builtin_trap();
  const int d = hasDDE(data, size, 1 << 20);
  if (d < -1 || d > VSA_DDE_UNREAD) __builtin_trap();
  const int f = hasDDEField(reinterpret_cast<const char*>(data), size);
  if (f < 0 || f > 1) __builtin_trap();
  return 0;
}
