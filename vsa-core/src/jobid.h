// Job ids: every engine request carries one, drawn from a file shared by all processes of one
// configuration that holds the decimal text of the last id issued. The read-increment-write runs
// under the job-id semaphore, so two processes never draw the same id; ids run from 1 to 32767
// and wrap to 1.
#pragma once

#include "runtime/semaphore.h"

// Descriptor of the open job-id file, -1 while closed.
extern int gJobIdFd;

// Opens the job-id file for reading and writing, creating it (owner read and write) when missing;
// never through a symbolic link. 0, or -1 with errno.
int VsaOpenJobIdFile(const char* path);
// Writes "0" (the master's reset). 0 or -1.
int VsaResetJobIdFile();
void VsaCloseJobIdFile();

// The next id under the semaphore `jobIdMutex`, or -1 (semaphore not taken in 3000 ms, or the file
// holds nothing readable).
int VsaGetSynchedJobID(QFSem jobIdMutex);
// The next id for a request of this process, traced.
int VsaGetNextJobId();
