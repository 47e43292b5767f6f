// Fuzz target: the gzip and .Z readers between files. The first byte chooses the reader; the rest
// is the input file, handed over through an in-memory file, and the output goes to /dev/null.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "content/compressed_files.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const int in = memfd_create("fuzz-in", MFD_CLOEXEC);
  if (in < 0) return 0;
  if (size > 1 && write(in, data + 1, size - 1) != static_cast<ssize_t>(size - 1)) {
    close(in);
    return 0;
  }
  lseek(in, 0, SEEK_SET);
  const int out = open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (data[0] & 1) {
    std::string messages;
    CompressDecompress(in, out, "in", "out", &messages);
  } else {
    FILE* fin = fdopen(dup(in), "rb");
    FILE* fout = fdopen(dup(out), "wb");
    if (fin && fout) {
      GzipFreeHeader(GzipReadHeader(fin));
      rewind(fin);
      GzipDecompress(fin, fout);
    }
    if (fin) fclose(fin);
    if (fout) fclose(fout);
  }
  close(in);
  close(out);
  return 0;
}
