// File and directory helpers (prefix Hlp): existence and metadata tests, whole-buffer files,
// files that hold one number, copies of files and trees, wildcard copy and delete, directory
// creation and removal. Every helper traces its failures and returns a small code; none throws.
// Copies over an existing file go through a temporary name and a rename, so a library that a
// running worker has mapped is never rewritten in place.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

// 1 when the path exists (access mode 0), else 0. The second argument is not used.
int HlpFileExists(const char* path, int ignored);
// 1 when the path may be read and written by the caller, else 0.
int HlpIsReadWritable(const char* path);
// 0 with the file's size in *size; -1 for a NULL path or when stat fails.
int HlpGetFileSize(const char* path, uint64_t* size);
// Modification time (seconds since 1970) of dir/file, or of file alone when dir is empty; -1
// when the joined path would reach 260 characters or stat fails. The third argument is not used.
int64_t HlpGet_mtime(const char* dir, const char* file, int ignored);

// Writes the bytes to the file (created or truncated). 0, or -1 when the file cannot be opened
// or not every byte reached it.
int HlpDumpBufferToFile(const void* buffer, size_t length, const char* path);
// Reads up to `length` bytes from the start of the file; a shorter file is no error. 0 or -1.
int HlpReadBufferFromFile(void* buffer, size_t length, const char* path);

// The number in the file's first line (atoi), trying retries + 1 times with a pause of one second
// after each failed attempt when retries is not 0; -1 after the last attempt, and at once when
// the file exists but cannot be opened. A file that holds -1 cannot be told from a failure.
int HlpReadIntValue(const char* path, int retries);
// Writes "%d  " (the value and two blanks). 0 or -1.
int HlpStoreIntValue(const char* path, int value);
// Creates or truncates the file (mode 0660, shared between the SAP and the service users) and
// writes the value as "%d" without line end. 0 or -1.
int HlpCreateIntValueFile(const char* path, int value);

// Copies a file, replacing an existing target; the target gets the source's permission bits.
// 0, or -1 with errno set.
int HlpCopyFile(const char* source, const char* target);
int HlpCopyOverwriteFile(const char* source, const char* target);
// Copies into a new file that must not exist yet, with the source's permission bits. Owner and
// group are accepted and not used. 0, or -1 with errno set.
int HlpCopyFileChown(const char* source, const char* target, uid_t owner, gid_t group);
// The same copy, but an existing target is replaced.
int HlpCopyOverwriteFileChown(const char* source, const char* target, uid_t owner, gid_t group);

// Copies the tree `source` into `target`; any failure below fails the whole copy. Both leave the
// working directory in gBaseDir. 0 or -1.
int HlpRecursiveDirCopy(const char* source, const char* target);
int HlpRecursiveDirCopyChown(const char* source, const char* target, uid_t owner, gid_t group);
// Copies the files (not subdirectories) of sourceDir whose names match the pattern into the
// existing targetDir, replacing files there. The working directory is left as it was. 0 or -1.
int HlpWildcardCopy(const char* sourceDir, const char* targetDir, const char* pattern, int caseSensitive);
// Deletes the files (not subdirectories) of dir whose names match the pattern, then changes into
// gBaseDir. 0 or -1.
int HlpWildcardUnlink(const char* dir, const char* pattern, int caseSensitive);

// Creates every missing directory along the path. 0, or -1 when creating the full path fails
// (also when it exists already).
int HlpMakeDirs(const char* path);
// The first '/' or '\' of s, or NULL.
const char* HlpFindPathSeparator(const char* s);
// Deletes the directory with everything below it, never following a symbolic link. 0, or -1.
int HlpRemoveDir(const char* dir);
