// ZIP archives looked at in place, reading only their central directory: the compression-ratio
// test against ZIP bombs (whose member count also lengthens the engine time-out), and the searches
// for member names and encrypted members that the active-content, traversal and MIME-exception
// checks build on. Nothing is decompressed; the buffer is only read.
#pragma once

#include <cstdint>

#include <minizip/unzip.h>

// Above this ratio of declared to compressed (or container) size an archive is taken for a bomb.
inline constexpr double QF_ZIP_BOMB_RATIO = 1032.0;

// CheckForZIPbomb's answer for an archive whose inner archives together declare more than
// MAXSIZE_KB allows (within the ratio bound): the buffer scan refuses it as too large.
inline constexpr int VSA_ZIP_NESTED_TOO_LARGE = 2;

// 1 bomb, 0 no bomb, -1 not a ZIP archive, VSA_ZIP_NESTED_TOO_LARGE as above. An archive none of
// whose members is an archive is judged by the ratio test alone; one with inner archives is also
// judged by the declared sizes summed over its inner archives, down to the extraction depth.
// `entryCount` receives the number of members when the archive's global information can be read
// (and is left alone otherwise).
int CheckForZIPbomb(const uint8_t* data, uint64_t length, uint64_t* entryCount);

// Walks `entries` members of an open archive from the first, summing the declared sizes of those
// with a non-zero compressed size. 1 when the total ratio or the ratio to `containerLength`
// exceeds QF_ZIP_BOMB_RATIO; -1 when the walk fails (including the step past the last member);
// 0 for a walk over no members.
int _IsRatioExceeded(unzFile archive, uint64_t containerLength, int entries);

// 1 when a member name contains `pattern` (A-Z folded; an empty pattern matches any name), 0 when
// none does, -1 when the buffer is no ZIP archive or its directory cannot be read.
int ZpsSearchZipBufferForPattern(const uint8_t* data, uint32_t length, const char* pattern);
// 1 when a member name's first path component (the name up to its first "/", the whole name when
// it has none) is `component` (A-Z folded, as the pattern search compares), 0 when none is, -1 as
// above. "word" is the first component of "word/document.xml", not of
// "ppt/embeddings/Microsoft_Word_Document1.docx".
int ZpsSearchZipBufferForFirstComponent(const uint8_t* data, uint32_t length, const char* component);
// 1 when a member is encrypted (bit 0 of its general-purpose flags), 0 none is, -1 as above.
int ZpsSearchZipBufferForEncrypted(const uint8_t* data, uint32_t length);
// ZpsSearchZipBufferForPattern over a ZIP file on disk; writes no trace line.
int ZpsSearchZipFileForPattern(const char* path, const char* pattern);
