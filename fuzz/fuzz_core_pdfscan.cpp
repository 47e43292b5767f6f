// Fuzz target: PDF documents from outside through the tokenizer and object reader (every labelled
// object, the objects at the offsets of classic and stream cross-reference sections along /Prev
// and /XRefStm, trailers, references into object streams), object-stream decoding (every standard
// filter, predictors, the standard security handler with the empty user password, the decoding
// window and budget), the encryption tests and the stream data of the first KiB. Traps when a
// stretch of stream data lies outside the document.
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "content/pdf_inspect.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const char* const keys[] = {"/AcroForm", "/AA",        "/JavaScript", "/JS",   "/Launch",
                                     "/OpenAction", "/RichMedia", "<?php",       "perl", nullptr};
  int index = -1;
  const int r = PDFscan(data, size, keys, &index, 1 << 20);
  if (r == 1 && (index < 0 || index > 8)) __builtin_trap();
  if ((r == 0 || r == VSA_PDF_UNREAD || r == -1) && index != -1) __builtin_trap();
  if (r != 0 && r != 1 && r != VSA_PDF_UNREAD && r != -1) __builtin_trap();
  const int e = PDF_IsEncrypted(data, size);
  if (e != 0 && e != 1 && e != VSA_PDF_UNREAD && e != -1) __builtin_trap();
  PDF_IsPasswordProtected(data, size);
  std::vector<std::pair<uint64_t, uint64_t>> spans;
  PDFStreamDataSpans(data, size, 1024, &spans);
  for (const auto& [start, end] : spans) {
    if (start > end || end > size) __builtin_trap();
  }
  return 0;
}
