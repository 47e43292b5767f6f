// ZIP archives on top of minizip: packing files and folders (rotated scan logs, flattened
// extractions), opening a block of memory as an archive through a pseudo file name and file
// functions of our own (objects under scan are inspected in place), and unpacking update
// packages into a folder without letting a member name reach outside it.
#pragma once

#include <minizip/ioapi.h>
#include <minizip/unzip.h>
#include <minizip/zip.h>

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "runtime/fd.h"

// ---- Writing -------------------------------------------------------------------------------

// Creates zipPath (replacing a file of that name) holding `file` as its only member; 0, or -1.
// An archive that could not be completed is deleted, so a caller that keeps its source on a
// non-zero result never finds a half-written archive beside it.
int HlpZipFile(const char* file, const char* zipPath);
// The same for every regular file below `folder`, flattened to base names.
int HlpZipFolder(const char* folder, const char* zipPath);
// Adds one file as a member named after its base name (at most 259 characters); 0 or -1.
int HlpAddFileToZipFile(zipFile archive, const char* path);
// Adds every regular file of the folder and its subfolders, each under its base name; folder and
// entry name must fit together in 259 characters. Symbolic links and special files are left out.
int HlpAddFolderToZipFile(zipFile archive, const char* folder);

// File functions for zipOpen2_64 / unzOpen2_64 that open every file close-on-exec (minizip's
// own open a descriptor that a child process would inherit).
void fill_cloexec_filefunc64(zlib_filefunc64_def* table);

// ---- Archives held in memory ---------------------------------------------------------------

// Size of the buffer a pseudo name is built in.
inline constexpr size_t QF_MEMZIPNAME_SIZE = 4096;
// Largest block a memory archive can describe (its sizes are 32-bit).
inline constexpr uint64_t QF_MEMZIP_MAX_SIZE = 0xFFFFFFFFu;

// Builds the pseudo file name "%p_%p_%lx" (address bits 63-32, address bits 31-0, size) under
// which unzOpen2 with the memory file functions opens `block`. 0, or -1 when the size does not
// fit a memory archive (it is refused, never cut) or the name does not fit `out`. The block must
// stay valid while the archive is open; it is read in place.
int MemZipName(char* out, size_t outSize, const void* block, size_t size);

// State of one open memory file.
struct MemFile {
  uint64_t base;        // address of the block
  uint32_t size;        // capacity of the block
  uint32_t limit;       // end of the data: size when opened for reading, grows with writes
  uint32_t cur_offset;  // current position
};

// Fills `table` with the memory file functions below and a NULL opaque pointer.
void fill_memory_filefunc(zlib_filefunc_def* table);
// NULL when the state cannot be allocated or the name is not a valid pseudo name.
voidpf fopen_mem_func(voidpf opaque, const char* name, int mode);
uLong fread_mem_func(voidpf opaque, voidpf stream, void* buffer, uLong n);
uLong fwrite_mem_func(voidpf opaque, voidpf stream, const void* buffer, uLong n);
long ftell_mem_func(voidpf opaque, voidpf stream);
// 0; 1 (nothing changed) for a position beyond the block; -1 for an unknown origin. Moving
// beyond the end of the data zero-fills the gap.
long fseek_mem_func(voidpf opaque, voidpf stream, uLong offset, int origin);
int fclose_mem_func(voidpf opaque, voidpf stream);
int ferror_mem_func(voidpf opaque, voidpf stream);

// ---- Extraction ----------------------------------------------------------------------------

// do_extract_currentfile: the member was refused (unsafe or over-long name) or its output could
// not be created; the extraction goes on with the next member but no longer counts as complete.
inline constexpr int QF_UNZ_MEMBER_SKIPPED = 1;
// zipDecompress: the extraction ran, but at least one member was not extracted completely.
inline constexpr int QF_UNZ_INCOMPLETE = 2;

// Whether a member name stays below the target folder: not empty, not absolute, without a ".."
// component, and without '\\' or ':', which another reader of the same archive could take for a
// separator or a drive.
bool HlpZipMemberNameIsSafe(std::string_view name);
// Opens the folder `relative` below the folder `root` (AT_FDCWD: the working directory), creating
// what is missing one level at a time; invalid when a level cannot be made or is a symbolic link or
// no folder, so that no member is ever written through a link.
qf::runtime::UniqueFd HlpOpenFolderBelow(int root, std::string_view relative);

// Extracts every member of zipPath (or, when that cannot be opened, of zipPath + ".zip") below
// targetDir, and leaves the process's working directory there. 0 when every member was
// extracted; 1 when the archive cannot be opened (also for a NULL or over-long name); -1 when
// targetDir cannot be entered; QF_UNZ_INCOMPLETE when a member was refused or failed. Members
// with absolute names, ".." components, '\\' or ':' are refused; files are created only below
// targetDir, never through a symbolic link.
int zipDecompress(const char* zipPath, const char* targetDir);
// Extracts all members in order below the working directory. 0 when all were extracted, else the
// first failure: a skipped member does not stop the others, any other failure stops the walk.
int do_extract(unzFile archive, int withoutPath, int overwrite, const char* password);
// Locates `name` and extracts it: 0, 1 when the extraction failed, 2 when there is no such member.
int do_extract_onefile(unzFile archive, const char* name, int withoutPath, int overwrite,
                       const char* password);
// Extracts the current member below the working directory: 0, QF_UNZ_MEMBER_SKIPPED, -1 for a
// failed write, -104 when no buffer can be allocated, or minizip's error code.
int do_extract_currentfile(unzFile archive, int* withoutPath, int* overwrite, const char* password);
// Creates a directory path level by level: 1, 0 for an empty path or a level whose parent cannot
// be created, -104 when no buffer can be allocated.
int makedir(const char* path);
// Sets the file's modification time to a member's DOS date and time (date in the high 16 bits),
// read as local time; the access time stays. The date record is not used.
void HlpSetFileTime(const char* path, uLong dosDateTime, tm_unz date);
