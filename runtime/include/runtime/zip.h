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
#include <functional>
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

// ---- Where an archive ends ------------------------------------------------------------------

// The end-of-central-directory record is 22 bytes and may be followed by a comment of up to 65,535
// bytes; a ZIP64 locator of 20 bytes stands right before it in a ZIP64 archive.
inline constexpr uint64_t QF_ZIP_END_RECORD_SIZE = 22;
inline constexpr uint64_t QF_ZIP_COMMENT_MAX = 65535;
inline constexpr uint64_t QF_ZIP64_LOCATOR_SIZE = 20;
// How many bytes at the end of an object the end record is looked for in: the record and the
// longest comment.
inline constexpr uint64_t QF_ZIP_END_SEARCH = QF_ZIP_END_RECORD_SIZE + QF_ZIP_COMMENT_MAX;

// The end record of an archive, with the values of its ZIP64 record when a ZIP64 locator before it
// is in force.
struct ZipEnd {
  uint64_t record = 0;           // offset of the end-of-central-directory record
  uint64_t entries = 0;          // number of members
  uint64_t directoryOffset = 0;  // the central directory's offset as declared
  uint64_t directorySize = 0;
  uint64_t directoryEnd = 0;     // where the directory ends: the record, or the ZIP64 record
  bool zip64 = false;
  // Where the readers take the archive to end: the comment after the record is not read, so that
  // minizip, which looks for the record in the last 65,535 bytes only, finds this one.
  uint64_t end() const { return record + QF_ZIP_END_RECORD_SIZE; }
};

// Reads `n` bytes at `offset` into `out`; false when they cannot all be read.
using ZipReadAt = std::function<bool(uint64_t offset, size_t n, uint8_t* out)>;

// Finds the end record of the ZIP archive that an object of `length` bytes is, the one search
// every ZIP reader of the system uses so that all of them agree on what is an archive. The record
// is looked for in the last QF_ZIP_END_SEARCH bytes, from the end backwards; a record counts only
// when its directory is where it says (the first directory header right before the record, or
// before the ZIP64 record its locator names), so a record that a comment or a member holds is not
// taken for the archive's. Of those, the first whose comment ends with the object wins (a record
// inside that comment is part of it); when none does, the last (an archive followed by other
// bytes, before which a record can only be one of an archive stored in a member). False when the
// object holds no archive.
bool HlpZipFindEnd(uint64_t length, const ZipReadAt& read, ZipEnd* found);
// The same over an object in memory.
bool HlpZipFindEnd(const uint8_t* data, uint64_t length, ZipEnd* found);
// The end records by which a common reader opens an object in memory, each whose directory stands
// where it says handed to `visit` in the order they stand, until it returns false: the last valid
// record in the last QF_ZIP_END_SEARCH bytes (most readers search backwards) and the first whose
// comment ends with the object (some readers); without a valid record there, the last one in the
// whole object (unzip searches all of it). A record with a ZIP64 locator (disk count 0 or 1) is
// handed over for the ZIP64 directory and, when it names another, for its own. Other records, such
// as those of archives stored in members, are member data. The directory is taken by its size, as
// the readers that walk it header by header take it, whatever member count the record gives (a
// record of no members still has none). Returns how many were handed over.
size_t HlpZipFindEnds(const uint8_t* data, uint64_t length, const std::function<bool(const ZipEnd&)>& visit);
// Whether minizip, opened on the archive up to found.end(), reads the directory HlpZipFindEnd
// found: the same number of members and the first directory header at the same offset. Leaves the
// archive on its first member.
bool HlpZipAgrees(unzFile archive, const ZipEnd& found);
// Opens the ZIP file `path` for reading, up to the end of the record HlpZipFindEnd finds, with
// file functions that open it close-on-exec. NULL when it cannot be opened, holds no archive,
// minizip does not read it as found, or it has no members before a record at its very start
// (which minizip never finds).
unzFile HlpUnzOpenFile(const char* path);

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
