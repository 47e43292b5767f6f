// Fuzz target: PDF documents from outside through the tokenizer and object reader (every labelled
// object, trailers, cross-reference streams, references into object streams), object-stream
// decoding (every standard filter, predictors, the standard security handler with the empty user
// password, the decoding window and budget) and the encryption tests.
#include <cstddef>
#include <cstdint>

#include "content/pdf_inspect.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const char* const keys[] = {"/AcroForm", "/AA",        "/JavaScript", "/JS",   "/Launch",
                                     "/OpenAction", "/RichMedia", "<?php",       "perl", nullptr};
  int index = -1;
  const int r = PDFscan(data, size, keys, &index, 1 << 20);
  if (r == 1 && (index < 0 || index > 8)) __builtin_trap();
  if ((r == 0 || r == VSA_PDF_UNREAD) && index != -1) __builtin_trap();
  if (r != 0 && r != 1 && r != VSA_PDF_UNREAD) __builtin_trap();
  const int e = PDF_IsEncrypted(data, size);
  if (e != 0 && e != 1 && e != -1) __builtin_trap();
  PDF_IsPasswordProtected(data, size);
  return 0;
}
