// File functions for minizip that open archives close-on-exec: an archive descriptor inherited by
// an alert script or a worker would outlive the program's own use of it.
#include <cstdio>

#include "runtime/zip.h"

namespace {

FILE* file(voidpf stream) { return static_cast<FILE*>(stream); }

voidpf open_file(voidpf, const void* name, int mode) {
  const char* how = nullptr;
  if ((mode & ZLIB_FILEFUNC_MODE_READWRITEFILTER) == ZLIB_FILEFUNC_MODE_READ)
    how = "rbe";
  else if (mode & ZLIB_FILEFUNC_MODE_EXISTING)
    how = "r+be";
  else if (mode & ZLIB_FILEFUNC_MODE_CREATE)
    how = "wbe";
  if (name == nullptr || how == nullptr) return nullptr;
  return fopen(static_cast<const char*>(name), how);
}

uLong read_file(voidpf, voidpf stream, void* buffer, uLong n) { return fread(buffer, 1, n, file(stream)); }

uLong write_file(voidpf, voidpf stream, const void* buffer, uLong n) {
  return fwrite(buffer, 1, n, file(stream));
}

ZPOS64_T tell_file(voidpf, voidpf stream) {
  off_t position = ftello(file(stream));
  return position < 0 ? static_cast<ZPOS64_T>(-1) : static_cast<ZPOS64_T>(position);
}

long seek_file(voidpf, voidpf stream, ZPOS64_T offset, int origin) {
  int whence;
  switch (origin) {
    case ZLIB_FILEFUNC_SEEK_SET:
      whence = SEEK_SET;
      break;
    case ZLIB_FILEFUNC_SEEK_CUR:
      whence = SEEK_CUR;
      break;
    case ZLIB_FILEFUNC_SEEK_END:
      whence = SEEK_END;
      break;
    default:
      return -1;
  }
  return fseeko(file(stream), static_cast<off_t>(offset), whence) == 0 ? 0 : -1;
}

int close_file(voidpf, voidpf stream) { return fclose(file(stream)); }

int error_file(voidpf, voidpf stream) { return ferror(file(stream)); }

}  // namespace

void fill_cloexec_filefunc64(zlib_filefunc64_def* table) {
  table->zopen64_file = open_file;
  table->zread_file = read_file;
  table->zwrite_file = write_file;
  table->ztell64_file = tell_file;
  table->zseek64_file = seek_file;
  table->zclose_file = close_file;
  table->zerror_file = error_file;
  table->opaque = nullptr;
}
