// Instance lock files: a file of 2048 '#' bytes of which each running instance of a program holds
// one byte under an exclusive lock. The system releases the byte of a process that dies, so the
// number of held bytes always tells how many instances run, without any clean-up.
#pragma once

// Size of an instance lock file, in bytes (and lock positions).
inline constexpr int FL_LOCKFILE_SIZE = 2048;

// Opens the lock file (creating it when missing) as the process's one lock file. After a failure
// FlGetLock returns -1.
void FLOpenLockFile(const char* path);
// Takes the first byte that no instance holds; its position, or -1 when none is free or the file
// is not open.
int FlGetLock();
// Number of bytes held by any instance (this one included) minus one, or 0.
int FLCountLocks();
// Releases this process's byte and closes the file; non-zero when the file was closed.
int FLCloseLockFile();
// Creates a new file (failing when it exists) of `size` bytes of '#'; true on success. errno is
// EEXIST when another process created it first.
bool FLCreateLockFile(const char* path, int size);
