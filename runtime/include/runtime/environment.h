// Where a program finds its surroundings: installation directory (registry), base directory (from
// the adapter's path in DOV_UVE), SAP system id, environment values, the parent process.
#pragma once

#include <cstddef>

#include "platform/process.h"

// The program's base directory (installation directory of the delivery); at most 259 characters.
extern char gBaseDir[260];

// Reads Install_Dir into a 260-byte buffer: 0 ok, 1 key missing, 2 value missing (or too long).
int HlpGetInstallDir(char* buffer);
// Derives gBaseDir from DOV_UVE: 0, or -1 with an explanation in errorText (>= 1024 bytes).
int HlpGetVsaLibDir(char* errorText);
// SAPSYSTEMNAME (1), else the host name (0), else -1 with an empty buffer. The buffer is always
// terminated; a value that does not fit is treated as unset.
int HlpGetSAPSystemName(char* buffer, int size);
// Copies a set, non-empty variable shorter than `size` and returns its length; else 0 and "".
size_t HlpGetEnv(const char* name, char* buffer, size_t size);
// Handle of the parent process (to notice its death); invalid on failure.
qf::platform::Process HlpGetParentProcessHandle();
// 0 cannot open; 1 ended in time; 2 killed; 0 when killing failed.
int HlpWaitOrKillProcess(int processId, int milliseconds);
int HlpGetMemoryLoad();
// Non-zero for a regular file that may be executed and is an ELF program or a "#!" script.
int HlpIsExecutable(const char* path);
void HlpPlatformStub();
