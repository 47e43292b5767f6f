// ZIP archives looked at in place, as every common reader opens them (zip_members.h): the
// compression-ratio test against ZIP bombs (whose member count also lengthens the engine
// time-out), and the searches for member names and encrypted members that the active-content,
// traversal and MIME-exception checks build on. Only inner archives are inflated, for the bomb
// test; the buffer is only read.
#pragma once

#include <cstddef>
#include <cstdint>

// Above this ratio of declared to compressed (or container) size an archive is taken for a bomb.
inline constexpr double QF_ZIP_BOMB_RATIO = 1032.0;

// CheckForZIPbomb's answer for an object whose archives are past the reading limits (more end
// records with members than VSA_ZIP_ARCHIVE_LIMIT, or directories naming overlapping local
// headers): what its members hold cannot be told, and the buffer scan refuses it.
inline constexpr int VSA_ZIP_BEYOND_LIMITS = 2;

// The virus name and message of an object refused for that.
inline constexpr char VSA_ZIP_UNREAD_TEXT[] = "ZIP archive beyond the reading limits: its members could not be checked";

// 1 bomb, 0 no bomb, -1 not a ZIP archive, VSA_ZIP_BEYOND_LIMITS as above. Every archive the object
// holds as one reader or another opens it (zip_members.h) is judged by the ratio test; when members
// are archives themselves, the declared sizes summed over the inner archives, down to the
// extraction depth, are judged by the same ratio against the object's own size. `entryCount`
// receives the number of members of the largest archive (and is left alone for no archive).
int CheckForZIPbomb(const uint8_t* data, uint64_t length, uint64_t* entryCount);

class ZipArchives;

// Walks the members of archive `index` of `archives` in order, summing the declared sizes of those
// with a non-zero compressed size. 1 when the total ratio or the ratio to `containerLength` exceeds
// QF_ZIP_BOMB_RATIO, else 0; `entries` (when given) receives the number of members walked.
int _IsRatioExceeded(const ZipArchives& archives, size_t index, uint64_t containerLength, uint64_t* entries = nullptr);

// 1 when a member name contains `pattern` (A-Z folded; an empty pattern matches any name), 0 when
// none does, -1 when the buffer holds no ZIP archive. Every archive the buffer holds is searched.
int ZpsSearchZipBufferForPattern(const uint8_t* data, uint32_t length, const char* pattern);
// 1 when a member name's first path component (the name up to its first "/", the whole name when
// it has none) is `component` (A-Z folded, as the pattern search compares), 0 when none is, -1 as
// above. "word" is the first component of "word/document.xml", not of
// "ppt/embeddings/Microsoft_Word_Document1.docx".
int ZpsSearchZipBufferForFirstComponent(const uint8_t* data, uint32_t length, const char* component);
// 1 when a member is encrypted (bit 0 of its general-purpose flags), 0 none is, -1 as above.
int ZpsSearchZipBufferForEncrypted(const uint8_t* data, uint32_t length);
// ZpsSearchZipBufferForPattern over a ZIP file on disk (read whole); writes no trace line. -1 also
// when the file cannot be read.
int ZpsSearchZipFileForPattern(const char* path, const char* pattern);
