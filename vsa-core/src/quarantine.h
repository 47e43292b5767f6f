// Quarantine: a copy of a blocked or failed object kept in the quarantine directory, one new ZIP
// archive per object holding the object itself (deflated, encrypted with the configured password)
// and a small text member that names the object and the reason. A quarantine never changes a
// scan's result; every failure is only traced and leaves no archive behind.
#pragma once

#include <cstdint>
#include <string>

// Longest base name an archive and its members take; with the numbers and the suffix the archive
// name stays a valid file name.
inline constexpr size_t VSA_QUARANTINE_BASE_MAX = 160;

// The object's base name as quarantine names use it: after the last "/" or "\\", "." and blanks
// (and control characters) replaced by "_".
std::string VsaQuarantineBaseName(const char* objectName);

// Writes "<dir>/<base>_<pid><tid><seconds>_quarantined.zip"; when that name is taken (the same
// object twice in one second, or number runs that happen to read alike) the archive becomes
// "..._<n>_quarantined.zip" instead of replacing the other one. 0, or -1 on failure. The
// password is never traced. `archivePath` (optional) receives the archive written.
int quarantine_buffer(const uint8_t* data, uint64_t size, const char* objectName, const char* reason,
                      const char* directory, const char* password, std::string* archivePath = nullptr);

// Largest file object read into memory, for a scan or a quarantine: the size the in-memory file
// layer can hold.
inline constexpr uint64_t VSA_MAX_FILE_OBJECT = (uint64_t{1} << 31) - 1;

// A file object whose bytes are already in memory, quarantined under the file's base name as
// quarantine_file does, without reading the file again.
int quarantine_file_bytes(const char* path, const uint8_t* data, uint64_t size, const char* reason,
                          const char* directory, const char* password, std::string* archivePath = nullptr);

// The file read into memory (refused above VSA_MAX_FILE_OBJECT, and when it is not a regular file)
// and quarantined under its base name (the info member names only the base name). 0, or -1 (also
// for a NULL path).
int quarantine_file(const char* path, const char* reason, const char* directory, const char* password,
                    std::string* archivePath = nullptr);
