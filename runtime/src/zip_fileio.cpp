// File functions for minizip that open archives close-on-exec: an archive descriptor inherited by
// an alert script or a worker would outlive the program's own use of it.
#include <sys/stat.h>

#include <cstdio>
#include <memory>
#include <new>

#include "runtime/zip.h"

namespace {

FILE* file(voidpf stream) { return static_cast<FILE*>(stream); }

// Read alone gives 'rbe', existing-file mode gives 'r+be' and create gives 'wbe'. Any other mode
// opens nothing. The 'e' is glibc's close-on-exec flag.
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

// ftello's -1 on failure is passed on with all bits set.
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

// An archive file read up to the end of its end record: what follows (its comment) is not part of
// what minizip sees, so that it finds the record the shared search found.
struct FileView {
  // Reopened by open_view on each open.
  const char* path;
  // Offset just past the end record. Reads stop here.
  uint64_t end;
};

// Per-open state, allocated by open_view and deleted by close_view.
struct ViewStream {
  FILE* file;
  uint64_t end;
};

ViewStream* view(voidpf stream) { return static_cast<ViewStream*>(stream); }

// minizip passes the file name through unchanged, so here it is a FileView. Only read mode is
// served. path and end are used here and copied, so later calls never touch the FileView.
voidpf open_view(voidpf, const void* name, int mode) {
  if (name == nullptr || (mode & ZLIB_FILEFUNC_MODE_READWRITEFILTER) != ZLIB_FILEFUNC_MODE_READ) return nullptr;
  const auto* v = static_cast<const FileView*>(name);
  FILE* f = fopen(v->path, "rbe");
  if (f == nullptr) return nullptr;
  auto* stream = new (std::nothrow) ViewStream{f, v->end};
  if (stream == nullptr) fclose(f);
  return stream;
}

uLong read_view(voidpf, voidpf stream, void* buffer, uLong n) {
  ViewStream* s = view(stream);
  const off_t position = ftello(s->file);
  // At or past end, or at an unknown position, a read returns 0 as at end of file. Otherwise it is
  // cut to the bytes left before end.
  if (position < 0 || static_cast<uint64_t>(position) >= s->end) return 0;
  const uint64_t left = s->end - static_cast<uint64_t>(position);
  return fread(buffer, 1, n < left ? n : static_cast<size_t>(left), s->file);
}

// Writes always report 0 bytes, because the view is read-only.
uLong write_view(voidpf, voidpf, const void*, uLong) { return 0; }

ZPOS64_T tell_view(voidpf, voidpf stream) { return tell_file(nullptr, view(stream)->file); }

long seek_view(voidpf, voidpf stream, ZPOS64_T offset, int origin) {
  ViewStream* s = view(stream);
  if (origin != ZLIB_FILEFUNC_SEEK_END) return seek_file(nullptr, s->file, offset, origin);
  // minizip moves backwards from the end by two's complement offsets.
  const uint64_t position = s->end + offset;
  if (position > s->end) return -1;
  return fseeko(s->file, static_cast<off_t>(position), SEEK_SET) == 0 ? 0 : -1;
}

int close_view(voidpf, voidpf stream) {
  // The unique_ptr deletes the stream whatever fclose returns.
  std::unique_ptr<ViewStream> s(view(stream));
  return fclose(s->file);
}

int error_view(voidpf, voidpf stream) { return ferror(view(stream)->file); }

}  // namespace

// Searches the regular file for its end record, then lets minizip read only up to that end. The
// archive is kept only if HlpZipAgrees with what minizip found.
unzFile HlpUnzOpenFile(const char* path) {
  if (path == nullptr) return nullptr;
  std::unique_ptr<FILE, int (*)(FILE*)> file(fopen(path, "rbe"), fclose);
  struct stat st {};
  if (!file || fstat(fileno(file.get()), &st) != 0 || !S_ISREG(st.st_mode)) return nullptr;
  const auto read = [&file](uint64_t offset, size_t n, uint8_t* out) {
    return fseeko(file.get(), static_cast<off_t>(offset), SEEK_SET) == 0 && fread(out, 1, n, file.get()) == n;
  };
  ZipEnd found;
  // A failed search, or a found.record of 0, refuses the file.
  if (!HlpZipFindEnd(static_cast<uint64_t>(st.st_size), read, &found) || found.record == 0) return nullptr;
  // The probing handle is closed before minizip reopens the path through open_view.
  file.reset();
  const FileView v{path, found.end()};
  zlib_filefunc64_def table;
  table.zopen64_file = open_view;
  table.zread_file = read_view;
  table.zwrite_file = write_view;
  table.ztell64_file = tell_view;
  table.zseek64_file = seek_view;
  table.zclose_file = close_view;
  table.zerror_file = error_view;
  table.opaque = nullptr;
  unzFile archive = unzOpen2_64(&v, &table);
  if (archive != nullptr && !HlpZipAgrees(archive, found)) {
    unzClose(archive);
    return nullptr;
  }
  return archive;
}

// Plain stdio functions for minizip's 64-bit API, whose opens are close-on-exec and which apply no
// end limit.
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
