// Files named after the objects they hold (dump files, quarantine archives): the object name
// comes from an end user, so only a cleaned base name of it reaches the file system, each file is
// created new (never over another file or through a link) and stays in its directory.
#pragma once

#include <cstddef>
#include <cstdint>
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
