// Archives whose member names climb out of the extraction directory (ZIP) or are absolute
// (SAPCAR): refused before anything unpacks them.
#pragma once

#include <cstdint>

// -6 when a member name climbs out or is absolute (a reason in `text`, 1024 bytes), 0 otherwise;
// data that is no archive passes.
int CheckBufferForDirectoryTraversal(const uint8_t* data, uint64_t length, const char* objectName,
                                     const char* description, char* text);
// The same for an archive on disk (its path), with the file variant's texts.
int CheckForDirectoryTraversal(const char* path, const char* description, char* text);
