// SAPCAR archives held in memory: the entry list and the extraction of one entry into the caller's
// buffer, decoding compressed blocks through SapcarDecompress. Pure byte processing: nothing here
// writes a trace line or touches the disk; callers report.
#pragma once

#include <cstdint>

#include "sapcar/sap_decompress.h"

// Entry kinds by type code: "RG" 0 (and every unknown code), "DR" 1, "SC" 2, "LK" 3, "SV" 4.
enum SapcarKind : int {
  SAPCAR_KIND_FILE = 0,
  SAPCAR_KIND_DIRECTORY = 1,
  SAPCAR_KIND_SC = 2,
  SAPCAR_KIND_LINK = 3,
  SAPCAR_KIND_SV = 4,
};

// One element of an entry list, in archive order. The list owns its entries and their names.
struct SapcarEntry {
  SapcarEntry* next;
  int kind;
  char* name;         // NUL-terminated copy of the entry name
  uint32_t mode;
  uint64_t time;
  uint64_t size;      // uncompressed size from the header
  uint64_t packed;    // sum of the entry's block lengths
  uint32_t checksum;  // stored checksum of the end block, set by the extraction
};

// Entry checksum: CRC-32 with the reflected polynomial 0xEDB88320, register starting at 0 and no
// final inversion. The table is a constant, so SapcarInitCrcTable has nothing left to do and scans
// may run before, during and after it.
void SapcarInitCrcTable();
void SapcarCrcUpdate(uint32_t* crc, const uint8_t* bytes, uint64_t count);
