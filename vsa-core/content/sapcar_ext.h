// The external SAPCAR program (SAPCARPATH) and the routines that unpack archives into temporary
// folders. Scans always use the built-in reader; these routines are kept for callers that want
// an archive unpacked on disk.
#pragma once

#include <cstdint>
#include <string>

// Checks SAPCARPATH once per initialisation: true when it names an executable program; a path
// that does not exist or cannot be executed is cleared.
bool SapcarExtInit();

// Each returns 0 on success and -1 on failure (with the out paths empty). Folders are created new
// with mkdtemp, files with O_EXCL, below `folder` or the temporary directory; the program runs
// with an argument vector, never through a shell.

// Runs "SAPCARPATH -xvf <archive> -flat -R <dir>" into a new folder in `folder` and packs the
// folder into a new ZIP archive in the temporary directory.
int SapcarExtSarToTar(const char* archivePath, std::string* zipPath, std::string* folderPath, const char* folder);
// The same for an archive in memory, written to a new ".sar" file first (deleted afterwards); the
// ZIP archive goes to `folder` under a ".tar" name.
int SapcarExtSarBufferToTar(const uint8_t* bytes, uint64_t length, std::string* zipPath, std::string* folderPath,
                            const char* folder);
// Unpacks the archive with the built-in reader into a new folder in `folder`; `zipPath` receives
// a name for a ZIP archive that is not written.
int ExtractSapcarInt(const char* archivePath, std::string* zipPath, std::string* folderPath, const char* folder);
// Writes the bytes to a new ".sar" file in the temporary directory.
int SapcarIntSarBufferToTar(const uint8_t* bytes, uint64_t length, std::string* path);
// Does nothing.
int SapcarExtNop(const char* first, const char* second);
