// Whole files as memory: the bytes of a file object that vsa-core scans or quarantines, handed to
// the code that works on buffers. Mode 0 reads the file into memory instead of mapping it: a
// mapped file that another process truncates kills the reading SAP work process with SIGBUS.
#pragma once

#include <cstddef>
#include <cstdint>

// Allocated by memmap, freed by memunmap.
struct MemMap {
  uint8_t* base;   // the bytes; NULL until loaded or mapped
  uint32_t size;   // the file's size, or the requested size of a file created by the call
  uint32_t kind;   // how base was obtained (internal)
};
static_assert(sizeof(MemMap) == 16 && offsetof(MemMap, base) == 0 && offsetof(MemMap, size) == 8 &&
              offsetof(MemMap, kind) == 12);

// Modes of memmap.
inline constexpr int MEMMAP_READ = 0;            // an existing file, read-only
inline constexpr int MEMMAP_CREATE_READ = 1;     // created (zero-filled, `size` bytes) when missing; read-only
inline constexpr int MEMMAP_CREATE_WRITE = 2;    // created when missing; readable and writable, shared with the file

// Result codes of memmap.
inline constexpr int MEMMAP_OK = 0;
inline constexpr int MEMMAP_NO_FILE = -1;        // missing in mode 0, or stat failed
inline constexpr int MEMMAP_NO_MEMORY = -2;      // the bytes did not fit into memory
inline constexpr int MEMMAP_FAILED = -3;         // any other failure (empty file, too large for `size`)

// Loads or maps the whole file. The record is stored in *out right after its allocation, also
// when a later step fails; release it with memunmap either way. `key` is not used: the memory
// is never shared by name, so no map can show another file's bytes.
int memmap(const char* path, int key, uint32_t size, MemMap** out, int mode);
// Releases the bytes and the record; *map is not cleared. Accepts NULL and *map == NULL.
void memunmap(MemMap** map);
uint8_t* memmap_addr(MemMap** map);
uint32_t memmap_size(MemMap** map);
