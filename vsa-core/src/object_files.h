// Files named after the objects they hold (dump files, quarantine archives): the object name
// comes from an end user, so only a cleaned base name of it reaches the file system, each file is
// created new (never over another file or through a link) and stays in its directory. And the
// reading of a file object, which the host names by path.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

// The part of an object name after its last "/" or "\\", cut to `max` bytes, with control
// characters and the characters of `alsoReplaced` replaced by "_"; "empty_filename" when nothing
// (or only "." or "..") is left.
std::string VsaObjectBaseName(std::string_view objectName, size_t max, std::string_view alsoReplaced = {});

// Creates `path` for writing: new, not through a symbolic link, close-on-exec, owner read and
// write only. The descriptor, or -1 with errno (EEXIST when the name is taken).
int VsaCreateObjectFile(const std::string& path);

// Writes all bytes; false on a failed or short write.
bool VsaWriteAll(int fd, const uint8_t* data, uint64_t length);

// The dump of one object: "<dir>/<seconds>_<base name>", or "<dir>/<seconds>_<n>_<base name>"
// when that name is taken (n from 1), so that two scans never write or delete each other's dump.
// Returns the path written, or "" (traced) when no dump could be made; the scan does not depend
// on it.
std::string VsaDumpObject(const std::string& dir, const char* objectName, const uint8_t* data, uint64_t length);

// How reading a file object ended.
enum class VsaFileRead {
  kRead,        // the bytes are in memory (none for an empty file)
  kNotRegular,  // a named pipe, device, socket, directory, or a file of the kernel's own file systems
  kTooLarge,    // larger than the caller's limit; not read
  kFailed,      // it could not be opened or read whole (errno tells why)
};

struct VsaFileBytes {
  std::unique_ptr<uint8_t[]> data;  // NULL for an empty file
  uint64_t length = 0;
  uint64_t size = 0;  // the size the file reported, also when it was too large to read
};

// Reads the file a file object names. It is opened without blocking and the checks are made on
// that descriptor, so a path swapped after a look at it cannot slip through: anything but a
// regular file is refused before a byte is read (a named pipe would hold the scan until a writer
// comes, a device never ends), and so are the files of /proc, /sys and the kernel's other pseudo
// file systems, which report size 0 for content they do have. An empty regular file is read as
// empty. A file that shrinks while it is read fails.
VsaFileRead VsaReadFileObject(const char* path, uint64_t maxLength, VsaFileBytes* out);
